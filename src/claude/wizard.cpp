/*
 * The two state commands return not_available() without reading their arguments; the tray entry
 * has no result to return, so it only calls log_not_available().
 */
#include "claude/wizard.h"

#include "shell/not_available.h"

namespace tessaline {

Result<Json> wizard_save_state(const std::string&, const std::string&, const std::string&) {
  return not_available();
}
Result<Json> wizard_load_state(const std::string&) { return not_available(); }

void start_claude_wizard(Shell&, const DataDir&, const std::filesystem::path&) { log_not_available("the Claude Code wizard"); }

}  // namespace tessaline
