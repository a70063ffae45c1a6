#include "windows/dashboard_windows.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/file_text.h"

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"
#include "support/lines.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays the event loop for a restore: the worker's pause hands control to the test thread, which
// runs every queued main-thread task (and an optional step of the test's own) before the worker
// goes on. Deterministic: a window task has always run before the worker looks at the result.
class MainLoopPump {
 public:
  std::function<void(milliseconds)> pause() {
    return [this](milliseconds length) {
      std::unique_lock lock(mutex_);
      pauses_.push_back(length);
      const int ticket = ++requested_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return served_ >= ticket; });
    };
  }

  // Runs until the restore is over; between(n) runs right after the n-th window task.
  void run(testing::FakeShell& shell, const DashboardWindows& windows,
           const std::function<void(int)>& between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (windows.restoring() && std::chrono::steady_clock::now() < deadline) {
      int ticket;
      {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, milliseconds(5), [&] { return requested_ > served_; });
        ticket = requested_;
      }
      shell.run_pending_tasks();
      if (ticket > served_) {
        if (between) between(ticket);
        std::lock_guard lock(mutex_);
        served_ = ticket;
        cv_.notify_all();
      }
    }
    shell.run_pending_tasks();  // the focus task posted last
  }

  std::vector<milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int requested_ = 0;
  int served_ = 0;
  std::vector<milliseconds> pauses_;
};

class DashboardWindowsTest : public ::testing::Test {
 protected:
  DashboardWindowsTest() { env_.on_sleep = pump_.pause(); }

  std::string state_file() {
    windows_.flush_saves();
    return file_text(data_ / "last_route");
  }
  // Puts a text no save would write into the file, to see whether anything writes it after.
  void mark_state_file() {
    windows_.flush_saves();
    save_state_file("untouched");
  }
  void save_state_file(const std::string& text) {
    windows_.flush_saves();  // a save still on its way would land after this
    ASSERT_TRUE(write_file(data_ / "last_route", text).ok());
  }

  std::vector<std::string> dashboard_urls() const {
    std::vector<std::string> urls;
    for (const std::string& label : shell_.window_labels()) {
      if (is_dashboard_label(label)) urls.push_back(shell_.window(label)->url);
    }
    return urls;
  }

  std::string focused_label() const {
    for (const std::string& label : shell_.window_labels()) {
      if (shell_.window(label)->focused) return label;
    }
    return "";
  }

  // The diagnostic lines since the last env_.clear(), each with its line feed.
  std::string logged() const {
    std::string text;
    for (const std::string& line : env_.lines()) text += line + "\n";
    return text;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(file_text(data_ / "updater.log"))) {
      lines.push_back(line.size() > 22 ? line.substr(22) : line);  // without the time stamp
    }
    return lines;
  }

  ScratchDir data_;
  testing::FakeShell shell_;
  MainLoopPump pump_;
  testing::FakeEnv env_;
  DashboardWindows windows_{shell_, DataDir(data_.path()), env_};
};

TEST_F(DashboardWindowsTest, OpensWindowsWithCountedLabelsAndTheirOptions) {
  ASSERT_EQ(windows_.open_dashboard_window("http://127.0.0.1:9222/workshop?x=3#top").value(),
            "main");
  const testing::FakeWindow* main = shell_.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->options.url, "http://127.0.0.1:9222/workshop?x=3#top");
  EXPECT_EQ(main->options.title, "Tessaline");
  EXPECT_EQ(main->options.inner_size, (Size{1280, 860}));
  EXPECT_EQ(main->options.min_inner_size, (Size{880, 600}));
  EXPECT_TRUE(main->options.on_page_load && main->options.on_new_window);

  windows_.new_window();
  EXPECT_EQ(state_file(), R"({"focused":1,"routes":["/workshop","/"]})");

  // Closing "main" never gives the label back; a failed creation uses one up too.
  windows_.close_requested("main");
  ASSERT_TRUE(shell_.request_close("main").ok());
  shell_.fail_window_creation("no display");
  env_.clear();
  windows_.new_tab();
  windows_.new_window();
  windows_.open_help();
  shell_.fail_window_creation("still no display");
  windows_.open_help();
  const std::string errors = logged();
  EXPECT_EQ(errors,
            "[shell] new tab failed: no display\n"
            "[shell] couldn't open Help: still no display\n");
  EXPECT_THAT(shell_.created_labels(), ElementsAre("main", "main-1", "main-3", "main-4"));
  EXPECT_EQ(shell_.window("main-4")->url, "http://127.0.0.1:9222/help");
  // The failed windows keep their registry entries.
  EXPECT_EQ(windows_.entries(), (std::vector<WindowEntry>{{"main-1", "/"},
                                                          {"main-2", "/"},
                                                          {"main-3", "/"},
                                                          {"main-4", "/help"},
                                                          {"main-5", "/help"}}));
}

