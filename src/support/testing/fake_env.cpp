/*
 * Gives tests a controllable clock, recorded pauses and log lines, and counted threads, with one
 * mutex guarding the records, the manual clock and the count. Each pause is recorded first, then
 * goes to on_sleep if that is set, or else moves the manual clock. Thread bodies are counted in
 * and out, and drain() waits for the count to reach zero.
 */
#include "support/testing/fake_env.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tessaline::testing {

std::chrono::steady_clock::time_point FakeEnv::now() {
  if (clock_ == Clock::kReal) return std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  return manual_now_;
}

void FakeEnv::sleep(std::chrono::milliseconds pause) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(pause);
  }
  // Runs without the lock, so the hook may call back into this Env, for example log() or sleeps(),
  // without a deadlock.
  if (on_sleep) {
    on_sleep(pause);
    return;
  }
  if (clock_ == Clock::kManual) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex_);
    manual_now_ += pause;
  }
}

bool FakeEnv::sleep_or_stop(std::chrono::milliseconds pause, const StopSignal& stop) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(pause);
  }
  if (stop.requested()) return false;
  if (on_sleep) {
    on_sleep(pause);
    return !stop.requested();
  }
  if (clock_ == Clock::kManual) {
    // A stop during the short real pause returns before the manual clock moves, though the pause
    // is already recorded.
    if (stop.wait_for(std::chrono::milliseconds(1))) return false;
    std::lock_guard lock(mutex_);
    manual_now_ += pause;
  }
  return !stop.requested();
}

Result<std::thread> FakeEnv::start_thread(std::string_view name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    thread_names_.emplace_back(name);
    if (refuse_threads) return thread_start_error(name, "Resource temporarily unavailable");
    // Counted before the thread exists, so a drain() right after this call cannot see zero while
    // the body has yet to run. A failed start takes the count back.
    ++running_;
  }
  try {
    return std::thread([this, body = std::move(body)]() mutable {
      // The body and what it holds go before the count drops, so a drained test owns them alone.
      body();
      body = nullptr;
      std::lock_guard lock(mutex_);
      --running_;
      // Under the lock: drain() may return and the test destroy this Env right after.
      idle_.notify_all();
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    --running_;
    return thread_start_error(name, e.code().message());
  }
}

bool FakeEnv::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested under the lock before waiting, so with no body running this returns
  // true at once.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::vector<std::string> FakeEnv::thread_names() const {
  std::lock_guard lock(mutex_);
  return thread_names_;
}

void FakeEnv::log(LogTag tag, std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.push_back(tagged_line(tag, message));
}

std::vector<std::chrono::milliseconds> FakeEnv::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::vector<std::chrono::milliseconds> FakeEnv::sleeps_other_than(
    std::chrono::milliseconds length) const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> out;
  for (std::chrono::milliseconds s : sleeps_) {
    if (s != length) out.push_back(s);
  }
  return out;
}

std::vector<std::string> FakeEnv::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void FakeEnv::clear() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
  lines_.clear();
}

}  // namespace tessaline::testing
