#include <csignal>

#include <gtest/gtest.h>

#include "app/events.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

bool process_exists(std::uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The end of the loop stops the dashboard server held in the run-event handler's slot, and
// collects it: no process of the server is left behind, and the slot is empty. A child that is
// not the server (a uv run of first-run setup, a Claude Code run) ends as well.
TEST(RunEvents, ExitStopsTheServerInTheSlotAndEveryOtherChild) {
  testing::FakeShell shell;
  RunFlags flags;
  auto slot = std::make_shared<ServerSlot>();
  shell.set_run_event_handler([&](RunEvent event) { handle_run_event(flags, *slot, event); });

  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 30 & wait"};
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child) << child.error();
  const std::uint64_t pid = child->id();
  slot->lock().child().emplace(std::move(*child));
  options.args = {"-c", "exec sleep 30"};
  Result<Process> setup_run = Process::start(options);
  ASSERT_TRUE(setup_run) << setup_run.error();

  ASSERT_TRUE(shell.exit(0));
  EXPECT_TRUE(process_exists(pid)) << "an exit request alone stops nothing";
  shell.end_loop();
  EXPECT_FALSE(slot->lock().child().has_value());
  EXPECT_FALSE(process_exists(pid));
  Result<std::optional<ExitStatus>> setup_end = setup_run->try_wait();
  ASSERT_TRUE(setup_end) << setup_end.error();
  ASSERT_TRUE(setup_end->has_value()) << "the setup run is still going";
  EXPECT_EQ(setup_end.value()->text(), "signal: 9");
}

}  // namespace
}  // namespace tessaline
