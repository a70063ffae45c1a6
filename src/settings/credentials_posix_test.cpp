#include "settings/credentials.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testing/other_user.h"
#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(WriteAccessCode, CreatesOrReplacesEnvReadableByItsOwnerOnly) {
  SettingsFixture t;
  ASSERT_TRUE(write_access_code(t.data_dir.path(), "tok").ok());
  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=tok");
  EXPECT_EQ(mode_of(t.data(".env")), 0600u);

  // A wider file written by someone else is narrowed when the host replaces it.
  t.put(".env", "A=1\nTESSALINE_TOKEN=tok\n");
  ::chmod(t.data(".env").c_str(), 0644);
  ASSERT_TRUE(write_access_code(t.data_dir.path(), "sk-ant-k").ok());
  EXPECT_EQ(t.get(".env"), "A=1\nTESSALINE_TOKEN=\nANTHROPIC_API_KEY=sk-ant-k\n");
  EXPECT_EQ(mode_of(t.data(".env")), 0600u);
}

TEST(WriteAccessCode, KeepsTheOtherLinesOfAnEnvThatIsNotUtf8) {
  SettingsFixture t;
  t.put(".env", "NAME=\xe9t\xe9\nOPENAI_API_KEY=sk-old\n");
  EXPECT_TRUE(ai_configured_in(t.data_dir.path(), ""));
  ASSERT_TRUE(write_access_code(t.data_dir.path(), "sk-new").ok());
  EXPECT_EQ(t.get(".env"), "NAME=\xe9t\xe9\nOPENAI_API_KEY=sk-new\n");
}

TEST(WriteAccessCode, HandlesAHugeEnv) {
  SettingsFixture t;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "SETTING_" + std::to_string(i) + "=some value here\n";
  big += "OPENAI_API_KEY=sk-old\n";
  t.put(".env", big);
  ASSERT_TRUE(write_access_code(t.data_dir.path(), "sk-new").ok());
  const std::string after = t.get(".env");
  EXPECT_EQ(after.size(), big.size() - std::string_view("sk-old").size() + 6);
  EXPECT_TRUE(after.ends_with("\nOPENAI_API_KEY=sk-new\n"));
  EXPECT_TRUE(ai_configured_in(t.data_dir.path(), ""));
}

TEST(WriteAccessCode, AFailedWriteNamesTheFileButNotTheCode) {
  SettingsFixture t;
  t.put(".env", "X=1\n");
  std::filesystem::create_directories(t.data(".env.tmp") / "in-the-way");
  Status written = write_access_code(t.data_dir.path(), "sk-ant-secret-value");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Could not write .env: Is a directory");
  EXPECT_EQ(t.get(".env"), "X=1\n");
}

// An existing .env that cannot be read still holds the dashboard's other settings: it is left
// as it is, and the failure is reported rather than a fresh one-line file.
TEST(WriteAccessCode, AnEnvThatCannotBeReadIsLeftAlone) {
  {
    SettingsFixture t;
    // A link to itself cannot be opened, not even by root.
    ASSERT_EQ(::symlink(".env", t.data(".env").c_str()), 0);
    Status written = write_access_code(t.data_dir.path(), "sk-ant-secret-value");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Could not read .env: Too many levels of symbolic links");
    EXPECT_TRUE(std::filesystem::is_symlink(t.data(".env")));
  }
  {
    // The practitioner's own folder and a file they may write but not read.
    SettingsFixture t;
    const std::string before = "# dashboard settings\nPORT=9222\nTESSALINE_TOKEN=old\n";
    t.put(".env", before);
    const auto run = [&] {
      if (::chmod(t.data(".env").c_str(), 0200) != 0) return 90;
      Status written = write_access_code(t.data_dir.path(), "tok-new");
      if (written.ok()) return 91;
      if (written.error() != "Could not read .env: Permission denied") return 92;
      return 0;
    };
    if (::geteuid() == 0) {
      // Root reads anything: the folder goes to another user, who then plays the practitioner.
      for (const auto& path : {t.data_dir.path(), t.data(".env")}) {
        ASSERT_EQ(::chown(path.c_str(), testing::kOtherUserId, testing::kOtherUserId), 0);
      }
      EXPECT_EQ(testing::run_as_other_user(run), std::optional<int>(0));
    } else {
      EXPECT_EQ(run(), 0);
    }
    ::chmod(t.data(".env").c_str(), 0600);
    EXPECT_EQ(t.get(".env"), before);
  }
}

