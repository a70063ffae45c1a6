#pragma once

// The logs that children write into: server.log (the dashboard server's output) and setup.log
// (the uv runs and the database script of first-run setup). Each start of a child adds one
// marker line with the time; the children's own output follows as they print it. Only the
// last lines are kept across starts, and the files are readable by their owner only. The host
// writes nothing into them but the marker lines, which never carry an access code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline {

// About how many lines a run log keeps: the older ones fall off the front at the next start.
inline constexpr std::size_t kRunLogKeptLines = 2000;
// How many of the last lines the error screens' details show.
inline constexpr std::size_t kLogTailLines = 30;

// The marker line that starts a run: "=== <UTC time stamp> <what> ===".
std::string run_marker_line(std::int64_t seconds_since_epoch, std::string_view what);

// Keeps the last `keep_lines` lines of `file` (missing: none; a line cut off by a crash is kept
// as it stands), appends the marker line for `what` at the current time, and leaves the file
// owner-only (0600 on POSIX). Returns the size of the file after the marker: where the child's
// output begins. Call it only while no child writes to the file. Errors: the system's text.
Result<std::uintmax_t> begin_run_log(const std::filesystem::path& file, std::string_view what,
                                     std::size_t keep_lines = kRunLogKeptLines);

// What was written to `file` from `offset` on, at most its last `max_bytes` bytes; "" when the
// file cannot be read.
std::string run_log_output(const std::filesystem::path& file, std::uintmax_t offset,
                           std::size_t max_bytes = 64 * 1024);

// The last `count` lines of `file` as text: carriage returns and a final empty line dropped,
// bytes that are not UTF-8 replaced by U+FFFD. A missing or unreadable file has none.
std::vector<std::string> log_tail(const std::filesystem::path& file,
                                  std::size_t count = kLogTailLines);

}  // namespace tessaline
