#include "settings/practice_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

class SaveConfigTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kConfig =
      "# settings\npractitioner:\n  name: \"\"\n  business_name: \"\"\n  email: \"\"\n\n"
      "ai:\n  provider: \"anthropic\"          # anthropic | openai | ollama\n"
      "  model: \"claude-sonnet-4-6\"\n";
  static constexpr std::string_view kEnv =
      "# credentials\nTESSALINE_TOKEN=old\nANTHROPIC_API_KEY=\nOPENAI_API_KEY=\nDEBUG=1\n";

  void SetUp() override {
    t.put("config.yaml", kConfig);
    t.put(".env", kEnv);
  }

  Status save(std::string api_key, std::optional<bool> profile = std::nullopt) {
    return save_config(t.data(), PracticeForm{"Ann", "Calm Rooms", "ann@example.org",
                                              std::move(api_key), std::nullopt, profile});
  }

  SettingsFixture t;
};

TEST_F(SaveConfigTest, WritesSettingsCredentialAndMarkers) {
  Status saved = save("  sk-proj-new  ", true);
  ASSERT_TRUE(saved.ok()) << saved.error();

  EXPECT_EQ(t.get("config.yaml"),
            "# settings\npractitioner:\n  name: \"Ann\"\n  business_name: \"Calm Rooms\"\n"
            "  email: \"ann@example.org\"\n\nai:\n"
            "  provider: \"openai\"          # anthropic | openai | ollama\n  model: \"gpt-5.6\"\n");
  EXPECT_EQ(t.get(".env"),
            "# credentials\nTESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nOPENAI_API_KEY=sk-proj-new\nDEBUG=1\n");
  // Every file written is its owner's only: the settings name the practitioner.
  for (const char* name : {".env", "config.yaml", "setup_complete", "profile_learning_requested"}) {
    struct stat info{};
    ASSERT_EQ(::stat(t.data(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(t.get("setup_complete"), "1");
  EXPECT_EQ(t.get("profile_learning_requested"), "on");

  // No temporary file is left beside the written ones.
  for (const auto& entry : std::filesystem::directory_iterator(t.data_dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(SaveConfigTest, WithoutACodeLeavesCredentialsAndProviderAlone) {
  t.put("config.yaml", "practitioner:\n  name: x\nai:\n  provider: openai\n  model: m\n");
  ASSERT_TRUE(save(" \t ", false).ok());
  EXPECT_EQ(t.get(".env"), kEnv);
  EXPECT_EQ(t.get("config.yaml"), "practitioner:\n  name: \"Ann\"\nai:\n  provider: openai\n  model: m\n");
  EXPECT_EQ(t.get("profile_learning_requested"), "off");
  ASSERT_TRUE(save("").ok());
  EXPECT_EQ(t.get("profile_learning_requested"), "off");  // not sent: the marker is not touched
  // Codes that are empty once cleaned are no codes either: the stored token stays.
  for (const char* empty : {"''", "\"\"", "TESSALINE_TOKEN=", "anthropic_api_key=\" \""}) {
    ASSERT_TRUE(save(empty).ok()) << empty;
    EXPECT_EQ(t.get(".env"), kEnv) << empty;
    EXPECT_NE(t.get("config.yaml").find("provider: openai"), std::string::npos) << empty;
  }
}

TEST_F(SaveConfigTest, ControlCharactersAreRefusedBeforeAnythingIsWritten) {
  const struct {
    PracticeForm form;
    std::string error;
  } cases[] = {
      {{"Ann\nai:", "Calm Rooms", "ann@example.org", "sk-proj-new", std::nullopt, true},
       "Name, practice name and email cannot contain control characters"},
      {{"Ann", "Calm Rooms", "ann@example.org", "tok-1\nOPENAI_API_KEY=sk-x", std::nullopt, true},
       "Access token cannot contain control characters"},
  };
  for (const auto& c : cases) {
    Status saved = save_config(t.data(), c.form);
    ASSERT_FALSE(saved.ok()) << c.error;
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(t.get("config.yaml"), kConfig);
    EXPECT_EQ(t.get(".env"), kEnv);
    EXPECT_EQ(t.get("setup_complete"), "<missing>");
    EXPECT_EQ(t.get("profile_learning_requested"), "<missing>");
  }
}

TEST_F(SaveConfigTest, AnUnreadableSettingsFileWritesNothing) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(t.data("config.yaml")); },
       "Could not read config.yaml: No such file or directory"},
      {"not UTF-8", [&] { t.put("config.yaml", "practitioner:\n  name: \xff\xfe\n"); },
       "Could not read config.yaml: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::string config_before = t.get("config.yaml");
    Status saved = save("sk-ant-api03-secret", true);
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(t.get("config.yaml"), config_before) << c.what;
    EXPECT_EQ(t.get(".env"), kEnv) << c.what;
    EXPECT_EQ(t.get("setup_complete"), "<missing>") << c.what;
    EXPECT_EQ(t.get("profile_learning_requested"), "<missing>") << c.what;
  }
}

// A non-empty folder where a file should go makes its replacement fail.
void block(const std::filesystem::path& path) {
  std::filesystem::create_directories(path / "in-the-way");
}

TEST_F(SaveConfigTest, AFailedCredentialWriteLeavesTheSettingsAsTheyWere) {
  block(t.data(".env.tmp"));
  Status saved = save("sk-ant-api03-secret");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not write .env: Is a directory");
  EXPECT_EQ(t.get(".env"), kEnv);
  EXPECT_EQ(t.get("config.yaml"), kConfig);
  EXPECT_EQ(t.get("setup_complete"), "<missing>");
}

TEST_F(SaveConfigTest, LaterFailuresKeepWhatTheEarlierStepsWrote) {
  block(t.data("config.yaml.tmp"));
  Status saved = save("sk-proj-new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not write config.yaml: Is a directory");
  EXPECT_NE(t.get(".env").find("OPENAI_API_KEY=sk-proj-new"), std::string::npos);
  EXPECT_EQ(t.get("config.yaml"), kConfig);
  EXPECT_EQ(t.get("setup_complete"), "<missing>");

  std::filesystem::remove_all(t.data("config.yaml.tmp"));
  block(t.data("setup_complete"));
  saved = save("");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Is a directory");  // the marker's error has no lead-in
  EXPECT_NE(t.get("config.yaml").find("name: \"Ann\""), std::string::npos);
}

// A store cut short between .env and config.yaml, and what start-up makes of it.
TEST(RepairAiProvider, PointsTheProviderAtTheStoredCodeOnlyWhenAnInterruptedStoreLeftThemApart) {
  const std::string anthropic_section =
      "ai:\r\n  provider: \"anthropic\"          # anthropic | openai | ollama\r\n"
      "  model: \"claude-sonnet-4-6\"\r\n\r\n";
  const std::string openai_section =
      "ai:\r\n  provider: \"openai\"          # anthropic | openai | ollama\r\n"
      "  model: \"gpt-5.6\"\r\n\r\n";
  const struct {
    const char* what;
    const char* env;  // nullptr: no .env
    std::string config;
    std::optional<std::string> provider;  // what the repair reports
    std::string config_after;
  } cases[] = {
      {"an OpenAI key under anthropic", "TESSALINE_TOKEN=\nOPENAI_API_KEY=sk-proj-secret\n",
       anthropic_section, "openai", openai_section},
      {"a Groq key under anthropic", "OPENAI_API_KEY=gsk_secret", anthropic_section, "openai",
       openai_section},
      {"an Anthropic key under openai", "ANTHROPIC_API_KEY=sk-ant-secret\nOPENAI_API_KEY=\n",
       openai_section, "anthropic", anthropic_section},
      {"a product token under openai", "TESSALINE_TOKEN=tok-secret\n", openai_section, "anthropic",
       anthropic_section},
      {"code and provider agree", "TESSALINE_TOKEN=tok-secret\n", anthropic_section, std::nullopt,
       anthropic_section},
      {"no code stored", "TESSALINE_TOKEN=\nOPENAI_API_KEY=  \n", openai_section, std::nullopt,
       openai_section},
      {"codes under two keys (edited by hand)", "TESSALINE_TOKEN=t\nOPENAI_API_KEY=sk-x\n",
       anthropic_section, std::nullopt, anthropic_section},
      {"a provider chosen by hand", "OPENAI_API_KEY=sk-x\n", "ai:\n  provider: ollama\n",
       std::nullopt, "ai:\n  provider: ollama\n"},
      {"no .env", nullptr, anthropic_section, std::nullopt, anthropic_section},
  };
  for (const auto& c : cases) {
    SettingsFixture t;
    if (c.env) t.put(".env", c.env);
    t.put("config.yaml", "# settings\r\n" + c.config + "other: 1\r\n");
    Result<std::optional<std::string>> repaired = repair_ai_provider(t.data());
    ASSERT_TRUE(repaired.ok()) << c.what << ": " << repaired.error();
    EXPECT_EQ(*repaired, c.provider) << c.what;
    EXPECT_EQ(t.get("config.yaml"), "# settings\r\n" + c.config_after + "other: 1\r\n") << c.what;
    EXPECT_EQ(t.get(".env"), c.env ? c.env : "<missing>") << c.what;
  }

  // No settings file: nothing to repair, and none is made.
  SettingsFixture t;
  t.put(".env", "OPENAI_API_KEY=sk-x\n");
  Result<std::optional<std::string>> repaired = repair_ai_provider(t.data());
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(*repaired, std::nullopt);
  EXPECT_EQ(t.get("config.yaml"), "<missing>");
}

}  // namespace
}  // namespace tessaline
