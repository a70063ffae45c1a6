/*
 * Runs the background update check and holds on to what its install left for the restart. The
 * worker pauses, then run_update_check builds an Updater, checks and installs, reporting through
 * the hooks. The result lands in State under its mutex, where start_kept_installer picks it up.
 * The constructor fills in State before the worker can start, so the configuration and hooks are
 * read without the lock.
 */
#include "update/update_service.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "platform/detached.h"
#include "platform/paths.h"

namespace tessaline {
namespace {

// The view need not end in a null byte, so it is copied into a string before fputs.
void write_line(const UpdateHooks& hooks, std::string_view line) {
  if (hooks.write_stderr) {
    hooks.write_stderr(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

}  // namespace

std::optional<InstalledUpdate> run_update_check(const UpdaterConfig& config,
                                                const std::optional<std::filesystem::path>& log_dir,
                                                const UpdateHooks& hooks) {
  const auto log = [&](std::string_view message) { hooks.append_log_line(log_dir, message); };
  // The failure exits below share this, so the log line and the failed tray status stay paired.
  // The caller gets the same empty result as when up to date.
  const auto fail = [&](std::string_view lead_in, const std::string& error) {
    log(std::string(lead_in) + error);
    hooks.set_tray_status(UpdateTrayStatus::kFailed);
    return std::nullopt;
  };

  Result<Updater> updater = Updater::build(config);
  if (!updater) return fail("Updater unavailable: ", updater.error());
  Result<std::optional<FoundUpdate>> found = updater->check();
  if (!found) return fail("Update check failed: ", found.error());
  if (!found->has_value()) {
    log("Up to date (v" + config.current_version + ")");
    return std::nullopt;
  }
  const FoundUpdate& update = **found;
  log("Update available: v" + update.version);

  const ChunkCallback on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    // The chunk's own length; without a total from the server nothing is written.
    if (total) {
      write_line(hooks, "[tessaline] Downloading update: " + std::to_string(chunk) + "/" +
                            std::to_string(*total));
    }
  };
  const auto on_downloaded = [&] { write_line(hooks, "[tessaline] Download complete, installing…"); };
  Result<InstalledUpdate> installed = updater->download_and_install(update, on_chunk, on_downloaded);
  if (!installed) return fail("Install failed: ", installed.error());
  log("Update installed — restart to apply.");
  hooks.set_tray_status(UpdateTrayStatus::kInstalled);
  return std::move(*installed);
}

struct UpdateService::State {
  explicit State(Env& e) : env(e) {}
  Env& env;
  UpdaterConfig config;
  std::optional<std::filesystem::path> log_dir;
  UpdateHooks hooks;
  std::mutex mutex;  // guards the members below
  bool started = false;
  std::optional<InstalledUpdate> kept;
};

UpdateService::UpdateService(UpdaterConfig config, std::optional<std::filesystem::path> log_dir,
                             UpdateHooks hooks, Env& env)
    : state_(std::make_unique<State>(env)), worker_(env, "update check") {
  state_->config = std::move(config);
  state_->log_dir = std::move(log_dir);
  state_->hooks = std::move(hooks);
}

// The worker goes first (members are destroyed in reverse), then the state it used.
UpdateService::~UpdateService() = default;

Status UpdateService::start_worker() {
  {
    std::lock_guard lock(state_->mutex);
    // A repeat call reports success without touching the worker. The flag is tested and set under
    // one lock, so of two concurrent callers just one starts the thread.
    if (state_->started) return {};
    state_->started = true;
  }
  return worker_.start([state = state_.get()](const StopSignal& stop) { work(*state, stop); });
}

void UpdateService::run_worker(const StopSignal& stop) { work(*state_, stop); }

void UpdateService::stop() { worker_.stop(); }

Status UpdateService::join(Deadline deadline) { return worker_.join(deadline); }

void UpdateService::work(State& s, const StopSignal& stop) {
  // A stop during the pause leaves `kept` as it was and logs nothing.
  if (!s.env.sleep_or_stop(kUpdateCheckDelay, stop)) return;
  s.hooks.append_log_line(s.log_dir,
                          "Checking for updates (current v" + s.config.current_version + ")");
  std::optional<InstalledUpdate> installed = run_update_check(s.config, s.log_dir, s.hooks);
  // Locked only now: holding the mutex through a download would block start_kept_installer. An
  // empty result replaces `kept` as well.
  std::lock_guard lock(s.mutex);
  s.kept = std::move(installed);
}

bool UpdateService::start_kept_installer() {
  State& s = *state_;
  std::optional<std::filesystem::path> installer;
  {
    // The path is copied out so that the process is started without the lock. `kept` stays set, so
    // a later call can try again.
    std::lock_guard lock(s.mutex);
    if (s.kept) installer = s.kept->installer;
  }
  if (!installer) return false;
  Status started = start_detached(*installer, {std::string(kSilentInstallFlag)});
  if (!started) {
    s.hooks.append_log_line(s.log_dir, "Install failed: could not start the installer " +
                                           path_text(*installer) + ": " + started.error());
    return false;
  }
  return true;
}

}  // namespace tessaline
