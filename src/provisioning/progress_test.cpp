/*
 * Checks the event names and payloads that reach a fake shell, and the rules that the table of
 * progress steps has to keep.
 */
#include "provisioning/progress.h"

#include <gtest/gtest.h>

#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

TEST(SetupReports, PayloadsAsThePageReadsThem) {
  testing::FakeShell shell;
  report_progress(shell, kProgressSteps.front());
  report_setup_error(shell, "Failed to run uv: No such file or directory");
  const std::vector<testing::EmittedEvent> events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "setup-progress");
  EXPECT_EQ(events[0].payload, (Json{{"step", "Installing Python…"}, {"percent", 10}}));
  // Checked separately because the JSON comparison above would also accept 10.0.
  EXPECT_TRUE(events[0].payload["percent"].is_number_integer());
  EXPECT_EQ(events[1].event, "setup-error");
  EXPECT_EQ(events[1].payload, Json("Failed to run uv: No such file or directory"));

  // An event that cannot be sent any more is dropped without complaint.
  shell.end_loop();
  report_progress(shell, kProgressSteps.back());
  EXPECT_EQ(shell.events().size(), 2u);
}

TEST(SetupReports, StepsRiseToOneHundredAndEndInAnEllipsisOrFullStop) {
  // Starting at 0 with a strict comparison rules out a first step of 0 percent as well as repeated
  // values.
  int last = 0;
  for (const ProgressStep& step : kProgressSteps) {
    EXPECT_GT(step.percent, last) << step.text;
    last = step.percent;
    // The text must end in the single character "…", not in three dots. Only the 100 percent
    // record is exempt, and its text is compared below.
    const bool ellipsis = step.text.ends_with("…") && !step.text.ends_with("...");
    EXPECT_TRUE(ellipsis || step.percent == 100) << step.text;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(kProgressSteps.back().text, "Tell us about your practice.");
}

}  // namespace
}  // namespace tessaline
