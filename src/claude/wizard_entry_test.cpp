#include "claude/wizard_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

TEST(ClaudeWizardEntryTest, BringsTheSetupWindowForwardThenSendsThePathsThenTheStart) {
  testing::FakeShell shell;
  std::vector<std::size_t> events_seen_when_brought_forward;
  const WizardEnv env{"/home/ada/.local/share/app", "/opt/app/resources",
                      "/home/ada/.local/share/app/venv/bin/python"};
  ClaudeWizardEntry entry(shell, env, [&] {
    events_seen_when_brought_forward.push_back(shell.events().size());
    (void)shell.show_window("setup");
  });
  entry.open();

  EXPECT_EQ(events_seen_when_brought_forward, std::vector<std::size_t>{0});
  EXPECT_TRUE(shell.window("setup")->visible);
  const std::vector<testing::EmittedEvent> events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "wizard_env");
  EXPECT_EQ(events[0].payload, (Json{{"data_dir", "/home/ada/.local/share/app"},
                                     {"resources_dir", "/opt/app/resources"},
                                     {"python_path", "/home/ada/.local/share/app/venv/bin/python"}}));
  EXPECT_EQ(events[1].event, "wizard_needed");
  EXPECT_EQ(events[1].payload, Json(true));
}

}  // namespace
}  // namespace tessaline
