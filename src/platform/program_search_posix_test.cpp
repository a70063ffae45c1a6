/*
 * Runs the search against real files, folders and symbolic links in a scratch folder, with PATH
 * overridden around the lookups. The tests cover the search order, what counts as a match, empty
 * and missing PATH values, and files without execute permission.
 */
#include "platform/program_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/testing/env_override.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT_TRUE here returns from this helper alone; the calling test goes on.
void make_file(const fs::path& path) {
  ASSERT_TRUE(make_directories(path.parent_path()));
  ASSERT_TRUE(write_file(path, "#!/bin/sh\n"));
}

TEST(ProgramSearchPosixTest, FoldersAreSearchedInOrderAndOnlyFilesMatch) {
  ScratchDir dir;
  ASSERT_TRUE(make_directories(dir / "a" / "claude"));  // a folder of that name is passed over
  make_file(dir / "b" / "claude");
  make_file(dir / "c" / "claude");
  make_file(dir / "target" / "real-claude");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "target" / "real-claude", dir / "d" / "claude");
  fs::create_directories(dir / "e");
  fs::create_symlink(dir / "target", dir / "e" / "claude");  // a link to a folder is a folder

  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string(), e = (dir / "e").string();
  // In the fifth row stat() follows the link in e to a folder and passes it over, then accepts the
  // link in d. The result is the link's own path, not that of its target.
  const Case cases[] = {
      {a + ":" + b + ":" + c, dir / "b" / "claude"},
      {c + ":" + b, dir / "c" / "claude"},
      {b + "/", dir / "b" / "claude"},
      {a, std::nullopt},
      {e + ":" + d, dir / "d" / "claude"},
      {":" + a + "::", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& test : cases) {
    EnvOverride path("PATH", test.path.c_str());
    std::optional<fs::path> found = find_on_search_path("claude");
    EXPECT_EQ(found, test.found) << "PATH=" << test.path;
  }
}

TEST(ProgramSearchPosixTest, TheCurrentFolderIsNotSearchedAndAMissingPathFindsNothing) {
  ScratchDir dir;
  make_file(dir / "claude");
  // The working folder belongs to the whole process, so it is put back at the end. The checks in
  // between are EXPECT, not ASSERT, so that a failed one still reaches that line.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    // Splits into "", "." and ""; the middle entry gets a slash and the name, so the result stays
    // relative.
    EnvOverride path("PATH", ":.:");
    // "." is a folder named in PATH, so it is searched; empty entries are not.
    EXPECT_EQ(find_on_search_path("claude"), fs::path("./claude"));
  }
  {
    EnvOverride path("PATH", "::");
    EXPECT_EQ(find_on_search_path("claude"), std::nullopt);
  }
  {
    EnvOverride path("PATH", nullptr);
    EXPECT_EQ(find_on_search_path("claude"), std::nullopt);
  }
  fs::current_path(before);
}

TEST(ProgramSearchPosixTest, AFileThatCannotBeStartedIsStillFound) {
  ScratchDir dir;
  make_file(dir / "claude");
  // Mode 0600 has no execute bit, but stat() needs no permission on the file itself.
  fs::permissions(dir / "claude", fs::perms::owner_read | fs::perms::owner_write);
  EnvOverride path("PATH", dir.path().c_str());
  EXPECT_EQ(find_on_search_path("claude"), dir / "claude");
}

}  // namespace
}  // namespace tessaline
