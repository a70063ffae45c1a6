/*
 * Reads typed values out of one command's JSON arguments. The readers share one path: look the key
 * up, check the JSON type, and only then extract, so a mismatch becomes a returned error instead
 * of an exception from the JSON library. Every failure is worded in one place, with the command
 * and the key in it.
 */
#include "shell/command_args.h"

namespace tessaline {
namespace {

const char* json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view problem) {
  return "invalid argument " + std::string(key) + " of command " + std::string(command) + ": " +
         std::string(problem);
}

const Json* CommandArgs::find(std::string_view key) const {
  // When the page passed no arguments object, each key counts as absent: required readers report a
  // missing key, flag() reports "not given".
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  // The pointer refers into args_, so it is good only while that object lives unchanged.
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::invalid(std::string_view key, std::string_view problem) const {
  return make_error(invalid_argument_text(command_, key, problem));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return invalid(key, "missing required key");
  // An explicit null is present but not a string, so it fails here as "expected a string, got
  // null", not as a missing key.
  if (!value->is_string()) {
    return invalid(key, std::string("expected a string, got ") + json_type_name(*value));
  }
  return value->get<std::string>();
}

Result<std::optional<bool>> CommandArgs::flag(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) {
    return invalid(key, std::string("expected a boolean or null, got ") + json_type_name(*value));
  }
  return std::optional<bool>(value->get<bool>());
}

Result<std::int64_t> CommandArgs::whole_number(std::string_view key, std::int64_t low,
                                               std::int64_t high) const {
  const Json* value = find(key);
  if (!value) return invalid(key, "missing required key");
  const std::string expected =
      "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  // Signed and unsigned integers both pass this test, while a value parsed as floating point such
  // as 5.0 does not, even though it is whole.
  if (!value->is_number_integer()) {
    return invalid(key, expected + ", got " + json_type_name(*value));
  }
  const std::int64_t number = value->get<std::int64_t>();
  // Both bounds are allowed: for 1 to 16384, 16384 is returned and 16385 fails with "got 16385".
  if (number < low || number > high) return invalid(key, expected + ", got " + value->dump());
  return number;
}

}  // namespace tessaline
