#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline {

// The operating system's own text for an error number: strerror() for an errno value on POSIX,
// FormatMessage() for a GetLastError() code on Windows ("No such file or directory", "Access is
// denied."). Never fails: an unknown number gives the system's text for unknown errors. Safe for
// concurrent use by multiple threads.
std::string os_error_text(std::int64_t code);

// The text for the calling thread's last error (errno / GetLastError()). Read it right after the
// failing call: anything called in between may overwrite the last error.
std::string last_os_error_text();

// An Error made of a fixed lead-in and the system's text for `code`:
// os_error("Failed to run uv: ", ENOENT) -> "Failed to run uv: No such file or directory".
Error os_error(std::string_view lead_in, std::int64_t code);

// The same for the calling thread's last error.
Error last_os_error(std::string_view lead_in);

}  // namespace tessaline
