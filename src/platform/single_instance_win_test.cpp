/*
 * Exercises the single-instance handover against real kernel objects: a mutex marks the running
 * instance and a named pipe carries later launches to it. The tests launch through start(), or
 * through run_stand_in() when the sender has to be another process, and an Inbox collects what the
 * first instance's listener receives. Other tests rebuild the mutex and pipe names themselves, so
 * that they can send malformed bytes, imitate a hung instance or read the access lists. Delivery
 * is waited for, and time limits show that a bad peer does not block a launch.
 */
#include "platform/single_instance.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// Each test has names of its own: CTest runs tests in parallel processes.
std::string test_app_id() {
  // The process id keeps parallel test processes apart, and the test name keeps tests within one
  // process apart.
  return "com.example.test." + std::to_string(::GetCurrentProcessId()) + "." +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::wstring user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The SID that TOKEN_USER points to is stored in the same buffer. A SID takes at most 68 bytes,
  // so 256 is enough for both.
  char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  // Copied before LocalFree() releases the text. After a failed conversion the pointer is still
  // null and the result is empty.
  std::wstring sid = text ? text : L"";
  ::LocalFree(text);
  return sid;
}

// The object names every version of the host must agree on: a newer one hands over to an older
// one that is still running, and the other way round.
std::wstring mutex_name(const std::string& app) {
  return L"Local\\" + win::to_wide(app) + L"." + user_sid();
}
std::wstring pipe_name(const std::string& app) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  // Pipe names are shared by the whole machine, so the session id is appended: in session 1 the
  // name ends in ".1".
  return L"\\\\.\\pipe\\" + win::to_wide(app) + L"." + user_sid() + L"." + std::to_wstring(session);
}

// Connects to the pipe as a sender would, waiting while the instance sets up its next end.
win::Handle connect(const std::wstring& name, DWORD access) {
  // 40 rounds of about 50 ms each give the instance roughly two seconds.
  for (int i = 0; i < 40; ++i) {
    win::Handle pipe(::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe.valid()) return pipe;
    // Busy means that the pipe exists but each of its ends is taken, which WaitNamedPipeW() can
    // wait for. When no pipe exists that call returns at once, so the other branch sleeps instead.
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), 50);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  // An invalid handle tells the caller that time ran out; callers check valid().
  return win::Handle();
}

Result<SingleInstance::Outcome> start(const std::string& app, std::vector<std::string> args) {
  // The fixed folder contains a space and is compared again on the receiving side.
  return SingleInstance::start(app, InstanceMessage{std::move(args), "C:\\some where"});
}

// Passes messages from the listener to the waiting test: the listener appends under the mutex and
// wakes wait_for().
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
    // The predicate is also checked before the first wait, so messages that came earlier count. It
    // accepts more than n; a test that must rule out extras checks the size itself.
    return cv.wait_for(lock, 5s, [&] { return messages.size() >= n; });
  }
};

// The early launch must arrive as message 0 and the late one as message 1. Its arguments hold a
// space, a semicolon, a line break and non-ASCII text, which a handover that joined or split
// arguments on separators would damage.
TEST(SingleInstanceWinTest, SecondLaunchForwardsItsCommandLineIntact) {
  const std::string app = test_app_id();
  auto first = start(app, {"tessaline"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->instance);
  EXPECT_FALSE(first->forwarded);

  // Sent before anyone listens: kept, and delivered first once the listener is set.
  auto early = start(app, {"tessaline", "tessaline://token?code=a b;c", "line\nbreak", "caf\u00e9 \u2713"});
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_TRUE(early->forwarded);
  EXPECT_FALSE(early->instance);

  Inbox inbox;
  first->instance->listen(inbox.listener());
  auto late = start(app, {"tessaline", "second"});
  ASSERT_TRUE(late.ok()) << late.error();
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[0].args,
            (std::vector<std::string>{"tessaline", "tessaline://token?code=a b;c", "line\nbreak",
                                      "caf\u00e9 \u2713"}));
  EXPECT_EQ(inbox.messages[0].cwd, "C:\\some where");
  EXPECT_EQ(inbox.messages[1].args, (std::vector<std::string>{"tessaline", "second"}));
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Handles both line endings: "forwarded\r\n" becomes "forwarded".
  return text;
}

// The stand-in for tessaline.exe (tests/windows) runs the launcher's single-instance step.
Result<CollectedRun> run_stand_in(const std::string& app, std::vector<std::string> args) {
  Result<std::filesystem::path> dir = executable_dir();
  if (!dir) return dir.take_error();
  ProcessOptions options;
  options.program = *dir / TESSALINE_HOST_STAND_IN_NAME;
  // The id is passed on, not worked out again in the child, because it contains this process's id;
  // only the same id leads to the same mutex and pipe.
  options.args = {"forward", app};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = StreamMode::kNull;
  return run_and_collect(options, 20s);
}

