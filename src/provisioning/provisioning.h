#pragma once

// First-run provisioning: the Python environment, the seeded configuration and the databases.

#include <filesystem>

#include "app/app_state.h"
#include "provisioning/uv.h"

namespace tessaline {

// Runs every provisioning step in order, reporting setup-progress and, at the first failure,
// setup-error to the setup window. Nothing already installed is removed on failure. Blocks until
// done. Called on the launch worker's thread.
void run_first_run_provisioning(const AppHandle& app, const std::filesystem::path& uv,
                                const std::filesystem::path& data_dir,
                                const std::filesystem::path& resource_dir);

// The same with the pauses, the standard-error lines and the baked token given, for tests.
void run_provisioning_steps(Shell& shell, const std::filesystem::path& uv,
                            const std::filesystem::path& data_dir,
                            const std::filesystem::path& resource_dir,
                            const ProvisioningHooks& hooks);

}  // namespace tessaline
