/*
 * Checks the time stamps, the escaping and the file handling of the updater log. The file tests
 * write into a scratch directory of their own and read updater.log back through split_lines, so
 * they see lines and not raw endings. The escaping has a table test, and one test follows an
 * escaped message into the file to show that it stays one line.
 */
#include "settings/updater_log.h"

#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"

#include "platform/testing/scratch_dir.h"
#include "support/lines.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(LogWriterTest, TimestampIsUtcWithTwoDigitFields) {
  EXPECT_EQ(format_log_timestamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(format_log_timestamp(-5), "1970-01-01 00:00:00Z");
  // 2000 is a leap year although it is a century, as it divides by 400; this second is the start
  // of its leap day.
  EXPECT_EQ(format_log_timestamp(951782400), "2000-02-29 00:00:00Z");
  // The last second of a year, where an error of one would change every field.
  EXPECT_EQ(format_log_timestamp(1798761599), "2026-12-31 23:59:59Z");
  EXPECT_EQ(format_log_timestamp(1000000000), "2001-09-09 01:46:40Z");
}

class LogFileTest : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "updater.log"; }
  ScratchDir dir_;
};

TEST_F(LogFileTest, AppendsStampedLineAndKeepsTheLast200) {
  {
    std::ofstream out(log(), std::ios::binary);
    // The old lines end in CR LF, so the comparison with "old 1" below also shows that the
    // carriage return is dropped.
    for (int i = 0; i < 200; ++i) out << "old " << i << "\r\n";
  }
  append_log_line(dir_.path(), "Window restore: 2/3 windows created");
  const std::string text = file_text(log());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = split_lines(text);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "old 1");  // "old 0" fell off the front
  // Two spaces stand between stamp and message, and regex_match must cover the whole line, so
  // nothing may follow the message.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ  Window restore: 2/3 windows created)")))
      << lines.back();
}

TEST(LogSafeTextTest, ControlCharactersAreEscapedAndTextStays) {
  struct Case {
    std::string message;
    std::string logged;
  };
  // The s suffix on the NUL case keeps its full length; a plain literal would end at the NUL when
  // turned into a string. In the last case 0x85 stands alone, so it is an invalid byte and becomes
  // U+FFFD, while the encoded U+0085 two cases earlier is escaped as a control character.
  const Case cases[] = {
      {"Update installed — restart to apply. ↻ …", "Update installed — restart to apply. ↻ …"},
      {R"(C:\Users\p\Tessaline-0.1.1079-setup.exe)", R"(C:\Users\p\Tessaline-0.1.1079-setup.exe)"},
      {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {"nul\0bell\a esc\x1b[2J del\x7f"s, R"(nul\x00bell\x07 esc\x1b[2J del\x7f)"},
      {"next line\u0085csi\u009b nbsp\u00a0", R"(next line\u0085csi\u009b nbsp)" "\u00a0"},
      {"latin-1 \xe9t\x85", "latin-1 \uFFFDt\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_safe_text(c.message), c.logged) << c.message;
  }
}

TEST_F(LogFileTest, OutsideTextCannotForgeALine) {
  // A manifest URL with a line feed and a time stamp of its own after it.
  append_log_line(dir_.path(),
                  "Install failed: could not download https://x.example/a\n2026-01-01 00:00:00Z  "
                  "Update installed — restart to apply.\r\nmore");
  const std::vector<std::string> lines = split_lines(file_text(log()));
  // The message holds two line feeds; unescaped they would have made three lines.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      R"(  Install failed: could not download https://x.example/a\n2026-01-01 00:00:00Z  )"
      R"(Update installed — restart to apply.\r\nmore)"))
      << lines[0];
}

TEST_F(LogFileTest, WithoutLogDirectoryNothingIsWritten) {
  append_log_line(std::nullopt, "only to standard error");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LogFileTest, ConcurrentAppendsLoseNoLine) {
  // Four threads with 20 lines each make 80, well under the limit of 200, so a missing line can
  // only be a lost one and not a trimmed one.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) append_log_line(dir_.path(), "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> messages;
  // The stamp has a single space inside, so the first double space ends it and +2 leaves the
  // message. The messages all differ, so a set of 80 means that each arrived.
  for (const std::string& line : split_lines(file_text(log()))) messages.insert(line.substr(line.find("  ") + 2));
  EXPECT_EQ(messages.size(), 80u);
}

}  // namespace
}  // namespace tessaline
