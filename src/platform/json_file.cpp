/*
 * Names the JSON temporary in the target's own folder, so the rename stays within it, and leaves
 * the writing to replace_file_atomically.
 */
#include "platform/json_file.h"

#include "platform/files.h"

namespace tessaline {

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  if (temp.has_extension()) {
    // replace_extension puts in the leading dot itself.
    temp.replace_extension("json.tmp");
  } else {
    temp += ".json.tmp";
  }
  return temp;
}

Status replace_json_file(const std::filesystem::path& target, std::string_view text,
                         FileMode mode) {
  return replace_file_atomically(target, text, json_temp_path(target), mode);
}

}  // namespace tessaline
