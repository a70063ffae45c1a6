#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/env_override.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "shell/bridge_router.h"
#include "shell/testing/fake_bridge_host.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

// A data folder whose name is not UTF-8 reaches the wizard's page changed (the stray byte becomes
// U+FFFD); its state still goes into that folder, not into one named after the page's text.
TEST(WizardCommandsPosix, AFolderNameThatIsNotUtf8StillGetsTheWizardState) {
  ScratchDir dir;
  const std::filesystem::path data = dir / "caf\xE9";
  std::filesystem::create_directories(data);
  testing::FakeShell shell;
  testing::FakeEnv env;
  SystemEnv claude_env;
  std::atomic<bool> event_loop_ready{true};
  DashboardServer server(shell, DataDir(data), dir.path(), std::make_shared<ServerSlot>(),
                         event_loop_ready, env, [] {});
  auto [sender, receiver] = make_ui_ready_channel();
  SetupFormCodes codes;
  Provisioning provisioning(shell, dir / "uv", DataDir(data), dir.path(), env, "");
  WorkerPool slow_commands(env, "slow commands", kSlowCommandThreads, kSlowCommandQueue);
  const WizardEnv wizard{data, dir / "resources", DataDir(data).venv_interpreter()};
  const CommandContext context{*sender, DataDir(data), server,       ClaudeCode(claude_env), wizard,
                               shell,   codes,         provisioning, nullptr, slow_commands};
  shell.set_command_handler([&](const CommandCall& call, Responder responder) {
    dispatch_command(context, call, responder);
  });

  const std::string page_dir = wizard_env_payload(wizard)["data_dir"].get<std::string>();
  ASSERT_NE(page_dir, path_text(data)) << "the page's text is not the folder's name";
  auto saved = shell.invoke("setup", "wizard_save_state",
                            Json{{"dataDir", page_dir}, {"currentStep", "register"}, {"dataJson", "{}"}});
  ASSERT_TRUE(saved->outcome()) << saved->outcome().error();
  EXPECT_TRUE(std::filesystem::exists(data / "wizard_state.json"));
  EXPECT_FALSE(std::filesystem::exists(path_from_text(page_dir) / "wizard_state.json"));
  auto loaded = shell.invoke("setup", "wizard_load_state", Json{{"dataDir", page_dir}});
  ASSERT_TRUE(loaded->outcome()) << loaded->outcome().error();
  EXPECT_EQ(*loaded->outcome(), Json::array({"register", "{}"}));
}

// launch_dashboards and retry_server_launch with a server that answers (something listens on
// its port): the windows come up and the setup window goes, without a launch.
TEST(LaunchCommands, BringTheDashboardsUpWhenTheServerAnswers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ScratchDir dir;
  testing::FakeShell shell;
  testing::FakeEnv env;
  std::atomic<bool> event_loop_ready{true};
  int restores = 0;
  auto slot = std::make_shared<ServerSlot>();
  DashboardServer server(shell, DataDir(dir.path()), dir.path(), slot, event_loop_ready, env,
                         [&] { ++restores; }, ntohs(address.sin_port));
  auto [sender, receiver] = make_ui_ready_channel();
  SetupFormCodes codes;
  Provisioning provisioning(shell, dir / "uv", DataDir(dir.path()), dir.path(), env, "");
  SystemEnv claude_env;
  WorkerPool slow_commands(env, "slow commands", kSlowCommandThreads, kSlowCommandQueue);
  const CommandContext context{*sender,  DataDir(dir.path()), server, ClaudeCode(claude_env), WizardEnv{},
                               shell,    codes,               provisioning, nullptr, slow_commands};
  shell.set_command_handler([&](const CommandCall& call, Responder responder) {
    dispatch_command(context, call, responder);
  });

  ASSERT_TRUE(shell.show_window("setup"));
  for (const char* command : {"launch_dashboards", "retry_server_launch"}) {
    auto reply = shell.invoke("setup", command, Json::object());
    ASSERT_TRUE(reply->answered()) << command;
    ASSERT_TRUE(reply->outcome()) << command;
    EXPECT_TRUE(reply->outcome()->is_null());
  }
  ::close(fd);
  EXPECT_FALSE(shell.window("setup")->visible);
  EXPECT_FALSE(slot->lock().child().has_value()) << "nothing was started";
  shell.run_pending_tasks();
  EXPECT_EQ(restores, 2);
}

