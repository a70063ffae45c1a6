#include "settings/deep_link.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "settings/testing/test_app.h"

namespace tessaline {
namespace {

using testing::SettingsTestApp;

TEST(ReceiveDeepLinkCode, OnACompletedInstallStoresTheCodeAndRestartsTheServer) {
  SettingsTestApp t;
  t.put("setup_complete", "1");
  t.put(".env", "TESSALINE_TOKEN=tok\nANTHROPIC_API_KEY=sk-ant-old\nX=1\n");
  t.put("config.yaml", "ai:\n  provider: \"anthropic\"\n  model: \"claude-sonnet-4-6\"\n");
  ProcessOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  Result<Process> server = Process::start(sleeper);
  ASSERT_TRUE(server.ok());
  t.slot()->lock().child().emplace(std::move(server.value()));

  receive_deep_link_code(t.app(), "sk-proj-new");

  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nX=1\nOPENAI_API_KEY=sk-proj-new");
  EXPECT_EQ(t.get("config.yaml"),
            "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n"
            "  model: \"gpt-5.6\"");
  ASSERT_EQ(t.spawns.size(), 1u);
  EXPECT_TRUE(t.spawns[0].slot_was_empty);
  EXPECT_TRUE(t.shell.events().empty()) << "the code is never sent to a page here";
  EXPECT_FALSE(t.shell.window("setup")->visible);
}

TEST(ReceiveDeepLinkCode, FailuresAreReportedWithoutTheCode) {
  const std::string code = "sk-ant-api03-very-secret";
  {
    // Settings file unreadable: the credential is stored and the server restarted anyway.
    SettingsTestApp t;
    t.put("setup_complete", "1");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.app(), code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.get(".env"), "ANTHROPIC_API_KEY=" + code);
    EXPECT_EQ(t.spawns.size(), 1u);
  }
  {
    // Settings file not writable: one line, and the server is still restarted.
    SettingsTestApp t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data("config.yaml.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.app(), code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link config.yaml update failed: Is a directory\n");
    EXPECT_EQ(t.spawns.size(), 1u);
  }
  {
    // Credentials file not writable: one line; settings and server untouched.
    SettingsTestApp t;
    t.put("setup_complete", "1");
    t.put("config.yaml", "ai:\n  provider: openai\n");
    std::filesystem::create_directories(t.data(".env.tmp") / "x");
    ::testing::internal::CaptureStderr();
    receive_deep_link_code(t.app(), code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] deep-link token write failed: Could not write .env: Is a directory\n");
    EXPECT_EQ(t.get("config.yaml"), "ai:\n  provider: openai\n");
    EXPECT_TRUE(t.spawns.empty());
  }
}

}  // namespace
}  // namespace tessaline
