#include "app/startup.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/host.h"
#include "app/testing/recorded_operations.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::FakeShellOptions;
using testing::RecordedOperations;

void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "1";
}

// A host on a fake shell with a scratch data folder and a resource folder holding the tray icon.
class StartupTest : public ::testing::Test {
 public:
  explicit StartupTest(FakeShellOptions options = {}) : shell_(std::move(options)) {
    touch(resources() / "icons" / "32x32.png");
    env_.data_dir = [this](std::string_view identifier) -> Result<std::filesystem::path> {
      EXPECT_EQ(identifier, "com.tessaline.desktop");
      return data_dir();
    };
    env_.resource_dir = [this]() -> Result<std::filesystem::path> { return resources(); };
    env_.executable_dir = [this]() -> Result<std::filesystem::path> { return dir_ / "bin"; };
    env_.register_scheme = [this](const AppIdentity&, const std::string& scheme) -> Status {
      registered_.push_back(scheme);
      return {};
    };
    env_.ui_ready_limit = 10s;
  }

  ~StartupTest() override {
    // The launch worker holds a handle to the App; let it finish before the shell goes.
    shell_.end_loop();
    if (auto signal = app_->ui_ready_signal()) signal->send();
    std::weak_ptr<App> weak = app_;
    app_.reset();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  }

  std::filesystem::path data_dir() const { return dir_ / "data" / "com.tessaline.desktop"; }
  std::filesystem::path resources() const { return dir_ / "resources"; }

  Status start() {
    install_host_hooks(*app_, slot_);
    return run_startup_hook(*app_, slot_, env_);
  }

  ScratchDir dir_;
  FakeShell shell_;
  RecordedOperations recorded_;
  AppHandle app_ = App::create(shell_, recorded_.operations());
  std::shared_ptr<ServerSlot> slot_ = std::make_shared<ServerSlot>();
  StartupEnvironment env_;
  std::vector<std::string> registered_;
};

TEST_F(StartupTest, FirstRunShowsSetupAndProvisionsRightAfterUiReady) {
  ASSERT_TRUE(start());

  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  const AppState* state = app_->app_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->data_dir, data_dir());
  EXPECT_EQ(state->resource_dir, resources());
  EXPECT_EQ(state->server_slot, slot_);
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_EQ(registered_, std::vector<std::string>{"tessaline"});
  EXPECT_FALSE(shell_.application_menu().empty());
  EXPECT_NE(shell_.tray("main"), nullptr);

  // Provisioning waits for the page.
  EXPECT_FALSE(recorded_.wait_for("provision", 200ms));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell_.invoke("setup", "ui_ready")->outcome());
  ASSERT_TRUE(recorded_.wait_for("provision", 5s));
  EXPECT_LT(recorded_.time_of("provision") - sent, 2s);
  EXPECT_EQ(recorded_.uv, dir_ / "bin" / "uv");
  EXPECT_EQ(recorded_.data_dir, data_dir());
  EXPECT_EQ(recorded_.resource_dir, resources());

  // A first run starts neither the server nor the update check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorded_.calls(), std::vector<std::string>{"provision"});
}

TEST_F(StartupTest, FirstRunProvisionsAfterTheLimitWhenThePageNeverAnswers) {
  env_.ui_ready_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorded_.wait_for("provision", 5s));
  EXPECT_GE(recorded_.time_of("provision") - started, 300ms);
}

TEST_F(StartupTest, CompletedSetupLaunchesServerAndUpdateWithSetupHidden) {
  touch(data_dir() / "setup_complete");
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorded_.wait_for("start_update_worker", 5s));
  EXPECT_EQ(recorded_.calls(),
            (std::vector<std::string>{"spawn_server_launch", "start_update_worker"}));
  EXPECT_EQ(recorded_.data_dir, data_dir());
  EXPECT_FALSE(shell_.window("setup")->visible);
  // The page's ui_ready still succeeds; nobody waits for it.
  EXPECT_TRUE(shell_.invoke("setup", "ui_ready")->outcome());
}

