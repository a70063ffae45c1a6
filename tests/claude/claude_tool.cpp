// Runs one method of the Claude Code feature and prints its answer as one JSON line:
// {"value": ...} or {"error": "text"}. For the tests that use the real Claude Code as the peer.
//
//   claude_tool <command> [arguments as a JSON object]
//
// The commands and argument keys are the host commands' own (check_claude_installed,
// check_claude_auth, run_validation_query {prompt}, register_practice_db_mcp {workingDir,
// pythonPath}, install_bundled_skills {resourcesDir}).

#include <cstdio>
#include <iostream>
#include <string>

#include "claude/claude_code.h"

namespace {

using Json = nlohmann::json;
using tessaline::ClaudeCode;
using tessaline::Result;

std::string text_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                         : std::string();
}

Result<Json> run(const ClaudeCode& claude, const std::string& command, const Json& args) {
  if (command == "check_claude_installed") return claude.check_claude_installed();
  if (command == "check_claude_auth") return claude.check_claude_auth();
  if (command == "run_validation_query") return claude.run_validation_query(text_arg(args, "prompt"));
  if (command == "get_install_url") return ClaudeCode::get_install_url();
  if (command == "register_practice_db_mcp") {
    return claude.register_practice_db_mcp(text_arg(args, "workingDir"), text_arg(args, "pythonPath"));
  }
  if (command == "install_bundled_skills") return claude.install_bundled_skills(text_arg(args, "resourcesDir"));
  return tessaline::make_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: claude_tool <command> [arguments as JSON]\n";
    return 2;
  }
  const Json args = argc == 3 ? Json::parse(argv[2], nullptr, false) : Json::object();
  tessaline::SystemEnv env;
  const Result<Json> outcome = run(ClaudeCode(env), argv[1], args);
  const Json line = outcome ? Json{{"value", outcome.value()}} : Json{{"error", outcome.error()}};
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}
