#include "server/server.h"

#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "provisioning/venv.h"
#include "windows/dashboard_windows.h"

namespace tessaline {
namespace {

constexpr std::string_view kSetupLabel = "setup";

// How the readiness probe of one attempt ended.
struct Answered {};
struct TimedOut {};
using ProbeEnd = std::variant<Answered, ExitStatus, TimedOut>;

ProcessOptions server_process(const std::filesystem::path& data_dir,
                              const std::filesystem::path& resource_dir) {
  ProcessOptions options;
  options.program = venv_interpreter(data_dir);
  options.args = {path_text(resource_dir / "src" / "combined_dashboard.py"), "--no-open"};
  options.working_dir = resource_dir;
  options.env = {
      {"LUMENFOLD_CONFIG", path_text(data_dir / "config.yaml")},
      {"LUMENFOLD_ENV", path_text(data_dir / ".env")},
      {"LUMENFOLD_DATA", path_text(data_dir)},
      {"PYTHONPYCACHEPREFIX", path_text(data_dir / "pycache")},
  };
  options.stdin_mode = StreamMode::kInherit;
  options.stdout_mode = StreamMode::kNull;
  options.stderr_mode = StreamMode::kNull;
  // A server left behind would hold the port and make every later start "succeed" against a
  // stale dashboard, so the child ends with the host even when the host is killed.
  options.lifetime = ChildLifetime::kEndsWithHost;
  return options;
}

// Probes until the port answers, the slot's child is found ended, or the window has passed. The
// slot's lock is held only for the non-waiting exit query.
ProbeEnd probe_until_ready(ServerSlot& slot, const LaunchEnv& env) {
  const auto deadline = env.now() + kProbeWindow;
  while (env.now() < deadline) {
    if (probe_loopback(env.port)) return Answered{};
    {
      ServerSlot::Lock lock = slot.lock();
      std::optional<Process>& child = lock.child();
      if (child) {
        Result<std::optional<ExitStatus>> polled = child->try_wait();
        if (polled && polled.value()) {
          const ExitStatus status = *polled.value();
          child.reset();
          return status;
        }
      }
    }
    env.sleep(kProbeInterval);
  }
  return TimedOut{};
}

// Window requests from a launch thread go through the main thread, the only one allowed to
// touch windows.
void show_setup_window(const AppHandle& app) {
  std::weak_ptr<App> weak = app;
  (void)app->shell().run_on_main_thread([weak] {
    auto owner = weak.lock();
    if (!owner || !owner->shell().has_window(kSetupLabel)) return;
    (void)owner->shell().show_window(kSetupLabel);
    (void)owner->shell().focus_window(kSetupLabel);
  });
}

void hide_setup_window(Shell& shell) {
  if (shell.has_window(kSetupLabel)) (void)shell.hide_window(kSetupLabel);
}

void post_show_or_restore(App& app, const LaunchEnv& env) {
  std::weak_ptr<App> weak = app.weak_from_this();
  (void)app.shell().run_on_main_thread([weak, show = env.show_or_restore] {
    if (auto owner = weak.lock()) show(*owner);
  });
}

}  // namespace

LaunchEnv LaunchEnv::real() {
  LaunchEnv env;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  env.log_line = [](const std::string& line) { std::cerr << (line + "\n") << std::flush; };
  env.show_or_restore = [](App& app) { show_or_restore_dashboards(app); };
  return env;
}

void stop_server(ServerSlot::Lock& slot) {
  std::optional<Process>& child = slot.child();
  if (!child) return;
  // A child that has already ended cannot be terminated; the wait still collects it.
  (void)child->terminate();
  (void)child->wait();
  child.reset();
}

LaunchOutcome launch_server_and_open(const AppHandle& app, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& resource_dir,
                                     const std::shared_ptr<ServerSlot>& slot,
                                     const LaunchEnv& env) {
  const ProcessOptions options = server_process(data_dir, resource_dir);
  std::string last_error;
  bool ready = false;
  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    if (attempt > 1) {
      env.log_line("[shell] Server start failed (" + last_error + ") \u2014 retrying (attempt " +
                   std::to_string(attempt) + "/" + std::to_string(kLaunchAttempts) + ").");
      env.sleep(std::chrono::seconds(2 * (attempt - 1)));
    }
    {
      ServerSlot::Lock lock = slot->lock();
      stop_server(lock);
      Result<Process> started = Process::start(options);
      if (!started) {
        last_error = "Failed to start combined_dashboard.py: " + started.error();
        continue;
      }
      lock.child() = std::move(started.value());
    }
    const ProbeEnd end = probe_until_ready(*slot, env);
    if (std::holds_alternative<Answered>(end)) {
      ready = true;
      break;
    }
    if (const ExitStatus* status = std::get_if<ExitStatus>(&end)) {
      last_error = "the server process exited during startup (" + status->text() + ")";
      continue;
    }
    // A server that runs but never answers is left running: another attempt would only wait
    // another 40 s, and "Try again" or the exit stops it.
    last_error = "the server didn't respond on port " + std::to_string(env.port) +
                 " within " + std::to_string(kProbeWindow.count()) + " seconds";
    break;
  }

