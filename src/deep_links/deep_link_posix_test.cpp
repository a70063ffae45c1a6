#include "deep_links/deep_link.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "settings/credentials.h"

#include "deep_links/testing/deep_link_fixture.h"

namespace tessaline {
namespace {

using testing::DeepLinkFixture;

TEST(ReceiveDeepLinkCode, OnACompletedInstallStoresTheCodeAndRestartsTheServer) {
  DeepLinkFixture t;
  t.put("setup_complete", "1");
  t.put(".env", "TESSALINE_TOKEN=tok\nANTHROPIC_API_KEY=sk-ant-old\nX=1\n");
  t.put("config.yaml", "ai:\n  provider: \"anthropic\"\n  model: \"claude-sonnet-4-6\"\n");
  receive_deep_link_code(t.shell, t.data(), "sk-proj-new", t.gate, t.form_codes);
  // A different code is stored: the practitioner is asked first.
  t.deep_links.wait_idle();
  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=tok\nANTHROPIC_API_KEY=sk-ant-old\nX=1\n");
  EXPECT_EQ(t.restarts, 0);
  ASSERT_EQ(t.shell.open_questions(), 1u);
  t.shell.answer_question(Answer::kAccept);
  t.deep_links.wait_idle();

  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nX=1\nOPENAI_API_KEY=sk-proj-new\n");
  EXPECT_EQ(t.get("config.yaml"),
            "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n"
            "  model: \"gpt-5.6\"\n");
  EXPECT_EQ(t.restarts, 1);
  EXPECT_TRUE(t.shell.events().empty()) << "the code is never sent to a page here";
  EXPECT_FALSE(t.shell.window("setup")->visible);
  t.shell.run_pending_tasks();  // the notice is shown on the main thread
  EXPECT_EQ(t.shell.notifications(),
            std::vector<std::string>{"Access code saved \u2014 Tessaline is restarting its dashboard"});
}

// On a first run the code goes to the form and no notification is shown; a link without a code,
// or with one that is empty or broken once cleaned, is reported by a notification and writes
// nothing.
TEST(ReceiveDeepLinkCode, FirstRunsAndRefusedLinks) {
  DeepLinkFixture t;
  receive_deep_link_code(t.shell, t.data(), "sk-proj-new", t.gate, t.form_codes);
  EXPECT_TRUE(t.shell.notifications().empty());
  refuse_deep_link(t.shell);
  t.put("setup_complete", "1");
  receive_deep_link_code(t.shell, t.data(), " \"\" ", t.gate, t.form_codes);
  receive_deep_link_code(t.shell, t.data(), "sk-ant-a\x01b", t.gate, t.form_codes);
  EXPECT_EQ(t.shell.notifications(), std::vector<std::string>(3, std::string(kLinkRefusedNotice)));
  EXPECT_EQ(t.restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(t.data(".env")));
}

TEST(ReceiveDeepLinkCode, FailuresAreReportedWithoutTheCode) {
  const std::string code = "sk-ant-api03-very-secret";
  {
    // Settings file unreadable: the credential is stored and the server restarted anyway.
    DeepLinkFixture t;
    t.put("setup_complete", "1");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.gate, t.form_codes);
    t.deep_links.wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.get(".env"), "ANTHROPIC_API_KEY=" + code);
    EXPECT_EQ(t.restarts, 1);
  }
  {
    // Settings file not writable: one line, and the server is still restarted.
    DeepLinkFixture t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data("config.yaml.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.gate, t.form_codes);
    t.deep_links.wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link config.yaml update failed: Is a directory\n");
    EXPECT_EQ(t.restarts, 1);
  }
  {
    // Credentials file not writable: one line; settings and server untouched.
    DeepLinkFixture t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data(".env.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.gate, t.form_codes);
    t.deep_links.wait_idle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link token write failed: Could not write .env: Is a directory\n");
    EXPECT_EQ(t.get("config.yaml"), "ai:\n  provider: openai\n");
    EXPECT_EQ(t.restarts, 0);
    t.shell.run_pending_tasks();
    EXPECT_EQ(t.shell.notifications(), std::vector<std::string>{std::string(kCodeNotSavedNotice)});
  }
}

// Codes that arrive while earlier ones are being stored are stored together; the files end as
// storing each code in turn leaves them (not as storing only the last: a code of another kind
// before it leaves its key's line emptied behind), and the server is asked once per batch.
TEST(DeepLinkStore, CodesQueuedDuringAStoreEndAsStoringThemInTurn) {
  const std::string env = "# credentials\nTESSALINE_TOKEN=old\nX=1";
  const std::string config = "ai:\n  provider: \"anthropic\"\n  model: \"claude-sonnet-4-6\"\n";
  const std::vector<std::string> codes = {"first-token", "sk-ant-api03-second", "gsk_third",
                                          "sk-ant-api03-fourth", "fifth-token"};
  DeepLinkFixture one_by_one;
  one_by_one.put(".env", env);
  one_by_one.put("config.yaml", config);
  for (const std::string& code : codes) {
    ASSERT_TRUE(store_access_code(one_by_one.data(), code).credential.ok());
  }

  DeepLinkFixture t;
  t.put("setup_complete", "1");
  t.put(".env", env);
  t.put("config.yaml", config);
  // The first code's restart request holds the worker until the other codes are queued.
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<int> restarts{0};
  DeepLinkStore store(t.shell, t.shell, t.data(), [&] {
    if (restarts++ == 0) std::lock_guard wait_for_queue(gate);
  }, t.env);
  store.add(codes[0]);
  for (int i = 0; i < 1000 && restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(restarts, 1);
  for (std::size_t i = 1; i < codes.size(); ++i) store.add(codes[i]);
  held.unlock();
  store.wait_idle();

  EXPECT_EQ(t.get(".env"), one_by_one.get(".env"));
  EXPECT_EQ(t.get("config.yaml"), one_by_one.get("config.yaml"));
  EXPECT_EQ(t.get(".env"),
            "# credentials\nTESSALINE_TOKEN=fifth-token\nX=1\nANTHROPIC_API_KEY=\nOPENAI_API_KEY=");
  EXPECT_EQ(restarts, 2) << "the first code, then the four queued behind it";
}

}  // namespace
}  // namespace tessaline
