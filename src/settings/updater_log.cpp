/*
 * Turns a message into one escaped line, prints it and adds it with a UTC stamp to a log file of
 * bounded length. Escaping comes first and needs no lock; the print and the rewrite of the file
 * then share one process-wide lock. The file is not appended to in place: it is read whole,
 * trimmed at the front and replaced.
 */
#include "settings/updater_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "settings/data_dir.h"
#include "support/log.h"
#include "support/lines.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

// A function's static is built on first use, and C++ makes that thread-safe, so a call made during
// static initialisation finds the mutex ready too.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string log_safe_text(std::string_view message) {
  // With the UTF-8 repaired first, the loop can go byte by byte: a byte from 0x80 up belongs to a
  // whole character and is copied as it stands.
  const std::string text = utf8_lossy(message);
  std::string out;
  out.reserve(text.size());
  char escaped[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080 to U+009F (the text is valid UTF-8 here, so a continuation byte follows).
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string format_log_timestamp(std::int64_t seconds_since_epoch) {
  using namespace std::chrono;
  if (seconds_since_epoch < 0) seconds_since_epoch = 0;
  const sys_seconds time{seconds{seconds_since_epoch}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

void append_log_line(const std::optional<std::filesystem::path>& log_dir, std::string_view message) {
  const std::string line = log_safe_text(message);
  // Held until the file is replaced: two threads that read the same old text would each write it
  // back without the other's line.
  std::lock_guard lock(log_mutex());
  log_line(LogTag::kTessaline, line);
  if (!log_dir) return;

  const std::filesystem::path path = DataDir(*log_dir).updater_log();
  // A failed read counts as an empty log, so the file then starts again with the new line alone.
  Result<std::string> old = read_file_bytes(path);
  std::vector<std::string> lines = split_lines(old ? old.value() : std::string());
  lines.push_back(format_log_timestamp(now_seconds()) + "  " + line);
  if (lines.size() > kLogLineLimit) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kLogLineLimit));
  }
  // The log lives in the private data folder and is private itself.
  (void)replace_file_atomically(path, join_lines(lines) + "\n", FileMode::kOwnerOnly);
}

}  // namespace tessaline
