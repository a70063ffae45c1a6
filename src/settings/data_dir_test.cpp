#include "settings/data_dir.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

TEST(LeftoverTemporariesTest, RemovesTheTemporariesOfTheFolderFilesAndNothingElse) {
  ScratchDir dir;
  const DataDir data_dir(dir.path());
  // The fixed names earlier versions wrote and the per-write names written now.
  const char* leftovers[] = {"config.yaml.tmp", ".env.tmp", "last_route.tmp",
                             "wizard_state.json.tmp", "setup_complete.tmp", "updater.log.tmp",
                             "config.yaml.tmp.4211-7", ".env.tmp.1-2", "wizard_state.json.tmp.99-100",
                             "update-download.part"};
  const char* kept[] = {"config.yaml", ".env", "last_route", "wizard_state.json", "notes.tmp",
                        "config.yaml.tmp.bak", ".env.tmp.4211", "notes.tmp.1-2"};
  for (const char* name : leftovers) ASSERT_TRUE(write_file(dir / name, "partial"));
  for (const char* name : kept) ASSERT_TRUE(write_file(dir / name, "whole"));
  // A folder that happens to carry a temporary's name is not ours to remove.
  ASSERT_TRUE(make_directories(dir / "profile_learning_requested.tmp"));

  remove_leftover_temporaries(data_dir);

  for (const char* name : leftovers) EXPECT_FALSE(path_exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_EQ(read_file(dir / name).value(), "whole") << name;
  EXPECT_TRUE(path_exists(dir / "profile_learning_requested.tmp"));
}

TEST(LeftoverTemporariesTest, AMissingFolderIsNoError) {
  ScratchDir dir;
  remove_leftover_temporaries(DataDir(dir / "not-there"));
  EXPECT_FALSE(path_exists(dir / "not-there"));
}

}  // namespace
}  // namespace tessaline
