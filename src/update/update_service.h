#pragma once

// The update worker: one background check per start, 60 s after a direct launch (never on a
// first run), with every step logged in updater.log and the outcome that needs the practitioner
// shown in the tray. The composition root builds one UpdateService and starts its worker.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/env.h"
#include "support/worker.h"
#include "update/updater.h"

namespace tessaline {

inline constexpr std::chrono::seconds kUpdateCheckDelay{60};

// The two tray statuses an update check can set.
enum class UpdateTrayStatus {
  kInstalled,  // "↻ Restart to apply update"
  kFailed,     // "⚠ Last update didn't complete — open Help"
};

// What the update worker asks of the rest of the host.
struct UpdateHooks {
  // The log writer (append_log_line): "[tessaline] " and the message to standard error, and the
  // message with a time stamp into updater.log in the log directory, when there is one. Called
  // from the worker's thread; the writer serialises its callers.
  std::function<void(const std::optional<std::filesystem::path>& log_dir, std::string_view message)>
      append_log_line;
  // Writes one line (given without its line feed) to standard error; standard error itself when
  // left empty.
  std::function<void(std::string_view line)> write_stderr;
  // Puts a status at the top of the tray menu. Called from the worker's thread.
  std::function<void(UpdateTrayStatus)> set_tray_status;
};

// One update check, on the calling thread:
//   build the updater    failure: "Updater unavailable: <error>", failed status
//   check                failure: "Update check failed: <error>", failed status;
//                        nothing newer: "Up to date (v<current>)", tray unchanged
//   "Update available: v<version>"
//   download and install: per chunk with a known total "[tessaline] Downloading update: <chunk
//                        length>/<total>" on standard error only; when downloaded "[tessaline]
//                        Download complete, installing…" on standard error only
//                        failure: "Install failed: <error>", failed status
//   "Update installed — restart to apply.", installed status
// Returns what the install kept for the restart (Windows: the installer), or nothing.
std::optional<InstalledUpdate> run_update_check(const UpdaterConfig& config,
                                                const std::optional<std::filesystem::path>& log_dir,
                                                const UpdateHooks& hooks);

class UpdateService final : public BackgroundWork {
 public:
  // `log_dir`: the data folder (the application-data folder when that is not known; nothing when
  // neither is, and then the lines go to standard error only). The pause before the check goes
  // through `env`, which outlives the service.
  UpdateService(UpdaterConfig config, std::optional<std::filesystem::path> log_dir,
                UpdateHooks hooks, Env& env);
  ~UpdateService() override;
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Starts the update worker ("update check") and returns at once; a second call does nothing
  // (one check per process). A thread the system refuses is the error, and no check runs. Any
  // thread.
  Status start_worker();

  // The worker's body on the calling thread: pauses kUpdateCheckDelay (cut short, and then no
  // check, when `stop` is requested), logs "Checking for updates (current v<version>)" and runs
  // run_update_check.
  void run_worker(const StopSignal& stop);

  // stop() cuts the pause short; a check already under way runs to its end.
  void stop() override;
  Status join(Deadline deadline) override;

  // For the tray's restart item. When an update kept an installer (Windows), starts it detached
  // with its silent flag and returns true: the host then ends instead of starting itself again.
  // False when there is none (always on Linux, where the next start runs the new version) or it
  // cannot be started ("Install failed: " and why is logged). Any thread.
  bool start_kept_installer();

 private:
  struct State;
  static void work(State& state, const StopSignal& stop);
  std::unique_ptr<State> state_;
  Worker worker_;
};

}  // namespace tessaline
