/*
 * Exercises the three kinds of worker on real threads. A gate holds a body inside its work while
 * the test makes the calls that must land during a run, then lets it finish; join or drain comes
 * before the results are read. Where a gate is declared before its worker, the worker's destructor
 * joins the thread while the gate still exists.
 */
#include "support/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;

// A slow call the test ends: bodies wait in it until open(); the test can wait until n are inside.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_inside_ = std::max(most_inside_, inside_);
    // One condition variable serves both sides, so this wakes the test waiting for a count as well
    // as bodies waiting for the gate, and each checks its own predicate again.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate stays open: later callers of pass() are still counted but no longer block.
    open_ = true;
    changed_.notify_all();
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    // The limit turns a body that never arrives into a failed assertion instead of a hung test.
    return changed_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int most_inside_ = 0;
};

TEST(WorkerTest, RunsTheBodyOnAThreadOfItsOwnAndAgainAfterItReturned) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Worker worker(env, "update check");
  std::atomic<int> runs{0};
  // Needs no atomic, because the test reads it only after join has succeeded.
  std::thread::id body_thread;
  ASSERT_TRUE(worker.start([&](const StopSignal&) {
    body_thread = std::this_thread::get_id();
    ++runs;
  }).ok());
  ASSERT_TRUE(worker.join(deadline_in(10s)).ok());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_FALSE(worker.running());

  ASSERT_TRUE(worker.start([&](const StopSignal&) { ++runs; }).ok());
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(runs, 2);
  // The name appears twice because a second start gets a new thread rather than reusing the first.
  EXPECT_EQ(env.thread_names(), (std::vector<std::string>{"update check", "update check"}));
}

TEST(WorkerTest, StartIsRefusedWhileRunningAndAfterStop) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate gate;
  Worker worker(env, "restore");
  ASSERT_TRUE(worker.start([&](const StopSignal&) { gate.pass(); }).ok());
  ASSERT_TRUE(gate.wait_inside(1));
  EXPECT_TRUE(worker.running());
  Status again = worker.start([](const StopSignal&) { ADD_FAILURE() << "a second body ran"; });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "restore is still running");

  // This body ignores the stop signal, so the gate must open before join can succeed. A finished
  // join does not lift the stop: the next start is still refused.
  worker.stop();
  gate.open();
  ASSERT_TRUE(worker.join(deadline_in(10s)).ok());
  Status after = worker.start([](const StopSignal&) { ADD_FAILURE() << "a body ran after stop"; });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "restore is stopping");
}

TEST(WorkerTest, ARefusedThreadIsAStatusAndNothingRuns) {
  FakeEnv env(FakeEnv::Clock::kReal);
  env.refuse_threads = true;
  std::atomic<bool> ran{false};
  // All three objects carry the same name, so one message fits them all.
  const std::string expected = "Could not start the claude thread: Resource temporarily unavailable";

  Worker worker(env, "claude");
  Status started = worker.start([&](const StopSignal&) { ran = true; });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), expected);
  EXPECT_FALSE(worker.running());

  SerialWorker serial(env, "claude", [&](const StopSignal&) { ran = true; });
  Status requested = serial.request();
  ASSERT_FALSE(requested.ok());
  EXPECT_EQ(requested.error(), expected);

  WorkerPool pool(env, "claude", 2, 4);
  Status submitted = pool.submit([&](const StopSignal&) { ran = true; });
  ASSERT_FALSE(submitted.ok());
  EXPECT_EQ(submitted.error(), expected);

  // Once threads are to be had again, the same objects work: nothing was left half started.
  env.refuse_threads = false;
  ASSERT_TRUE(serial.request().ok());
  ASSERT_TRUE(pool.submit([](const StopSignal&) {}).ok());
  ASSERT_TRUE(worker.start([](const StopSignal&) {}).ok());
  ASSERT_TRUE(env.drain());
  // Only the serial job can have set this: the worker and the pool were given empty bodies the
  // second time, and the pool took the refused job off its queue.
  EXPECT_TRUE(ran);
}

