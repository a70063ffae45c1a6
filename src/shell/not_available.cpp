/*
 * Wraps one shared text either as an error to return or as a log line after the operation's name.
 */
#include "shell/not_available.h"

#include <string>

#include "support/log.h"

namespace tessaline {

Error not_available() { return make_error(std::string(kNotAvailableText)); }

void log_not_available(std::string_view what) {
  log_line(LogTag::kShell, std::string(what) + ' ' + std::string(kNotAvailableText));
}

}  // namespace tessaline
