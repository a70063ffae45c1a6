// The .claude.json merge: Claude Code's file, whatever it holds, is either left exactly as it
// was (with an error) or rewritten with the practice database entry set and every other member
// kept; no temporary file stays behind.
//
// Input: the working folder and the interpreter path, each ended by a NUL byte, then the file.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "claude/claude_code.h"
#include "fuzz_check.h"
#include "platform/files.h"
#include "scratch_dir.h"
#include "support/utf8.h"

using namespace tessaline;
using Json = nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The profile folder Claude Code's configuration lives in.
  ::setenv("HOME", fuzz_scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = fuzz_text(data, size);
  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string working_dir(input.substr(0, first));
  const std::string python(input.substr(first + 1, second - first - 1));
  const std::string_view original = input.substr(second + 1);
  // Both come from page script, whose strings are always text.
  if (!is_valid_utf8(working_dir) || !is_valid_utf8(python)) return 0;

  const std::filesystem::path config = fuzz_scratch_dir() / ".claude.json";
  const std::filesystem::path temp = fuzz_scratch_dir() / ".claude.json.tmp";
  if (!write_file(config, original)) std::abort();

  SystemEnv env;
  const Result<Json> merged = ClaudeCode(env).register_practice_db_mcp(working_dir, python);
  FUZZ_CHECK(!path_exists(temp));
  const Result<std::string> after = read_file_bytes(config);
  FUZZ_CHECK(after);
  if (!merged) {
    FUZZ_CHECK(!merged.error().empty());
    FUZZ_CHECK(*after == original);
    return 0;
  }

  const Json before = original.find_first_not_of(" \t\r\n") == std::string_view::npos
                          ? Json::object()
                          : Json::parse(original);
  const Json now = Json::parse(*after);
  FUZZ_CHECK(now.is_object());
  Json expected = before;
  if (!expected.contains("mcpServers") || expected["mcpServers"].is_null()) {
    expected["mcpServers"] = Json::object();
  }
  expected["mcpServers"]["practice-db"] =
      Json{{"args", Json::array({join_path_text(working_dir, "src/practice_db_server.py")})},
           {"command", python}};
  FUZZ_CHECK(now == expected);
  return 0;
}
