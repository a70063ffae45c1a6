#include "support/env.h"

#include <string>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tessaline {

void StopSignal::request() {
  {
    std::lock_guard lock(mutex_);
    requested_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return requested(); });
}

Error thread_start_error(std::string_view name, std::string_view reason) {
  return make_error("Could not start the " + std::string(name) + " thread: " + std::string(reason));
}

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

void SystemEnv::sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

bool SystemEnv::sleep_or_stop(std::chrono::milliseconds pause, const StopSignal& stop) {
  return !stop.wait_for(pause);
}

void SystemEnv::log(LogTag tag, std::string_view message) { log_line(tag, message); }

Result<std::thread> SystemEnv::start_thread(std::string_view name, std::function<void()> body) {
  try {
#if defined(__linux__)
    // Linux keeps 15 characters of a thread's name; debuggers and sanitizer reports show it.
    return std::thread([label = std::string(name.substr(0, 15)), body = std::move(body)] {
      pthread_setname_np(pthread_self(), label.c_str());
      body();
    });
#else
    return std::thread(std::move(body));
#endif
  } catch (const std::system_error& e) {
    return thread_start_error(name, e.code().message());
  } catch (const std::exception& e) {
    return thread_start_error(name, e.what());
  }
}

}  // namespace tessaline
