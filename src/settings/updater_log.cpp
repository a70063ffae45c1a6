#include "settings/updater_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "settings/data_dir.h"
#include "support/log.h"
#include "support/lines.h"

namespace tessaline {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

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
  std::lock_guard lock(log_mutex());
  log_line(LogTag::kTessaline, message);
  if (!log_dir) return;

  const std::filesystem::path path = DataDir(*log_dir).updater_log();
  Result<std::string> old = read_file_bytes(path);
  std::vector<std::string> lines = split_lines(old ? old.value() : std::string());
  lines.push_back(format_log_timestamp(now_seconds()) + "  " + std::string(message));
  if (lines.size() > kLogLineLimit) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kLogLineLimit));
  }
  // The log lives in the private data folder and is private itself.
  (void)replace_file_atomically(path, join_lines(lines) + "\n", FileMode::kOwnerOnly);
}

}  // namespace tessaline
