#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands.h"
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
  SetupFormCodes codes;
  Provisioning provisioning(shell, dir / "uv", DataDir(dir.path()), dir.path(), env, "");
  const CommandContext context{*sender, DataDir(dir.path()), server, shell, codes, provisioning};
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

}  // namespace
}  // namespace tessaline
