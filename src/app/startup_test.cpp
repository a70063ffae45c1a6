/*
 * Runs the start-up hook against a fake shell and a scratch data folder, and checks which actions
 * it asks for, in what order and on which thread. Each hook test prepares the folder, calls
 * start(), waits until the launch worker has recorded a call, and then compares the whole list.
 * The presence of the setup_complete marker selects a direct launch; without it the worker waits
 * for the page's signal, which the fixture holds and a test may send. Calls and scheme
 * registrations arrive from worker threads, so both logs are guarded by a mutex. Path resolution
 * is tested apart from the fixture.
 */
#include "app/startup.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::FakeShellOptions;

// Creates the parent folders too, so a test can place a marker before the hook has made the data
// folder. For the marker only its existence counts, not the content.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "1";
}

// Records what the start-up hook and the launch worker asked for, with the time of each call.
class RecordingActions final : public StartupActions {
 public:
  void provision() override { record("provision"); }
  void start_server() override { record("start_server"); }
  void start_update_worker() override { record("start_update_worker"); }
  void receive_deep_link_code(const std::string& code) override { record("code:" + code); }
  void refuse_deep_link() override { record("refused"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, when] : calls_) names.push_back(name);
    return names;
  }
  // Looks through the calls already recorded before it sleeps, so a call made before the wait
  // began still counts. Returns false when the timeout passes without it.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == call; });
    });
  }
  // Gives the first call of that name. A call that was never recorded yields the clock's epoch,
  // which would satisfy an upper bound on elapsed time, so tests assert wait_for() first.
  std::chrono::steady_clock::time_point time_of(const std::string& call) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, when] : calls_) {
      if (name == call) return when;
    }
    return {};
  }

 private:
  void record(std::string call) {
    {
      // The lock ends with this inner block, before the notification, so a woken waiter need not
      // block on the mutex again.
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::move(call), std::chrono::steady_clock::now());
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> calls_;
};

// The start-up hook on a fake shell with a scratch data folder.
class StartupTest : public ::testing::Test {
 public:
  explicit StartupTest(FakeShellOptions options = {}) : shell_(std::move(options)) {}

  ~StartupTest() override {
    // The launch worker waits for the page until its sender goes; both workers end before the
    // shell does.
    sender_.reset();
    // The handler shares ownership of the actions; clearing it leaves the shell with nothing to
    // call while the workers are ending.
    shell_.set_deep_link_handler({});
    workers_.stop();
    EXPECT_TRUE(workers_.join(deadline_in(10s)).ok());
  }

  std::filesystem::path data_dir() const { return dir_ / "data" / "com.tessaline.desktop"; }

  Status start(std::chrono::milliseconds limit = 10s) {
    auto [sender, receiver] = make_ui_ready_channel();
    // Kept in the fixture because a sender that went out of scope here would end the worker's
    // wait, and a first run would provision at once instead of waiting for the signal or the
    // limit.
    sender_ = std::move(sender);
    StartupParams params{HostPaths{DataDir(data_dir()), dir_ / "resources", dir_ / "uv"},
                         // The registration runs late on a thread of its own, which may outlive
                         // the fixture: it holds the log, not the fixture.
                         [log = schemes_](const std::string& scheme) -> Status {
                           std::lock_guard lock(log->mutex);
                           // Logged before the result is returned, so a scheme whose registration
                           // fails appears in the list as well.
                           log->registered.push_back(scheme);
                           if (std::this_thread::get_id() == log->main_thread) {
                             log->on_main_thread = true;
                           }
                           return log->result;
                         },
                         std::move(receiver), limit};
    return run_startup_hook(shell_, std::move(params), actions_, workers_);
  }

  ScratchDir dir_;
  FakeShell shell_;
  testing::FakeEnv env_{testing::FakeEnv::Clock::kReal};
  // Declared after env_, which it refers to, and so destroyed before it.
  StartupWorkers workers_{env_};
  std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
  std::unique_ptr<UiReadySignal> sender_;
  // The schemes registered once the work started so far has ended (the side work's pause is
  // only recorded: the clock is the real one).
  std::vector<std::string> registered() {
    EXPECT_TRUE(env_.drain());
    std::lock_guard lock(schemes_->mutex);
    return schemes_->registered;
  }

