#pragma once

// The Claude Code wizard's saved state and its entry from the tray.

#include <filesystem>
#include <string>

#include "settings/data_dir.h"
#include "shell/shell.h"

namespace tessaline {

// Command bodies. Main thread.
Result<Json> wizard_save_state(const std::string& data_dir, const std::string& current_step,
                               const std::string& data_json);
Result<Json> wizard_load_state(const std::string& data_dir);

// The tray's "Set up Claude Code (optional)…": brings the setup window forward and starts the
// wizard in it (wizard_env with the data folder, the resources and the environment's
// interpreter, then wizard_needed). Main thread.
void start_claude_wizard(Shell& shell, const DataDir& data_dir,
                         const std::filesystem::path& resource_dir);

}  // namespace tessaline
