/*
 * Runs first-run setup step by step and keeps track of whether it may be retried or the practice
 * form saved. Provisioning's methods share one State: run() and retry() claim the running stage
 * under its mutex and then execute the same steps without holding it. The outcome is stored
 * through the settle callback before the final report goes out, so a page reacting to that report
 * finds the new stage. stop() sets a signal that is checked between steps.
 */
#include "provisioning/provisioning.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "provisioning/progress.h"
#include "provisioning/seeding.h"
#include "provisioning/uv.h"
#include "shell/shell.h"

namespace tessaline {
namespace {

// What a run ended by the end of the host's run reports (to nobody: the shell refuses it by then).
constexpr std::string_view kStopped = "setup was stopped";

// A step that is not retried names itself after its message.
Status with_hint(const Status& failed, SetupStep step) {
  return make_error(failed.error() + " — " + setup_step_hint(step));
}

// Runs the steps in order; the first error ends provisioning.
Status provision(Shell& shell, const std::filesystem::path& uv, const DataDir& data_dir,
                 const std::filesystem::path& resource_dir, Env& env, const StopSignal& stop,
                 std::string_view baked_access_token) {
  const std::filesystem::path& working_dir = data_dir.root();
  const std::filesystem::path log = data_dir.setup_log();
  // Records 0 to 5 are sent here, each ahead of its work. The caller sends record 6, the 100
  // percent one, after the outcome is stored.
  const auto& steps = kProgressSteps;
  report_progress(shell, steps[0]);
  if (Status s = run_uv_with_retries(uv, uv_python_install_args(), working_dir, log,
                                     SetupStep::kPython, env, stop);
      !s) {
    return s;
  }

  // Checked before the next record is sent, so a stopped run does not announce a step it will not
  // begin.
  if (stop.requested()) return make_error(std::string(kStopped));
  report_progress(shell, steps[1]);
  // Not retried: creating the environment needs no network, so a failure will not go away.
  if (Status s = run_uv_once(uv, uv_venv_args(data_dir.venv()), working_dir, log); !s) {
    return with_hint(s, SetupStep::kPython);
  }

  if (stop.requested()) return make_error(std::string(kStopped));
  report_progress(shell, steps[2]);
  if (Status s = run_uv_with_retries(
          uv, uv_pip_install_args(data_dir.venv_interpreter(), resource_dir / "requirements.txt"),
          working_dir, log, SetupStep::kPackages, env, stop);
      !s) {
    return s;
  }

  if (stop.requested()) return make_error(std::string(kStopped));
  report_progress(shell, steps[3]);
  // Yields no status here, so seeding does not end the run the way the other steps can.
  seed_configuration(data_dir, resource_dir, baked_access_token);

  if (stop.requested()) return make_error(std::string(kStopped));
  report_progress(shell, steps[4]);
  if (Status s = init_database(data_dir, resource_dir, env); !s) {
    return with_hint(s, SetupStep::kDatabase);
  }

  if (stop.requested()) return make_error(std::string(kStopped));
  report_progress(shell, steps[5]);
  return {};
}

}  // namespace

bool run_first_run_provisioning(Shell& shell, const std::filesystem::path& uv,
                                const DataDir& data_dir, const std::filesystem::path& resource_dir,
                                Env& env, const StopSignal& stop,
                                std::string_view baked_access_token,
                                const std::function<void(bool succeeded)>& settle) {
  // If installing the packages fails, for example, the page gets 10, 30 and 50, then settle(false)
  // runs, then setup-error is sent.
  Status done = provision(shell, uv, data_dir, resource_dir, env, stop, baked_access_token);
  if (settle) settle(done.ok());
  if (!done) {
    report_setup_error(shell, done.error());
    return false;
  }
  // The page shows the practice form on this record.
  report_progress(shell, kProgressSteps[6]);
  return true;
}

// run() enters kRunning from any other stage, retry() only from kFailed. The end of a run leaves
// it for kFailed or kSucceeded.
enum class Stage { kNotStarted, kRunning, kFailed, kSucceeded };

// What all copies of a Provisioning handle share. The shell and the environment are held by
// reference and must outlive it. The inputs are const, so a run reads them without the lock.
struct Provisioning::State : std::enable_shared_from_this<State> {
  State(Shell& s, std::filesystem::path u, DataDir d, std::filesystem::path r, Env& e,
        std::string token)
      : shell(s),
        uv(std::move(u)),
        data_dir(std::move(d)),
        resource_dir(std::move(r)),
        env(e),
        baked_access_token(std::move(token)),
        retry_worker(e, "provisioning") {}

