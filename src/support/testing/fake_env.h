#pragma once

// An Env for tests: it records every pause and log line instead of waiting or writing. With the
// manual clock each pause moves the clock on by its length (after a token real pause of 1 ms, so
// that child processes and other threads get to run); with the real clock pauses are only
// recorded. A test may take over pauses entirely with on_sleep. Threads are real; drain() waits
// until every body started through this Env has returned, so a test waits for background work,
// never for a length of time. Safe for concurrent use. Everything started through it must have
// been joined before it goes (the workers' owners do that).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/env.h"

namespace tessaline::testing {

class FakeEnv final : public Env {
 public:
  enum class Clock { kManual, kReal };
  explicit FakeEnv(Clock clock = Clock::kManual) : clock_(clock) {}

  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds pause) override;
  bool sleep_or_stop(std::chrono::milliseconds pause, const StopSignal& stop) override;
  void log(LogTag tag, std::string_view message) override;
  Result<std::thread> start_thread(std::string_view name, std::function<void()> body) override;

  // Waits, at most `limit` of real time, until no body started through this Env is running,
  // bodies started by other bodies included. False when some are still running at the limit.
  [[nodiscard]] bool drain(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // While set, start_thread refuses every thread, as a system out of threads does.
  std::atomic<bool> refuse_threads{false};
  // The names of the threads asked for, refused ones included, in order.
  std::vector<std::string> thread_names() const;

  // Replaces what a pause does (it is still recorded first). Set before the code under test runs.
  std::function<void(std::chrono::milliseconds)> on_sleep;

  std::vector<std::chrono::milliseconds> sleeps() const;
  // Every pause except those of the given length.
  std::vector<std::chrono::milliseconds> sleeps_other_than(std::chrono::milliseconds length) const;
  // The lines with their tags ("[shell] ..."), in order.
  std::vector<std::string> lines() const;
  void clear();

 private:
  const Clock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point manual_now_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::string> lines_;
  std::vector<std::string> thread_names_;
  int running_ = 0;
  std::condition_variable idle_;
};

}  // namespace tessaline::testing
