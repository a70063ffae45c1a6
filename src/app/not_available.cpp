/*
 * Reports an unavailable feature with one shared text, either as an error result or on stderr.
 */
#include "app/not_available.h"

#include <iostream>
#include <string>

namespace tessaline {

Error not_available() { return make_error(std::string(kNotAvailableText)); }

void log_not_available(std::string_view what) {
  std::cerr << "[shell] " << what << ' ' << kNotAvailableText << '\n' << std::flush;
}

}  // namespace tessaline
