/*
 * Drives the window classifier directly and the two event handlers through a fake shell. The
 * fixture installs both handlers first, then opens three dashboard windows, so each test acts on
 * the shell and reads the result from its windows, the flags or the saved state file. Handlers,
 * flags and window registry share one fixture object, which lets an exit request in one step
 * change how a later close is treated.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/dashboard_address.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

using testing::FakeShell;

TEST(WindowClass, ByLabelAlone) {
  struct Case {
    const char* label;
    WindowClass expected;
  };
  // Matching is exact and case-sensitive: "main-" passes with nothing after the hyphen, while
  // "main1" lacks the hyphen and "setup-1" is not the whole setup label.
  const Case cases[] = {
      {"main", WindowClass::kDashboard},   {"main-1", WindowClass::kDashboard},
      {"main-", WindowClass::kDashboard},  {"main-x", WindowClass::kDashboard},
      {"setup", WindowClass::kSetup},      {"Main", WindowClass::kOther},
      {"main1", WindowClass::kOther},      {"mainx", WindowClass::kOther},
      {"setup-1", WindowClass::kOther},    {"", WindowClass::kOther},
      {"SETUP", WindowClass::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_window(c.label), c.expected) << c.label;
}

// The two handlers as the host installs them, on a fake shell with real dashboard windows.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.set_window_event_handler([this](const WindowEvent& event) {
      return handle_window_event(shell_, flags_, windows_, event);
    });
    shell_.set_run_event_handler([this](RunEvent event) { handle_run_event(flags_, *slot_, event); });
    for (const char* route : {"/a", "/b", "/c"}) {
      ASSERT_TRUE(windows_.open_dashboard_window(std::string(kDashboardBaseUrl) + route));
    }
  }

  // Saves are flushed before the read, since otherwise the file could still hold the state from
  // before the last event.
  std::string state_file() {
    windows_.flush_saves();
    return file_text(data_ / "last_route");
  }

  ScratchDir data_;
  FakeShell shell_;
  testing::FakeEnv env_;
  RunFlags flags_;
  std::shared_ptr<ServerSlot> slot_ = std::make_shared<ServerSlot>();
  // Declared last because it is built from the shell, data folder and environment above; members
  // are constructed in declaration order and destroyed in reverse.
  DashboardWindows windows_{shell_, DataDir(data_.path()), env_};
};

TEST_F(EventsTest, ClosingTheSetupWindowHidesItInstead) {
  ASSERT_TRUE(shell_.show_window("setup"));
  Result<CloseAnswer> answer = shell_.request_close("setup");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, CloseAnswer::kPrevent);
  ASSERT_NE(shell_.window("setup"), nullptr);
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_EQ(windows_.entries().size(), 3u);
}

TEST_F(EventsTest, DashboardBookkeepingFollowsFocusAndCloseUntilQuitting) {
  ASSERT_TRUE(shell_.give_focus("main-1"));
  ASSERT_TRUE(shell_.give_focus("setup"));  // not a dashboard window: no bookkeeping
  EXPECT_EQ(windows_.focused(), "main-1");
  ASSERT_EQ(*shell_.request_close("main"), CloseAnswer::kProceed);
  // "main" held /a, so its close leaves /b and /c; the focused "main-1" is now at index 0.
  EXPECT_EQ(state_file(), R"({"focused":0,"routes":["/b","/c"]})");
  EXPECT_FALSE(flags_.quitting);

  // From the exit request on, closes leave the saved windows alone.
  ASSERT_TRUE(shell_.exit(0));
  EXPECT_TRUE(flags_.quitting);
  ASSERT_EQ(*shell_.request_close("main-1"), CloseAnswer::kProceed);
  EXPECT_EQ(shell_.window("main-1"), nullptr);
  // The window is gone, yet its route /b stays in the file because quitting was set before the
  // close.
  EXPECT_EQ(state_file(), R"({"focused":0,"routes":["/b","/c"]})");
}

TEST_F(EventsTest, ReadyEventSetsEventLoopReady) {
  EXPECT_FALSE(flags_.event_loop_ready);
  shell_.send_run_event(RunEvent::kReady);
  EXPECT_TRUE(flags_.event_loop_ready);
  EXPECT_FALSE(flags_.quitting);
}

}  // namespace
}  // namespace tessaline
