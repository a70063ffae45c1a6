#include "provisioning/provisioning.h"

#include "provisioning/progress.h"
#include "provisioning/seeding.h"
#include "provisioning/venv.h"
#include "shell/shell.h"

namespace tessaline {
namespace {

// Runs the steps in order; the first error ends provisioning.
Status provision(Shell& shell, const std::filesystem::path& uv,
                 const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                 const ProvisioningHooks& hooks) {
  const auto& steps = kProgressSteps;
  report_progress(shell, steps[0]);
  if (Status s = run_uv_with_retries(uv, uv_python_install_args(), data_dir, hooks); !s) return s;

  // Not retried: creating the environment needs no network, so a failure will not go away.
  report_progress(shell, steps[1]);
  if (Status s = run_uv_once(uv, uv_venv_args(venv_dir(data_dir)), data_dir); !s) return s;

  report_progress(shell, steps[2]);
  if (Status s = run_uv_with_retries(
          uv, uv_pip_install_args(venv_interpreter(data_dir), resource_dir / "requirements.txt"),
          data_dir, hooks);
      !s) {
    return s;
  }

  report_progress(shell, steps[3]);
  seed_configuration(data_dir, resource_dir, hooks.baked_access_token);

  report_progress(shell, steps[4]);
  if (Status s = init_database(data_dir, resource_dir, hooks.log_line); !s) return s;

  report_progress(shell, steps[5]);
  report_progress(shell, steps[6]);
  return {};
}

}  // namespace

void run_provisioning_steps(Shell& shell, const std::filesystem::path& uv,
                            const std::filesystem::path& data_dir,
                            const std::filesystem::path& resource_dir,
                            const ProvisioningHooks& hooks) {
  if (Status done = provision(shell, uv, data_dir, resource_dir, hooks); !done) {
    report_setup_error(shell, done.error());
  }
}

void run_first_run_provisioning(const AppHandle& app, const std::filesystem::path& uv,
                                const std::filesystem::path& data_dir,
                                const std::filesystem::path& resource_dir) {
  run_provisioning_steps(app->shell(), uv, data_dir, resource_dir, ProvisioningHooks::real());
}

}  // namespace tessaline
