/*
 * Checks the path functions with assertions that hold on Linux and Windows alike: absolute paths,
 * an executable that exists and the expected last component.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace tessaline {
namespace {

TEST(PathsTest, ExecutableIsThisTestBinaryInsideItsFolder) {
  Result<std::filesystem::path> executable = executable_path();
  ASSERT_TRUE(executable.ok()) << executable.error();
  EXPECT_TRUE(executable->is_absolute());
  EXPECT_EQ(examine(*executable).value(), FileKind::kFile);
  // stem() drops the extension, so one name matches both tessaline_tests and tessaline_tests.exe.
  EXPECT_EQ(executable->stem(), "tessaline_tests");
  Result<std::filesystem::path> folder = executable_dir();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, executable->parent_path());
}

TEST(PathsTest, DataFolderEndsWithTheIdentifier) {
  Result<std::filesystem::path> data = user_data_dir("com.example.tessaline");
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_TRUE(data->is_absolute());
  EXPECT_EQ(data->filename(), "com.example.tessaline");
}

}  // namespace
}  // namespace tessaline