TEST(SingleInstanceWinTest, ALaunchInAnotherProcessHandsOverAndTheLockEndsWithTheInstance) {
  const std::string app = test_app_id();
  {
    auto first = start(app, {"tessaline"});
    ASSERT_TRUE(first.ok() && first->instance) << (first ? "" : first.error());
    Inbox inbox;
    first->instance->listen(inbox.listener());

    // Quotes and a closing backslash are what command-line quoting on Windows has to escape, so
    // they show whether arguments survive the process boundary.
    auto run = run_stand_in(app, {"tessaline://token/abc d\u00e9f", "\"quoted\" \\"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(trimmed(run->out), "forwarded");
    ASSERT_TRUE(inbox.wait_for(1));
    // Two arguments were given and three arrive, so the given ones sit at 1 and 2. The assertion
    // also guards the indexing below.
    ASSERT_EQ(inbox.messages[0].args.size(), 3u);
    EXPECT_EQ(inbox.messages[0].args[1], "tessaline://token/abc d\u00e9f");
    EXPECT_EQ(inbox.messages[0].args[2], "\"quoted\" \\");
    EXPECT_EQ(inbox.messages[0].cwd, "C:\\stand in");
  }
  // The running instance is gone: the next launch is the first again.
  auto run = run_stand_in(app, {});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(trimmed(run->out), "first");
}

TEST(SingleInstanceWinTest, ASenderThatBreaksTheProtocolHoldsUpNoOtherLaunch) {
  const std::string app = test_app_id();
  auto first = start(app, {"tessaline"});
  ASSERT_TRUE(first.ok() && first->instance) << (first ? "" : first.error());
  Inbox inbox;
  first->instance->listen(inbox.listener());

  struct Case {
    const char* what;
    std::string bytes;
  };
  // A message is a four-byte length, lowest byte first, followed by JSON. ff ff ff 7f announces
  // 2147483647 bytes, 03 announces the three bytes of [1], and 15 (hex) the 21 bytes of the last
  // object, 25 with the prefix. The sizes are spelled out because a plain C string would end at
  // the first zero byte.
  const Case cases[] = {
      {"connects and says nothing", ""},
      {"announces more than a megabyte", std::string("\xff\xff\xff\x7f", 4)},
      {"sends no JSON object", std::string("\x03\0\0\0[1]", 7)},
      {"sends a number among the arguments", std::string("\x15\0\0\0{\"args\":[1],\"cwd\":\"\"}", 25)},
  };
  std::vector<win::Handle> senders;
  for (const Case& c : cases) {
    win::Handle pipe = connect(pipe_name(app), GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(pipe.valid()) << c.what;
    DWORD written = 0;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(::WriteFile(pipe.get(), c.bytes.data(), static_cast<DWORD>(c.bytes.size()),
                              &written, nullptr))
          << c.what;
    }
    senders.push_back(std::move(pipe));  // kept open: the instance must not wait for them
  }
  // The clock starts once all four bad senders are connected, so waiting for any of them would
  // count against the limit.
  const auto before = std::chrono::steady_clock::now();
  auto second = start(app, {"tessaline", "after them"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(inbox.wait_for(1));
  // Gives a malformed message time to turn up wrongly before the count is taken.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"tessaline", "after them"}));
}

TEST(SingleInstanceWinTest, AnUnreachableRunningInstanceIsAnError) {
  // Someone holds the mutex but no pipe answers (a hung instance): the launch neither hangs nor
  // claims success.
  const std::string app = test_app_id();
  // Created without being owned: that the name exists is enough to stand for a running instance.
  win::Handle held(::CreateMutexW(nullptr, FALSE, mutex_name(app).c_str()));
  ASSERT_TRUE(held.valid());
  const auto before = std::chrono::steady_clock::now();
  auto second = start(app, {"tessaline"});
  ASSERT_FALSE(second.ok());
  // rfind() from position 0 is a prefix test; the cause that follows is left open.
  EXPECT_EQ(second.error().rfind("Single instance: could not reach the running instance: ", 0), 0u)
      << second.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
}

// The entries of a DACL as (allowed, SID) pairs.
std::vector<std::pair<bool, std::wstring>> dacl_entries(HANDLE object) {
  // Will point into the descriptor, so freeing the descriptor at the end covers both.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<std::pair<bool, std::wstring>> entries;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetSecurityInfo failed";
    return entries;
  }
  // A missing DACL grants everyone access, while an empty one grants nobody. The marker keeps the
  // two apart, since an empty DACL yields no entries.
  if (!dacl) {
    entries.emplace_back(true, L"<no DACL: everyone>");
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      // The SID is stored inside the entry, beginning at SidStart. Entries that deny access have
      // the same layout, so the cast serves them too.
      wchar_t* sid = nullptr;
      ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid);
      entries.emplace_back(header->AceType == ACCESS_ALLOWED_ACE_TYPE, sid ? sid : L"?");
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return entries;
}

TEST(SingleInstanceWinTest, TheMutexAndThePipeAdmitTheUserAlone) {
  const std::string app = test_app_id();
  auto first = start(app, {"tessaline"});
  ASSERT_TRUE(first.ok() && first->instance) << (first ? "" : first.error());
  // Compared as a whole list, so an additional entry for another account fails as surely as a
  // missing one.
  const std::vector<std::pair<bool, std::wstring>> only_user = {{true, user_sid()}};

  // READ_CONTROL is the right needed to read an object's DACL.
  win::Handle mutex(::OpenMutexW(READ_CONTROL, FALSE, mutex_name(app).c_str()));
  ASSERT_TRUE(mutex.valid());
  EXPECT_EQ(dacl_entries(mutex.get()), only_user);

  win::Handle pipe = connect(pipe_name(app), GENERIC_READ | READ_CONTROL);
  ASSERT_TRUE(pipe.valid());
  EXPECT_EQ(dacl_entries(pipe.get()), only_user);
}

}  // namespace
}  // namespace tessaline
