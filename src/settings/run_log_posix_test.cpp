#include "settings/run_log.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// A child that printed without end leaves a log far larger than the host would hold; every
// reader takes only the log's last part. (The file is sparse: it takes no room on the disk.)
TEST(RunLog, AHugeLogIsReadOnlyFromItsEnd) {
  ScratchDir dir;
  const std::filesystem::path log = dir.path() / "setup.log";
  Result<std::uintmax_t> begun = begin_run_log(log, "uv pip install");
  ASSERT_TRUE(begun);
  constexpr std::uintmax_t kHuge = std::uintmax_t{2} << 30;
  std::filesystem::resize_file(log, kHuge);
  {
    std::ofstream append(log, std::ios::binary | std::ios::app);
    append << "\nthe last words\n";
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);

  const std::string output = run_log_output(log, *begun);
  EXPECT_EQ(output.size(), 64u * 1024);
  EXPECT_TRUE(output.ends_with("the last words\n"));
  const std::vector<std::string> tail = log_tail(log, 1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail.front(), "the last words");
  Result<std::uintmax_t> next = begin_run_log(log, "again");
  ASSERT_TRUE(next);
  EXPECT_LE(*next, 5u << 20);
  EXPECT_NE(file_text(log).find("the last words\n=== "), std::string::npos);

  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB. Reading the log whole takes its 2 GiB; the bound leaves room for what a
  // sanitizer keeps of the freed read buffers.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB taken while reading";
}

}  // namespace
}  // namespace tessaline
