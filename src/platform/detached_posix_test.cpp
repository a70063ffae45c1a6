#include "platform/detached.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// The program is not a child of the host (so the host never has to wait for it, and no thread
// does), and runs in a session of its own.
TEST(DetachedPosixTest, TheProgramIsNoChildOfTheHostAndHasASessionOfItsOwn) {
  ScratchDir dir;
  const std::filesystem::path record = dir / "record";
  ASSERT_TRUE(start_detached("/bin/sh", {"-c", "ps -o ppid=,sid= -p $$ > '" + record.string() +
                                                   ".tmp' && mv '" + record.string() + ".tmp' '" +
                                                   record.string() + "'"}));
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    text = file_text(record);
    if (text.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(text.empty()) << "the program never ran";
  long parent = 0;
  long session = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%ld %ld", &parent, &session), 2) << text;
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

}  // namespace
}  // namespace tessaline
