#pragma once

// The start-up hook and the launch worker: the two directories, deep-link intake, the launch
// decision and the thread that carries it out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_ready.h"
#include "settings/data_dir.h"
#include "shell/shell.h"
#include "support/env.h"
#include "support/worker.h"

namespace tessaline {

// How long a first run waits for the setup page's ui_ready before provisioning starts anyway.
inline constexpr std::chrono::milliseconds kUiReadyLimit{12000};
// How long start-up side work (the deep-link scheme registration) waits after the moment the
// launch worker starts it.
inline constexpr std::chrono::milliseconds kSideWorkDelay{1500};

// The folders the host works with, resolved once at start-up.
struct HostPaths {
  DataDir data_dir;                    // per-user data folder, created at start-up
  std::filesystem::path resource_dir;  // the files shipped beside the executable
  std::filesystem::path uv;            // the uv executable
};

// The uv executable: "uv" in the executable's folder, or the bare name "uv" (found through the
// search path) when that folder is not known.
std::filesystem::path uv_location(const Result<std::filesystem::path>& executable_dir);

// The host's paths from what the platform reported. Fails with "Could not resolve app data dir:
// " or "Could not resolve resource dir: " and the reason; an unknown executable folder only
// changes the uv location.
Result<HostPaths> host_paths_from(const Result<std::filesystem::path>& data_dir,
                                  const Result<std::filesystem::path>& resource_dir,
                                  const Result<std::filesystem::path>& executable_dir);

// The same, asking the platform layer for the folders of the application `identifier`.
Result<HostPaths> resolve_host_paths(std::string_view identifier);

// Registers `scheme` with the operating system for the current user, to start this executable.
Status register_deep_link_scheme(const AppIdentity& identity, const std::string& scheme);

// What the start-up hook and the launch worker ask of the rest of the host.
class StartupActions {
 public:
  virtual ~StartupActions() = default;
  // On the launch worker's thread.
  virtual void provision() = 0;
  virtual void start_server() = 0;
  virtual void start_update_worker() = 0;
  // An access code from a deep link. Main thread.
  virtual void receive_deep_link_code(const std::string& code) = 0;
  // A deep link of the host's scheme that carries no access code. Main thread.
  virtual void refuse_deep_link() = 0;
};

// The start-up threads, owned by the root: the launch worker ("launch") and the side work it
// starts ("start-up side work"). Both pause through `env`.
class StartupWorkers final : public BackgroundWork {
 public:
  explicit StartupWorkers(Env& env) : env_(env), launch_(env, "launch"), side_work_(env, "start-up side work") {}

  Env& env() { return env_; }
  Worker& launch() { return launch_; }
  Worker& side_work() { return side_work_; }

  void stop() override;
  Status join(Deadline deadline) override;

 private:
  Env& env_;
  Worker launch_;
  Worker side_work_;
};

// The launch worker's body. A direct launch starts the server launch and the update worker; a
// first run waits for ui_ready (or the sender's end, or the limit) and provisions. Either way
// side_work runs on `workers.side_work()`, kSideWorkDelay after the server launch or the page's
// ui_ready (run at once on this thread when that worker cannot start). Runs on its own thread.
void run_launch_worker(bool first_run, UiReadyReceiver ui_ready, std::chrono::milliseconds limit,
                       StartupActions& actions, StartupWorkers& workers,
                       const std::function<void()>& side_work = {});

// Hands every access code among `urls` to the deep-link intake, in order. Main thread.
void take_deep_links(StartupActions& actions, const std::vector<std::string>& urls);

struct StartupParams {
  HostPaths paths;
  // Registers one deep-link scheme with the operating system (register_deep_link_scheme). Called
  // on the launch worker's threads, not on the main thread.
  std::function<Status(const std::string& scheme)> register_scheme;
  UiReadyReceiver ui_ready;
  std::chrono::milliseconds ui_ready_limit = kUiReadyLimit;
};

// The start-up hook up to the launch worker: creates the data folder, takes the start URLs,
// decides between first run and direct launch (showing the setup window on a first run) and
// starts the launch worker on `workers`, which keeps `actions` alive until it ends and registers
// the deep-link schemes (after the server launch started, or once the setup page is up). A
// worker that cannot be started is the error ("failed to spawn thread: ..."). Main thread, once
// per process, after the shell has created the setup window.
Status run_startup_hook(Shell& shell, StartupParams params,
                        const std::shared_ptr<StartupActions>& actions, StartupWorkers& workers);

}  // namespace tessaline
