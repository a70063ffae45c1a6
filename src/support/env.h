#pragma once

// The outside world as the host's slow work sees it: a clock, sleeping, threads and the diagnostic
// log. Features take an Env& from the composition root; tests hand them a FakeEnv
// (support/testing/fake_env.h) to see the pauses and lines without waiting or capturing stderr,
// and to wait for the threads they started to finish (FakeEnv::drain).
//
// Features do not start threads with start_thread themselves: they own a Worker, SerialWorker or
// WorkerPool (support/worker.h), which start theirs here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/log.h"
#include "support/result.h"

namespace tessaline {

// The request to a worker's body to finish early. Set once by the worker's owner; the body reads
// it between steps and pauses with Env::sleep_or_stop. Safe for concurrent use.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Blocks until the stop is requested or `limit` of real time has passed; true if requested.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

class Env {
 public:
  virtual ~Env() = default;

  // Safe for concurrent use by multiple threads.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Blocks the calling thread for the pause. Any thread except the main thread.
  virtual void sleep(std::chrono::milliseconds pause) = 0;
  // The same pause, cut short when `stop` is requested. True when it ran its length, false when
  // the stop ended it (or had already been requested). Any thread except the main thread.
  virtual bool sleep_or_stop(std::chrono::milliseconds pause, const StopSignal& stop) = 0;
  // One diagnostic line (log_line in support/log.h). Any thread.
  virtual void log(LogTag tag, std::string_view message) = 0;
  // Runs `body` on a new thread; `name` says what it is for in diagnostics (and, where the system
  // has them, in thread names). Never throws: a thread the system refuses is an Error
  // ("Could not start the <name> thread: ..."), and `body` does not run. The caller owns the
  // thread and joins it. Any thread.
  virtual Result<std::thread> start_thread(std::string_view name, std::function<void()> body) = 0;
};

// The real clock, real sleeps, real threads and standard error. Stateless: one per process, owned
// by the root.
class SystemEnv final : public Env {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds pause) override;
  bool sleep_or_stop(std::chrono::milliseconds pause, const StopSignal& stop) override;
  void log(LogTag tag, std::string_view message) override;
  Result<std::thread> start_thread(std::string_view name, std::function<void()> body) override;
};

// The text of a refused thread start, shared by every Env.
Error thread_start_error(std::string_view name, std::string_view reason);

}  // namespace tessaline
