#pragma once

#include <string_view>

namespace tessaline {

// Which build this is: the commit the program was built from (twelve hex digits), with
// "-modified" when the tree had uncommitted changes, or "unknown" when it was not built from a
// git checkout. Generated at build time (cmake/build_id.cmake). Any thread.
std::string_view build_id();

}  // namespace tessaline
