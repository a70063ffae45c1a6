/*
 * Reports a display as present on Windows without checking anything.
 */
#include "platform/display.h"

namespace tessaline {

bool display_reachable() { return true; }

}  // namespace tessaline
