#pragma once

// Registering the practice database server with Claude Code and copying the shipped skills.

#include <string>

#include "shell/shell.h"

namespace tessaline {

// Command bodies. Main thread.
Result<Json> register_practice_db_mcp(const std::string& working_dir,
                                      const std::string& python_path);
Result<Json> install_bundled_skills(const std::string& resources_dir);

}  // namespace tessaline
