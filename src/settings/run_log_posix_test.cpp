#include "settings/run_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

TEST(RunLog, EachStartTrimsToTheLastLinesAndAddsItsMarker) {
  ScratchDir dir;
  const std::filesystem::path log = dir.path() / "setup.log";
  // A missing file is begun empty.
  Result<std::uintmax_t> first = begin_run_log(log, "uv python install 3.12", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, file_text(log).size());
  EXPECT_EQ(file_text(log).substr(0, 4), "=== ");
  EXPECT_TRUE(file_text(log).ends_with(" uv python install 3.12 ===\n"));

  // A run's output and a last line cut off without its line feed.
  ASSERT_TRUE(write_file(log, "a\nb\r\nc\nd").ok());
  Result<std::uintmax_t> second = begin_run_log(log, "again", 3);
  ASSERT_TRUE(second);
  const std::string text = file_text(log);
  EXPECT_EQ(text.substr(0, 4), "c\nd\n");
  EXPECT_TRUE(text.ends_with(" again ===\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  struct stat info{};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // What a run wrote is read from the offset begin_run_log gave.
  ASSERT_TRUE(write_file(log, text + "uv says hello\n").ok());
  EXPECT_EQ(run_log_output(log, *second), "uv says hello\n");
  EXPECT_EQ(run_log_output(log, *second, 6), "hello\n");
  EXPECT_EQ(run_log_output(dir.path() / "missing", 0), "");
}

TEST(RunLog, TheTailIsTextWhateverTheChildPrinted) {
  ScratchDir dir;
  const std::filesystem::path log = dir.path() / "server.log";
  EXPECT_TRUE(log_tail(log).empty());
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "bad \xff byte <script>&\n";
  ASSERT_TRUE(write_file(log, text).ok());
  const std::vector<std::string> tail = log_tail(log);
  ASSERT_EQ(tail.size(), kLogTailLines);
  EXPECT_EQ(tail.front(), "line 12");
  EXPECT_EQ(tail[28], "line 40");
  EXPECT_EQ(tail.back(), "bad \xef\xbf\xbd byte <script>&");
}

}  // namespace
}  // namespace tessaline
