#include "platform/program_search.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/testing/path_override_win.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path) {
  ASSERT_TRUE(make_directories(path.parent_path()));
  ASSERT_TRUE(write_file(path, "@echo off\r\n"));
}

TEST(ProgramSearchWinTest, CandidatesPerFolderInOrderAndFoldersInPathOrder) {
  ScratchDir dir;
  // a: a folder named claude.cmd is passed over for claude.exe in the same folder.
  ASSERT_TRUE(make_directories(dir / "a" / "claude.cmd"));
  make_file(dir / "a" / "claude.exe");
  // b: claude.cmd wins over claude.exe and claude.
  make_file(dir / "b" / "claude.cmd");
  make_file(dir / "b" / "claude.exe");
  make_file(dir / "b" / "claude");
  // c: only an extension-less file; d: only other extensions.
  make_file(dir / "c" / "claude");
  make_file(dir / "d" / "claude.bat");
  make_file(dir / "d" / "claude.com");
  // e: a folder with a semicolon in its name.
  make_file(dir / "e;f" / "claude.exe");

  struct Case {
    std::wstring path;
    std::optional<fs::path> found;
  };
  const std::wstring a = (dir / "a").native(), b = (dir / "b").native(), c = (dir / "c").native(),
                     d = (dir / "d").native(), ef = (dir / "e;f").native();
  const Case cases[] = {
      {a, dir / "a" / "claude.exe"},
      {b, dir / "b" / "claude.cmd"},
      {c, dir / "c" / "claude"},
      {d, std::nullopt},
      // An earlier folder's claude.exe wins over a later folder's claude.cmd.
      {a + L";" + b, dir / "a" / "claude.exe"},
      {d + L";;" + c, dir / "c" / "claude"},
      // Quotes group characters and are removed.
      {L"\"" + ef + L"\";" + b, dir / "e;f" / "claude.exe"},
      {L"\"" + b + L"\"", dir / "b" / "claude.cmd"},
      {L";;", std::nullopt},
  };
  for (const Case& test : cases) {
    PathOverride path(test.path.c_str());
    std::optional<fs::path> found = find_on_search_path("claude");
    EXPECT_EQ(found, test.found) << fs::path(test.path).string();
  }
}

TEST(ProgramSearchWinTest, NoPathFindsNothing) {
  PathOverride path(nullptr);
  EXPECT_EQ(find_on_search_path("claude"), std::nullopt);
}

}  // namespace
}  // namespace tessaline
