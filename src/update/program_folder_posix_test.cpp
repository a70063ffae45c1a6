/*
 * Tests the program folder functions on real directories and symbolic links in a scratch folder.
 * Each test starts with two complete versions, 0.1.1078 and 0.1.1079, under one root whose
 * `current` names the older one. The tests then change links, marks or files and check both the
 * return values and what is left on disk.
 */
#include "update/program_folder.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "update/testing/release_fixture.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

class ProgramFolderTest : public ::testing::Test {
 protected:
  // make_program_folder also creates the `current` link, which fails where one already exists. The
  // second version is therefore built under a root of its own and its folder moved over, so
  // `current` still names 0.1.1078.
  void SetUp() override {
    testing::make_program_folder(dir_.path(), "0.1.1078");
    testing::make_program_folder(dir_ / "other", "0.1.1079");
    fs::rename(dir_ / "other" / "versions" / "0.1.1079", dir_ / "versions" / "0.1.1079");
  }
  fs::path version_dir(const std::string& v) const { return dir_ / "versions" / v; }
  ScratchDir dir_;
};

TEST_F(ProgramFolderTest, FindsTheRootFromAVersionFolderOnly) {
  std::optional<ProgramFolder> folder = find_program_folder(version_dir("0.1.1078"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->root, dir_.path());
  EXPECT_EQ(folder->running, "0.1.1078");
  EXPECT_EQ(find_program_folder(version_dir("0.1.1079"))->running, "0.1.1079");
  EXPECT_FALSE(find_program_folder(dir_.path()));                       // the root itself
  // The parent of this folder is 0.1.1078, not "versions", so a folder deeper inside a version
  // does not count.
  EXPECT_FALSE(find_program_folder(version_dir("0.1.1078") / "resources"));
  fs::remove(dir_ / "current");
  EXPECT_FALSE(find_program_folder(version_dir("0.1.1078")));           // no current link
  // The name `current` exists again, but examine has to report a link, so a plain directory is not
  // enough.
  fs::create_directory(dir_ / "current");
  EXPECT_FALSE(find_program_folder(version_dir("0.1.1078")));           // a folder, not a link
}

TEST_F(ProgramFolderTest, PointsLinksAtVersionsAndReadsThemBack) {
  // The value holds only the root and the running name, so it stays usable while the links below
  // change.
  const ProgramFolder folder = *find_program_folder(version_dir("0.1.1078"));
  EXPECT_EQ(linked_version(folder, kCurrentLink), "0.1.1078");
  EXPECT_FALSE(linked_version(folder, kPreviousLink));
  ASSERT_TRUE(point_link(folder, kPreviousLink, "0.1.1078"));
  ASSERT_TRUE(point_link(folder, kCurrentLink, "0.1.1079"));
  EXPECT_EQ(linked_version(folder, kCurrentLink), "0.1.1079");
  EXPECT_EQ(linked_version(folder, kPreviousLink), "0.1.1078");
  // Compares the stored text of the link, which shows that the target is relative to the root and
  // not an absolute path.
  EXPECT_EQ(fs::read_symlink(dir_ / "current"), fs::path("versions/0.1.1079"));
  EXPECT_EQ(read_version_file(dir_ / "current").value(), "0.1.1079");
  // The temporary link was renamed over `current`, so nothing remains under its own name.
  EXPECT_FALSE(fs::exists(dir_ / "current.new"));
  // A link that points anywhere else is not followed.
  fs::remove(dir_ / "previous");
  // The first element of this target is "/", which is not "versions".
  fs::create_directory_symlink("/usr", dir_ / "previous");
  EXPECT_FALSE(linked_version(folder, kPreviousLink));
  fs::remove(dir_ / "previous");
  // This target leads to an existing version, yet it is refused: the elements are compared as
  // written, and more of them follow the "..".
  fs::create_directory_symlink("versions/../versions/0.1.1078", dir_ / "previous");
  EXPECT_FALSE(linked_version(folder, kPreviousLink));
}

TEST_F(ProgramFolderTest, ConfirmingRemovesTheMarkOfTheRunningVersionOnly) {
  ASSERT_TRUE(write_file(version_dir("0.1.1078") / kUnconfirmedMark, ""));
  ASSERT_TRUE(write_file(version_dir("0.1.1079") / kUnconfirmedMark, ""));
  // The mark goes from the version whose folder is passed in, even though `current` names the
  // other one.
  confirm_started_version(version_dir("0.1.1079"));
  EXPECT_TRUE(fs::exists(version_dir("0.1.1078") / kUnconfirmedMark));
  EXPECT_FALSE(fs::exists(version_dir("0.1.1079") / kUnconfirmedMark));
  confirm_started_version(dir_.path());  // outside a program folder: nothing happens
  EXPECT_TRUE(fs::exists(version_dir("0.1.1078") / kUnconfirmedMark));
}

TEST_F(ProgramFolderTest, UnfinishedInstallsAreRemovedAndVersionsKept) {
  // What a kill during an install leaves: a half-unpacked release and a write probe.
  fs::create_directories(dir_ / "versions" / ".incoming-0.1.1080" / "resources");
  ASSERT_TRUE(write_file(dir_ / "versions" / ".incoming-0.1.1080" / "resources" / "page.dat", "x"));
  fs::create_directories(dir_ / "versions" / ".incoming-probe-4242");
  // Taken before the cleanup, so that the comparison afterwards shows any change to names,
  // contents or file permissions in the version `current` names.
  const testing::Snapshot running = testing::snapshot(version_dir("0.1.1078"));

  remove_unfinished_installs(version_dir("0.1.1079"));

  // Snapshot keys are paths relative to the folder given, so the bare folder name is the key to
  // look for.
  EXPECT_EQ(testing::snapshot(dir_ / "versions").count(".incoming-0.1.1080"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "versions" / ".incoming-probe-4242"));
  EXPECT_EQ(testing::snapshot(version_dir("0.1.1078")), running);
  EXPECT_TRUE(fs::exists(version_dir("0.1.1079") / "tessaline"));
  EXPECT_EQ(fs::read_symlink(dir_ / "current"), fs::path("versions") / "0.1.1078");
}

TEST_F(ProgramFolderTest, VersionFileIsTrimmedAndItsAbsenceNamed) {
  // A blank in front and a CRLF at the end cover trimming on both sides.
  ASSERT_TRUE(write_file(version_dir("0.1.1079") / "version", " 0.1.1079\r\n"));
  EXPECT_EQ(read_version_file(version_dir("0.1.1079")).value(), "0.1.1079");
  fs::remove(version_dir("0.1.1079") / "version");
  EXPECT_EQ(read_version_file(version_dir("0.1.1079")).error(),
            "the program in " + version_dir("0.1.1079").string() + " has no version file");
}

}  // namespace
}  // namespace tessaline
