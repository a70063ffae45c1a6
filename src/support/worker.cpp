#include "support/worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline {
namespace {

// Opened by a thread as the last thing its body does, so that an owner can wait for it with a
// deadline (std::thread::join has none) and join only a thread that has nothing left to run.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Notified under the lock: a waiter may destroy the latch's owner as soon as it sees it open.
    opened_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool wait_until(Deadline deadline) const {
    std::unique_lock lock(mutex_);
    return opened_.wait_until(lock, deadline, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

// A started thread and its latch.
struct Run {
  std::thread thread;
  std::shared_ptr<Latch> done;

  bool finished() const { return !done || done->is_open(); }
  // Joins the thread if its body has returned by the deadline.
  bool join_by(Deadline deadline) {
    if (!thread.joinable()) return true;
    if (!done->wait_until(deadline)) return false;
    thread.join();
    return true;
  }
};

// Runs one piece of work; what it throws is logged instead of ending the process.
void run_guarded(Env& env, const std::string& name, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    env.log(LogTag::kShell, name + " failed: " + e.what());
  } catch (...) {
    env.log(LogTag::kShell, name + " failed");
  }
}

Result<Run> start_run(Env& env, const std::string& name, std::function<void()> body) {
  auto done = std::make_shared<Latch>();
  Result<std::thread> thread = env.start_thread(
      name, [&env, &name, done, body = std::move(body)] {
        run_guarded(env, name, body);
        done->open();
      });
  if (!thread) return thread.take_error();
  return Run{std::move(thread).value(), std::move(done)};
}

Error stopping_error(const std::string& name) { return make_error(name + " is stopping"); }
Error overdue_error(const std::string& name) { return make_error(name + " did not stop in time"); }

// Waits for the run that is current when called, and joins its thread once its body has
// returned by the deadline. The wait is without `mutex`, which the body may still take (a
// Worker's running(), a SerialWorker's loop between jobs).
Status join_current_run(std::mutex& mutex, Run& run, const std::string& name, Deadline deadline) {
  std::shared_ptr<Latch> done;
  {
    std::lock_guard lock(mutex);
    done = run.done;
  }
  if (done && !done->wait_until(deadline)) return overdue_error(name);
  std::lock_guard lock(mutex);
  if (run.done == done && run.thread.joinable()) run.thread.join();
  return {};
}

// For a destructor, once stopped (no run starts after it): the current run's thread, joined
// without `mutex`, which its body may still take.
void join_for_good(std::mutex& mutex, Run& run) {
  std::thread thread;
  {
    std::lock_guard lock(mutex);
    thread = std::move(run.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace

Deadline deadline_in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// ---- Worker ----------------------------------------------------------------------------------

struct Worker::State {
  State(Env& e, std::string n) : env(e), name(std::move(n)) {}
  Env& env;
  const std::string name;
  StopSignal stop;
  std::mutex mutex;
  Run run;
};

Worker::Worker(Env& env, std::string name) : state_(std::make_unique<State>(env, std::move(name))) {}

Worker::~Worker() {
  stop();
  join_for_good(state_->mutex, state_->run);
}

Status Worker::start(WorkerBody body) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stop.requested()) return stopping_error(s.name);
  if (s.run.thread.joinable()) {
    if (!s.run.finished()) return make_error(s.name + " is still running");
    s.run.thread.join();
  }
  Result<Run> run = start_run(s.env, s.name, [&s, body = std::move(body)] { body(s.stop); });
  if (!run) return run.take_error();
  s.run = std::move(run).value();
  return {};
}

bool Worker::running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->run.finished();
}

void Worker::stop() { state_->stop.request(); }

Status Worker::join(Deadline deadline) {
  return join_current_run(state_->mutex, state_->run, state_->name, deadline);
}

// ---- SerialWorker ----------------------------------------------------------------------------

struct SerialWorker::State {
  State(Env& e, std::string n, WorkerBody j) : env(e), name(std::move(n)), job(std::move(j)) {}
  Env& env;
  const std::string name;
  const WorkerBody job;
  StopSignal stop;
  std::mutex mutex;
  bool pending = false;
  bool running = false;
  Run run;

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!pending || stop.requested()) {
          running = false;
          return;
        }
        pending = false;
      }
      run_guarded(env, name, [this] { job(stop); });
    }
  }
};

