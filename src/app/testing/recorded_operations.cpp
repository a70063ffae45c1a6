/*
 * Builds a set of host operations that write down each call instead of carrying it out. The
 * callbacks may run on one thread while a test waits on another, so the call log and its condition
 * variable are shared under one mutex. A test hands out the result of operations(), blocks in
 * wait_for until a name appears, then reads the log, the times or the stored paths. The callbacks
 * hold a pointer to this object, so it must outlive them.
 */
#include "app/testing/recorded_operations.h"

#include <algorithm>

namespace tessaline::testing {

HostOperations RecordedOperations::operations() {
  HostOperations ops;
  ops.provision = [this](const AppHandle&, const std::filesystem::path& uv_path,
                         const std::filesystem::path& data, const std::filesystem::path& res) {
    {
      // The lock ends before record(), which takes the same non-recursive mutex and would
      // deadlock. Storing the paths first means a thread that has seen "provision" in the log
      // finds them set.
      std::lock_guard lock(mutex_);
      uv = uv_path;
      data_dir = data;
      resource_dir = res;
    }
    record("provision");
  };
  ops.spawn_server_launch = [this](const AppHandle&, std::filesystem::path data,
                                   std::filesystem::path res, std::shared_ptr<ServerSlot>) {
    {
      std::lock_guard lock(mutex_);
      data_dir = data;
      resource_dir = res;
    }
    record("spawn_server_launch");
  };
  ops.start_update_worker = [this](const AppHandle&) { record("start_update_worker"); };
  ops.reveal_application = [this](App&) { record("reveal_application"); };
  ops.receive_deep_link_code = [this](App&, const std::string& code) {
    record("receive_deep_link_code:" + code);
  };
  ops.dashboard_focus_gained = [this](App&, const std::string& label) {
    record("focus:" + label);
  };
  ops.dashboard_close_requested = [this](App&, const std::string& label) {
    record("close:" + label);
  };
  ops.new_window = [this](App&) { record("new_window"); };
  ops.new_tab = [this](App&) { record("new_tab"); };
  ops.reload = [this](App&) { record("reload"); };
  ops.help = [this](App&) { record("help"); };
  ops.start_claude_wizard = [this](App&) { record("start_claude_wizard"); };
  ops.dashboard_answers = [this] {
    record("probe");
    // Read at each probe, so a change made after operations() returned still takes effect.
    return dashboard_answers;
  };
  ops.end_process = [this](int code) { record("end_process:" + std::to_string(code)); };
  return ops;
}

void RecordedOperations::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(call), std::chrono::steady_clock::now());
  }
  cv_.notify_all();
}

std::vector<std::string> RecordedOperations::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, when] : calls_) names.push_back(name);
  return names;
}

bool RecordedOperations::wait_for(const std::string& call,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The log is searched before any sleep, so a call recorded earlier returns true at once. The
  // whole entry must match: "focus" does not find "focus:main".
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const auto& entry) { return entry.first == call; });
  });
}

std::chrono::steady_clock::time_point RecordedOperations::time_of(const std::string& call) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, when] : calls_) {
    if (name == call) return when;
  }
  // A name that was never recorded gives the clock's zero time point, not an error.
  return {};
}

}  // namespace tessaline::testing