TEST_F(DashboardWindowsTest, PageLoadsFollowTheRoute) {
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/workshop").ok());
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/").ok());
  // The first load of each page, at the route it was opened with, changes nothing: no write.
  mark_state_file();
  ASSERT_TRUE(shell_.load_page("main", "http://127.0.0.1:9222/workshop").ok());
  windows_.focus_gained("main-1");
  EXPECT_EQ(state_file(), "untouched");
  ASSERT_TRUE(shell_.load_page("main", "http://127.0.0.1:9222/clients?id=4#notes").ok());
  EXPECT_EQ(state_file(), R"({"focused":1,"routes":["/clients?id=4#notes","/"]})");
  // A page from elsewhere, or a non-dashboard form of the address, changes nothing.
  for (const char* elsewhere : {"https://127.0.0.1:9222/x", "http://localhost:9222/x",
                                "about:blank", "not a url"}) {
    ASSERT_TRUE(shell_.load_page("main", elsewhere).ok());
  }
  EXPECT_EQ(windows_.entries()[0].route, "/clients?id=4#notes");
}

TEST_F(DashboardWindowsTest, NewWindowRequestsForTheDashboardOpenAWindowOnTheMainThread) {
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/workshop").ok());
  ASSERT_TRUE(shell_.request_new_window("main", "http://127.0.0.1:9222/clients/7").ok());
  EXPECT_FALSE(shell_.has_window("main-1"));  // never created inside the handler
  shell_.run_pending_tasks();
  ASSERT_TRUE(shell_.has_window("main-1"));
  EXPECT_EQ(shell_.window("main-1")->url, "http://127.0.0.1:9222/clients/7");
  EXPECT_EQ(windows_.entries().back(), (WindowEntry{"main-1", "/clients/7"}));

  shell_.fail_window_creation("boom");
  ASSERT_TRUE(shell_.request_new_window("main-1", "http://127.0.0.1:9222/x").ok());
  env_.clear();
  shell_.run_pending_tasks();
  EXPECT_EQ(logged(),
            "[shell] couldn't open the link in a new window: boom\n");
}

// One click whose script asks for five windows gets one; the page gets another only a second
// later, and each window's page is counted on its own.
TEST(DashboardWindowsRequests, APageGetsOneNewWindowPerClick) {
  ScratchDir data;
  testing::FakeShell shell;
  testing::FakeEnv env;  // its clock moves only with env.sleep
  DashboardWindows windows{shell, DataDir(data.path()), env};
  ASSERT_TRUE(windows.open_dashboard_window("http://127.0.0.1:9222/workshop").ok());

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(shell.request_new_window("main", "http://127.0.0.1:9222/clients/" + std::to_string(i)).ok());
  }
  shell.run_pending_tasks();
  EXPECT_THAT(shell.created_labels(), ElementsAre("main", "main-1"));
  EXPECT_EQ(shell.window("main-1")->url, "http://127.0.0.1:9222/clients/0");
  EXPECT_EQ(env.lines().size(), 4u);
  EXPECT_EQ(env.lines().front(),
            "[shell] refused another new window for the page of main within a second");

  // Another window's page is not held back by the first one's click.
  ASSERT_TRUE(shell.request_new_window("main-1", "http://127.0.0.1:9222/help").ok());
  env.sleep(std::chrono::milliseconds(999));
  ASSERT_TRUE(shell.request_new_window("main", "http://127.0.0.1:9222/late").ok());
  env.sleep(std::chrono::milliseconds(1));
  ASSERT_TRUE(shell.request_new_window("main", "http://127.0.0.1:9222/next").ok());
  shell.run_pending_tasks();
  EXPECT_THAT(shell.created_labels(), ElementsAre("main", "main-1", "main-2", "main-3"));
  EXPECT_EQ(shell.window("main-2")->url, "http://127.0.0.1:9222/help");
  EXPECT_EQ(shell.window("main-3")->url, "http://127.0.0.1:9222/next");
  windows.flush_saves();
  EXPECT_EQ(file_text(data / "last_route"),
            R"({"focused":3,"routes":["/workshop","/clients/0","/help","/next"]})");
}