SerialWorker::SerialWorker(Env& env, std::string name, WorkerBody job)
    : state_(std::make_unique<State>(env, std::move(name), std::move(job))) {}

SerialWorker::~SerialWorker() {
  stop();
  join_for_good(state_->mutex, state_->run);
}

Status SerialWorker::request() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stop.requested()) return stopping_error(s.name);
  s.pending = true;
  if (s.running) return {};
  // The previous run has left its loop; only its thread's end remains, which needs no lock.
  if (s.run.thread.joinable()) s.run.thread.join();
  Result<Run> run = start_run(s.env, s.name, [&s] { s.loop(); });
  if (!run) {
    s.pending = false;
    return run.take_error();
  }
  s.run = std::move(run).value();
  s.running = true;
  return {};
}

void SerialWorker::stop() { state_->stop.request(); }

Status SerialWorker::join(Deadline deadline) {
  return join_current_run(state_->mutex, state_->run, state_->name, deadline);
}

// ---- WorkerPool ------------------------------------------------------------------------------

struct WorkerPool::State {
  State(Env& e, std::string n, std::size_t t, std::size_t q)
      : env(e), name(std::move(n)), threads(t == 0 ? 1 : t), queue_limit(q) {}
  Env& env;
  const std::string name;
  const std::size_t threads;
  const std::size_t queue_limit;
  StopSignal stop;
  std::mutex mutex;
  std::deque<WorkerBody> queue;
  std::vector<Run> runs;
  std::size_t active = 0;

  void loop() {
    for (;;) {
      WorkerBody job;
      {
        std::lock_guard lock(mutex);
        if (queue.empty() || stop.requested()) {
          --active;
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(env, name, [this, &job] { job(stop); });
    }
  }

  // Joins the threads whose loops have ended. Under the lock.
  void reap() {
    for (auto it = runs.begin(); it != runs.end();) {
      if (it->finished()) {
        it->thread.join();
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
  }
};

WorkerPool::WorkerPool(Env& env, std::string name, std::size_t threads, std::size_t queue_limit)
    : state_(std::make_unique<State>(env, std::move(name), threads, queue_limit)) {}

WorkerPool::~WorkerPool() {
  stop();
  std::vector<Run> runs;
  {
    std::lock_guard lock(state_->mutex);
    runs.swap(state_->runs);
  }
  for (Run& run : runs) run.thread.join();
}

Status WorkerPool::submit(WorkerBody job) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stop.requested()) return stopping_error(s.name);
  if (s.active >= s.threads) {
    if (s.queue.size() >= s.queue_limit) return make_error(s.name + " is busy");
    s.queue.push_back(std::move(job));
    return {};
  }
  s.queue.push_back(std::move(job));
  s.reap();
  Result<Run> run = start_run(s.env, s.name, [&s] { s.loop(); });
  if (!run) {
    // With a thread still running the job waits its turn; with none it would wait forever.
    if (s.active > 0) return {};
    s.queue.pop_back();
    return run.take_error();
  }
  s.runs.push_back(std::move(run).value());
  ++s.active;
  return {};
}

void WorkerPool::stop() {
  State& s = *state_;
  std::deque<WorkerBody> dropped;
  {
    std::lock_guard lock(s.mutex);
    s.stop.request();
    dropped.swap(s.queue);
  }
  // The dropped jobs' captures are destroyed here, outside the lock, in case one submits again.
}

Status WorkerPool::join(Deadline deadline) {
  State& s = *state_;
  std::vector<std::shared_ptr<Latch>> latches;
  {
    std::lock_guard lock(s.mutex);
    for (const Run& run : s.runs) latches.push_back(run.done);
  }
  for (const auto& done : latches) {
    if (!done->wait_until(deadline)) return overdue_error(s.name);
  }
  std::lock_guard lock(s.mutex);
  s.reap();
  return {};
}

}  // namespace tessaline
