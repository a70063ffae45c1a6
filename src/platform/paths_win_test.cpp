/*
 * Checks the Windows folders against the running system instead of fixed paths. The profile and
 * data folders are compared with USERPROFILE and APPDATA from the environment, and the resource
 * folder with the executable's own.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

// An environment variable that Windows sets for every process, as a second witness.
std::filesystem::path variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
  // The length is 0 for a missing variable and at least 32768 for a value that does not fit; both
  // give an empty path, which the callers test for.
  return std::filesystem::path(std::wstring(value, length < 32768 ? length : 0));
}

TEST(PathsWinTest, ProfileAndDataFoldersAreTheUsersKnownFolders) {
  std::optional<std::filesystem::path> profile = profile_dir();
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_EQ(examine(*profile).value(), FileKind::kDirectory);
  const std::filesystem::path user_profile = variable(L"USERPROFILE");
  if (!user_profile.empty()) {
    // equivalent() asks whether both paths lead to the same folder, so a difference in letter case
    // or a short name does not matter.
    EXPECT_TRUE(std::filesystem::equivalent(*profile, user_profile));
  }

  // The identifier is kept as it is, non-ASCII letters included.
  const std::string identifier = "com.tessaline.\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0";
  Result<std::filesystem::path> data = user_data_dir(identifier);
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(win::path_to_utf8(data->filename()), identifier);
  const std::filesystem::path app_data = variable(L"APPDATA");
  ASSERT_FALSE(app_data.empty());
  // The parent is compared because user_data_dir does not create the identifier's folder, and
  // equivalent() reports an error for a path that does not exist.
  EXPECT_TRUE(std::filesystem::equivalent(data->parent_path(), app_data));
}

TEST(PathsWinTest, ResourcesLieBesideTheExecutable) {
  Result<std::filesystem::path> executable = executable_path();
  ASSERT_TRUE(executable.ok()) << executable.error();
  EXPECT_EQ(executable->filename(), L"tessaline_tests.exe");
  EXPECT_EQ(examine(*executable).value(), FileKind::kFile);
  EXPECT_EQ(resource_dir().value(), executable->parent_path());
  EXPECT_EQ(resource_dir_for(L"C:\\Program Files\\Tessaline"), L"C:\\Program Files\\Tessaline");
}

}  // namespace
}  // namespace tessaline