  Shell& shell;
  const std::filesystem::path uv;
  const DataDir data_dir;
  const std::filesystem::path resource_dir;
  Env& env;
  const std::string baked_access_token;

  mutable std::mutex mutex;
  // Guarded by the mutex.
  Stage stage = Stage::kNotStarted;
  // Asked by stop(): ends a run on either thread (the launch worker's first one, or a retry).
  StopSignal stopped;
  // Last: it goes (and waits for its run) before what the run uses.
  Worker retry_worker;

  // The run itself; the stage is kRunning already.
  void run_steps() {
    (void)run_first_run_provisioning(shell, uv, data_dir, resource_dir, env, stopped,
                                     baked_access_token,
                                     [this](bool succeeded) {
                                       // Runs on the thread doing the provisioning. The lock is
                                       // released when the callback returns, before the last
                                       // report is sent.
                                       std::lock_guard lock(mutex);
                                       stage = succeeded ? Stage::kSucceeded : Stage::kFailed;
                                     });
  }
};

Provisioning::Provisioning(Shell& shell, std::filesystem::path uv, DataDir data_dir,
                           std::filesystem::path resource_dir, Env& env,
                           std::string baked_access_token)
    : state_(std::make_shared<State>(shell, std::move(uv), std::move(data_dir),
                                     std::move(resource_dir), env,
                                     std::move(baked_access_token))) {}

void Provisioning::run() {
  {
    std::lock_guard lock(state_->mutex);
    // Checking and claiming the stage under one lock keeps two callers from both starting a run.
    // The lock is dropped before the steps, as they take long and the callback locks the same
    // mutex.
    if (state_->stage == Stage::kRunning) return;
    state_->stage = Stage::kRunning;
  }
  state_->run_steps();
}

Result<Json> Provisioning::retry() const {
  {
    std::lock_guard lock(state_->mutex);
    switch (state_->stage) {
      case Stage::kNotStarted:
        // No run in this process: the file on disk tells a setup completed earlier from one that
        // has yet to start.
        if (path_exists(state_->data_dir.setup_complete())) {
          return make_error(std::string(kSetupAlreadyFinishedText));
        }
        return make_error(std::string(kSetupStillInstallingText));
      case Stage::kRunning: return make_error(std::string(kSetupStillInstallingText));
      case Stage::kSucceeded: return make_error(std::string(kSetupAlreadyFinishedText));
      // Claimed before the thread starts, so a second click finds kRunning and is refused.
      case Stage::kFailed: state_->stage = Stage::kRunning; break;
    }
  }
  // A plain pointer is enough because the worker is a member of the state and waits for its run
  // when destroyed. A shared_ptr in the task could let the worker's own thread drop the last
  // reference.
  State* state = state_.get();
  // The worker's own signal is ignored: the steps watch `stopped`, which also covers the first run
  // on the launch worker.
  Status started = state->retry_worker.start([state](const StopSignal&) { state->run_steps(); });
  if (!started) {
    std::lock_guard lock(state_->mutex);
    // No thread took over the claim made above, so it is undone; otherwise each later retry would
    // be told that setup is still installing.
    state_->stage = Stage::kFailed;
    return make_error("Could not start setup again: " + started.error());
  }
  return Json(nullptr);
}

void Provisioning::stop() const {
  // Nothing here clears this request, so a run begun after stop() meets it at its next check too.
  state_->stopped.request();
  state_->retry_worker.stop();
}

// Waits for the retry thread only. The first run belongs to the thread that called run().
Status Provisioning::join(Deadline deadline) const { return state_->retry_worker.join(deadline); }

// A run in this process outweighs the disk: after a failed one the form is refused even if the
// setup_complete file exists. The file is consulted only when no run has started.
Status Provisioning::practice_form_allowed() const {
  std::lock_guard lock(state_->mutex);
  switch (state_->stage) {
    case Stage::kSucceeded: return {};
    case Stage::kFailed: return make_error(std::string(kSetupDidNotFinishText));
    case Stage::kRunning: return make_error(std::string(kSetupStillInstallingText));
    case Stage::kNotStarted: break;
  }
  if (path_exists(state_->data_dir.setup_complete())) return {};
  return make_error(std::string(kSetupStillInstallingText));
}

}  // namespace tessaline
