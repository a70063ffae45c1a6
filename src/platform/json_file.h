#pragma once

// The atomic JSON replace: how the host writes the JSON files it owns or shares.

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace tessaline {

// The temporary path the atomic JSON replace writes before renaming: the target's final
// extension replaced by "json.tmp" (wizard_state.json -> wizard_state.json.tmp, .claude.json ->
// .claude.json.tmp); a name without an extension gets ".json.tmp" appended.
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Writes text to json_temp_path(target), then renames it over target. The target is either the
// old file or the complete new one. On failure returns the system's error text; a temporary
// file that could not be moved is left where it is.
[[nodiscard]] Status replace_json_file(const std::filesystem::path& target, std::string_view text);

}  // namespace tessaline
