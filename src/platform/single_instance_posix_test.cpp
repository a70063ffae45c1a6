/*
 * Exercises the hand-over between a running instance and later launches inside one test process,
 * where each start call plays one launch. The first start in a folder gets an instance that holds
 * the lock; later ones forward their arguments over a socket in that folder and report so. An
 * Inbox given to the instance gathers what was delivered, and the tests wait on it because
 * delivery may happen on another thread. The remaining tests need no instance: they check how the
 * folder for lock and socket is picked and protected, one of them by changing the process
 * environment.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name gives each test its own lock and socket, so test processes running
    // side by side do not become each other's running instance.
    dir_ = fs::temp_directory_path() /
           ("si-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run whose process id came round again may have left files here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The app id and folder are the same for each call, so all launches within a test compete for
  // one lock; only the arguments tell them apart.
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
  // Returns false after five seconds without enough messages. The predicate is checked before
  // sleeping, so messages that came earlier count. It proves "at least n", so a test that needs an
  // exact number must compare the size itself.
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
  // Leaving the block destroyed the instance, which has to take its socket file along.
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
  // Only the socket's name goes; `first` still holds the lock, so the second launch cannot become
  // the instance and has nothing to connect to.
  fs::remove(dir_ / "com.example.test.sock");
  auto start_time = std::chrono::steady_clock::now();
  auto second = start({"b"});
  ASSERT_FALSE(second.ok());
  // rfind with position 0 can match only at the start, making this a prefix test; the rest of the
  // text may vary.
  EXPECT_EQ(second.error().rfind("Single instance: could not reach the running instance: ", 0), 0u)
      << second.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(4));
}

// A same-user client of the running instance's socket that sends `sent` and then neither
// finishes nor goes away.
int stalled_client(const fs::path& socket, const std::string& sent) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  if (!sent.empty()) {
    // With MSG_NOSIGNAL a peer that has already closed gives a failed send instead of a SIGPIPE
    // that would end the whole test process.
    EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
  }
  // The descriptor is left open on purpose, and the caller has to close it.
  return fd;
}

TEST_F(SingleInstanceTest, StalledConnectionsDelayNoLaunchAndAreDroppedUnanswered) {
  auto first = start({"tessaline"});
  ASSERT_TRUE(first.ok() && first->instance);
  Inbox inbox;
  first->instance->listen(inbox.listener());
  const fs::path socket = dir_ / "com.example.test.sock";

  struct Stall {
    const char* what;
    std::string sent;
  };
  // One client for each stage of a message: nothing, JSON cut off inside a string, and complete
  // JSON whose sender keeps its side open. The last must not be delivered either, although its
  // text would parse.
  const Stall stalls[] = {
      {"connected and silent", ""},
      {"half a message", R"({"args":["tessaline","tessaline://tok)"},
      {"a whole message, never finished", R"({"args":["x"],"cwd":"/"})"},
  };
  std::vector<int> fds;
  for (const Stall& s : stalls) fds.push_back(stalled_client(socket, s.sent));

  // Launches that come while all of them hang on are served at once, several in a row.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto launch = start({"tessaline", "launch-" + std::to_string(i)});
    ASSERT_TRUE(launch.ok()) << launch.error();
    EXPECT_TRUE(launch->forwarded);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000))
        << "launch " << i << " waited behind a stalled connection";
  }
  ASSERT_TRUE(inbox.wait_for(3));

  // Each stalled connection is closed by the instance after its own short deadline, without
  // an answer, and none of them delivered anything.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Bounds the recv below: if the instance never closes, it returns -1 after five seconds and
    // fails the check, while 0 means the peer closed without sending anything.
    timeval tv{5, 0};
    setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(fds[i], buf, sizeof buf, 0), 0) << stalls[i].what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << stalls[i].what;
    ::close(fds[i]);
  }
  // Leaves time for a wrongly delivered stalled message to show up before the exact count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 3u);
  // The launches ran one after another, so their messages must also arrive in that order.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inbox.messages[i].args[1], "launch-" + std::to_string(i));
  }
}

TEST_F(SingleInstanceTest, ConcurrentLaunchesAreAllDelivered) {
  auto first = start({"tessaline"});
  ASSERT_TRUE(first.ok() && first->instance);
  Inbox inbox;
  first->instance->listen(inbox.listener());
  constexpr int kLaunches = 40;
  std::vector<std::thread> threads;
  std::atomic<int> forwarded{0};
  for (int i = 0; i < kLaunches; ++i) {
    // `i` is copied because the loop goes on changing it; the rest can be references since all
    // threads are joined before those variables go.
    threads.emplace_back([&, i] {
      auto r = start({"tessaline", std::to_string(i)});
      if (r.ok() && r->forwarded) ++forwarded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(forwarded.load(), kLaunches);
  ASSERT_TRUE(inbox.wait_for(kLaunches));
  std::lock_guard lock(inbox.mutex);
  // Counts distinct launch numbers, so a repeat cannot hide a loss: 40 messages with one number
  // twice would give 39 here.
  std::set<std::string> seen;
  for (const auto& m : inbox.messages) seen.insert(m.args.at(1));
  EXPECT_EQ(seen.size(), std::size_t(kLaunches));
}

TEST(SingleInstanceDirTest, PrivateFolderIsOursOnlyAndRefusesSymlinks) {
  ScratchDir parent;
  const fs::path expected = parent / ("tessaline-" + std::to_string(::getuid()));
  auto dir = private_folder_in(parent.path());
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value(), expected);
  // lstat describes the entry itself, so a link to a folder would not pass as the folder.
  struct stat st{};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that was opened up is closed again.
  ::chmod(expected.c_str(), 0777);
  ASSERT_TRUE(private_folder_in(parent.path()).ok());
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link planted in its place is refused.
  fs::remove(expected);
  // The target is an existing folder that this test made, so the refusal cannot be put down to a
  // dangling link.
  fs::create_directory_symlink(parent.path(), expected);
  EXPECT_FALSE(private_folder_in(parent.path()).ok());
}

TEST(SingleInstanceDirTest, UsesTheRuntimeFolderOnlyWhileItExists) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the text getenv returned; afterwards `saved` only tells
  // whether the variable was set at all.
  const std::string saved_value = saved ? saved : "";
  ScratchDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(single_instance_dir().value(), runtime.path());
  // A runtime folder that is named but gone is not used.
  ::setenv("XDG_RUNTIME_DIR", (runtime / "gone").c_str(), 1);
  Result<fs::path> fallback = single_instance_dir();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  // The fallback is a folder directly under /tmp, not /tmp itself.
  EXPECT_EQ(fallback.value().parent_path(), fs::path("/tmp"));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative value is passed over in the same way.
  EXPECT_EQ(single_instance_dir().value().parent_path(), fs::path("/tmp"));
  // Unset and empty are different states, so a variable that was missing is removed again rather
  // than set to "".
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace tessaline
