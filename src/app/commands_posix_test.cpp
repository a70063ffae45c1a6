#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "platform/testing/env_override.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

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
  const CommandContext context{*sender, DataDir(dir.path()), server};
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
  const CommandContext context{*sender, data, server};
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

}  // namespace
}  // namespace tessaline
