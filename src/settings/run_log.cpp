#include "settings/run_log.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include "platform/files.h"
#include "settings/updater_log.h"
#include "support/lines.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

// A run that printed a few huge lines must not make the file grow without bound either.
constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
// How much of a log's end log_tail() reads for its few lines.
constexpr std::size_t kTailBytes = 256 * 1024;

// The last `max_bytes` bytes of `file` from `offset` on, read without taking in what comes
// before them: a child may have written far more than the host would hold. Missing or
// unreadable: nothing.
std::optional<std::string> read_tail(const std::filesystem::path& file, std::uintmax_t offset,
                                     std::uintmax_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto end = static_cast<std::uintmax_t>(size);
  if (end <= offset) return std::string();
  const std::uintmax_t begin = std::max(offset, end - std::min(end, max_bytes));
  std::string bytes(static_cast<std::size_t>(end - begin), '\0');
  in.seekg(static_cast<std::streamoff>(begin));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string run_marker_line(std::int64_t seconds_since_epoch, std::string_view what) {
  return "=== " + format_log_timestamp(seconds_since_epoch) + " " + std::string(what) + " ===";
}

Result<std::uintmax_t> begin_run_log(const std::filesystem::path& file, std::string_view what,
                                     std::size_t keep_lines) {
  std::string kept = read_tail(file, 0, kKeptBytes).value_or(std::string());
  std::vector<std::string> lines = split_lines(kept);
  const std::size_t room = keep_lines > 0 ? keep_lines - 1 : 0;
  if (lines.size() > room) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
  }
  lines.push_back(run_marker_line(now_seconds(), what));
  const std::string text = join_lines(lines) + "\n";
  if (Status written = replace_file_atomically(file, text, FileMode::kOwnerOnly); !written) {
    return written.take_error();
  }
  return static_cast<std::uintmax_t>(text.size());
}

std::string run_log_output(const std::filesystem::path& file, std::uintmax_t offset,
                           std::size_t max_bytes) {
  return read_tail(file, offset, max_bytes).value_or(std::string());
}

std::vector<std::string> log_tail(const std::filesystem::path& file, std::size_t count) {
  // The screens show a few lines: what stands before the log's last part is never needed.
  std::optional<std::string> bytes = read_tail(file, 0, kTailBytes);
  if (!bytes) return {};
  std::vector<std::string> lines = split_lines(*bytes);
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  }
  for (std::string& line : lines) line = utf8_lossy(line);
  return lines;
}

}  // namespace tessaline
