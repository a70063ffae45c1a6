// The wizard state file's mode.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

TEST(WizardStatePosixTest, TheStateFileIsPrivateLikeTheHostsOtherFiles) {
  ScratchDir dir;
  SystemEnv env;
  const std::filesystem::path file = dir / "wizard_state.json";
  ASSERT_TRUE(ClaudeCode(env).wizard_save_state(DataDir(dir.path()), "welcome", "{}"));
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A file an earlier version left open to others is narrowed on the next save.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(ClaudeCode(env).wizard_save_state(DataDir(dir.path()), "register", "{}"));
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tessaline
