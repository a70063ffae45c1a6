/*
 * Each of the four command bodies returns not_available() directly; run_validation_query leaves
 * its prompt unnamed and so unread.
 */
#include "claude/discovery.h"

#include "shell/not_available.h"

namespace tessaline {

Result<Json> get_install_url() { return not_available(); }
Result<Json> check_claude_installed() { return not_available(); }
Result<Json> check_claude_auth() { return not_available(); }
Result<Json> run_validation_query(const std::string&) { return not_available(); }

}  // namespace tessaline