// Every open window is saved for the next start, which reopens twenty: no way opens a
// twenty-first, and nothing of a refused one is saved. A closed window makes room again.
TEST_F(DashboardWindowsTest, NoMoreWindowsThanARestoreReopens) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/r" + std::to_string(i)).ok());
  }
  const std::string saved = state_file();
  env_.clear();
  windows_.new_window();
  windows_.open_help();
  ASSERT_TRUE(shell_.request_new_window("main-3", "http://127.0.0.1:9222/clients/7").ok());
  shell_.run_pending_tasks();
  EXPECT_EQ(logged(),
            "[shell] new window failed: 20 dashboard windows are open, the most there can be\n"
            "[shell] couldn't open Help: 20 dashboard windows are open, the most there can be\n"
            "[shell] couldn't open the link in a new window: 20 dashboard windows are open, the "
            "most there can be\n");
  EXPECT_EQ(dashboard_urls().size(), 20u);
  EXPECT_EQ(windows_.entries().size(), 20u);
  EXPECT_EQ(state_file(), saved);

  windows_.close_requested("main-5");
  ASSERT_TRUE(shell_.request_close("main-5").ok());
  windows_.new_tab();
  EXPECT_EQ(dashboard_urls().size(), 20u);
  EXPECT_EQ(dashboard_urls().back(), "http://127.0.0.1:9222");
}

TEST_F(DashboardWindowsTest, FocusAndCloseBookkeepingFollowTheWindows) {
  for (const char* route : {"/a", "/b", "/c"}) {
    ASSERT_TRUE(windows_.open_dashboard_window(std::string("http://127.0.0.1:9222") + route).ok());
  }
  windows_.focus_gained("main-1");
  EXPECT_EQ(state_file(), R"({"focused":1,"routes":["/a","/b","/c"]})");
  windows_.close_requested("main-1");
  EXPECT_EQ(windows_.focused(), std::nullopt);
  EXPECT_EQ(state_file(), R"({"focused":0,"routes":["/a","/c"]})");
  windows_.focus_gained("main-2");
  windows_.close_requested("main");
  EXPECT_EQ(state_file(), R"({"focused":0,"routes":["/c"]})");
  windows_.close_requested("main-2");
  EXPECT_EQ(state_file(), R"({"focused":0,"routes":[]})");
  // No temporary file is left beside it.
  EXPECT_FALSE(fs::exists(data_ / "last_route.tmp"));
}

TEST_F(DashboardWindowsTest, ReloadPicksTheFocusedDashboardWindow) {
  windows_.reload();  // no dashboard window: nothing happens
  EXPECT_TRUE(shell_.window("setup")->scripts.empty());

  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/a").ok());
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/b").ok());
  ASSERT_TRUE(shell_.give_focus("main-1").ok());
  windows_.reload();
  EXPECT_TRUE(shell_.window("main")->scripts.empty());
  EXPECT_THAT(shell_.window("main-1")->scripts, ElementsAre("window.location.reload()"));

  ASSERT_TRUE(shell_.give_focus("setup").ok());  // no dashboard window focused: the first one
  windows_.reload();
  EXPECT_THAT(shell_.window("main")->scripts, ElementsAre("window.location.reload()"));
}

