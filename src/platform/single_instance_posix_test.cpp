#include "platform/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("si-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<SingleInstance::Outcome> start(std::vector<std::string> args) {
    return SingleInstance::start("com.example.test", InstanceMessage{std::move(args), "/some where"}, dir_);
  }

  fs::path dir_;
};

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;

  std::function<void(InstanceMessage)> listener() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
};

TEST_F(SingleInstanceTest, SecondLaunchForwardsItsCommandLineIntact) {
  auto first = start({"tessaline"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->instance);
  EXPECT_FALSE(first->forwarded);

  // Sent before anyone listens: kept, and delivered first once the listener is set.
  auto early = start({"tessaline", "tessaline://token?code=a b;c", "line\nbreak", "caf\u00e9"});
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_TRUE(early->forwarded);
  EXPECT_FALSE(early->instance);

  Inbox inbox;
  first->instance->listen(inbox.listener());
  auto late = start({"tessaline", "second"});
  ASSERT_TRUE(late.ok()) << late.error();
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[0].args,
            (std::vector<std::string>{"tessaline", "tessaline://token?code=a b;c", "line\nbreak",
                                      "caf\u00e9"}));
  EXPECT_EQ(inbox.messages[0].cwd, "/some where");
  EXPECT_EQ(inbox.messages[1].args, (std::vector<std::string>{"tessaline", "second"}));
}

TEST_F(SingleInstanceTest, LockIsFreedWhenTheFirstInstanceGoes) {
  {
    auto first = start({"a"});
    ASSERT_TRUE(first.ok() && first->instance);
    EXPECT_TRUE(fs::exists(dir_ / "com.example.test.sock"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "com.example.test.sock"));
  auto next = start({"b"});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->instance) << "the lock should be free again";
}

TEST_F(SingleInstanceTest, UnreachableRunningInstanceIsAnError) {
  // Someone holds the lock but no one listens (a hung instance): the launch must not hang or
  // claim success.
  auto first = start({"a"});
  ASSERT_TRUE(first.ok() && first->instance);
  fs::remove(dir_ / "com.example.test.sock");
  auto start_time = std::chrono::steady_clock::now();
  auto second = start({"b"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().rfind("Single instance: could not reach the running instance: ", 0), 0u)
      << second.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(4));
}

TEST(SingleInstanceDirTest, PrivateFolderIsOursOnlyAndRefusesSymlinks) {
  ScratchDir parent;
  const fs::path expected = parent / ("tessaline-" + std::to_string(::getuid()));
  auto dir = private_folder_in(parent.path());
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value(), expected);
  struct stat st{};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that was opened up is closed again.
  ::chmod(expected.c_str(), 0777);
  ASSERT_TRUE(private_folder_in(parent.path()).ok());
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link planted in its place is refused.
  fs::remove(expected);
  fs::create_directory_symlink(parent.path(), expected);
  EXPECT_FALSE(private_folder_in(parent.path()).ok());
}

TEST(SingleInstanceDirTest, UsesTheRuntimeFolderOnlyWhileItExists) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved ? saved : "";
  ScratchDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(single_instance_dir().value(), runtime.path());
  // A runtime folder that is named but gone is not used.
  ::setenv("XDG_RUNTIME_DIR", (runtime / "gone").c_str(), 1);
  Result<fs::path> fallback = single_instance_dir();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(fallback.value().parent_path(), fs::path("/tmp"));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(single_instance_dir().value().parent_path(), fs::path("/tmp"));
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace tessaline
