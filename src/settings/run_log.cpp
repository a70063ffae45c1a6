#include "settings/run_log.h"

#include <chrono>

#include "platform/files.h"
#include "settings/updater_log.h"
#include "support/lines.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

// A run that printed a few huge lines must not make the file grow without bound either.
constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;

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
  Result<std::string> old = read_file_bytes(file);
  std::string kept = old ? std::move(old).value() : std::string();
  if (kept.size() > kKeptBytes) kept.erase(0, kept.size() - kKeptBytes);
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
  Result<std::string> bytes = read_file_bytes(file);
  if (!bytes || bytes->size() <= offset) return {};
  std::string output = bytes->substr(static_cast<std::size_t>(offset));
  if (output.size() > max_bytes) output.erase(0, output.size() - max_bytes);
  return output;
}

std::vector<std::string> log_tail(const std::filesystem::path& file, std::size_t count) {
  Result<std::string> bytes = read_file_bytes(file);
  if (!bytes) return {};
  std::vector<std::string> lines = split_lines(*bytes);
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  }
  for (std::string& line : lines) line = utf8_lossy(line);
  return lines;
}

}  // namespace tessaline