TEST_F(StartupTest, AMarkerThatIsADanglingLinkCountsAsFirstRun) {
  std::filesystem::create_directories(data_dir());
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "gone", data_dir() / "setup_complete", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(start());
  EXPECT_TRUE(shell_.window("setup")->visible);
}

TEST_F(StartupTest, FatalAndBuildFailures) {
  struct Case {
    const char* what;
    std::function<void(StartupTest&)> arrange;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"data dir",
       [](StartupTest& t) {
         t.env_.data_dir = [](std::string_view) -> Result<std::filesystem::path> {
           return make_error("no home folder");
         };
       },
       "Could not resolve app data dir: no home folder"},
      {"resource dir",
       [](StartupTest& t) {
         t.env_.resource_dir = []() -> Result<std::filesystem::path> {
           return make_error("No such file or directory");
         };
       },
       "Could not resolve resource dir: No such file or directory"},
      {"tray icon",
       [](StartupTest& t) {
         std::filesystem::remove(t.resources() / "icons" / "32x32.png");
       },
       "Could not read the tray icon"},
      {"tray", [](StartupTest& t) { t.shell_.fail_tray_creation("no notification area"); },
       "no notification area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh host.
    struct Fresh : StartupTest {
      void TestBody() override {}
    } fresh;
    c.arrange(fresh);
    Status status = fresh.start();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with(c.error_prefix)) << status.error();
  }
}

TEST_F(StartupTest, UvLocation) {
  EXPECT_EQ(uv_location(std::filesystem::path("/opt/t")), std::filesystem::path("/opt/t/uv"));
  EXPECT_EQ(uv_location(make_error("gone")), std::filesystem::path("uv"));
  EXPECT_EQ(uv_location(std::filesystem::path()), std::filesystem::path("uv"));
}

TEST_F(StartupTest, SchemeRegistrationStopsAtTheFirstFailureAndStartUpGoesOn) {
  // Only the first of two configured schemes is attempted when it fails.
  struct TwoSchemes : StartupTest {
    TwoSchemes()
        : StartupTest(FakeShellOptions{true,
                                       {"Tessaline", "0.1.1078", "com.tessaline.desktop",
                                        {"tessaline", "tessaline-dev"}},
                                       {}}) {}
    void TestBody() override {}
  } host;
  host.env_.register_scheme = [&](const AppIdentity&, const std::string& scheme) -> Status {
    host.registered_.push_back(scheme);
    return make_error("xdg-mime missing");
  };
  EXPECT_TRUE(host.start());
  EXPECT_EQ(host.registered_, std::vector<std::string>{"tessaline"});
}

// Deep links at start-up and from a second launch reach the intake; a second launch also brings
// the application forward.
class DeepLinkStartupTest : public StartupTest {
 public:
  DeepLinkStartupTest()
      : StartupTest(FakeShellOptions{true,
                                     {"Tessaline", "0.1.1078", "com.tessaline.desktop",
                                      {"tessaline"}},
                                     {"tessaline://token/abc", "tessaline://token",
                                      "tessaline://?value=def"}}) {}
};

TEST_F(DeepLinkStartupTest, StartUrlsAndSecondLaunchesReachTheIntake) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_.deliver_second_instance(
      {"/usr/bin/tessaline", "--flag", "TESSALINE://token/ghi", "https://x/y"}, "/tmp"));
  shell_.run_pending_tasks();
  std::vector<std::string> calls = recorded_.calls();
  std::erase(calls, "provision");
  EXPECT_EQ(calls, (std::vector<std::string>{"receive_deep_link_code:abc",
                                             "receive_deep_link_code:def",
                                             "receive_deep_link_code:ghi",
                                             "reveal_application"}));
}

}  // namespace
}  // namespace tessaline
