/*
 * Runs the file functions against the real Windows file system where its rules bite: names outside
 * ASCII, hidden targets, share modes, error codes and symbolic links. Each test works in a
 * ScratchDir of its own, so none depends on what another left behind. Steps that later lines build
 * on are ASSERTs, which end the test at once. Listings are checked for their size as well as their
 * names, because an extra entry is how a leftover temporary would show.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/os_error.h"
#include "platform/testing/scratch_dir.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

using win::path_from_utf8;

TEST(FilesWinTest, CyrillicAndCjkNamesWorkEverywhere) {
  ScratchDir scratch;
  // The names are spelled as UTF-8 bytes, so they do not depend on the character set the compiler
  // assumes for the source.
  const std::string folder_name = "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 \xE6\x95\xB0\xE6\x8D\xAE";
  const std::string file_name = "\xD0\xBA\xD0\xBE\xD0\xBD\xD1\x84\xD0\xB8\xD0\xB3 \xE8\xA8\xAD\xE5\xAE\x9A.yaml";
  const std::filesystem::path dir = scratch / path_from_utf8(folder_name) / path_from_utf8("\xE5\xAD\x90");
  // Neither of the two levels below the scratch folder exists yet, so the parent has to be created
  // along with the leaf.
  ASSERT_TRUE(make_directories(dir).ok());
  const std::filesystem::path file = dir / path_from_utf8(file_name);

  ASSERT_TRUE(write_file(file, "first").ok());
  ASSERT_TRUE(replace_file_atomically(file, "second \xE2\x82\xAC").ok());
  EXPECT_EQ(read_file(file).value(), "second \xE2\x82\xAC");
  const std::filesystem::path copy = dir / path_from_utf8("\xD0\xBA\xD0\xBE\xD0\xBF\xD0\xB8\xD1\x8F");
  ASSERT_TRUE(copy_regular_file(file, copy).ok());
  EXPECT_EQ(read_file(copy).value(), "second \xE2\x82\xAC");

  Result<std::vector<DirEntry>> listed = list_directory(dir);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);  // the temporary is gone
  // Both names begin with the bytes D0 BA D0 BE D0; then BD in this one sorts before BF in the
  // copy's.
  EXPECT_EQ((*listed)[0].name, file_name);  // byte order of the UTF-8 names
  EXPECT_EQ((*listed)[0].kind, FileKind::kFile);
  EXPECT_EQ((*listed)[1].name, "\xD0\xBA\xD0\xBE\xD0\xBF\xD0\xB8\xD1\x8F");

  Result<std::vector<DirEntry>> top = list_directory(scratch.path());
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, folder_name);
  EXPECT_EQ((*top)[0].kind, FileKind::kDirectory);
}

TEST(FilesWinTest, WriteAndReplaceWorkOnAHiddenTarget) {
  // CREATE_ALWAYS refuses to truncate a hidden file; the credentials file may well be hidden.
  ScratchDir scratch;
  const std::filesystem::path target = scratch / L".env";
  ASSERT_TRUE(write_file(target, "OLD=1\n").ok());
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(write_file(target, "NEWER=2\n").ok());
  EXPECT_EQ(read_file(target).value(), "NEWER=2\n");
  Status replaced = replace_file_atomically(target, "NEWEST=3\n");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(target).value(), "NEWEST=3\n");
  EXPECT_EQ(examine(default_temp_path(target)).value(), FileKind::kMissing);
}

TEST(FilesWinTest, ReplaceWaitsForAReaderThatDoesNotShareDeleteAccess) {
  // Readers such as Python's open() do not let others delete or rename the file they read.
  ScratchDir scratch;
  const std::filesystem::path target = scratch / L"config.yaml";
  ASSERT_TRUE(write_file(target, "old\n").ok());
  auto open_like_python = [&] {
    // FILE_SHARE_DELETE is left out on purpose: while this handle is open, Windows refuses to
    // rename another file over the target.
    return win::Handle(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };

  win::Handle brief = open_like_python();
  ASSERT_TRUE(brief.valid());
  // Lets go of the file after 300 ms, while the main thread is normally inside the replace, which
  // therefore has to outlast a refused rename. Only this thread touches `brief` until the join.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    brief.reset();
  });
  Status replaced = replace_file_atomically(target, "new\n");
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  closer.join();
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(target).value(), "new\n");

  // A reader that never lets go: the replace gives up with the system's text, the target keeps
  // its content and the written temporary goes again.
  win::Handle stuck = open_like_python();
  ASSERT_TRUE(stuck.valid());
  Status refused = replace_file_atomically(target, "newer\n");
  stuck.reset();
  ASSERT_FALSE(refused.ok());
  // Windows may report the blocked rename with either code, so both texts pass.
  EXPECT_TRUE(refused.error() == os_error_text(ERROR_ACCESS_DENIED) ||
              refused.error() == os_error_text(ERROR_SHARING_VIOLATION))
      << refused.error();
  EXPECT_EQ(read_file(target).value(), "new\n");
  Result<std::vector<DirEntry>> left = list_directory(scratch.path());
  ASSERT_TRUE(left.ok()) << left.error();
  // The count catches a leftover whatever its name, which matters as each write gives its
  // temporary a suffix of its own.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "config.yaml");
}

TEST(FilesWinTest, ReadFailuresAreTheSystemsTextAndTellMissingApart) {
  ScratchDir scratch;
  ReadFailure why = ReadFailure::kNone;
  Result<std::string> missing = read_file(scratch / L"absent.txt", &why);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(why, ReadFailure::kNotFound);
  // Here the folder itself is missing, which Windows reports as ERROR_PATH_NOT_FOUND instead of
  // ERROR_FILE_NOT_FOUND; callers must see kNotFound for both.
  Result<std::string> below_a_file = read_file(scratch / L"absent" / L"x.txt", &why);
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(why, ReadFailure::kNotFound);
  Result<std::string> folder = read_file(scratch.path(), &why);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), os_error_text(ERROR_ACCESS_DENIED));
  // `why` still held kNotFound from the call before, so this also shows that each failure
  // overwrites it.
  EXPECT_EQ(why, ReadFailure::kOther);
}

TEST(FilesWinTest, SymbolicLinksAreReportedAsLinksNotFollowed) {
  ScratchDir scratch;
  ASSERT_TRUE(make_directories(scratch / L"real").ok());
  ASSERT_TRUE(write_file(scratch / L"real" / L"f.txt", "x").ok());
  const std::filesystem::path link = scratch / L"link";
  if (!::CreateSymbolicLinkW(link.c_str(), (scratch / L"real").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this account may not create symbolic links (error " << ::GetLastError() << ")";
  }
  // Only Wine is excused for a link that was not made; on Windows itself the test goes on and
  // fails at the next check.
  if (win::running_under_wine() && examine(link).value() == FileKind::kMissing) {
    GTEST_SKIP() << "Wine's CreateSymbolicLinkW reports success without making a link";
  }
  EXPECT_EQ(examine(link).value(), FileKind::kLink);
  // path_exists looks through the link at its target, while examine describes the link itself; the
  // two part ways below once the target is gone.
  EXPECT_TRUE(path_exists(link));
  Result<std::vector<DirEntry>> listed = list_directory(scratch.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "link");
  EXPECT_EQ((*listed)[0].kind, FileKind::kLink);
  EXPECT_EQ((*listed)[1].kind, FileKind::kDirectory);

  ASSERT_TRUE(::RemoveDirectoryW((scratch / L"real" / L"f.txt").c_str()) ||
              ::DeleteFileW((scratch / L"real" / L"f.txt").c_str()));
  // RemoveDirectoryW takes only an empty folder, so the file inside had to go first.
  ASSERT_TRUE(::RemoveDirectoryW((scratch / L"real").c_str()));
  EXPECT_EQ(examine(link).value(), FileKind::kLink);
  EXPECT_FALSE(path_exists(link));  // dangling
}

}  // namespace
}  // namespace tessaline
