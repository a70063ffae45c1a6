#pragma once

// First-run provisioning: the Python environment, the seeded configuration and the databases.

#include <filesystem>
#include <string_view>

#include "settings/data_dir.h"
#include "support/env.h"

namespace tessaline {

class Shell;

// Runs every provisioning step in order, reporting setup-progress and, at the first failure,
// setup-error to the setup window. Nothing already installed is removed on failure. Pauses and
// diagnostics go through env; baked_access_token is the build's token (empty: none). Blocks
// until done. Called on the launch worker's thread.
void run_first_run_provisioning(Shell& shell, const std::filesystem::path& uv,
                                const DataDir& data_dir, const std::filesystem::path& resource_dir,
                                Env& env, std::string_view baked_access_token);

}  // namespace tessaline
