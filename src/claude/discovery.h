#pragma once

// Claude Code: locating it, its sign-in, and a timed validation run.

#include <string>

#include "shell/shell.h"

namespace tessaline {

// Command bodies; each resolves with its documented result object. Main thread.
Result<Json> get_install_url();
Result<Json> check_claude_installed();
Result<Json> check_claude_auth();
Result<Json> run_validation_query(const std::string& prompt);

}  // namespace tessaline
