#include "settings/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WebDataFoldersTest, DataFolderAndWebFoldersAreOwnerOnlyNewOrExisting) {
  ScratchDir dir;
  const DataDir fresh(dir / "share" / "com.tessaline.desktop");
  ASSERT_TRUE(make_web_data_folders(fresh).ok());
  for (const auto& folder : {fresh.root(), fresh.web_data(), fresh.web_storage(), fresh.web_cache()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(fresh.web_storage(), fresh.root() / "web-data" / "storage");
  EXPECT_EQ(fresh.web_cache(), fresh.root() / "web-data" / "cache");

  // A folder an earlier run left open to others is closed; what it holds stays.
  const DataDir existing(dir / "old");
  ASSERT_TRUE(make_directories(existing.web_storage()).ok());
  ASSERT_TRUE(write_file(existing.web_storage() / "kept", "x").ok());
  ASSERT_EQ(::chmod(existing.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.web_storage().c_str(), 0775), 0);
  ASSERT_TRUE(make_web_data_folders(existing).ok());
  EXPECT_EQ(mode_of(existing.root()), 0700u);
  EXPECT_EQ(mode_of(existing.web_storage()), 0700u);
  EXPECT_EQ(read_file(existing.web_storage() / "kept").value(), "x");

  // A file where the cache folder belongs is reported.
  const DataDir blocked(dir / "blocked");
  ASSERT_TRUE(make_directories(blocked.web_data()).ok());
  ASSERT_TRUE(write_file(blocked.web_cache(), "not a folder").ok());
  EXPECT_FALSE(make_web_data_folders(blocked).ok());
}

}  // namespace
}  // namespace tessaline
