#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace tessaline {

std::string os_error_text(std::int64_t code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not point into the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text;
}

std::string last_os_error_text() { return os_error_text(errno); }

Error os_error(std::string_view lead_in, std::int64_t code) {
  std::string text(lead_in);
  text += os_error_text(code);
  return make_error(std::move(text));
}

Error last_os_error(std::string_view lead_in) { return os_error(lead_in, errno); }

}  // namespace tessaline