// The error screens' two commands: the log tails as texts, and the data folder handed to the
// desktop's opener (a stand-in xdg-open on PATH records its arguments). Both answer the setup
// window only.
TEST(LogCommands, TailsAndTheLogsFolderForTheSetupWindowOnly) {
  ScratchDir dir;
  const DataDir data(dir.path() / "data");
  std::filesystem::create_directories(data.root());
  std::filesystem::create_directories(dir.path() / "bin");
  const std::filesystem::path opened = dir.path() / "opened.txt";
  {
    std::ofstream script(dir.path() / "bin" / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << opened.string()
           << "'\n";
  }
  std::filesystem::permissions(dir.path() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  EnvOverride path_override("PATH", path.c_str());
  {
    std::ofstream(data.server_log()) << "=== start ===\nDASHBOARD_PORT must be a port number\n";
  }

  testing::FakeShell shell;
  testing::FakeEnv env;
  std::atomic<bool> event_loop_ready{true};
  auto slot = std::make_shared<ServerSlot>();
  DashboardServer server(shell, data, dir.path(), slot, event_loop_ready, env, [] {});
  auto [sender, receiver] = make_ui_ready_channel();
  SetupFormCodes codes;
  Provisioning provisioning(shell, dir.path() / "uv", data, dir.path(), env, "");
  SystemEnv claude_env;
  WorkerPool slow_commands(env, "slow commands", kSlowCommandThreads, kSlowCommandQueue);
  const CommandContext context{*sender, data,  server,       ClaudeCode(claude_env), WizardEnv{},
                               shell,   codes, provisioning, nullptr, slow_commands};
  shell.set_command_handler([&](const CommandCall& call, Responder responder) {
    dispatch_command(context, call, responder);
  });

  auto tail = shell.invoke("setup", "read_log_tail", Json{{"log", "server"}});
  ASSERT_TRUE(tail->outcome());
  EXPECT_EQ(*tail->outcome(), (Json{"=== start ===", "DASHBOARD_PORT must be a port number"}));
  auto none = shell.invoke("setup", "read_log_tail", Json{{"log", "setup"}});
  ASSERT_TRUE(none->outcome());
  EXPECT_EQ(*none->outcome(), Json::array());
  auto other = shell.invoke("setup", "read_log_tail", Json{{"log", "../.env"}});
  ASSERT_FALSE(other->outcome());
  EXPECT_EQ(other->outcome().error(),
            "invalid argument log of command read_log_tail: expected \"server\" or \"setup\"");

  ASSERT_TRUE(shell.create_window(WindowOptions{"main", "http://127.0.0.1:9222/workshop"}));
  for (const char* command : {"read_log_tail", "open_logs_folder"}) {
    auto refused = shell.invoke("main", command, Json{{"log", "server"}});
    ASSERT_FALSE(refused->outcome()) << command;
    EXPECT_EQ(refused->outcome().error(), kNotAllowedText);
  }
  EXPECT_FALSE(std::filesystem::exists(opened)) << "nothing was opened for the dashboard window";

  // Arguments are not looked at: the data folder is the one thing it opens.
  auto open = shell.invoke("setup", "open_logs_folder", Json{{"path", "/etc"}});
  ASSERT_TRUE(open->outcome());
  for (int i = 0; i < 200 && !std::filesystem::exists(opened); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream recorded(opened);
  std::string line, all;
  while (std::getline(recorded, line)) all += line + "\n";
  EXPECT_EQ(all, data.root().string() + "\n");
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Claude Code commands through the bridge router, with a fake claude on PATH and a scratch
// profile folder: the router and the dispatcher as the host wires them, the toolkit faked.
class ClaudeCommandsTest : public ::testing::Test {
 protected:
  ClaudeCommandsTest() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "resources" / "skills" / "intake");
    router_.set_command_handler([this](const CommandCall& call, Responder responder) {
      dispatch_command(context_, call, responder);
    });
  }

  void fake_claude(const std::string& body) {
    ASSERT_TRUE(write_file(dir_ / "bin" / "claude", "#!/bin/sh\n" + body + "\n"));
    fs::permissions(dir_ / "bin" / "claude", fs::perms::owner_all);
  }

  void send(std::int64_t id, std::string_view cmd, const Json& args) {
    router_.on_message("setup", Json{{"id", id}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump());
  }

  // Runs the main loop's tasks until `count` replies have reached the page (false after 20 s).
  bool run_until_replies(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      host_.run_tasks();
      {
        std::lock_guard lock(host_.mutex);
        if (host_.scripts.size() >= count) return true;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The reply script at `index` read back: [id, resolved, value or rejection text].
  Json reply(std::size_t index) {
    std::lock_guard lock(host_.mutex);
    const std::string& script = host_.scripts.at(index).second;
    const std::string lead = "window.__tessalineBridge.reply(";
    const std::size_t id_at = script.find(lead) + lead.size();
    const std::size_t ok_at = script.find(',', id_at) + 1;
    const std::size_t text_at = script.find(',', ok_at) + 1;
    // The reply's JSON text, as a JS string literal that is also a JSON string.
    const std::string literal = script.substr(text_at, script.rfind(')') - text_at);
    return Json::array({std::stoll(script.substr(id_at)), script.compare(ok_at, 4, "true") == 0,
                        Json::parse(Json::parse(literal).get<std::string>())});
  }

  ScratchDir dir_;
  EnvOverride home_{"HOME", (dir_ / "home").c_str()};
  EnvOverride path_{"PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()};
  testing::FakeShell shell_;
  testing::FakeEnv env_;
  // Claude Code runs real children on the real clock.
  SystemEnv claude_env_;
  std::atomic<bool> event_loop_ready_{true};
  DashboardServer server_{shell_, DataDir(dir_.path()), dir_.path(), std::make_shared<ServerSlot>(),
                          event_loop_ready_, env_, [] {}};
  std::pair<std::unique_ptr<UiReadySignal>, UiReadyReceiver> ui_ready_ = make_ui_ready_channel();
  WizardEnv wizard_{dir_.path(), dir_ / "resources", DataDir(dir_.path()).venv_interpreter()};
  SetupFormCodes codes_;
  Provisioning provisioning_{shell_, dir_ / "uv", DataDir(dir_.path()), dir_.path(), env_, ""};
  CommandContext context_{*ui_ready_.first, DataDir(dir_.path()), server_, ClaudeCode(claude_env_), wizard_,
                          shell_,           codes_,               provisioning_, nullptr,
                          slow_commands_};
  testing::FakeBridgeHost host_;
  BridgeRouter router_{host_, PermissionSet(), webkit_transport(), host_.poster(), "k"};
  // Last: it goes first, and waits for the commands still running.
  WorkerPool slow_commands_{env_, "slow commands", kSlowCommandThreads, kSlowCommandQueue};
};

// A validation run that waits holds neither the main thread nor other commands: their replies
// reach the page first, in the order they finished, and the run's own reply comes when it ends.
TEST_F(ClaudeCommandsTest, OtherBridgeCallsAreAnsweredWhileAValidationRunWaits) {
  // The run waits for the release file (at most 5 s, so a host that blocks fails instead of
  // hanging).
  const fs::path release = dir_ / "release";
  fake_claude("case \"$1\" in\n"
              "  --version) echo '2.1.347 (Claude Code)' ;;\n"
              "  -p) i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 100 ]; do\n"
              "        sleep 0.05; i=$((i + 1)); done\n"
              "      printf 'pass: %s' \"$3\" ;;\n"
              "esac");
  send(1, "run_validation_query", Json{{"prompt", "say it"}});
  send(2, "check_claude_installed", Json::object());
  send(3, "wizard_save_state", Json{{"dataDir", path_text(dir_.path())}, {"currentStep", "validate"},
                                    {"dataJson", "{}"}});
  send(4, "get_install_url", nullptr);

  ASSERT_TRUE(run_until_replies(3));
  std::this_thread::sleep_for(200ms);
  host_.run_tasks();
  ASSERT_EQ(host_.scripts.size(), 3u) << "the validation run is still waiting";
  // The version check answers from its worker, so it may come before or after the two commands
  // answered on the main thread; only the validation run must still be missing.
  std::map<std::int64_t, Json> answered;
  for (std::size_t i : {0u, 1u, 2u}) {
    const Json r = reply(i);
    EXPECT_EQ(r[1], true) << r.dump();
    answered[r[0].get<std::int64_t>()] = r[2];
  }
  EXPECT_EQ(answered.count(1), 0u);
  EXPECT_EQ(answered[3], nullptr);
  EXPECT_EQ(answered[4], ClaudeCode::get_install_url());
  EXPECT_EQ(answered[2], (Json{{"installed", true},
                               {"path", path_text(dir_ / "bin" / "claude")},
                               {"version", "2.1.347 (Claude Code)"}}));
  EXPECT_TRUE(fs::exists(dir_ / "wizard_state.json"));

  ASSERT_TRUE(write_file(release, ""));
  ASSERT_TRUE(run_until_replies(4));
  const Json last = reply(3);
  EXPECT_EQ(last[0], 1);
  EXPECT_EQ(last[1], true);
  const Json& result = last[2];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stdout"], "pass: say it");
  EXPECT_EQ(result["stderr"], "");
  EXPECT_GE(result["duration_ms"].get<std::int64_t>(), 200);
}

// Registration and the skills copy answer from their workers with the feature's results; the
// page's fallback interpreter name is taken as well as the host's interpreter.
TEST_F(ClaudeCommandsTest, RegistrationAndSkillsAnswerFromTheirWorkers) {
  ASSERT_TRUE(write_file(dir_ / "resources" / "skills" / "intake" / "SKILL.md", "# intake\n"));
  send(1, "register_practice_db_mcp",
       Json{{"workingDir", "/srv/practice"}, {"pythonPath", path_text(wizard_.python_path)}});
  ASSERT_TRUE(run_until_replies(1));
  EXPECT_EQ(reply(0), Json::array({1, true, nullptr}));
  EXPECT_EQ(Json::parse(file_text(dir_ / "home" / ".claude.json"))["mcpServers"]["practice-db"],
            (Json{{"args", {"/srv/practice/src/practice_db_server.py"}},
                  {"command", path_text(wizard_.python_path)}}));

  send(2, "register_practice_db_mcp", Json{{"workingDir", "/srv/practice"}, {"pythonPath", "python3"}});
  send(3, "install_bundled_skills", Json{{"resourcesDir", path_text(dir_ / "resources")}});
  ASSERT_TRUE(run_until_replies(3));
  // Two workers: either may finish first.
  std::map<std::int64_t, Json> replies;
  for (std::size_t i : {1u, 2u}) {
    const Json r = reply(i);
    EXPECT_EQ(r[1], true) << r.dump();
    replies[r[0].get<std::int64_t>()] = r[2];
  }
  EXPECT_EQ(replies[2], nullptr);
  EXPECT_EQ(replies[3], 1);
  EXPECT_EQ(file_text(dir_ / "home" / ".claude" / "skills" / "intake" / "SKILL.md"), "# intake\n");
}

}  // namespace
}  // namespace tessaline
