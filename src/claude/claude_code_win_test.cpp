// Claude Code as npm installs it on Windows: a claude.cmd shim on PATH, run through the command
// interpreter.

#include <gtest/gtest.h>

#include <string>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/path_override_win.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Puts a scratch folder first on PATH, followed only by the Windows system folder, so a Claude
// Code installed on the test machine in another folder is not found.
class ClaudeCodeWinTest : public ::testing::Test {
 protected:
  ClaudeCodeWinTest() : path_((dir_.path().native() + L";" + system_folder()).c_str()) {}

  static std::wstring system_folder() {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    // On success the returned length leaves out the terminating null, so it is the exact size of
    // the text.
    return std::wstring(folder, length);
  }

  // The order of these members matters: path_ is built from dir_, and claude_ keeps a pointer to
  // env_, so each must be declared after what it uses.
  ScratchDir dir_;
  PathOverride path_;
  SystemEnv env_;
  ClaudeCode claude_{env_, ClaudeTimeouts{5s, 5s, 5s}};
};

TEST_F(ClaudeCodeWinTest, TheBatchShimAnswersTheVersionAndGetsThePromptAsOneArgument) {
  // The brackets show where each argument begins and ends: a prompt split at its spaces would
  // leave only "Reply" in the third pair. The two spaces after echo leave one in the output, which
  // the version check must trim.
  ASSERT_TRUE(write_file(dir_ / "claude.cmd",
                         "@echo off\r\n"
                         "if not \"%~1\"==\"--version\" goto prompt\r\n"
                         "echo  2.1.347 (Claude Code)\r\n"
                         "exit /b 0\r\n"
                         ":prompt\r\n"
                         "echo [%~1][%~2][%~3]\r\n"
                         "exit /b 0\r\n"));
  const Json installed = claude_.check_claude_installed();
  EXPECT_EQ(installed["installed"], true);
  // Compares the files themselves, not the texts, so another spelling of the same path passes.
  EXPECT_TRUE(fs::equivalent(path_from_text(installed["path"].get<std::string>()), dir_ / "claude.cmd"));
  EXPECT_EQ(installed["version"], "2.1.347 (Claude Code)");

  const Json result = claude_.run_validation_query("Reply with alpha beta gamma only");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["stdout"], "[-p][--][Reply with alpha beta gamma only]\r\n");
}

TEST_F(ClaudeCodeWinTest, APromptTheInterpreterCannotPassIsRefusedBeforeAnythingStarts) {
  const fs::path marker = dir_ / "ran.txt";
  // The shim's only effect is to create the marker, so its absence shows that the script never
  // ran.
  ASSERT_TRUE(write_file(dir_ / "claude.cmd", "@echo off\r\necho ran> \"" + marker.string() + "\"\r\n"));
  const Json result = claude_.run_validation_query("two\nlines");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stderr"], "spawn failed: a batch file cannot be given an argument with a line break");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ClaudeCodeWinTest, AnExtensionlessScriptIsFoundButCannotStart) {
  // The lookup alone decides "installed", so a shell script that Windows cannot execute still
  // counts, with a null version.
  ASSERT_TRUE(write_file(dir_ / "claude", "#!/bin/sh\necho 2.1.347\n"));
  const Json installed = claude_.check_claude_installed();
  EXPECT_EQ(installed["installed"], true);
  EXPECT_TRUE(installed["version"].is_null());
  const Json result = claude_.run_validation_query("hi");
  EXPECT_EQ(result["success"], false);
  // Checks only the beginning, since the rest of the message is the system's own text.
  EXPECT_EQ(result["stderr"].get<std::string>().rfind("spawn failed: ", 0), 0u) << result.dump();
}

TEST_F(ClaudeCodeWinTest, AShimPastItsTimeOutIsEnded) {
  // Thirty pings about a second apart keep the shim busy far beyond the one-second limit set
  // below.
  ASSERT_TRUE(write_file(dir_ / "claude.cmd", "@echo off\r\nping -n 30 127.0.0.1 > nul\r\n"));
  ClaudeCode quick{env_, ClaudeTimeouts{1s, 1s, 1s}};
  const Json result = quick.run_validation_query("hi");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stderr"], "timed out after 1s");
  EXPECT_GE(result["duration_ms"].get<std::uint64_t>(), 1000u);
}

}  // namespace
}  // namespace tessaline
