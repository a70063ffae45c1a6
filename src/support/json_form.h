#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tessaline {

// The output form of the JSON files the host writes: one member or element per line, two spaces
// of indentation per level, ": " between key and value, {} and [] for empty containers, no line
// break after the last closing bracket. Keys of every object come out in ascending byte order
// (nlohmann::json keeps objects in a std::map). Invalid UTF-8 in strings becomes U+FFFD.
std::string to_output_form(const nlohmann::json& value);

// The compact form: no white space between tokens, strings escaped as JSON requires.
std::string to_compact_form(const nlohmann::json& value);

// The temporary path the atomic JSON replace writes before renaming: the target's final
// extension replaced by "json.tmp" (wizard_state.json -> wizard_state.json.tmp, .claude.json ->
// .claude.json.tmp); a name without an extension gets ".json.tmp" appended.
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Writes text to json_temp_path(target), then renames it over target. The target is either the
// old file or the complete new one. On failure returns the system's error text; a temporary
// file that could not be moved is left where it is.
[[nodiscard]] Status replace_json_file(const std::filesystem::path& target, std::string_view text);

}  // namespace tessaline
