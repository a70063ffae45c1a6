#include "support/json_parse.h"

#include <string>

namespace tessaline {
namespace {

// The parser's message without the library's bracketed tag ("[json.exception.parse_error.101] ").
std::string description(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

Error fail(JsonParseError* why, JsonFailure kind, std::string text, std::size_t byte = 0) {
  if (why) *why = JsonParseError{kind, byte};
  return make_error(std::move(text));
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        // A closing bracket too many is the parser's to report; it never lowers the count
        // below what an opening bracket after it would reach.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json(std::string_view text, const JsonLimits& limits,
                                  JsonParseError* why) {
  if (why) *why = JsonParseError{};
  if (text.size() > limits.max_bytes) {
    return fail(why, JsonFailure::kTooLarge,
                "the JSON text is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (json_nesting_depth(text, limits.max_depth) > limits.max_depth) {
    return fail(why, JsonFailure::kTooDeep,
                "the JSON text nests deeper than " + std::to_string(limits.max_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(why, JsonFailure::kSyntax, description(error), error.byte);
  } catch (const nlohmann::json::out_of_range& error) {
    return fail(why, JsonFailure::kOutOfRange, description(error));
  } catch (const nlohmann::json::exception& error) {
    return fail(why, JsonFailure::kSyntax, description(error));
  }
}

}  // namespace tessaline
