#pragma once

// HostOperations that record every call instead of acting, for tests of the app and menus.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace tessaline::testing {

class RecordedOperations {
 public:
  // Operations that append "name" or "name:argument" to calls(). dashboard_answers() gives
  // `dashboard_answers_`; the process never ends.
  HostOperations operations();

  std::vector<std::string> calls() const;
  // Waits until `call` was recorded; false on timeout. Safe from any thread.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout) const;
  // The first recorded time of `call` (steady clock), for timing checks. Only after wait_for.
  std::chrono::steady_clock::time_point time_of(const std::string& call) const;

  bool dashboard_answers = false;
  // What provision and spawn_server_launch were given.
  std::filesystem::path uv, data_dir, resource_dir;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> calls_;
};

}  // namespace tessaline::testing