  struct SchemeLog {
    // Taken when the fixture is built, on the thread that later calls start(); the registration
    // compares its own thread with this one.
    const std::thread::id main_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> registered;
    bool on_main_thread = false;
    // Success by default. A test that wants failing registrations sets it before start(), as the
    // worker may read it from then on.
    Status result;
  };
  std::shared_ptr<SchemeLog> schemes_ = std::make_shared<SchemeLog>();
};

TEST_F(StartupTest, FirstRunShowsSetupAndProvisionsRightAfterUiReady) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_FALSE(shell_.window("setup")->focused) << "shown without taking the focus";

  // Provisioning and the scheme registration wait for the page.
  EXPECT_FALSE(actions_->wait_for("provision", 200ms));
  {
    std::lock_guard lock(schemes_->mutex);
    EXPECT_TRUE(schemes_->registered.empty());
  }
  const auto sent = std::chrono::steady_clock::now();
  sender_->send();
  ASSERT_TRUE(actions_->wait_for("provision", 5s));
  // Two seconds is well below the 10 s limit, so passing shows that the signal released the worker
  // and not the limit.
  EXPECT_LT(actions_->time_of("provision") - sent, 2s);
  // registered() first lets the started work end, so the pauses and calls compared below are
  // complete.
  EXPECT_EQ(registered(), std::vector<std::string>{"tessaline"});
  EXPECT_EQ(env_.sleeps(), std::vector<std::chrono::milliseconds>{kSideWorkDelay});

  // A first run starts neither the server nor the update check.
  EXPECT_EQ(actions_->calls(), std::vector<std::string>{"provision"});
}

TEST_F(StartupTest, FirstRunProvisionsAfterTheLimitWhenThePageNeverAnswers) {
  // Read before the hook runs, so the measured span includes the worker's whole wait and cannot
  // fall short of 300 ms. The sender stays alive and silent, which leaves the limit as the only
  // way out.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(300ms));
  ASSERT_TRUE(actions_->wait_for("provision", 5s));
  EXPECT_GE(actions_->time_of("provision") - started, 300ms);
}

TEST_F(StartupTest, CompletedSetupLaunchesServerAndUpdateWithSetupHidden) {
  touch(data_dir() / "setup_complete");
  // The last run was killed while it replaced .env.
  touch(data_dir() / ".env");
  touch(data_dir() / ".env.tmp");
  ASSERT_TRUE(start());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / ".env.tmp"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / ".env"));
  // This is the second of the worker's two calls, so once it is seen, start_server has been
  // recorded too and the order can be compared.
  ASSERT_TRUE(actions_->wait_for("start_update_worker", 5s));
  EXPECT_EQ(actions_->calls(), (std::vector<std::string>{"start_server", "start_update_worker"}));
  EXPECT_FALSE(shell_.window("setup")->visible);
  // The helper programs of the registration run after the server launch started, off the
  // main thread.
  EXPECT_EQ(registered(), std::vector<std::string>{"tessaline"});
  // Taken only after registered() has returned and released the same mutex, which is not
  // recursive.
  std::lock_guard lock(schemes_->mutex);
  EXPECT_FALSE(schemes_->on_main_thread);
}