TEST(WorkerTest, ABodyBlockedInASlowCallDoesNotHoldJoinPastTheDeadline) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate slow_call;
  Worker worker(env, "browser launch");
  ASSERT_TRUE(worker.start([&](const StopSignal&) { slow_call.pass(); }).ok());
  ASSERT_TRUE(slow_call.wait_inside(1));

  worker.stop();
  // Taken before the deadline is computed, so the measured wait can't come out shorter than the
  // 200 ms limit.
  const auto asked = std::chrono::steady_clock::now();
  Status joined = worker.join(deadline_in(200ms));
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "browser launch did not stop in time");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);

  // Join that timed out leaves the thread attached, so a later one can still collect it. The gate
  // has to open in any case, as the destructor waits without a deadline.
  slow_call.open();
  EXPECT_TRUE(worker.join(deadline_in(10s)).ok());
  EXPECT_FALSE(worker.running());
}

TEST(WorkerTest, StopCutsAPauseShort) {
  SystemEnv env;
  // Stays -1 if the body never ran, which tells that apart from a pause cut short (0) and one that
  // ran out (1).
  std::atomic<int> pause_ran_out{-1};
  Worker worker(env, "update check");
  ASSERT_TRUE(worker.start([&](const StopSignal& stop) {
    pause_ran_out = env.sleep_or_stop(60s, stop) ? 1 : 0;
  }).ok());
  worker.stop();
  ASSERT_TRUE(worker.join(deadline_in(5s)).ok());
  EXPECT_EQ(pause_ran_out, 0);

  // A pause with no stop asked runs its length.
  StopSignal never;
  EXPECT_TRUE(env.sleep_or_stop(1ms, never));
}

TEST(SerialWorkerTest, RequestsDuringARunFoldIntoExactlyOneMoreRun) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate first_run;
  std::atomic<int> runs{0};
  SerialWorker writer(env, "window state", [&](const StopSignal&) {
    if (++runs == 1) first_run.pass();
  });
  ASSERT_TRUE(writer.request().ok());
  // The first run must have begun before more requests are made. Until its loop clears the pending
  // flag, further requests would fold into that first run and the count would end at 1. Afterwards
  // the five requests set the flag once, giving 1 + 1 = 2 runs.
  ASSERT_TRUE(first_run.wait_inside(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.request().ok());
  first_run.open();
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(runs, 2);

  // Idle again: the next request is a run of its own.
  ASSERT_TRUE(writer.request().ok());
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(runs, 3);
}

TEST(SerialWorkerTest, AJobMayAskForAnotherRunOfItself) {
  FakeEnv env(FakeEnv::Clock::kReal);
  std::atomic<int> runs{0};
  // Lets the job reach the worker that holds it; it is set before the first request, so no run
  // sees null.
  SerialWorker* self = nullptr;
  SerialWorker queue(env, "deep links", [&](const StopSignal&) {
    // A link that arrived while the store was written is taken on the next round.
    if (++runs < 3) {
      // The job runs without the worker's lock, so this call can take it. Runs 1 and 2 each ask
      // for another and run 3 does not, which ends the loop at 3.
      ASSERT_TRUE(self->request().ok());
    }
  });
  self = &queue;
  ASSERT_TRUE(queue.request().ok());
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(runs, 3);
}

TEST(SerialWorkerTest, StopDropsThePendingRunAndLaterRequests) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate first_run;
  std::atomic<int> runs{0};
  SerialWorker writer(env, "window state", [&](const StopSignal& stop) {
    ++runs;
    first_run.pass();
    EXPECT_TRUE(stop.requested());
  });
  ASSERT_TRUE(writer.request().ok());
  ASSERT_TRUE(first_run.wait_inside(1));
  ASSERT_TRUE(writer.request().ok());
  // Stop comes while the first run is held and another is pending. When the loop next takes the
  // lock it sees the stop before the pending flag can bring a second run.
  writer.stop();
  first_run.open();
  ASSERT_TRUE(writer.join(deadline_in(10s)).ok());
  EXPECT_EQ(runs, 1);
  Status late = writer.request();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "window state is stopping");
}

