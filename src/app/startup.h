#pragma once

// The start-up hook and the launch worker: the two directories, the managed state, deep-link
// intake, the launch decision, the tray and the application menu.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tessaline {

// How long a first run waits for the setup page's ui_ready before provisioning starts anyway.
inline constexpr std::chrono::milliseconds kUiReadyLimit{12000};

// Where the start-up hook finds the directories and registers the URL schemes. The defaults
// (default_startup_environment) ask the platform layer; tests give their own.
struct StartupEnvironment {
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_dir;
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<Result<std::filesystem::path>()> executable_dir;
  std::function<Status(const AppIdentity& identity, const std::string& scheme)> register_scheme;
  std::chrono::milliseconds ui_ready_limit = kUiReadyLimit;
};

StartupEnvironment default_startup_environment();

// The uv executable: "uv" in the executable's folder, or the bare name "uv" (found through the
// search path) when that folder is not known.
std::filesystem::path uv_location(const Result<std::filesystem::path>& executable_dir);

// Everything the launch worker takes with it.
struct LaunchParams {
  UiReadyReceiver ui_ready;
  AppHandle app;
  std::filesystem::path uv;
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;
  std::shared_ptr<ServerSlot> server_slot;
  bool first_run = false;
  std::chrono::milliseconds ui_ready_limit = kUiReadyLimit;
};

// The launch worker's body. A direct launch starts the server launch and the update worker; a
// first run waits for ui_ready (or the sender's end, or the limit) and then provisions. Runs on
// its own thread.
void run_launch_worker(LaunchParams params);

// Hands every access code among `urls` to the deep-link intake, in order. Main thread.
void take_deep_links(App& app, const std::vector<std::string>& urls);

// The start-up hook. Fatal failures (a directory that cannot be resolved, a launch worker that
// cannot be started) and a menu or tray that cannot be built come back as the error; the
// application build then fails. `server_slot` is the hook's reference to the slot. Main thread,
// once per process, after the shell has created the setup window and before the loop runs.
Status run_startup_hook(App& app, std::shared_ptr<ServerSlot> server_slot,
                        const StartupEnvironment& env);

}  // namespace tessaline
