#include "settings/deep_link.h"

#include <gtest/gtest.h>

#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

TEST(ReceiveDeepLinkCode, OnACompletedInstallStoresTheCodeAndRestartsTheServer) {
  SettingsFixture t;
  t.put("setup_complete", "1");
  t.put(".env", "TESSALINE_TOKEN=tok\nANTHROPIC_API_KEY=sk-ant-old\nX=1\n");
  t.put("config.yaml", "ai:\n  provider: \"anthropic\"\n  model: \"claude-sonnet-4-6\"\n");
  receive_deep_link_code(t.shell, t.data(), "sk-proj-new", t.restart_server, t.form_codes);

  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nX=1\nOPENAI_API_KEY=sk-proj-new\n");
  EXPECT_EQ(t.get("config.yaml"),
            "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n"
            "  model: \"gpt-5.6\"\n");
  EXPECT_EQ(t.restarts, 1);
  EXPECT_TRUE(t.shell.events().empty()) << "the code is never sent to a page here";
  EXPECT_FALSE(t.shell.window("setup")->visible);
  EXPECT_EQ(t.shell.notifications(),
            std::vector<std::string>{"Access code saved \u2014 Tessaline is restarting its dashboard"});
}

// On a first run the code goes to the form and no notification is shown; a link without a code,
// or with one that is empty or broken once cleaned, is reported by a notification and writes
// nothing.
TEST(ReceiveDeepLinkCode, FirstRunsAndRefusedLinks) {
  SettingsFixture t;
  receive_deep_link_code(t.shell, t.data(), "sk-proj-new", t.restart_server, t.form_codes);
  EXPECT_TRUE(t.shell.notifications().empty());
  refuse_deep_link(t.shell);
  t.put("setup_complete", "1");
  receive_deep_link_code(t.shell, t.data(), " \"\" ", t.restart_server, t.form_codes);
  receive_deep_link_code(t.shell, t.data(), "sk-ant-a\x01b", t.restart_server, t.form_codes);
  EXPECT_EQ(t.shell.notifications(), std::vector<std::string>(3, std::string(kLinkRefusedNotice)));
  EXPECT_EQ(t.restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(t.data(".env")));
}

TEST(ReceiveDeepLinkCode, FailuresAreReportedWithoutTheCode) {
  const std::string code = "sk-ant-api03-very-secret";
  {
    // Settings file unreadable: the credential is stored and the server restarted anyway.
    SettingsFixture t;
    t.put("setup_complete", "1");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.restart_server, t.form_codes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.get(".env"), "ANTHROPIC_API_KEY=" + code);
    EXPECT_EQ(t.restarts, 1);
  }
  {
    // Settings file not writable: one line, and the server is still restarted.
    SettingsFixture t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data("config.yaml.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.restart_server, t.form_codes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link config.yaml update failed: Is a directory\n");
    EXPECT_EQ(t.restarts, 1);
  }
  {
    // Credentials file not writable: one line; settings and server untouched.
    SettingsFixture t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data(".env.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.shell, t.data(), code, t.restart_server, t.form_codes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link token write failed: Could not write .env: Is a directory\n");
    EXPECT_EQ(t.get("config.yaml"), "ai:\n  provider: openai\n");
    EXPECT_EQ(t.restarts, 0);
    EXPECT_EQ(t.shell.notifications(), std::vector<std::string>{std::string(kCodeNotSavedNotice)});
  }
}

}  // namespace
}  // namespace tessaline