// A worker that goes while its body runs waits for it without holding what the body needs to
// finish: a SerialWorker's loop and a Worker's running() take the worker's lock after the body.
TEST(SerialWorkerTest, GoingWhileAJobRunsWaitsForItWithoutADeadlock) {
  FakeEnv env(FakeEnv::Clock::kReal);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  {
    SerialWorker writer(env, "window state", [&](const StopSignal& stop) {
      started.set_value();
      (void)stop.wait_for(10s);
      std::this_thread::sleep_for(50ms);  // the owner is inside its destructor by now
      finished = true;
    });
    ASSERT_TRUE(writer.request().ok());
    // Without this wait the destructor could ask for the stop before the loop took its first job,
    // and the job would never run.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
  {
    Worker restore(env, "window restore");
    ASSERT_TRUE(restore.start([&](const StopSignal& stop) {
      (void)stop.wait_for(10s);
      std::this_thread::sleep_for(50ms);
      // The destructor is waiting at this point and the worker's state still exists. The answer is
      // true because the body itself has not returned. No start signal is needed here, since a
      // Worker runs its body even if stop comes first.
      EXPECT_TRUE(restore.running());
    }).ok());
  }
  ASSERT_TRUE(env.drain());
}

TEST(WorkerPoolTest, RunsEveryJobOnceWithAtMostItsThreadsAtATime) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate slow;
  std::atomic<int> ran{0};
  WorkerPool pool(env, "claude", 2, 8);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&](const StopSignal&) {
      slow.pass();
      ++ran;
    }).ok());
  }
  // Two jobs occupy both threads and four wait, within the queue limit of 8. Opening the gate
  // earlier could let jobs pass one after another, and the peak might never reach 2.
  ASSERT_TRUE(slow.wait_inside(2));
  slow.open();
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(slow.most_inside(), 2);
  EXPECT_LE(env.thread_names().size(), 6u);
}

TEST(WorkerPoolTest, AFullQueueRefusesAndStopDropsWhatWaits) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Gate slow;
  std::atomic<int> ran{0};
  auto job = [&](const StopSignal&) {
    slow.pass();
    ++ran;
  };
  WorkerPool pool(env, "claude", 1, 2);
  ASSERT_TRUE(pool.submit(job).ok());
  // The first job must have left the queue. If it were still there it would fill one of the two
  // waiting places, and the third submit would be refused instead of the fourth.
  ASSERT_TRUE(slow.wait_inside(1));
  ASSERT_TRUE(pool.submit(job).ok());
  ASSERT_TRUE(pool.submit(job).ok());
  Status full = pool.submit(job);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "claude is busy");

  // Stopping before the gate opens discards the two waiting jobs, so only the one already inside
  // is counted.
  pool.stop();
  slow.open();
  ASSERT_TRUE(pool.join(deadline_in(10s)).ok());
  EXPECT_EQ(ran, 1);
  Status late = pool.submit(job);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "claude is stopping");
}

TEST(WorkerTest, AThrowingBodyIsLoggedAndEndsOnlyItsRun) {
  FakeEnv env(FakeEnv::Clock::kReal);
  Worker worker(env, "restore");
  ASSERT_TRUE(worker.start([](const StopSignal&) { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(env.drain());
  EXPECT_EQ(env.lines(), (std::vector<std::string>{"[shell] restore failed: boom"}));
  // The exception is caught inside the run, which then ends as usual, so the worker accepts
  // another body.
  EXPECT_TRUE(worker.start([](const StopSignal&) {}).ok());
}

TEST(FakeEnvTest, DrainWaitsForWorkThatOtherWorkStarted) {
  FakeEnv env(FakeEnv::Clock::kReal);
  std::atomic<bool> written{false};
  SerialWorker writer(env, "window state", [&](const StopSignal&) {
    std::this_thread::sleep_for(20ms);
    written = true;
  });
  Worker restore(env, "restore");
  ASSERT_TRUE(restore.start([&](const StopSignal&) { ASSERT_TRUE(writer.request().ok()); }).ok());
  // The write is requested from within another body, so waiting only for threads known at the time
  // of the call could miss it.
  ASSERT_TRUE(env.drain());
  EXPECT_TRUE(written);

  // A body that does not return is reported, not waited for without end.
  Gate stuck;
  ASSERT_TRUE(restore.start([&](const StopSignal&) { stuck.pass(); }).ok());
  EXPECT_FALSE(env.drain(50ms));
  stuck.open();
  // `stuck` is declared after `restore` and is destroyed first, so the body has to be out of the
  // gate before the test ends.
  EXPECT_TRUE(env.drain());
}

}  // namespace
}  // namespace tessaline