// ----- show or restore -----

TEST_F(DashboardWindowsTest, RestoreReopensTwentyOfTwentyFiveInOrderAndFocusesTheLast) {
  std::string routes;
  for (int i = 0; i < 25; ++i) routes += (i ? ",\"/r" : "\"/r") + std::to_string(i) + "\"";
  save_state_file("{\"focused\":30,\"routes\":[" + routes + "]}");

  windows_.show_or_restore_dashboards();
  windows_.show_or_restore_dashboards();  // a restore is running: nothing more
  pump_.run(shell_, windows_);

  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("http://127.0.0.1:9222/r" + std::to_string(i));
  EXPECT_EQ(dashboard_urls(), want);
  EXPECT_EQ(focused_label(), "main-19");
  EXPECT_EQ(pump_.pauses(), std::vector<milliseconds>(20, milliseconds(200)));
  EXPECT_THAT(log_lines(), ElementsAre("Window restore: 20/20 windows created"));
  EXPECT_FALSE(windows_.restoring());
}

// A host killed halfway through a restore must find the whole saved set next time: the file is
// left alone while the windows reopen, then written once with the restored windows.
TEST_F(DashboardWindowsTest, RestoreKeepsTheSavedSetUntilItIsDoneThenWritesOnce) {
  const std::string saved = R"({"focused":1,"routes":["/a","/clients/3","/c"]})";
  save_state_file(saved);
  windows_.show_or_restore_dashboards();
  std::vector<std::string> during;
  pump_.run(shell_, windows_, [&](int done) {
    // The restored windows load their pages and take the focus as they open.
    const std::string label = done == 1 ? "main" : "main-" + std::to_string(done - 1);
    if (shell_.has_window(label)) {
      ASSERT_TRUE(shell_.load_page(label, shell_.window(label)->url).ok());
      windows_.focus_gained(label);
    }
    during.push_back(state_file());
  });
  EXPECT_EQ(during, std::vector<std::string>(3, saved));
  EXPECT_THAT(shell_.created_labels(), ElementsAre("main", "main-1", "main-2"));
  EXPECT_EQ(state_file(), saved);  // the same windows, the saved one focused
  EXPECT_EQ(focused_label(), "main-1");

  // Late focus events of the windows it opened, the focus the restore gave and the pages' first
  // loads write nothing more; a real change does.
  mark_state_file();
  windows_.focus_gained("main-2");
  windows_.focus_gained("main");
  windows_.focus_gained("main-1");
  ASSERT_TRUE(shell_.load_page("main-2", "http://127.0.0.1:9222/c").ok());
  EXPECT_EQ(state_file(), "untouched");
  EXPECT_EQ(windows_.focused(), "main-1");
  windows_.focus_gained("main-2");  // after the restore's own focus event: the practitioner's
  EXPECT_EQ(state_file(), R"({"focused":2,"routes":["/a","/clients/3","/c"]})");
  mark_state_file();
  windows_.close_requested("main");
  EXPECT_EQ(state_file(), R"({"focused":1,"routes":["/clients/3","/c"]})");
}

// The saved focus counts the windows the restore created, not the saved routes: with the second
// of three failing, position 2 is past the two created and falls back to the first, and
// position 1 is the second window created, the one at /c.
TEST_F(DashboardWindowsTest, FailedWindowIsLoggedAndTheFocusIndexesTheCreatedWindows) {
  struct Case {
    int focused;
    const char* focused_url;
  };
  for (const Case& c : {Case{2, "http://127.0.0.1:9222/a"}, Case{1, "http://127.0.0.1:9222/c"},
                        Case{0, "http://127.0.0.1:9222/a"}}) {
    SCOPED_TRACE(c.focused);
    for (const std::string& label : shell_.window_labels()) {
      if (is_dashboard_label(label)) {
        ASSERT_TRUE(shell_.request_close(label).ok());
      }
    }
    fs::remove(data_ / "updater.log");
    save_state_file("{\"focused\":" + std::to_string(c.focused) +
                    ",\"routes\":[\"/a\",\"/b\",\"/c\"]}");
    const std::size_t before = shell_.created_labels().size();
    windows_.show_or_restore_dashboards();
    env_.clear();
    pump_.run(shell_, windows_, [&](int done) {
      // The pump counts the pauses of every restore so far: three per restore.
      if (done % 3 == 1) shell_.fail_window_creation("out of memory");
    });
    const std::string errors = logged();

    EXPECT_EQ(shell_.created_labels().size(), before + 2);
    EXPECT_THAT(dashboard_urls(), ElementsAre("http://127.0.0.1:9222/a", "http://127.0.0.1:9222/c"));
    EXPECT_THAT(errors, HasSubstr("[shell] couldn't reopen the window at /b: out of memory\n"));
    EXPECT_THAT(log_lines(), ElementsAre("Window restore failed at /b: out of memory",
                                         "Window restore: 2/3 windows created"));
    const std::string focused = focused_label();
    ASSERT_FALSE(focused.empty());
    EXPECT_EQ(shell_.window(focused)->url, c.focused_url);
  }
}

