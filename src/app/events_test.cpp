#include "app/events.h"

#include <gtest/gtest.h>

#include "app/host.h"
#include "app/testing/recorded_operations.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

using testing::FakeShell;
using testing::RecordedOperations;

TEST(WindowClass, ByLabelAlone) {
  struct Case {
    const char* label;
    WindowClass expected;
  };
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

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_host_hooks(*app_, slot_);
    WindowOptions options;
    options.label = "main";
    options.url = "http://127.0.0.1:9222/workshop";
    ASSERT_TRUE(shell_.create_window(options));
    options.label = "main-1";
    ASSERT_TRUE(shell_.create_window(options));
  }

  FakeShell shell_;
  RecordedOperations recorded_;
  AppHandle app_ = App::create(shell_, recorded_.operations());
  std::shared_ptr<ServerSlot> slot_ = std::make_shared<ServerSlot>();
};

TEST_F(EventsTest, ClosingTheSetupWindowHidesItInstead) {
  ASSERT_TRUE(shell_.show_window("setup"));
  Result<CloseAnswer> answer = shell_.request_close("setup");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, CloseAnswer::kPrevent);
  ASSERT_NE(shell_.window("setup"), nullptr);
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_TRUE(recorded_.calls().empty());
}

TEST_F(EventsTest, DashboardBookkeepingFollowsFocusAndCloseUntilQuitting) {
  ASSERT_TRUE(shell_.give_focus("main-1"));
  ASSERT_TRUE(shell_.give_focus("setup"));  // not a dashboard window: no bookkeeping
  ASSERT_EQ(*shell_.request_close("main"), CloseAnswer::kProceed);
  EXPECT_EQ(recorded_.calls(), (std::vector<std::string>{"focus:main-1", "close:main"}));
  EXPECT_FALSE(app_->flags().quitting);

  // From the exit request on, closes leave the saved windows alone.
  ASSERT_TRUE(shell_.exit(0));
  EXPECT_TRUE(app_->flags().quitting);
  ASSERT_EQ(*shell_.request_close("main-1"), CloseAnswer::kProceed);
  EXPECT_EQ(recorded_.calls(), (std::vector<std::string>{"focus:main-1", "close:main"}));
  EXPECT_EQ(shell_.window("main-1"), nullptr);
}

TEST_F(EventsTest, ReadyEventSetsEventLoopReady) {
  EXPECT_FALSE(app_->flags().event_loop_ready);
  shell_.send_run_event(RunEvent::kReady);
  EXPECT_TRUE(app_->flags().event_loop_ready);
  EXPECT_FALSE(app_->flags().quitting);
}

TEST_F(EventsTest, ExitWithAnEmptySlotLeavesItEmpty) {
  shell_.end_loop();
  EXPECT_FALSE(slot_->lock().child().has_value());
}

}  // namespace
}  // namespace tessaline
