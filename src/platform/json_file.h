#pragma once

// The atomic JSON replace: how the host writes the JSON files it owns or shares.

#include <filesystem>
#include <string_view>

#include "platform/files.h"
#include "support/result.h"

namespace tessaline {

// The stem of the temporaries the atomic JSON replace writes before renaming: the target's final
// extension replaced by "json.tmp" (wizard_state.json -> wizard_state.json.tmp, .claude.json ->
// .claude.json.tmp); a name without an extension gets ".json.tmp" appended. Each write adds a
// suffix of its own (see replace_file_atomically).
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Writes text to a new temporary from json_temp_path(target), then renames it over target. The
// target is either the old file or the complete new one; writers of one file never break each
// other. On failure returns the system's error text and removes the temporary. `mode` as in
// replace_file_atomically().
[[nodiscard]] Status replace_json_file(const std::filesystem::path& target, std::string_view text,
                                       FileMode mode = FileMode::kDefault);

}  // namespace tessaline
