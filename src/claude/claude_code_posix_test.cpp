// The Claude Code checks against fake claude scripts on PATH.

#include "claude/claude_code.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/testing/env_override.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr ClaudeTimeouts kShortTimeouts{1s, 1s, 1s};

class ClaudeCodeTest : public ::testing::Test {
 protected:
  ClaudeCodeTest()
      : home_("HOME", (dir_ / "home").c_str()), path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
  }

  // Puts an executable shell script named claude into bin/.
  void fake_claude(const std::string& body, fs::perms mode = fs::perms::owner_all) {
    ASSERT_TRUE(write_file(dir_ / "bin" / "claude", "#!/bin/sh\n" + body + "\n"));
    fs::permissions(dir_ / "bin" / "claude", mode);
  }

  void claude_json(const std::string& text) {
    ASSERT_TRUE(write_file(dir_ / "home" / ".claude.json", text));
  }

  // True while the process whose id a script wrote to `pid_file` runs. A zombie has ended: an
  // orphan waits for whoever reaps orphans here, which may take its time.
  bool alive(const fs::path& pid_file) const {
    const std::string pid = file_text(pid_file);
    if (pid.empty()) return false;
    const std::string stat = file_text("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
  }

  ScratchDir dir_;
  EnvOverride home_;
  EnvOverride path_;
  SystemEnv env_;
  ClaudeCode claude_{env_, kShortTimeouts};
};

TEST_F(ClaudeCodeTest, InstalledReportsThePathAndTheTrimmedVersion) {
  fake_claude("[ \"$#\" = 1 ] && [ \"$1\" = --version ] || exit 9\nprintf '  2.1.347 (Claude Code)\\n'");
  EXPECT_EQ(claude_.check_claude_installed(),
            (Json{{"installed", true},
                  {"path", (dir_ / "bin" / "claude").string()},
                  {"version", "2.1.347 (Claude Code)"}}));
}

TEST_F(ClaudeCodeTest, AVersionRunThatFailsLeavesTheVersionNull) {
  struct Case {
    const char* what;
    std::string body;
    fs::perms mode;
  };
  const Case cases[] = {
      {"non-zero exit code", "echo 2.1.347; exit 2", fs::perms::owner_all},
      {"killed by a signal", "echo 2.1.347; kill -9 $$", fs::perms::owner_all},
      {"cannot be started", "echo 2.1.347", fs::perms::owner_read | fs::perms::owner_write},
      {"still running at the time-out", "echo 2.1.347; exec sleep 30", fs::perms::owner_all},
  };
  for (const Case& c : cases) {
    fake_claude(c.body, c.mode);
    const auto start = std::chrono::steady_clock::now();
    const Json status = claude_.check_claude_installed();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    EXPECT_EQ(status["installed"], true) << c.what;
    EXPECT_EQ(status["path"], (dir_ / "bin" / "claude").string()) << c.what;
    EXPECT_TRUE(status["version"].is_null()) << c.what << ": " << status.dump();
  }
}

TEST_F(ClaudeCodeTest, NothingOnPathIsNotInstalled) {
  ASSERT_TRUE(make_directories(dir_ / "bin" / "claude"));  // a folder is not the program
  const Json none{{"installed", false}, {"path", nullptr}, {"version", nullptr}};
  EXPECT_EQ(claude_.check_claude_installed(), none);
  EnvOverride no_path("PATH", nullptr);
  EXPECT_EQ(claude_.check_claude_installed(), none);
}

TEST_F(ClaudeCodeTest, ValidationReturnsBothStreamsUntrimmedAndThePromptArrivesWhole) {
  // The prompt comes back as the script received it, after "--" so that Claude Code never takes
  // it for an option; standard input is empty (the null device).
  fake_claude(
      "[ \"$#\" = 3 ] && [ \"$1\" = -p ] && [ \"$2\" = -- ] || exit 9\n"
      "input=$(cat)\nprintf '%s|%s\\n' \"$3\" \"$input\"\nprintf ' warn\\n' >&2");
  const std::string prompt = "--version \"x y z\" & $HOME; `id` 'quoted'\nnext line";
  const Json result = claude_.run_validation_query(prompt);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stdout"], prompt + "|\n");
  EXPECT_EQ(result["stderr"], " warn\n");
  EXPECT_TRUE(result["duration_ms"].is_number_unsigned());
  EXPECT_LT(result["duration_ms"].get<std::uint64_t>(), 5000u);
}

TEST_F(ClaudeCodeTest, AFailedValidationRunKeepsWhatItWrote) {
  fake_claude("printf 'partial'; printf 'Invalid API key \\342\\200\\224 <b>login</b>\\377\\n' >&2; exit 1");
  const Json result = claude_.run_validation_query("hi");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stdout"], "partial");
  EXPECT_EQ(result["stderr"], "Invalid API key \xE2\x80\x94 <b>login</b>\xEF\xBF\xBD\n");
}

TEST_F(ClaudeCodeTest, ValidationWithoutClaudeOrWithAFileThatCannotStart) {
  EXPECT_EQ(claude_.run_validation_query("hi"),
            (Json{{"success", false},
                  {"stdout", ""},
                  {"stderr", "claude binary not found on PATH"},
                  {"duration_ms", 0}}));
  fake_claude("echo never", fs::perms::owner_read | fs::perms::owner_write);
  const Json result = claude_.run_validation_query("hi");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stdout"], "");
  EXPECT_EQ(result["stderr"], "spawn failed: Permission denied");
}

