#include "settings/baked_token.h"

// The build passes the token to this file alone, so that changing it rebuilds nothing else.
#ifndef TESSALINE_BAKED_ACCESS_TOKEN
#define TESSALINE_BAKED_ACCESS_TOKEN ""
#endif

namespace tessaline {

std::string_view baked_access_token() { return TESSALINE_BAKED_ACCESS_TOKEN; }

}  // namespace tessaline
