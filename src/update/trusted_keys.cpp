#include <string>
#include <string_view>
#include <vector>

#include "update/updater.h"

#ifndef TESSALINE_UPDATE_KEYS
#error "TESSALINE_UPDATE_KEYS is set by the build (CMakeLists.txt)"
#endif

namespace tessaline {

std::vector<std::string> built_in_update_keys() {
  // The build joins the keys with commas, which base64 text never holds.
  std::string_view keys = TESSALINE_UPDATE_KEYS;
  std::vector<std::string> out;
  while (!keys.empty()) {
    const std::size_t comma = keys.find(',');
    if (std::string_view key = keys.substr(0, comma); !key.empty()) out.emplace_back(key);
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tessaline
