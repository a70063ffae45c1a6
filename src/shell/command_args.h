#pragma once

// Reading a page's arguments object, for the host's commands (app/commands.cpp) and the shell's
// services (shell/bridge_router.cpp) alike: by exact camel-case key, with one wording for an
// argument that is missing or of the wrong type:
// "invalid argument <key> of command <command>: <problem>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace tessaline {

// "invalid argument apiKey of command save_config: <problem>".
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view problem);

class CommandArgs {
 public:
  // `args` outlives the reader.
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // A required JSON string ("missing required key", "expected a string, got a number").
  Result<std::string> text(std::string_view key) const;

  // An optional flag: true or false; null and absence both mean "not given".
  Result<std::optional<bool>> flag(std::string_view key) const;

  // A required whole number from `low` to `high` ("expected a whole number from 1 to 16384,
  // got ...").
  Result<std::int64_t> whole_number(std::string_view key, std::int64_t low, std::int64_t high) const;

 private:
  const Json* find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view problem) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace tessaline