TEST_F(StartupTest, AMarkerThatIsADanglingLinkCountsAsFirstRun) {
  std::filesystem::create_directories(data_dir());
  std::error_code ec;
  // The link itself exists but its target is never created, so a check that follows links finds no
  // marker.
  std::filesystem::create_symlink(dir_ / "gone", data_dir() / "setup_complete", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(start());
  EXPECT_TRUE(shell_.window("setup")->visible);
}

TEST_F(StartupTest, AStoreCutShortIsFinishedBeforeAnythingReadsTheProvider) {
  std::filesystem::create_directories(data_dir());
  touch(data_dir() / "setup_complete");
  // The state a cut-short store leaves: .env already holds an OpenAI key while config.yaml still
  // names anthropic. The repair has to change the model along with the provider.
  std::ofstream(data_dir() / ".env") << "OPENAI_API_KEY=sk-proj-secret-code\n";
  std::ofstream(data_dir() / "config.yaml") << "ai:\n  provider: \"anthropic\"\n  model: \"m\"\n";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The hook repairs the file on the calling thread before it starts the worker, so the result can
  // be read without waiting.
  std::ifstream in(data_dir() / "config.yaml");
  const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(config,
            "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n  model: \"gpt-5.6\"\n");
  EXPECT_NE(log.find("[tessaline] ai.provider set to openai to match the stored access code"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the code was logged";
}

TEST(HostPaths, FolderFailuresAreFatalAndTheUvLocationFollowsTheExecutable) {
  Result<HostPaths> paths =
      host_paths_from(std::filesystem::path("/d"), std::filesystem::path("/r"),
                      std::filesystem::path("/opt/t"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->data_dir.root(), "/d");
  EXPECT_EQ(paths->resource_dir, "/r");
  EXPECT_EQ(paths->uv, "/opt/t/uv");

  struct Case {
    Result<std::filesystem::path> data, resources;
    const char* error;
  };
  // In the second row both folders fail: the data folder is checked first, so its error is the one
  // reported.
  const Case cases[] = {
      {make_error("no home folder"), std::filesystem::path("/r"),
       "Could not resolve app data dir: no home folder"},
      {make_error("no home folder"), make_error("gone"),
       "Could not resolve app data dir: no home folder"},
      {std::filesystem::path("/d"), make_error("No such file or directory"),
       "Could not resolve resource dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    // The executable's folder is valid in each row, which leaves the other two as the only source
    // of failure.
    Result<HostPaths> failed = host_paths_from(c.data, c.resources, std::filesystem::path("/x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }

  EXPECT_EQ(uv_location(std::filesystem::path("/opt/t")), std::filesystem::path("/opt/t/uv"));
  EXPECT_EQ(uv_location(make_error("gone")), std::filesystem::path("uv"));
  EXPECT_EQ(uv_location(std::filesystem::path()), std::filesystem::path("uv"));
}

TEST(SchemeRegistration, StopsAtTheFirstFailureAndStartUpGoesOn) {
  // Only the first of two configured schemes is attempted when it fails.
  struct TwoSchemes : StartupTest {
    // Built by hand inside a plain TEST because this case needs its own shell options. TestBody is
    // pure virtual in the base class, so it needs an empty override.
    TwoSchemes()
        : StartupTest(FakeShellOptions{true,
                                       {"Tessaline", "0.1.1078", "com.tessaline.desktop",
                                        {"tessaline", "tessaline-dev"}},
                                       {}}) {}
    void TestBody() override {}
  } host;
  host.schemes_->result = make_error("xdg-mime missing");
  touch(host.data_dir() / "setup_complete");
  // The hook still succeeds, since registration happens later on a worker and its failure only
  // ends the loop: "tessaline" is tried and fails, "tessaline-dev" is never reached.
  EXPECT_TRUE(host.start());
  EXPECT_EQ(host.registered(), std::vector<std::string>{"tessaline"});
}

// Deep links at start-up and from a second launch reach the intake, with the scheme compared in
// lower case; other arguments do not.
class DeepLinkStartupTest : public StartupTest {
 public:
  // The three start URLs give, in order, code abc from the path, a refusal because no code is
  // present, and code def from the query.
  DeepLinkStartupTest()
      : StartupTest(FakeShellOptions{true,
                                     {"Tessaline", "0.1.1078", "com.tessaline.desktop",
                                      {"tessaline"}},
                                     {"tessaline://token/abc", "tessaline://token",
                                      "tessaline://?value=def"}}) {}
};

TEST_F(DeepLinkStartupTest, StartUrlsAndSecondLaunchesReachTheIntake) {
  ASSERT_TRUE(start());
  // Of these arguments only the two with the host's scheme may reach the handler, as the intake
  // would record a refusal for any other. The upper-case one is lowered up to its colon and yields
  // ghi.
  ASSERT_TRUE(shell_.deliver_second_instance(
      {"/usr/bin/tessaline", "--flag", "TESSALINE://token/ghi", "https://x/y",
       "tessaline://token/tok-1\nOPENAI_API_KEY=sk-x"},
      "/tmp"));
  shell_.run_pending_tasks();
  std::vector<std::string> calls = actions_->calls();
  // No marker was written, so this is a first run whose worker may provision on its own thread;
  // dropping that call keeps the comparison independent of timing.
  std::erase(calls, "provision");
  // A link broken by a line feed is refused, not glued into one code.
  EXPECT_EQ(calls, (std::vector<std::string>{"code:abc", "refused", "code:def", "code:ghi",
                                             "refused"}));
}

}  // namespace
}  // namespace tessaline
