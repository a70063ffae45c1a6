/*
 * Runs the Windows install steps in order, prepare_install and then install_download, on real
 * files in a scratch folder.
 */
#include "update/install.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

TEST(InstallWinTest, KeepsTheVerifiedInstallerInTheDataFolder) {
  ScratchDir data;
  const fs::path download = data / "update-download.part";
  ASSERT_TRUE(write_file(download, "installer bytes"));
  // An installer of the same version from an earlier start is replaced.
  ASSERT_TRUE(write_file(data / "Tessaline-0.1.1079-setup.exe", "old bytes"));
  // One folder can serve as both program and data folder, since prepare_install only copies the
  // paths into the plan.
  Result<InstallPlan> plan = prepare_install(data.path(), data.path(), "0.1.1079");
  ASSERT_TRUE(plan) << plan.error();
  Result<InstalledUpdate> installed = install_download(*plan, download);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(installed->installer);
  EXPECT_EQ(*installed->installer, data / "Tessaline-0.1.1079-setup.exe");
  // The new bytes prove that the older installer was replaced.
  EXPECT_EQ(file_text(*installed->installer), "installer bytes");
  // The download was moved, not copied.
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(platform_key(), "windows-x86_64");
}

}  // namespace
}  // namespace tessaline
