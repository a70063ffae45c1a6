#pragma once

#include <string_view>

namespace tessaline {

// The product access token this build carries (the CMake cache setting
// TESSALINE_BAKED_ACCESS_TOKEN), empty unless the build sets one. A secret: never log or show it.
std::string_view baked_access_token();

}  // namespace tessaline
