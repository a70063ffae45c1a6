/*
 * Checks the temporary's name as plain path arithmetic, then the replace on disk, once where it
 * succeeds and once where it cannot.
 */
#include "platform/json_file.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

TEST(JsonFormTest, TemporaryPathReplacesTheFinalExtension) {
  EXPECT_EQ(json_temp_path("d/wizard_state.json"), fs::path("d/wizard_state.json.tmp"));
  // A leading dot starts no extension, so .json is what gets replaced here.
  EXPECT_EQ(json_temp_path("d/.claude.json"), fs::path("d/.claude.json.tmp"));
  // Only the last extension goes: .txt is replaced, .old stays.
  EXPECT_EQ(json_temp_path("d/state.old.txt"), fs::path("d/state.old.json.tmp"));
  EXPECT_EQ(json_temp_path("d/last_route"), fs::path("d/last_route.json.tmp"));
}

TEST(JsonFileTest, ReplaceWritesTheWholeTextAndLeavesNoTemporary) {
  ScratchDir dir;
  fs::path target = dir / "wizard_state.json";
  // The unnamed stream closes at the end of this statement, so the old text is on disk before the
  // replace.
  std::ofstream(target) << "old contents that are longer than the new ones";
  ASSERT_TRUE(replace_json_file(target, "{}").ok());
  EXPECT_EQ(file_text(target), "{}");
  EXPECT_FALSE(fs::exists(dir / "wizard_state.json.tmp"));
}

TEST(JsonFileTest, FailureLeavesTheTargetAsItWasAndNoTemporary) {
  ScratchDir dir;
  // A folder with something in it cannot be renamed over: the write fails at the last step.
  fs::path target = dir / "state.json";
  fs::create_directories(target);
  std::ofstream(target / "kept") << "kept";
  Status status = replace_json_file(target, "{\"new\":1}");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());
  EXPECT_EQ(file_text(target / "kept"), "kept");
  // The one entry is state.json itself; a leftover temporary under any name would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tessaline
