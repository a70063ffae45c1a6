#pragma once

// First-run provisioning: the Python environment, the seeded configuration and the databases.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/data_dir.h"
#include "shell/shell.h"
#include "support/env.h"
#include "support/worker.h"

namespace tessaline {

// The refusals of the practice form and of "Try again" while provisioning has not succeeded.
inline constexpr std::string_view kSetupStillInstallingText = "Setup is still installing…";
inline constexpr std::string_view kSetupDidNotFinishText =
    "Setup did not finish. Choose “Try again” on the setup screen first.";
inline constexpr std::string_view kSetupAlreadyFinishedText = "Setup has already finished.";

// Runs every provisioning step in order, reporting setup-progress and, at the first failure,
// setup-error to the setup window. Nothing already installed is removed on failure. Pauses and
// diagnostics go through env; baked_access_token is the build's token (empty: none). `settle`,
// when given, is called with the outcome just before the last report (the 100 % record or
// setup-error), so that whatever the page does on that report finds the outcome known. Returns
// whether every step succeeded. A stop request ends it before its next step or retry. Blocks
// until done; not on the main thread.
bool run_first_run_provisioning(Shell& shell, const std::filesystem::path& uv,
                                const DataDir& data_dir, const std::filesystem::path& resource_dir,
                                Env& env, const StopSignal& stop,
                                std::string_view baked_access_token,
                                const std::function<void(bool succeeded)>& settle = {});

// First-run provisioning as this process runs it: once from the launch worker, again from its
// first step when the setup page asks after a failure. It also decides whether the practice form
// may be saved: a form saved over a failed or unfinished install would mark setup complete
// without an environment or a database, and every later start would skip provisioning. A handle:
// copies share one state. Safe from any thread.
class Provisioning {
 public:
  Provisioning(Shell& shell, std::filesystem::path uv, DataDir data_dir,
               std::filesystem::path resource_dir, Env& env, std::string baked_access_token);

  // Runs provisioning on the calling thread (the launch worker's), unless a run is under way.
  void run();

  // The body of retry_provisioning: after a failed run, starts provisioning again from its first
  // step on a thread of its own and answers null once it has started. Rejected with
  // kSetupStillInstallingText while a run is under way or none has ended yet, with
  // kSetupAlreadyFinishedText once one succeeded or setup is complete. Any thread.
  Result<Json> retry() const;

  // Whether save_config may write: fine once provisioning succeeded in this process, or, with no
  // run in this process, when setup_complete exists (an earlier run succeeded and the form was
  // saved). Otherwise kSetupDidNotFinishText after a failed run, kSetupStillInstallingText
  // before a run has ended.
  Status practice_form_allowed() const;

  // The worker of "Try again" (named "provisioning"); the root stops and joins it at the end of
  // the run. A run that is stopped ends with its current step (its children end with the host).
  void stop() const;
  Status join(Deadline deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaline
