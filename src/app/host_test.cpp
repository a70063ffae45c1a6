#include "app/host.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "platform/files.h"
#include "support/testing/fake_env.h"
#include "update/testing/release_fixture.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "1";
}

// The whole host on a fake shell: a scratch data folder, resources with the tray icon only, no
// uv and no Python environment, so that provisioning and server launches fail at once (their
// pauses go to a fake clock).
class HostTest : public ::testing::Test {
 protected:
  HostTest() { touch(dir_ / "resources" / "icons" / "32x32.png"); }

  Host& make_host() {
    Host::Outside outside;
    outside.register_scheme = [](const std::string&) -> Status { return {}; };
    outside.ui_ready_limit = 10s;
    outside.updater = updater_;
    // The resume watch pauses for ever; these tests drain their workers.
    outside.time_asleep = nullptr;
    host_.emplace(shell_,
                  HostPaths{DataDir(dir_ / "data"), dir_ / "resources", dir_ / "no-uv" / "uv"},
                  std::make_shared<ServerSlot>(), env_, std::move(outside));
    host_->install_hooks();
    return *host_;
  }

  // Lets the workers finish what they were asked, running the main-thread tasks they post
  // (which may ask for more work) until none is left; false when work is still running after
  // the fake environment's limit.
  bool settle() {
    do {
      if (!env_.drain()) return false;
    } while (shell_.run_pending_tasks() > 0);
    return true;
  }

  // Once the work has settled: the payload of the event named `name`.
  std::optional<Json> event_after_work(const std::string& name) {
    if (!settle()) return std::nullopt;
    for (const testing::EmittedEvent& e : shell_.events()) {
      if (e.event == name) return e.payload;
    }
    return std::nullopt;
  }

  std::string updater_log() const {
    Result<std::string> text = read_file_bytes(dir_ / "data" / "updater.log");
    return text ? *text : std::string();
  }

  bool paused_for_the_update_check() const {
    for (std::chrono::milliseconds pause : env_.sleeps()) {
      if (pause == kUpdateCheckDelay) return true;
    }
    return false;
  }

  ScratchDir dir_;
  // Asks a loopback port where nothing listens.
  UpdaterConfig updater_ = [this] {
    UpdaterConfig config;
    config.endpoints = {"https://127.0.0.1:" + std::to_string(testing::closed_port()) +
                        "/downloads/latest.json"};
    config.trusted_keys = built_in_update_keys();
    config.current_version = "0.1.1078";
    config.program_dir = dir_ / "program";
    config.data_dir = dir_ / "data";
    return config;
  }();
  FakeShell shell_;
  testing::FakeEnv env_;
  std::optional<Host> host_;
};

TEST_F(HostTest, FirstRunProvisionsAfterUiReadyAndTakesDeepLinksIntoTheForm) {
  Host& host = make_host();
  ASSERT_TRUE(host.start());
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_FALSE(shell_.application_menu().empty());
  ASSERT_NE(shell_.tray("main"), nullptr);

  // The page's ui_ready reaches the launch worker, which provisions with the missing uv.
  ASSERT_TRUE(shell_.invoke("setup", "ui_ready")->outcome());
  const std::optional<Json> error = event_after_work("setup-error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->get<std::string>().starts_with("Failed to run uv: ")) << *error;
  EXPECT_EQ(shell_.events().front().event, "setup-progress");

  // A second launch with a deep link hands the code to the form and brings the window forward.
  ASSERT_TRUE(shell_.request_close("setup"));
  EXPECT_FALSE(shell_.window("setup")->visible);
  ASSERT_TRUE(shell_.deliver_second_instance({"tessaline", "tessaline://token/abc"}, "/"));
  shell_.run_pending_tasks();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_TRUE(shell_.window("setup")->focused);
  EXPECT_EQ(shell_.events().back().event, "deep-link-token");
  EXPECT_EQ(shell_.events().back().payload, Json("abc"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / ".env")) << "nothing is stored yet";

  // A first run starts no update worker: no pause before a check, no line in updater.log.
  ASSERT_TRUE(env_.drain());
  EXPECT_FALSE(paused_for_the_update_check());
  EXPECT_EQ(updater_log(), "");
}

TEST_F(HostTest, CompletedSetupLaunchesTheServerAndTheMenusReachTheWindows) {
  touch(dir_ / "data" / "setup_complete");
  Host& host = make_host();
  ASSERT_TRUE(host.start());
  EXPECT_FALSE(shell_.window("setup")->visible);

  // No environment: the launch fails three times and brings the setup window forward.
  const std::optional<Json> error = event_after_work("server-error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->get<std::string>().starts_with("Failed to start combined_dashboard.py: "));
  EXPECT_TRUE(shell_.window("setup")->visible);

  // New Window opens a dashboard window at the base URL; the window events reach the registry.
  shell_.choose_menu_item("new_window");
  shell_.run_pending_tasks();
  ASSERT_TRUE(shell_.has_window("main"));
  EXPECT_EQ(shell_.window("main")->url, std::string(kDashboardBaseUrl));
  ASSERT_TRUE(shell_.request_close("main"));
  EXPECT_TRUE(host.windows().entries().empty());

  // The tray's Claude Code item brings the setup window forward with the wizard's paths, and the
  // wizard's commands take the data folder it was given.
  ASSERT_TRUE(shell_.request_close("setup"));
  shell_.choose_tray_item("main", "claude");
  EXPECT_TRUE(shell_.window("setup")->visible);
  const std::vector<testing::EmittedEvent> events = shell_.events();
  ASSERT_GE(events.size(), 2u);
  const testing::EmittedEvent& env = events[events.size() - 2];
  EXPECT_EQ(env.event, "wizard_env");
  EXPECT_EQ(env.payload, (Json{{"data_dir", (dir_ / "data").string()},
                               {"resources_dir", (dir_ / "resources").string()},
                               {"python_path", DataDir(dir_ / "data").venv_interpreter().string()}}));
  EXPECT_EQ(events.back().event, "wizard_needed");
  auto saved = shell_.invoke("setup", "wizard_save_state",
                             Json{{"dataDir", env.payload["data_dir"]},
                                  {"currentStep", "welcome"},
                                  {"dataJson", "{}"}});
  ASSERT_TRUE(saved->outcome()) << saved->outcome().error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "wizard_state.json"));

  // Quit asks the loop to exit; once the loop is gone the host's end joins its workers.
  shell_.choose_tray_item("main", "quit");
  EXPECT_EQ(shell_.exit_code(), 0);
  EXPECT_TRUE(host.flags().quitting);
  shell_.end_loop();
  EXPECT_TRUE(host.finish(deadline_in(Host::kStopLimit)).ok());
}

// A worker stuck in a call that does not look at its stop request (here the update check's pause,
// which this environment makes deaf to it) is named, and the end of the run does not wait for it
// past the deadline.
TEST_F(HostTest, AWorkerBlockedInASlowCallDoesNotHoldQuitPastTheDeadline) {
  touch(dir_ / "data" / "setup_complete");
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  bool released = false;
  env_.on_sleep = [&](std::chrono::milliseconds pause) {
    if (pause != kUpdateCheckDelay) {
      std::this_thread::sleep_for(1ms);
      env_.advance(pause);
      return;
    }
    std::unique_lock lock(mutex);
    paused = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  Host& host = make_host();
  ASSERT_TRUE(host.start());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return paused; }));
  }
  shell_.end_loop();
  const auto asked = std::chrono::steady_clock::now();
  Status finished = host.finish(deadline_in(300ms));
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "update check did not stop in time");
  EXPECT_LT(waited, 2s);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Released, it sees the stop and the host goes as usual.
  host_.reset();
  EXPECT_EQ(updater_log(), "") << "a stopped worker checks nothing";
}

TEST_F(HostTest, ADirectLaunchChecksForUpdatesAfterItsPauseAndShowsAFailureInTheTray) {
  touch(dir_ / "data" / "setup_complete");
  // What a kill during the last run's update left: the download and a half-unpacked release.
  touch(DataDir(dir_ / "data").update_download());
  testing::make_program_folder(dir_ / "folder", "0.1.1078");
  touch(dir_ / "folder" / "versions" / ".incoming-0.1.1079" / "resources" / "page.dat");
  updater_.program_dir = dir_ / "folder" / "versions" / "0.1.1078";
  Host& host = make_host();
  ASSERT_TRUE(host.start());
  EXPECT_FALSE(std::filesystem::exists(DataDir(dir_ / "data").update_download()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "folder" / "versions" / ".incoming-0.1.1079"));
  EXPECT_TRUE(std::filesystem::exists(updater_.program_dir / "tessaline"));
  // The tray changes on the main thread, after the line is written.
  ASSERT_TRUE(settle());

  EXPECT_TRUE(paused_for_the_update_check());
  const std::string log = updater_log();
  EXPECT_NE(log.find("  Checking for updates (current v0.1.1078)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  Update check failed: could not download https://127.0.0.1:"),
            std::string::npos)
      << log;
  const TrayOptions* tray = shell_.tray("main");
  ASSERT_NE(tray, nullptr);
  ASSERT_FALSE(tray->menu.empty());
  EXPECT_EQ(tray->menu.front().id, "update_failed");
  EXPECT_EQ(tray->tooltip, "Tessaline — last update didn't complete");
}

TEST_F(HostTest, AMissingTrayIconFailsTheStart) {
  std::filesystem::remove(dir_ / "resources" / "icons" / "32x32.png");
  Host& host = make_host();
  Status started = host.start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Could not read the tray icon")) << started.error();
}

}  // namespace
}  // namespace tessaline