  if (!ready) {
    env.log_line("[shell] Server failed to start: " + last_error);
    (void)app->shell().emit("server-error", Json(last_error));
    show_setup_window(app);
    return LaunchOutcome{false, last_error};
  }

  for (int check = 0; check < kReadyChecks && !app->flags().event_loop_ready.load(); ++check) {
    env.sleep(kReadyCheckInterval);
  }
  post_show_or_restore(*app, env);
  std::weak_ptr<App> weak = app;
  (void)app->shell().run_on_main_thread([weak] {
    if (auto owner = weak.lock()) hide_setup_window(owner->shell());
  });
  return LaunchOutcome{true, {}};
}

void spawn_server_launch(const AppHandle& app, std::filesystem::path data_dir,
                         std::filesystem::path resource_dir, std::shared_ptr<ServerSlot> slot) {
  spawn_server_launch_with(app, std::move(data_dir), std::move(resource_dir), std::move(slot),
                           LaunchEnv::real());
}

void spawn_server_launch_with(const AppHandle& app, std::filesystem::path data_dir,
                              std::filesystem::path resource_dir,
                              std::shared_ptr<ServerSlot> slot, LaunchEnv env) {
  try {
    std::thread([app, data_dir = std::move(data_dir), resource_dir = std::move(resource_dir),
                 slot = std::move(slot), env = std::move(env)] {
      (void)launch_server_and_open(app, data_dir, resource_dir, slot, env);
    }).detach();
  } catch (const std::system_error& e) {
    std::cerr << (std::string("[shell] couldn't start the server launch: ") + e.what() + "\n")
              << std::flush;
  }
}

void reveal_application(App& app) { reveal_application_with(app, LaunchEnv::real()); }

void reveal_application_with(App& app, const LaunchEnv& env) {
  const AppState* state = app.app_state();
  if (!state) return;
  Shell& shell = app.shell();
  if (!path_exists(state->data_dir / "setup_complete")) {
    if (shell.has_window(kSetupLabel)) {
      (void)shell.show_window(kSetupLabel);
      (void)shell.focus_window(kSetupLabel);
    }
    return;
  }
  if (probe_loopback(env.port)) {
    post_show_or_restore(app, env);
    return;
  }
  {
    ServerSlot::Lock lock = state->server_slot->lock();
    std::optional<Process>& child = lock.child();
    if (child) {
      Result<std::optional<ExitStatus>> polled = child->try_wait();
      // Still running: a launch is probing it and brings the windows up itself.
      if (polled && !polled.value()) return;
    }
    stop_server(lock);
  }
  spawn_server_launch_with(app.handle(), state->data_dir, state->resource_dir,
                           state->server_slot, env);
}

Result<Json> launch_dashboards(App& app, const AppState& state) {
  return launch_dashboards_with(app, state, LaunchEnv::real());
}

Result<Json> retry_server_launch(App& app, const AppState& state) {
  return launch_dashboards_with(app, state, LaunchEnv::real());
}

Result<Json> launch_dashboards_with(App& app, const AppState& state, const LaunchEnv& env) {
  if (!probe_loopback(env.port)) {
    spawn_server_launch_with(app.handle(), state.data_dir, state.resource_dir, state.server_slot,
                             env);
    return Json(nullptr);
  }
  post_show_or_restore(app, env);
  hide_setup_window(app.shell());
  return Json(nullptr);
}

}  // namespace tessaline
