#pragma once

// The host's diagnostics: one line each on standard error, behind a fixed tag. "[shell] " for
// the shell, windows, provisioning and the server; "[tessaline] " for deep links, credentials,
// window restore and updates. Nothing is ever written to standard output.

#include <string>
#include <string_view>

namespace tessaline {

enum class LogTag { kShell, kTessaline };

// "[shell] " or "[tessaline] ".
std::string_view log_tag_text(LogTag tag);

// The tag followed by the message, without a line feed.
std::string tagged_line(LogTag tag, std::string_view message);

// Writes the tag, the message and a line feed to standard error in one write, so that lines of
// different threads never interleave. Safe from any thread.
void log_line(LogTag tag, std::string_view message);

}  // namespace tessaline
