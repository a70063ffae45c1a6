#pragma once

// updater.log: the time-stamped lines of window restores and updates, kept beside standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// How many lines updater.log keeps; older lines fall off the front.
inline constexpr std::size_t kLogLineLimit = 200;

// Writes "[tessaline] <message>" to standard error (log_line) and, with a log directory, appends
// "<UTC time stamp>  <message>" to updater.log there, keeping the last 200 lines. The message
// goes through log_safe_text first: much of it comes from outside (an update server's URLs and
// versions, a child's last words), and a line break in it must not make a line of its own. The
// file is replaced atomically and owner-only (0600); write errors are ignored. Safe to call from
// any thread: calls are serialised by one process-wide lock so that no line is lost.
void append_log_line(const std::optional<std::filesystem::path>& log_dir, std::string_view message);

// `message` as one line of printable text: line feed, carriage return and tab as \n, \r and \t,
// the other control characters as \xNN (C0 and DEL) or \u00NN (C1), and bytes that are not
// UTF-8 as U+FFFD. Backslashes stay as they are (Windows paths stay readable).
std::string log_safe_text(std::string_view message);

// "YYYY-MM-DD hh:mm:ssZ" for seconds since 1970 in UTC; a negative count counts as 0.
std::string format_log_timestamp(std::int64_t seconds_since_epoch);

}  // namespace tessaline
