/*
 * Pins down how the fake shell behaves, so that tests built on it can rely on it. Each test makes
 * its own FakeShell, drives it through the calls the host would use, and then reads back what was
 * recorded. Queued work runs when a test asks for it with run_pending_tasks(), which makes the
 * order of tasks and handler calls something the tests can check.
 */
#include "shell/testing/fake_shell.h"

#include <thread>

#include <gtest/gtest.h>

namespace tessaline::testing {
namespace {

TEST(FakeShellTest, StartsWithHiddenSetupWindowAndRecordsWindowCalls) {
  FakeShell shell;
  // The setup window is there from construction, hidden, without any create_window call.
  ASSERT_EQ(shell.window_labels(), std::vector<std::string>{"setup"});
  EXPECT_FALSE(shell.window("setup")->visible);
  EXPECT_EQ(shell.window("setup")->size, (Size{480, 720}));

  ASSERT_TRUE(shell.show_window("setup").ok());
  ASSERT_TRUE(shell.focus_window("setup").ok());
  ASSERT_TRUE(shell.run_script("setup", "x()").ok());
  EXPECT_TRUE(shell.window("setup")->visible);
  EXPECT_TRUE(shell.is_window_focused("setup").value());
  EXPECT_EQ(shell.window("setup")->scripts, std::vector<std::string>{"x()"});

  // An unknown label gives an error that names the label; it does not create a window.
  Status missing = shell.show_window("main");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no window labelled main");
}

TEST(FakeShellTest, WindowCreationFailsOnDemandAndOnTakenLabel) {
  FakeShell shell;
  // The forced failure is used up by one attempt: the next creation under the same label succeeds,
  // and the failed one leaves no window behind.
  shell.fail_window_creation("WebView2 is missing");
  Status first = shell.create_window(WindowOptions{.label = "main", .url = "http://127.0.0.1:9222/"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "WebView2 is missing");
  EXPECT_FALSE(shell.has_window("main"));

  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "main"}).ok());
  EXPECT_FALSE(shell.create_window(WindowOptions{.label = "main"}).ok());
  // Of the three attempts only the successful one is recorded; the forced failure and the taken
  // label add nothing.
  EXPECT_EQ(shell.created_labels(), std::vector<std::string>{"main"});
}

TEST(FakeShellTest, CloseFollowsTheWindowEventHandlersAnswer) {
  FakeShell shell;
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "main"}).ok());
  // The handler's answer decides the window's fate: setup is hidden and kept, while main is let go
  // and disappears from the labels.
  shell.set_window_event_handler([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::kCloseRequested && e.label == "setup") {
      (void)shell.hide_window("setup");
      return CloseAnswer::kPrevent;
    }
    return CloseAnswer::kProceed;
  });
  // Setup starts hidden, so it is shown first; otherwise the last check would pass even if the
  // handler never hid it.
  ASSERT_TRUE(shell.show_window("setup").ok());
  EXPECT_EQ(shell.request_close("setup").value(), CloseAnswer::kPrevent);
  EXPECT_EQ(shell.request_close("main").value(), CloseAnswer::kProceed);
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"setup"});
  EXPECT_FALSE(shell.window("setup")->visible);
}

TEST(FakeShellTest, TasksFromWorkersRunOnDemandAndAreRefusedAfterTheLoopEnds) {
  FakeShell shell;
  std::vector<RunEvent> run_events;
  shell.set_run_event_handler([&](RunEvent e) { run_events.push_back(e); });
  int ran = 0;
  // The worker only queues. The counter is changed by tasks that run later on the test's own
  // thread, so it needs no lock.
  std::thread worker([&] {
    EXPECT_TRUE(shell.run_on_main_thread([&] {
      ++ran;
      EXPECT_TRUE(shell.run_on_main_thread([&] { ++ran; }));  // queued from a task
    }));
    EXPECT_TRUE(shell.emit("setup-progress", Json{{"step", "a"}, {"percent", 10}}));
  });
  worker.join();
  EXPECT_EQ(ran, 0) << "tasks must wait for the loop";
  // Two tasks are counted, the worker's and the one it queued while running, so a single call goes
  // on until nested work is done too. The emitted event is not part of the count.
  EXPECT_EQ(shell.run_pending_tasks(), 2u);
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload["percent"], 10);

  // The exit request and the end of the loop are separate steps, reported in that order. After the
  // second, posting, emitting and exiting all return false.
  EXPECT_TRUE(shell.exit(0));
  shell.end_loop();
  EXPECT_EQ(run_events, (std::vector<RunEvent>{RunEvent::kExitRequested, RunEvent::kExit}));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_FALSE(shell.run_on_main_thread([] {}));
  EXPECT_FALSE(shell.emit("x", nullptr));
  EXPECT_FALSE(shell.exit(0));
}

TEST(FakeShellTest, InvokeAnswersLaterFromAnotherThreadAndUnknownWithoutHandler) {
  FakeShell shell;
  // With no command handler set, the rejection is already in place when invoke() returns.
  auto unhandled = shell.invoke("setup", "ui_ready");
  ASSERT_TRUE(unhandled->answered());
  EXPECT_EQ(unhandled->outcome().error(), unknown_command_text("ui_ready"));

  std::thread worker;
  shell.set_command_handler([&](const CommandCall& call, Responder r) {
    EXPECT_EQ(call.window_label, "setup");
    // The responder and the arguments are copied into the thread, because it may still run after
    // the handler has returned and its references are gone. It answers 41 + 1 = 42.
    worker = std::thread([r, args = call.args] { r.resolve(args["n"].get<int>() + 1); });
  });
  auto reply = shell.invoke("setup", "count", Json{{"n", 41}});
  ASSERT_TRUE(reply->wait_for(std::chrono::seconds(5)));
  // The thread must be joined before its object is destroyed, since destroying a joinable
  // std::thread ends the process.
  worker.join();
  EXPECT_EQ(reply->outcome().value(), 42);
}

TEST(FakeShellTest, SecondInstanceHandsSchemeUrlsToTheDeepLinkHandlerFirst) {
  FakeShell shell;
  std::vector<std::string> order;
  shell.set_deep_link_handler([&](const std::vector<std::string>& urls) {
    order.push_back("links:" + std::to_string(urls.size()) + ":" + urls[0]);
  });
  shell.set_second_instance_handler(
      [&](const std::vector<std::string>& args, const std::string&) {
        order.push_back("second:" + std::to_string(args.size()));
      });
  // Only the second argument counts as a link: "tessalinex:y" has an x where the colon must follow
  // the scheme, and "other" is a different scheme. The second-instance handler still gets all four
  // arguments, after the links.
  ASSERT_TRUE(shell.deliver_second_instance(
      {"/usr/bin/tessaline", "tessaline://token?code=x", "tessalinex:y", "other://z"}, "/"));
  shell.run_pending_tasks();
  EXPECT_EQ(order, (std::vector<std::string>{"links:1:tessaline://token?code=x", "second:4"}));
}

}  // namespace
}  // namespace tessaline::testing
