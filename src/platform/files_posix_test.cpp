/*
 * Checks what the file functions do with POSIX modes, symbolic links and system error texts, on
 * real files inside a ScratchDir that each test makes for itself. A test first builds its starting
 * state with write_file, chmod and symlink, then makes the call under test and inspects the
 * outcome through mode_of, examine or read_file. Modes that matter at the start are set with
 * chmod, because the umask does not affect it. The checks made as another user are skipped when
 * the process cannot switch users.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/other_user.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

// Uses stat, which follows links, so for a link this is the mode of its target. A failed stat is
// recorded as a test failure and yields 0 from the zeroed struct.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which can be
  // compared directly.
  return info.st_mode & 07777;
}

TEST(FilesPosixTest, OwnerOnlyModeAppliesToNewAndExistingFiles) {
  ScratchDir dir;
  const auto fresh = dir / "fresh.env";
  const auto existing = dir / ".env";
  const auto plain = dir / "plain.env";
  for (const auto& path : {existing, plain}) {
    ASSERT_TRUE(write_file(path, "OLD=1\n").ok());
    // Both files start readable by everyone, so a call that only set the mode on creation would
    // leave 0644 here and be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  ASSERT_TRUE(replace_file_atomically(fresh, "K=v\n", FileMode::kOwnerOnly).ok());
  ASSERT_TRUE(replace_file_atomically(existing, "K=v\n", FileMode::kOwnerOnly).ok());
  // The route without a temporary has to narrow an existing file too.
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
  // 0600 differs from the 0644 a new file gets under the common umask 022, so a replacement that
  // took the new file's default mode would fail the check.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(replace_file_atomically(target, "{\"a\": 1}", dir / ".claude.json.tmp").ok());
  EXPECT_EQ(mode_of(target), 0600u);

  // The umask can only be read by setting it, so the old value is put back at once. With a umask
  // of 022 the new file is expected to have 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(replace_file_atomically(dir / "new.json", "{}").ok());
  EXPECT_EQ(mode_of(dir / "new.json"), 0666u & ~mask);
}

TEST(FilesPosixTest, AtomicReplaceDoesNotWriteThroughALinkAtTheTemporaryName) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "elsewhere", "untouched").ok());
  // The link sits at the very name handed over as the temporary. Opening that name for plain
  // writing would follow it and overwrite "elsewhere".
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "x.json.tmp").c_str()), 0);
  ASSERT_TRUE(replace_file_atomically(dir / "x.json", "new", dir / "x.json.tmp").ok());
  EXPECT_EQ(read_file(dir / "elsewhere").value(), "untouched");
  EXPECT_EQ(read_file(dir / "x.json").value(), "new");
  // examine does not follow links, so kFile also rules out that the planted link itself was
  // renamed to x.json.
  EXPECT_EQ(examine(dir / "x.json").value(), FileKind::kFile);
}

TEST(FilesPosixTest, OwnerOnlyWhenNewCreatesPrivateFilesAndKeepsAnExistingMode) {
  ScratchDir dir;
  ASSERT_TRUE(replace_file_atomically(dir / "new.json", "{}", FileMode::kOwnerOnlyWhenNew).ok());
  EXPECT_EQ(mode_of(dir / "new.json"), 0600u);
  ASSERT_TRUE(write_file(dir / "shared.json", "{}").ok());
  // This mode must survive the replacement; kOwnerOnly would have turned it into 0600.
  ASSERT_EQ(::chmod((dir / "shared.json").c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_atomically(dir / "shared.json", "[]", FileMode::kOwnerOnlyWhenNew).ok());
  EXPECT_EQ(mode_of(dir / "shared.json"), 0644u);
  EXPECT_EQ(read_file(dir / "shared.json").value(), "[]");
}

TEST(FilesPosixTest, CopyKeepsTheSourcesModeAndReplacesALinkInsteadOfWritingThroughIt) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "run.sh", "#!/bin/sh\n").ok());
  // 0750 has execute bits, which a file created with the default 0666 can never have, so the mode
  // can only have come from the source.
  ASSERT_EQ(::chmod((dir / "run.sh").c_str(), 0750), 0);
  ASSERT_TRUE(write_file(dir / "mine.md", "my own notes\n").ok());
  // The copy's destination is a link to a file with other content. Writing through it would
  // destroy mine.md.
  ASSERT_EQ(::symlink((dir / "mine.md").c_str(), (dir / "SKILL.md").c_str()), 0);
  ASSERT_TRUE(write_file(dir / "old.sh", "old\n").ok());

  ASSERT_TRUE(copy_regular_file(dir / "run.sh", dir / "copy.sh").ok());
  ASSERT_TRUE(copy_regular_file(dir / "run.sh", dir / "old.sh").ok());
  ASSERT_TRUE(copy_regular_file(dir / "run.sh", dir / "SKILL.md").ok());
  EXPECT_EQ(mode_of(dir / "copy.sh"), 0750u);
  EXPECT_EQ(mode_of(dir / "old.sh"), 0750u);
  EXPECT_EQ(read_file(dir / "old.sh").value(), "#!/bin/sh\n");
  EXPECT_EQ(examine(dir / "SKILL.md").value(), FileKind::kFile);
  EXPECT_EQ(read_file(dir / "SKILL.md").value(), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dir / "mine.md").value(), "my own notes\n");
}

TEST(FilesPosixTest, FinalLinkTargetFollowsLinksAndRemoveLinkTakesOnlyTheLink) {
  ScratchDir dir;
  ASSERT_TRUE(make_directories(dir / "dotfiles").ok());
  ASSERT_TRUE(write_file(dir / "dotfiles" / "real.json", "{}").ok());
  // A relative link counts from the folder that holds the link, not from the working directory.
  ASSERT_EQ(::symlink("dotfiles/real.json", (dir / "relative").c_str()), 0);
  // Resolving this one takes two steps: chain to relative, then relative to dotfiles/real.json.
  ASSERT_EQ(::symlink((dir / "relative").c_str(), (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/x.json", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);

  EXPECT_EQ(final_link_target(dir / "chain").value(), dir / "dotfiles" / "real.json");
  // A missing end is no error: the result is the path where the file would be, as it is for the
  // absent plain name below.
  EXPECT_EQ(final_link_target(dir / "dangling").value(), dir / "nowhere" / "x.json");
  EXPECT_EQ(final_link_target(dir / "dotfiles" / "real.json").value(), dir / "dotfiles" / "real.json");
  EXPECT_EQ(final_link_target(dir / "absent").value(), dir / "absent");
  EXPECT_EQ(final_link_target(dir / "loop-a").error(), "Too many levels of symbolic links");

  ASSERT_TRUE(remove_link(dir / "relative").ok());
  EXPECT_EQ(examine(dir / "relative").value(), FileKind::kMissing);
  EXPECT_EQ(read_file(dir / "dotfiles" / "real.json").value(), "{}");
  // Something that is not a link is refused, and the folder must still be there afterwards.
  EXPECT_EQ(remove_link(dir / "dotfiles").error(), "Invalid argument");
  EXPECT_EQ(examine(dir / "dotfiles").value(), FileKind::kDirectory);
}

TEST(FilesPosixTest, LinksAreReportedAsLinksNotFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(make_directories(dir / "real").ok());
  ASSERT_TRUE(write_file(dir / "real" / "skill.md", "x").ok());
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  EXPECT_EQ(examine(dir / "to-dir").value(), FileKind::kLink);
  EXPECT_EQ(examine(dir / "dangling").value(), FileKind::kLink);
  // path_exists follows links where examine does not, so the dangling link is a kLink to one and
  // absent to the other.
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

// What another local user gets when opening `path` for reading: 0 when it opens, else errno.
// nullopt when the test cannot act as another user (not root).
std::optional<int> other_user_open_error(const std::filesystem::path& path) {
  return testing::run_as_other_user([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    // errno is read straight after the failed open, before another call can change it.
    return errno;
  });
}

TEST(FilesPosixTest, PrivateDirectoryIsClosedToOtherUsersNewOrExisting) {
  ScratchDir dir;
  // The other user must be able to pass through the scratch folder, or the refusal checked later
  // could come from here instead of from the private folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto fresh = dir / "a" / "b" / "data";
  const auto existing = dir / "old-data";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod sets exactly 0755.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(existing / "config.yaml", "name: x").ok());
  ASSERT_EQ(::chmod((existing / "config.yaml").c_str(), 0644), 0);
  // Before: the settings of the existing folder are open to everyone.
  if (std::optional<int> before = other_user_open_error(existing / "config.yaml")) {
    EXPECT_EQ(*before, 0);
  }

  ASSERT_TRUE(make_private_directory(fresh).ok());
  ASSERT_TRUE(make_private_directory(existing).ok());
  ASSERT_TRUE(make_private_directory(existing).ok()) << "a second call finds it private";
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(existing), 0700u);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Only the last level becomes private. With a umask of 022, "a" is 0777 & ~022 = 0755.
  EXPECT_EQ(mode_of(dir / "a"), 0777u & ~mask) << "folders above keep the usual mode";
  if (std::optional<int> after = other_user_open_error(existing / "config.yaml")) {
    // The file itself still has 0644; the refusal comes from its folder, whose 0700 no longer lets
    // others pass.
    EXPECT_EQ(*after, EACCES);
  }

  ASSERT_TRUE(write_file(dir / "file", "x").ok());
  EXPECT_EQ(make_private_directory(dir / "file").error(), "File exists");
}

TEST(FilesPosixTest, ErrorsAreTheSystemsOwnText) {
  ScratchDir dir;
  // The texts are compared whole, so a path or function name added in front would fail here.
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  // write_file does not create the missing parent folder; it reports it.
  EXPECT_EQ(write_file(dir / "missing" / "f", "x").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

}  // namespace
}  // namespace tessaline
