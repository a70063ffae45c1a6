/*
 * Pins the Linux folder rules by setting XDG_DATA_HOME and HOME and comparing the resulting paths.
 * Where HOME gives nothing, the password database, read directly, supplies the expected folder.
 * The resource cases work on path text alone, so their folders need not exist.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/testing/env_override.h"

namespace tessaline {
namespace {

TEST(PathsPosixTest, DataFolderFollowsXdgDataHomeOrTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // A null value stands for an unset variable and "" for one that is set but empty; for
  // XDG_DATA_HOME both must lead to the folder under HOME.
  const Case cases[] = {
      {"/xdg/data", "/home/someone", "/xdg/data/app.id"},
      {nullptr, "/home/someone", "/home/someone/.local/share/app.id"},
      {"", "/home/someone", "/home/someone/.local/share/app.id"},
      {"relative/data", "/home/someone", "/home/someone/.local/share/app.id"},  // must be ignored
  };
  for (const Case& c : cases) {
    EnvOverride xdg("XDG_DATA_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    Result<std::filesystem::path> data = user_data_dir("app.id");
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(data->string(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(PathsPosixTest, ProfileFallsBackToThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // The cast gives the list a single element type; a bare nullptr beside "" would not compile
  // here.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    EnvOverride unset("HOME", home);
    std::optional<std::filesystem::path> profile = profile_dir();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->string(), entry->pw_dir);
  }
  EnvOverride set("HOME", "/somewhere/else");
  EXPECT_EQ(profile_dir()->string(), "/somewhere/else");
}

TEST(PathsPosixTest, ResourcesLieInShareWhenInstalledAndBesideTheExecutableOtherwise) {
  EXPECT_EQ(resource_dir_for("/usr/bin"), "/usr/share/tessaline");
  EXPECT_EQ(resource_dir_for("/opt/tessaline/bin"), "/opt/tessaline/share/tessaline");
  EXPECT_EQ(resource_dir_for("/work/main/build"), "/work/main/build/resources");
  // A name that merely starts with bin does not count as an installed layout.
  EXPECT_EQ(resource_dir_for("/work/bin-tools"), "/work/bin-tools/resources");
}

}  // namespace
}  // namespace tessaline