TEST_F(ClaudeCodeTest, ARunPastItsTimeOutIsEndedWithEverythingItStarted) {
  const fs::path child = dir_ / "child.pid";
  const fs::path grandchild = dir_ / "grandchild.pid";
  fake_claude("echo $$ > '" + child.string() + "'\nsleep 30 &\necho $! > '" + grandchild.string() +
              "'\nprintf 'thinking'\nwait");
  const Json result = claude_.run_validation_query("hi");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stdout"], "");
  EXPECT_EQ(result["stderr"], "timed out after 1s");
  EXPECT_GE(result["duration_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_LT(result["duration_ms"].get<std::uint64_t>(), 10000u);
  // The child was waited for (no zombie answers kill), and the sleep it started went with it.
  EXPECT_FALSE(alive(child));
  for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));
}

// A reply far larger than a pipe holds neither stalls the run nor reaches the page whole: the
// first and the last 64 KiB of each stream are kept, with a line that says what fell between.
TEST_F(ClaudeCodeTest, OutputLargerThanAPipeHoldsIsKeptInABoundedPart) {
  fake_claude("printf START; head -c 1000000 /dev/zero | tr '\\0' a; printf END\n"
              "head -c 300000 /dev/zero | tr '\\0' b >&2");
  const Json result = claude_.run_validation_query("hi");
  EXPECT_EQ(result["success"], true) << result["stderr"].get<std::string>().substr(0, 100);
  EXPECT_EQ(result["stdout"].get<std::string>(),
            "START" + std::string(65531, 'a') + "\n[... " + std::to_string(1000008 - 131072) +
                " bytes left out ...]\n" + std::string(65533, 'a') + "END");
  EXPECT_EQ(result["stderr"].get<std::string>(),
            std::string(65536, 'b') + "\n[... " + std::to_string(300000 - 131072) +
                " bytes left out ...]\n" + std::string(65536, 'b'));
}

// A claude that never stops printing is drained until its time-out, not stored.
TEST_F(ClaudeCodeTest, AClaudeThatNeverStopsPrintingCostsABoundedAmountOfMemory) {
  fake_claude("exec yes 'an endless reply'");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const Json result = claude_.run_validation_query("hi");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(result["stderr"], "timed out after 1s");
  // ru_maxrss is in KiB. A second of yes through a pipe is hundreds of MiB when kept whole.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST_F(ClaudeCodeTest, AProcessThatKeepsThePipesOpenDoesNotHoldUpTheAnswer) {
  fake_claude("sleep 30 &\necho 2.1.347");
  const auto start = std::chrono::steady_clock::now();
  const Json status = claude_.check_claude_installed();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(status["version"], "2.1.347");
}

TEST_F(ClaudeCodeTest, SignInIsClaudeCodesOwnAnswerAndTheUserIdComesFromItsFile) {
  struct Case {
    const char* what;
    std::string body;        // the fake's answer to "auth status"
    std::string config;      // .claude.json ("" for none)
    Json expected;
  };
  const std::string signed_in = "[ \"$*\" = 'auth status' ] || exit 9\necho '{\"loggedIn\": true}'";
  const std::string signed_out = "[ \"$*\" = 'auth status' ] || exit 9\necho '{\"loggedIn\": false}'; exit 1";
  const Case cases[] = {
      {"signed in", signed_in, R"({"userID": "abc123", "x": 1})",
       {{"logged_in", true}, {"user_id", "abc123"}}},
      {"signed in, empty id", signed_in, R"({"userID": ""})", {{"logged_in", true}, {"user_id", ""}}},
      {"signed in, id a number", signed_in, R"({"userID": 7})", {{"logged_in", true}, {"user_id", nullptr}}},
      {"signed in, root an array", signed_in, R"([{"userID": "a"}])",
       {{"logged_in", true}, {"user_id", nullptr}}},
      {"signed in, file not JSON", signed_in, "{userID", {{"logged_in", true}, {"user_id", nullptr}}},
      {"signed in, no file", signed_in, "", {{"logged_in", true}, {"user_id", nullptr}}},
      // Claude Code writes a userID on its first run whether or not anyone signed in.
      {"signed out with a userID", signed_out, R"({"userID": "abc123"})",
       {{"logged_in", false}, {"user_id", nullptr}}},
      {"answer too late", "exec sleep 30", R"({"userID": "abc123"})",
       {{"logged_in", false}, {"user_id", nullptr}}},
  };
  for (const Case& c : cases) {
    fake_claude(c.body);
    fs::remove(dir_ / "home" / ".claude.json");
    if (!c.config.empty()) claude_json(c.config);
    EXPECT_EQ(claude_.check_claude_auth(), c.expected) << c.what;
    if (!c.config.empty()) {
      EXPECT_EQ(file_text(dir_ / "home" / ".claude.json"), c.config) << c.what;
    }
  }
}

TEST_F(ClaudeCodeTest, NoClaudeMeansNotSignedInWhateverTheFileSays) {
  claude_json(R"({"userID": "abc123"})");
  EXPECT_EQ(claude_.check_claude_auth(), (Json{{"logged_in", false}, {"user_id", nullptr}}));
}

TEST(ClaudeInstallUrlTest, IsTheSetupGuideOnAnthropicsSite) {
  const Json url = ClaudeCode::get_install_url();
  ASSERT_TRUE(url.is_string());
  EXPECT_THAT(url.get<std::string>(), ::testing::StartsWith("https://docs.anthropic.com/"));
}

}  // namespace
}  // namespace tessaline
