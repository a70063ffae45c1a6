#pragma once

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace tessaline {

// The bytes of a file, or "" when it cannot be read. For tests that compare file contents.
inline std::string file_text(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file_bytes(path);
  return bytes ? bytes.value() : std::string();
}

}  // namespace tessaline
