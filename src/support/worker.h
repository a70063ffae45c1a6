#pragma once

// Background work: every thread the host runs beside the main thread belongs to one of these,
// owned by the feature that does the work. The Env starts the thread (so a FakeEnv can wait for
// it); the owner asks it to stop and joins it before the objects it uses go.
//
//   Worker         one body on a thread of its own: a launch, a check, a restore.
//   SerialWorker   a job run again whenever asked; requests made while a run is pending or going
//                  fold into one more run ("write the latest state").
//   WorkerPool     slow commands, each on one of at most `threads` threads; the rest wait in turn.
//
// Usage:
//
//   class Feature : public BackgroundWork {
//     Worker check_{env, "update check"};
//     Status begin() { return check_.start([this](const StopSignal& stop) { ... }); }
//     void stop() override { check_.stop(); }
//     Status join(Deadline deadline) override { return check_.join(deadline); }
//   };
//
// A body reads `stop.requested()` between steps and pauses with `env.sleep_or_stop(pause, stop)`.
// Starting never throws; a thread the system refuses is a Status the caller reports. A body must
// not throw (one that does is logged and ends its run). The destructors stop and join without a
// deadline, so whoever needs a bound calls stop() and join(deadline) first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/env.h"
#include "support/result.h"

namespace tessaline {

using Deadline = std::chrono::steady_clock::time_point;

// A deadline `limit` of real time from now.
Deadline deadline_in(std::chrono::milliseconds limit);

// What the root asks of everything that owns workers when the run ends: first stop() on each (it
// returns at once), then join() with one shared deadline. join() is an Error naming the work when
// the deadline passes before the work has returned ("<name> did not stop in time").
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // Asks the work to finish and refuses new work. Any thread; returns without waiting.
  virtual void stop() = 0;
  // Waits until the work has returned, at most until `deadline`. The owner's thread.
  virtual Status join(Deadline deadline) = 0;
};

using WorkerBody = std::function<void(const StopSignal& stop)>;

// One body on a thread of its own. start() may be called again once the previous run has
// returned, until stop().
class Worker final : public BackgroundWork {
 public:
  Worker(Env& env, std::string name);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `body`. An Error when the previous run is still going, after stop(), or when the
  // system refuses the thread; `body` then does not run. Any thread.
  Status start(WorkerBody body);
  // True while a started body has not returned. Any thread.
  bool running() const;

  void stop() override;
  Status join(Deadline deadline) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A job run on a thread of its own whenever requested. A request while no run is going starts
// one; any number of requests made while a run is going bring exactly one more run after it. The
// job reads the latest state itself, so nothing requested is lost.
class SerialWorker final : public BackgroundWork {
 public:
  SerialWorker(Env& env, std::string name, WorkerBody job);
  ~SerialWorker() override;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Asks for a run. An Error after stop() or when the system refuses the thread (a later request
  // tries again). Any thread, the job's own included.
  Status request();

  void stop() override;
  Status join(Deadline deadline) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Slow commands: each submitted job runs once on one of at most `threads` threads, in the order
// submitted; at most `queue_limit` wait for a thread. Jobs still waiting when stop() is called
// never run.
class WorkerPool final : public BackgroundWork {
 public:
  WorkerPool(Env& env, std::string name, std::size_t threads, std::size_t queue_limit);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. An Error after stop(), when `queue_limit` jobs already wait ("<name> is busy"),
  // or when no thread runs and the system refuses one; `job` then never runs. Any thread.
  Status submit(WorkerBody job);

  void stop() override;
  Status join(Deadline deadline) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaline
