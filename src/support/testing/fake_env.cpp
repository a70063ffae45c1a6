#include "support/testing/fake_env.h"

#include <thread>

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
