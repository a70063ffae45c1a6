#pragma once

// Placeholders for operations whose modules are not in this build yet. Each such entry point
// says so honestly: a command rejects with kNotAvailableText, a background operation writes one
// line to standard error.

#include <string_view>

#include "support/result.h"

namespace tessaline {

inline constexpr std::string_view kNotAvailableText = "not available in this build yet";

// The rejection of a command whose body is not in this build.
Error not_available();

// Writes "[shell] <what> not available in this build yet" to standard error.
void log_not_available(std::string_view what);

}  // namespace tessaline
