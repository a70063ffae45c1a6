#include "platform/files.h"

namespace tessaline {

std::filesystem::path default_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  return temp;
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               FileMode mode) {
  return replace_file_atomically(target, data, default_temp_path(target), mode);
}

}  // namespace tessaline
