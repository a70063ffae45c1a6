#pragma once

// The Claude Code wizard's saved state and its entry from the tray.

#include <string>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tessaline {

// Command bodies. Main thread.
Result<Json> wizard_save_state(const std::string& data_dir, const std::string& current_step,
                               const std::string& data_json);
Result<Json> wizard_load_state(const std::string& data_dir);

// The tray's "Set up Claude Code (optional)…": brings the setup window forward and starts the
// wizard in it. Main thread.
void start_claude_wizard(App& app);

}  // namespace tessaline
