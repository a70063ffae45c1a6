/*
 * Starts a copy of the fake installer through start_detached() and judges the outcome by the
 * record that program writes next to itself, since the call gives back a Status and nothing to
 * wait on. A second test covers a program that does not exist.
 */
#include "platform/detached.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake installer is built beside the test binary (tests/update/fake_installer.cpp).
fs::path fake_installer() {
  Result<fs::path> dir = executable_dir();
  EXPECT_TRUE(dir);
  return dir ? *dir / TESSALINE_FAKE_INSTALLER_NAME : fs::path();
}

// Waits up to ten seconds for the record a started fake installer writes.
std::string wait_for_record(const fs::path& installer) {
  const fs::path record = installer.string() + ".record";
  for (int i = 0; i < 100; ++i) {
    std::string text = file_text(record);
    if (!text.empty()) return text;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

TEST(DetachedTest, StartsTheProgramWithItsArgumentsAndDoesNotWait) {
  ScratchDir dir;
  // The record's path is derived from the installer's, so running a copy from the scratch folder
  // puts the record there too.
  const fs::path installer = dir / ("Tessaline-0.1.1079-setup" + fake_installer().extension().string());
  ASSERT_TRUE(copy_regular_file(fake_installer(), installer));
  fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_TRUE(start_detached(installer, {"/S", "two words", "quote\"d"}));
  // The record holds one argument per line, which shows that the space and the quote each stayed
  // inside a single argument.
  EXPECT_EQ(wait_for_record(installer), "/S\ntwo words\nquote\"d\n");
}

TEST(DetachedTest, AMissingProgramIsAnError) {
  ScratchDir dir;
  Status started = start_detached(dir / "missing-setup.exe", {"/S"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace tessaline
