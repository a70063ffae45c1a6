#include "platform/relaunch.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// CommandLineToArgvW returns the pointers and their strings in one block, so it is freed once,
// after the copying.
std::vector<std::string> split_command_line(const std::string& line) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(win::to_wide(line).c_str(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

TEST(RelaunchWinTest, TheNewProcessGetsTheSameCommandLine) {
  // The stand-in for tessaline.exe (tests/windows) records its command line and restarts itself;
  // the restarted one records its own.
  ScratchDir dir;
  Result<std::filesystem::path> exe_dir = executable_dir();
  ASSERT_TRUE(exe_dir);
  // Spaces, a quote, a trailing backslash and non-ASCII characters are what quoting or a narrow
  // conversion could alter.
  const std::vector<std::string> args = {"two words", "quote\"d \\", "caf\u00e9 \u2713",
                                         "tessaline://token/x?y=1&z=2"};
  ProcessOptions options;
  options.program = *exe_dir / TESSALINE_HOST_STAND_IN_NAME;
  options.args = {"relaunch", win::path_to_utf8(dir.path())};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = StreamMode::kNull;
  Result<CollectedRun> run = run_and_collect(options, 20s);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status && run->status->success()) << run->out << run->err;

  std::string again;
  // run_and_collect does not wait for the restarted process's record, so it is polled for: up to
  // 100 tries, 100 ms apart, about ten seconds.
  for (int i = 0; i < 100 && again.empty(); ++i) {
    again = file_text(dir / "again");
    if (again.empty()) std::this_thread::sleep_for(100ms);
  }
  const std::string first = file_text(dir / "first");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(again.empty()) << "the restarted process left no record";
  EXPECT_EQ(again, first);
  const std::vector<std::string> parsed = split_command_line(again);
  // The program, "relaunch" and the scratch folder come first, so 2 + 1 + 4 = 7 entries, with the
  // test's own from index 3.
  ASSERT_EQ(parsed.size(), 2 + 1 + args.size());
  EXPECT_EQ(std::vector<std::string>(parsed.begin() + 3, parsed.end()), args);
}

}  // namespace
}  // namespace tessaline