// A busy main thread runs the posted window tasks late, after the worker has posted them all.
// The summary still counts every window, and the saved one gets the focus.
TEST(DashboardWindowsUnderLoad, SummaryAndFocusWaitForTheWindowTasks) {
  ScratchDir data;
  testing::FakeShell shell;
  testing::FakeEnv env(testing::FakeEnv::Clock::kReal);
  ASSERT_TRUE(write_file(data / "last_route",
                         R"({"focused":4,"routes":["/a","/b","/c","/d","/e","/f"]})")
                  .ok());
  DashboardWindows windows{shell, DataDir(data.path()), env};
  windows.show_or_restore_dashboards();
  // Six window tasks and the one that follows them, none run yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shell.pending_tasks() < 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(shell.pending_tasks(), 7u);
  EXPECT_TRUE(windows.restoring());
  EXPECT_EQ(shell.run_pending_tasks(), 7u);

  // The worker writes updater.log once the main thread has run the last task.
  ASSERT_TRUE(env.drain());
  EXPECT_FALSE(windows.restoring());
  EXPECT_EQ(shell.created_labels().size(), 6u);
  const std::vector<std::string> lines = split_lines(file_text(data / "updater.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("  Window restore: 6/6 windows created"));
  EXPECT_TRUE(shell.window("main-4")->focused);
  EXPECT_FALSE(shell.window("main")->focused);
}

TEST_F(DashboardWindowsTest, RestoreWithoutUsableStateOpensTheWorkshop) {
  for (const std::string& text : {std::string(), std::string("{\"routes\":[\"//x\"]}"),
                                  std::string("\xff\xfe garbage")}) {
    SCOPED_TRACE(text);
    for (const std::string& label : shell_.window_labels()) {
      if (is_dashboard_label(label)) {
        ASSERT_TRUE(shell_.request_close(label).ok());
      }
    }
    if (text.empty()) {
      fs::remove(data_ / "last_route");
    } else {
      save_state_file(text);
    }
    windows_.show_or_restore_dashboards();
    pump_.run(shell_, windows_);
    EXPECT_THAT(dashboard_urls(), ElementsAre("http://127.0.0.1:9222/workshop"));
  }
}

TEST_F(DashboardWindowsTest, ExistingDashboardWindowIsBroughtForwardInsteadOfRestoring) {
  save_state_file(R"({"focused":0,"routes":["/a","/b"]})");
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/x").ok());
  shell_.set_minimized("main", true);
  ASSERT_TRUE(shell_.hide_window("main").ok());
  ASSERT_TRUE(shell_.give_focus("setup").ok());
  windows_.show_or_restore_dashboards();
  EXPECT_FALSE(windows_.restoring());
  const testing::FakeWindow* main = shell_.window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(dashboard_urls().size(), 1u);
}

TEST_F(DashboardWindowsTest, WindowsSavedAtQuitComeBackWithTheirFocus) {
  // The first run: three windows, the second one focused, then the host quits (no close
  // bookkeeping while quitting, so the file keeps all three).
  for (const char* route : {"/a", "/clients/3", "/c"}) {
    ASSERT_TRUE(windows_.open_dashboard_window(std::string("http://127.0.0.1:9222") + route).ok());
  }
  ASSERT_TRUE(shell_.give_focus("main-1").ok());
  windows_.focus_gained("main-1");
  windows_.flush_saves();  // as the host does at exit

  // The next run, with a fresh shell and windows state.
  testing::FakeShell next_shell;
  MainLoopPump next_pump;
  testing::FakeEnv next_env;
  next_env.on_sleep = next_pump.pause();
  DashboardWindows next_windows{next_shell, DataDir(data_.path()), next_env};
  next_windows.show_or_restore_dashboards();
  next_pump.run(next_shell, next_windows);
  EXPECT_THAT(next_shell.created_labels(), ElementsAre("main", "main-1", "main-2"));
  EXPECT_EQ(next_shell.window("main-1")->url, "http://127.0.0.1:9222/clients/3");
  EXPECT_TRUE(next_shell.window("main-1")->focused);
}

// The notice page's address carries its state as JSON in the fragment; decoded as the page
// does (decodeURIComponent, JSON.parse).
Json notice_state(const std::string& url) {
  const std::string page = "tessaline-app://setup/dashboard-stopped.html#";
  EXPECT_EQ(url.substr(0, page.size()), page);
  std::string decoded;
  for (std::size_t i = page.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      decoded += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  return Json::parse(decoded);
}

// While the dashboard is not there every dashboard window shows the notice page with the reason,
// the detail and the last lines of server.log, its route kept; when a server was started anew
// every window loads its route again. A page whose web process ended twice gets the notice with
// its own address to load again.
TEST_F(DashboardWindowsTest, WindowsShowTheNoticeAndLoadTheirRoutesAgain) {
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/workshop").ok());
  ASSERT_TRUE(windows_.open_dashboard_window("http://127.0.0.1:9222/clients/3?tab=notes").ok());
  ASSERT_TRUE(write_file(data_ / "server.log", "started\nTraceback: <b>\"boom\"</b> \xff\n").ok());

  windows_.show_notice(DashboardNotice::kPortTaken, "Another program is using port 9222 (nc, process 7).");
  for (const char* label : {"main", "main-1"}) {
    ASSERT_EQ(shell_.window(label)->loads.size(), 1u) << label;
    const Json state = notice_state(shell_.window(label)->url);
    EXPECT_EQ(state["reason"], "port-taken");
    EXPECT_EQ(state["detail"], "Another program is using port 9222 (nc, process 7).");
    EXPECT_EQ(state["log"], Json::array({"started", "Traceback: <b>\"boom\"</b> \uFFFD"}));
    EXPECT_FALSE(state.contains("again"));
    // The page reports its own address; the window's route stays.
    ASSERT_TRUE(shell_.load_page(label, shell_.window(label)->url).ok());
  }
  EXPECT_EQ(windows_.entries()[1].route, "/clients/3?tab=notes");
  EXPECT_EQ(notice_state(shell_.window("main")->url)["reason"], "port-taken");

  windows_.load_routes_again();
  EXPECT_EQ(dashboard_urls(), (std::vector<std::string>{
                                  "http://127.0.0.1:9222/workshop",
                                  "http://127.0.0.1:9222/clients/3?tab=notes"}));

  for (const auto& [notice, reason] : {std::pair{DashboardNotice::kServerRestarting, "restarting"},
                                       std::pair{DashboardNotice::kServerGaveUp, "gave-up"}}) {
    windows_.show_notice(notice, "");
    EXPECT_EQ(notice_state(shell_.window("main-1")->url)["reason"], reason);
  }

  shell_.window("main-1")->options.on_page_process_ended_again();
  const Json ended = notice_state(shell_.window("main-1")->url);
  EXPECT_EQ(ended["reason"], "page-ended");
  EXPECT_EQ(ended["again"], "http://127.0.0.1:9222/clients/3?tab=notes");
}

}  // namespace
}  // namespace tessaline
