#include "provisioning/provisioning.h"

#include "provisioning/progress.h"
#include "provisioning/seeding.h"
#include "provisioning/uv.h"
#include "shell/shell.h"

namespace tessaline {
namespace {

// Runs the steps in order; the first error ends provisioning.
Status provision(Shell& shell, const std::filesystem::path& uv, const DataDir& data_dir,
                 const std::filesystem::path& resource_dir, Env& env,
                 std::string_view baked_access_token) {
  const std::filesystem::path& working_dir = data_dir.root();
  const auto& steps = kProgressSteps;
  report_progress(shell, steps[0]);
  if (Status s = run_uv_with_retries(uv, uv_python_install_args(), working_dir, env); !s) return s;

  // Not retried: creating the environment needs no network, so a failure will not go away.
  report_progress(shell, steps[1]);
  if (Status s = run_uv_once(uv, uv_venv_args(data_dir.venv()), working_dir); !s) return s;

  report_progress(shell, steps[2]);
  if (Status s = run_uv_with_retries(
          uv, uv_pip_install_args(data_dir.venv_interpreter(), resource_dir / "requirements.txt"),
          working_dir, env);
      !s) {
    return s;
  }

  report_progress(shell, steps[3]);
  seed_configuration(data_dir, resource_dir, baked_access_token);

  report_progress(shell, steps[4]);
  if (Status s = init_database(data_dir, resource_dir, env); !s) return s;

  report_progress(shell, steps[5]);
  report_progress(shell, steps[6]);
  return {};
}

}  // namespace

void run_first_run_provisioning(Shell& shell, const std::filesystem::path& uv,
                                const DataDir& data_dir, const std::filesystem::path& resource_dir,
                                Env& env, std::string_view baked_access_token) {
  if (Status done = provision(shell, uv, data_dir, resource_dir, env, baked_access_token); !done) {
    report_setup_error(shell, done.error());
  }
}

}  // namespace tessaline
