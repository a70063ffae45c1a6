#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FilesPosixTest, OwnerOnlyModeAppliesToNewAndExistingFiles) {
  ScratchDir dir;
  const auto fresh = dir / "fresh.env";
  const auto existing = dir / ".env";
  const auto plain = dir / "plain.env";
  for (const auto& path : {existing, plain}) {
    ASSERT_TRUE(write_file(path, "OLD=1\n").ok());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  ASSERT_TRUE(replace_file_atomically(fresh, "K=v\n", FileMode::kOwnerOnly).ok());
  ASSERT_TRUE(replace_file_atomically(existing, "K=v\n", FileMode::kOwnerOnly).ok());
  ASSERT_TRUE(write_file(plain, "K=v\n", FileMode::kOwnerOnly).ok());
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(existing), 0600u);
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(read_file(existing).value(), "K=v\n");
}

TEST(FilesPosixTest, DefaultModeReplaceKeepsTheTargetsMode) {
  ScratchDir dir;
  const auto target = dir / ".claude.json";
  ASSERT_TRUE(write_file(target, "{}").ok());
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(replace_file_atomically(target, "{\"a\": 1}", dir / ".claude.json.tmp").ok());
  EXPECT_EQ(mode_of(target), 0600u);

  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(replace_file_atomically(dir / "new.json", "{}").ok());
  EXPECT_EQ(mode_of(dir / "new.json"), 0666u & ~mask);
}

TEST(FilesPosixTest, AtomicReplaceDoesNotWriteThroughALinkAtTheTemporaryName) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "elsewhere", "untouched").ok());
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "x.json.tmp").c_str()), 0);
  ASSERT_TRUE(replace_file_atomically(dir / "x.json", "new", dir / "x.json.tmp").ok());
  EXPECT_EQ(read_file(dir / "elsewhere").value(), "untouched");
  EXPECT_EQ(read_file(dir / "x.json").value(), "new");
  EXPECT_EQ(examine(dir / "x.json").value(), FileKind::kFile);
}

TEST(FilesPosixTest, LinksAreReportedAsLinksNotFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(make_directories(dir / "real").ok());
  ASSERT_TRUE(write_file(dir / "real" / "skill.md", "x").ok());
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  EXPECT_EQ(examine(dir / "to-dir").value(), FileKind::kLink);
  EXPECT_EQ(examine(dir / "dangling").value(), FileKind::kLink);
  EXPECT_TRUE(path_exists(dir / "to-dir"));
  EXPECT_FALSE(path_exists(dir / "dangling"));

  Result<std::vector<DirEntry>> listed = list_directory(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "dangling");
  EXPECT_EQ((*listed)[0].kind, FileKind::kLink);
  EXPECT_EQ((*listed)[1].name, "real");
  EXPECT_EQ((*listed)[1].kind, FileKind::kDirectory);
  EXPECT_EQ((*listed)[2].name, "to-dir");
  EXPECT_EQ((*listed)[2].kind, FileKind::kLink);
}

TEST(FilesPosixTest, ErrorsAreTheSystemsOwnText) {
  ScratchDir dir;
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(write_file(dir / "missing" / "f", "x").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

}  // namespace
}  // namespace tessaline
