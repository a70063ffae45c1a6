#pragma once

// The composition root: the one place that builds every part of the host with exactly what it
// uses and connects them. Features never reach each other: what one asks of another is a
// callback or a small interface given here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/events.h"
#include "app/startup.h"
#include "app/ui_ready.h"
#include "claude/wizard_entry.h"
#include "deep_links/code_change.h"
#include "deep_links/deep_link.h"
#include "platform/power.h"
#include "provisioning/provisioning.h"
#include "server/server.h"
#include "server/server_slot.h"
#include "shell/shell.h"
#include "support/env.h"
#include "support/worker.h"
#include "update/update_service.h"
#include "windows/dashboard_windows.h"

namespace tessaline {

class HostActions;

class Host {
 public:
  // Everything the host needs that is decided outside it.
  struct Outside {
    // Registers a deep-link scheme with the operating system (register_deep_link_scheme).
    std::function<Status(const std::string& scheme)> register_scheme;
    // How long a first run waits for the setup page.
    std::chrono::milliseconds ui_ready_limit = kUiReadyLimit;
    // The build's access token for first-run seeding (empty: none).
    std::string baked_access_token;
    // The update service's configuration (shipped_updater_config). Left empty, a direct launch's
    // update check finds no endpoint and reports the updater unavailable.
    UpdaterConfig updater;
    // How long the computer has slept since it started (the platform's time_asleep); the resume
    // watch reads it. Left empty, no resume watch runs (tests that drain their workers).
    std::function<std::chrono::milliseconds()> time_asleep = tessaline::time_asleep;
  };

  // `shell` and `env` outlive the host. `server_slot` is the slot created first thing in the
  // process; the host keeps one reference and the run-event handler another.
  Host(Shell& shell, HostPaths paths, std::shared_ptr<ServerSlot> server_slot, Env& env,
       Outside outside);
  // Finishes (finish() with kStopLimit) when that has not been done, and takes its handlers back
  // from the shell.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Registers the second-instance, application-menu, command, window-event and run-event
  // handlers. `after_exit`, when given, runs once the exit has been handled (the server
  // stopped), while the shell still exists. Main thread, before the loop runs.
  void install_hooks(std::function<void()> after_exit = {});

  // The start-up hook: data folder, deep links, launch decision and launch worker, then the
  // application menu and the tray. An error fails the application build. Main thread, once.
  Status start();

  // How long the end of the run waits for the features' workers.
  static constexpr std::chrono::milliseconds kStopLimit{2000};

  // The end of the run, once the main loop has ended: asks every feature's workers to stop, in
  // the reverse order of building, then joins them all by `deadline`. An Error names the work
  // that had not returned by then ("<name> did not stop in time; ..."); that work still runs and
  // may use the shell and the environment, so they must then not be destroyed. Main thread.
  Status finish(Deadline deadline);

  const RunFlags& flags() const { return flags_; }
  DashboardWindows& windows() { return windows_; }

 private:
  using UiReadyChannel = std::pair<std::unique_ptr<UiReadySignal>, UiReadyReceiver>;
  Host(Shell& shell, HostPaths paths, std::shared_ptr<ServerSlot> server_slot, Env& env,
       Outside outside, UiReadyChannel ui_ready);

  Shell& shell_;
  const HostPaths paths_;
  const std::shared_ptr<ServerSlot> server_slot_;
  Env& env_;
  Outside outside_;
  RunFlags flags_;
  std::unique_ptr<UiReadySignal> ui_ready_;
  std::optional<UiReadyReceiver> ui_ready_receiver_;
  DashboardWindows windows_;
  DashboardServer server_;
  DeepLinkStore deep_link_store_;
  // Links' codes pass it before the store: a different stored code is replaced only on a yes.
  CodeChangeGate code_gate_;
  Provisioning provisioning_;
  SetupFormCodes setup_form_codes_;
  ClaudeWizardEntry wizard_entry_;
  UpdateService update_;
  WorkerPool slow_commands_;
  CommandContext commands_;
  StartupWorkers startup_workers_;
  std::shared_ptr<HostActions> actions_;
  bool finished_ = false;
};

}  // namespace tessaline