TEST(SaveApiKey, StoresTheCodeAndSwitchesTheProvider) {
  SettingsFixture t;
  t.put(".env", "ANTHROPIC_API_KEY=sk-ant-old\n");
  t.put("config.yaml", "ai:\n  provider: anthropic\n  model: m\n");

  Status saved = save_api_key(t.data(), "  sk-proj-new ");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(t.get(".env"), "ANTHROPIC_API_KEY=\nOPENAI_API_KEY=sk-proj-new\n");
  EXPECT_EQ(t.get("config.yaml"),
            "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n"
            "  model: \"gpt-5.6\"\n");
}

TEST(SaveApiKey, SettingsProblemsAndEmptyCodes) {
  SettingsFixture t;
  // No code once cleaned, or a code that would break the file: rejected before anything is
  // written.
  const struct {
    std::string_view key;
    std::string_view error;
  } refused[] = {
      {" \n\t ", "Access token cannot be empty"},
      {"''", "Access token cannot be empty"},
      {"\"\"", "Access token cannot be empty"},
      {"TESSALINE_TOKEN=", "Access token cannot be empty"},
      {"tok-1\nOPENAI_API_KEY=sk-x", "Access token cannot contain control characters"},
  };
  for (const auto& c : refused) {
    Status saved = save_api_key(t.data(), std::string(c.key));
    ASSERT_FALSE(saved.ok()) << c.key;
    EXPECT_EQ(saved.error(), c.error) << c.key;
  }
  EXPECT_EQ(t.get(".env"), "<missing>");

  // No settings file: the code is stored anyway.
  ASSERT_TRUE(save_api_key(t.data(), "sk-proj-1").ok());
  EXPECT_EQ(t.get(".env"), "OPENAI_API_KEY=sk-proj-1");
  EXPECT_EQ(t.get("config.yaml"), "<missing>");

  // A settings file that cannot be replaced: rejected after .env was written.
  t.put("config.yaml", "ai:\n  provider: openai\n");
  std::filesystem::create_directories(t.data("config.yaml.tmp") / "in-the-way");
  Status failed = save_api_key(t.data(), "sk-ant-2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not write config.yaml: Is a directory");
  EXPECT_EQ(t.get(".env"), "OPENAI_API_KEY=\nANTHROPIC_API_KEY=sk-ant-2");

  // An unchanged provider needs no settings write, so the blocked temporary does not matter.
  ASSERT_TRUE(save_api_key(t.data(), "sk-proj-3").ok());
}

TEST(SeedBakedAccessToken, FailuresLeaveOneLineWithoutTheToken) {
  {
    SettingsFixture t;
    std::filesystem::create_directories(t.data(".env.tmp") / "in-the-way");
    ::testing::internal::CaptureStderr();
    seed_baked_access_token(t.data_dir.path(), "baked-secret");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] could not seed baked token into .env: Is a directory\n");
  }
  {
    // An .env that cannot be read is not replaced by a file of one line.
    SettingsFixture t;
    ASSERT_EQ(::symlink(".env", t.data(".env").c_str()), 0);
    ::testing::internal::CaptureStderr();
    seed_baked_access_token(t.data_dir.path(), "baked-secret");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessaline] could not seed baked token into .env: Could not read .env: Too many "
              "levels of symbolic links\n");
    EXPECT_TRUE(std::filesystem::is_symlink(t.data(".env")));
  }
}

}  // namespace
}  // namespace tessaline
