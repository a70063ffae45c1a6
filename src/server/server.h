#pragma once

// The dashboard server: launch with readiness probe, stop, and the entry points that decide
// whether a launch is needed.
//
// A launch starts the environment's interpreter with the server script and "--no-open", probes
// 127.0.0.1:9222 every 300 ms for up to 40 s, and tries up to three times, 2 s and 4 s apart.
// The slot's mutex is taken to stop, place or query the child only: never across a probe
// connection or a sleep. The child is started so that it ends with the host, however the host
// ends, and stopping it ends its whole process group (its own children included).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tessaline {

inline constexpr std::uint16_t kDashboardServerPort = 9222;
inline constexpr int kLaunchAttempts = 3;
inline constexpr std::chrono::seconds kProbeWindow{40};
inline constexpr std::chrono::milliseconds kProbeInterval{300};
inline constexpr std::chrono::milliseconds kReadyCheckInterval{50};
inline constexpr int kReadyChecks = 200;

// What a launch needs besides processes and sockets. Tests replace the port (a free one), the
// clock and the sleeps (to check the pauses without waiting them), the log line sink and the
// show-or-restore operation.
struct LaunchEnv {
  std::uint16_t port = kDashboardServerPort;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Writes one line (without line feed) to standard error. Callable from any thread.
  std::function<void(const std::string&)> log_line;
  // Brings the dashboard windows up; always run on the main thread.
  std::function<void(App&)> show_or_restore;

  // The real clock, sleeps, standard error and show_or_restore_dashboards().
  static LaunchEnv real();
};

// What one launch ended with (for tests; callers of spawn_server_launch never see it).
struct LaunchOutcome {
  bool ready = false;
  std::string last_error;  // empty after success
};

// The whole launch, on the calling thread: up to three attempts, then either the dashboard
// windows (posted to the main thread) and the setup window hidden, or `server-error` with the
// last error and the setup window shown and focused. Blocks for up to about 2 minutes; never
// call it on the main thread.
LaunchOutcome launch_server_and_open(const AppHandle& app, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& resource_dir,
                                     const std::shared_ptr<ServerSlot>& slot,
                                     const LaunchEnv& env);

// Starts launch_server_and_open on a thread of its own and returns at once. Callable from any
// thread. The *_with forms here and below take the launch environment (tests); the plain ones
// use LaunchEnv::real().
void spawn_server_launch(const AppHandle& app, std::filesystem::path data_dir,
                         std::filesystem::path resource_dir, std::shared_ptr<ServerSlot> slot);
void spawn_server_launch_with(const AppHandle& app, std::filesystem::path data_dir,
                              std::filesystem::path resource_dir,
                              std::shared_ptr<ServerSlot> slot, LaunchEnv env);

// Ends the slot's child, if any: terminates it and waits for it without limit (errors of either
// step are ignored, e.g. for a child that has already ended), then leaves the slot empty. The
// caller holds the slot's lock. Callable from any thread.
void stop_server(ServerSlot::Lock& slot);

// Brings the application forward: the setup window while setup is pending, otherwise the
// dashboard windows, starting the server first when nothing answers and no launch is under way.
// Main thread.
void reveal_application(App& app);
void reveal_application_with(App& app, const LaunchEnv& env);

// The bodies of the commands launch_dashboards and retry_server_launch (they are the same): when
// the port answers, the dashboard windows come up and the setup window is hidden; otherwise a
// launch starts. Resolve with null without waiting for the server. Main thread.
Result<Json> launch_dashboards(App& app, const AppState& state);
Result<Json> retry_server_launch(App& app, const AppState& state);
Result<Json> launch_dashboards_with(App& app, const AppState& state, const LaunchEnv& env);

}  // namespace tessaline
