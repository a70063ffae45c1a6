/*
 * Both command bodies ignore their arguments and hand back whatever not_available() returns.
 */
#include "claude/claude_config.h"

#include "shell/not_available.h"

namespace tessaline {

Result<Json> register_practice_db_mcp(const std::string&, const std::string&) {
  return not_available();
}
Result<Json> install_bundled_skills(const std::string&) { return not_available(); }

}  // namespace tessaline
