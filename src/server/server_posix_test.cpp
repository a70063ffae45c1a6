#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/file_text.h"

#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A socket listening on 127.0.0.1 at a port the system picks; -1 on failure.
int listen_on_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port that nothing listens on right now.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(&port);
  ::close(fd);
  return port;
}

// A process that is gone: no such pid, or a zombie nobody has collected yet.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

class ServerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "venv" / "bin");
    fs::create_directories(resources_ / "src");
    // The environment's interpreter: the machine's python3, so that the host starts
    // venv/bin/python exactly as it would after provisioning.
    write_executable(data_ / "venv" / "bin" / "python", "#!/bin/sh\nexec python3 \"$@\"\n");
    port_ = free_port();
    // The probe's pause is slept for real so that the child gets time to start; the retry
    // pauses and the ready checks are only recorded.
    real_clock_.on_sleep = [](milliseconds pause) {
      if (pause == kProbeInterval) std::this_thread::sleep_for(pause);
    };
  }

  void TearDown() override {
    ServerSlot::Lock lock = slot_->lock();
    stop_server(lock);
  }

  static void write_executable(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(write_file(path, text).ok());
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The server script: `before` runs first (Python), then it answers on the test's port.
  void write_server(const std::string& before, bool answer = true) {
    std::string script = "import os, signal, socket, subprocess, sys, time\n" + before + "\n";
    if (answer) {
      script +=
          "s = socket.socket()\n"
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "s.bind(('127.0.0.1', " + std::to_string(port_) + "))\n"
          "s.listen(16)\n"
          "while True:\n"
          "    c, _ = s.accept()\n"
          "    c.close()\n";
    }
    ASSERT_TRUE(write_file(resources_ / "src" / "combined_dashboard.py", script).ok());
  }

  // A server on the fixture's folders and port that reports through env; it stays until the
  // next call, so that tasks its launches post still find it.
  DashboardServer& server(testing::FakeEnv& env) {
    env_ = &env;
    ServerHooks hooks;
    // Both run on the main thread: the test's, in run_pending_tasks.
    hooks.on_started_again = [this] { ++started_again_; };
    hooks.on_down = [this](ServerDown down, const std::string& detail) {
      downs_.emplace_back(down, detail);
    };
    server_.emplace(shell_, DataDir(data_.path()), resources_.path(), slot_, event_loop_ready_, env,
                    [this] { ++restores_; }, port_, std::move(hooks));
    return *server_;
  }

  testing::FakeEnv& real_clock_env() { return real_clock_; }
  // A clock that each sleep moves forward by the requested pause (with a token real pause, so
  // that the child runs meanwhile): 40 s of probing pass in well under a second.
  testing::FakeEnv& fake_clock_env() { return fake_clock_; }

  LaunchOutcome launch(testing::FakeEnv& env) { return server(env).launch_and_open(); }

  std::vector<std::string> lines() const { return env_ ? env_->lines() : std::vector<std::string>{}; }
  std::vector<milliseconds> sleeps() const { return env_ ? env_->sleeps() : std::vector<milliseconds>{}; }
  std::vector<milliseconds> sleeps_other_than(milliseconds length) const {
    return env_ ? env_->sleeps_other_than(length) : std::vector<milliseconds>{};
  }
  void reset() {
    real_clock_.clear();
    fake_clock_.clear();
  }

  std::optional<pid_t> slot_pid() {
    ServerSlot::Lock lock = slot_->lock();
    if (!lock.child()) return std::nullopt;
    return static_cast<pid_t>(lock.child()->id());
  }

  ScratchDir data_;
  ScratchDir resources_;
  testing::FakeShell shell_;
  std::shared_ptr<ServerSlot> slot_ = std::make_shared<ServerSlot>();
  std::atomic<bool> event_loop_ready_{false};
  std::uint16_t port_ = 0;
  testing::FakeEnv real_clock_{testing::FakeEnv::Clock::kReal};
  testing::FakeEnv fake_clock_;
  testing::FakeEnv* env_ = nullptr;
  std::atomic<int> restores_{0};
  int started_again_ = 0;
  std::vector<std::pair<ServerDown, std::string>> downs_;
  std::optional<DashboardServer> server_;
};

TEST_F(ServerLaunchTest, ChildGetsInterpreterScriptWorkingDirAndEnvironment) {
  write_server(
      "with open(os.path.join(os.environ['LUMENFOLD_DATA'], 'seen.txt'), 'w') as f:\n"
      "    f.write('\\n'.join([sys.argv[0], os.getcwd(), os.environ['LUMENFOLD_CONFIG'],\n"
      "        os.environ['LUMENFOLD_ENV'], os.environ['PYTHONPYCACHEPREFIX']] + sys.argv[1:]))\n"
      "time.sleep(0.4)\n");
  event_loop_ready_ = true;
  const LaunchOutcome outcome = launch(real_clock_env());
  ASSERT_TRUE(outcome.ready) << outcome.last_error;

  const fs::path resources = fs::canonical(resources_.path());
  EXPECT_EQ(file_text(data_ / "seen.txt"),
            (resources_ / "src" / "combined_dashboard.py").string() + "\n" + resources.string() +
                "\n" + (data_ / "config.yaml").string() + "\n" + (data_ / ".env").string() +
                "\n" + (data_ / "pycache").string() + "\n--no-open");
  // Answered after a few probe cycles: no retry line, no failure line, no ready wait.
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(sleeps_other_than(kProbeInterval).empty());
  EXPECT_TRUE(shell_.events().empty());
  ASSERT_TRUE(slot_pid().has_value());  // the server stays in the slot
  EXPECT_FALSE(process_gone(*slot_pid()));

  // The windows come up and the setup window goes away, both on the main thread.
  ASSERT_TRUE(shell_.show_window("setup").ok());
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 1);
  EXPECT_FALSE(shell_.window("setup")->visible);
}

TEST_F(ServerLaunchTest, WaitsAtMostTenSecondsForTheEventLoop) {
  write_server("");
  const LaunchOutcome outcome = launch(real_clock_env());  // event_loop_ready stays false
  ASSERT_TRUE(outcome.ready) << outcome.last_error;
  const std::vector<milliseconds> waits = sleeps_other_than(kProbeInterval);
  EXPECT_EQ(waits.size(), 200u);
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(),
                          [](milliseconds m) { return m == kReadyCheckInterval; }));
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 1);
}

// Early ends: each attempt fails, the pauses before attempts 2 and 3 are 2 s and 4 s, and the
// event carries the last error.
TEST_F(ServerLaunchTest, ChildThatEndsBeforeAnsweringFailsThreeTimes) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit code", "sys.exit(1)", "the server process exited during startup (exit code: 1)"},
      {"signal", "os.kill(os.getpid(), signal.SIGKILL)",
       "the server process exited during startup (signal: 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    shell_.clear_events();
    write_server(c.script, /*answer=*/false);

    const LaunchOutcome outcome = launch(real_clock_env());
    EXPECT_FALSE(outcome.ready);
    EXPECT_EQ(outcome.last_error, c.error);
    EXPECT_THAT(sleeps_other_than(kProbeInterval),
                ElementsAre(milliseconds(2000), milliseconds(4000)));
    EXPECT_THAT(lines(),
                ElementsAre("[shell] Server start failed (" + c.error +
                                ") \u2014 retrying (attempt 2/3).",
                            "[shell] Server start failed (" + c.error +
                                ") \u2014 retrying (attempt 3/3).",
                            "[shell] Server failed to start: " + c.error));
    const std::vector<testing::EmittedEvent> events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "server-error");
    EXPECT_EQ(events[0].payload, Json(c.error));
    EXPECT_FALSE(slot_pid().has_value());
  }
  // The setup window is brought forward for the practitioner to try again.
  shell_.run_pending_tasks();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_TRUE(shell_.window("setup")->focused);
  EXPECT_EQ(restores_, 0);
}

// The server's own words reach server.log: one marker line per start, its output after each, the
// file private to its owner and kept to its last lines across launches.
TEST_F(ServerLaunchTest, TheServersOutputGoesToServerLog) {
  const fs::path log = data_.path() / "server.log";
  std::string old;
  for (int i = 0; i < 2500; ++i) old += "old line " + std::to_string(i) + "\n";
  ASSERT_TRUE(write_file(log, old).ok());
  write_server(
      "print('starting up', flush=True)\n"
      "sys.stderr.write('DASHBOARD_PORT must be a port number\\n')\n"
      "sys.exit(2)",
      /*answer=*/false);

  const LaunchOutcome outcome = launch(real_clock_env());
  EXPECT_EQ(outcome.last_error, "the server process exited during startup (exit code: 2)");
  const std::string text = file_text(log);
  std::size_t markers = 0, messages = 0;
  for (std::size_t at = text.find("=== "); at != std::string::npos; at = text.find("=== ", at + 1)) {
    ++markers;
  }
  for (std::size_t at = text.find("DASHBOARD_PORT must be a port number\n"); at != std::string::npos;
       at = text.find("DASHBOARD_PORT must be", at + 1)) {
    ++messages;
  }
  EXPECT_EQ(markers, 3u);
  EXPECT_EQ(messages, 3u);
  EXPECT_THAT(text, HasSubstr(" dashboard server start (attempt 3/3) ===\nstarting up\n"));
  // The oldest lines fell off the front; the newest old ones are still there.
  EXPECT_THAT(text, Not(HasSubstr("old line 0\n")));
  EXPECT_THAT(text, HasSubstr("old line 2499\n"));
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2010);
  struct stat info{};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServerLaunchTest, MissingInterpreterFailsEachStartAtOnce) {
  fs::remove(data_ / "venv" / "bin" / "python");
  write_server("");
  const LaunchOutcome outcome = launch(real_clock_env());
  const std::string error = "Failed to start combined_dashboard.py: No such file or directory";
  EXPECT_EQ(outcome.last_error, error);
  // No probe ran: the only pauses are the two retry pauses.
  EXPECT_THAT(sleeps(), ElementsAre(milliseconds(2000), milliseconds(4000)));
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].payload, Json(error));
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(ServerLaunchTest, StopServerEndsTheServersOwnChildrenToo) {
  // The server starts a worker of its own, as a real web server might, then answers.
  write_server(
      "w = subprocess.Popen(['sleep', '600'])\n"
      "open(os.path.join(os.environ['LUMENFOLD_DATA'], 'worker.pid'), 'w').write(str(w.pid))\n");
  event_loop_ready_ = true;
  ASSERT_TRUE(launch(real_clock_env()).ready);
  const pid_t server = *slot_pid();
  const pid_t worker = static_cast<pid_t>(std::stoi(file_text(data_ / "worker.pid")));
  EXPECT_FALSE(process_gone(worker));
  {
    ServerSlot::Lock lock = slot_->lock();
    stop_server(lock);
    EXPECT_FALSE(lock.child().has_value());
    stop_server(lock);  // an empty slot stays empty
  }
  EXPECT_TRUE(process_gone(server));
  EXPECT_TRUE(eventually_gone(worker));
}

// A listener on `port` that is no process of ours: started through a shell that has ended, so
// that it is nobody's child here. Killed when it goes. It closes the connections it accepts
// first, so they wait out TIME_WAIT on the port; without SO_REUSEADDR on its socket too, the
// kernel would refuse our server's bind for a minute after it has gone.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    const std::string command =
        "python3 -c \"import os, socket, sys, time\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(16)\n"
        "print(os.getpid(), flush=True)\n"
        "while True: s.accept()[0].close()\" &";
    if (FILE* out = ::popen(command.c_str(), "r")) {
      if (std::fscanf(out, "%d", &pid_) != 1) pid_ = 0;
      ::pclose(out);
    }
  }
  ~ForeignListener() { stop(); }
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (pid_ > 0) eventually_gone(pid_);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Another program on the port: no blank windows, the practitioner is told which program holds
// it (our own server, unable to listen, is stopped); once it is gone "Try again" works.
TEST_F(ServerLaunchTest, AnotherProgramOnThePortIsNamed) {
  ForeignListener other(port_);
  ASSERT_GT(other.pid(), 0);
  write_server("");
  event_loop_ready_ = true;
  ASSERT_TRUE(write_file(data_ / "setup_complete", "1").ok());
  const std::string text = "Another program is using port " + std::to_string(port_) +
                           " (python3, process " + std::to_string(other.pid()) + ").";
  DashboardServer& dashboard = server(real_clock_env());
  const LaunchOutcome outcome = dashboard.launch_and_open();
  EXPECT_FALSE(outcome.ready);
  EXPECT_EQ(outcome.last_error, text);
  EXPECT_EQ(slot_pid(), std::nullopt) << "our server was stopped";
  ASSERT_FALSE(shell_.events().empty());
  EXPECT_EQ(shell_.events().back().payload, Json(text));
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 0);
  ASSERT_EQ(downs_.size(), 1u);
  EXPECT_EQ(downs_[0], std::pair(ServerDown::kPortTaken, text));

  // "Try again" (and "Open Tessaline") while it still answers: told again, nothing opened.
  ASSERT_TRUE(dashboard.launch_dashboards().ok());
  dashboard.reveal();
  shell_.run_pending_tasks();
  EXPECT_EQ(downs_.size(), 3u);
  EXPECT_EQ(restores_, 0);

  other.stop();
  ASSERT_TRUE(dashboard.launch_dashboards().ok());
  for (int i = 0; i < 1000 && restores_ == 0; ++i) {
    shell_.run_pending_tasks();
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(restores_, 1);
  EXPECT_TRUE(slot_pid().has_value());
}

// ----- the entry points that decide whether to launch -----

class LaunchDecisionTest : public ServerLaunchTest {
 protected:
  // A child that stands for a server still starting: it lives until it is stopped.
  void put_sleeper_in_slot() {
    ProcessOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    sleeper.lifetime = ChildLifetime::kEndsWithHost;
    Result<Process> started = Process::start(sleeper);
    ASSERT_TRUE(started.ok());
    slot_->lock().child() = std::move(started.value());
  }

  // Runs main-thread tasks until a launch started by the entry point has brought the windows
  // up (or 10 s passed).
  bool wait_for_restore() {
    for (int i = 0; i < 1000; ++i) {
      shell_.run_pending_tasks();
      if (restores_ > 0) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
};

TEST_F(LaunchDecisionTest, LaunchDashboardsWhenThePortAnswersOnlyBringsWindowsForward) {
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  port_ = port;
  ASSERT_TRUE(shell_.show_window("setup").ok());
  const Result<Json> answer = server(real_clock_env()).launch_dashboards();
  ::close(listener);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), Json(nullptr));
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_FALSE(slot_pid().has_value());  // nothing was started
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 1);
}

TEST_F(LaunchDecisionTest, LaunchDashboardsStartsALaunchWhenNothingAnswers) {
  write_server("");
  event_loop_ready_ = true;
  const Result<Json> answer = server(real_clock_env()).launch_dashboards();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(restores_, 0);  // the answer does not wait for the server
  EXPECT_TRUE(wait_for_restore());
  EXPECT_TRUE(slot_pid().has_value());
}

TEST_F(LaunchDecisionTest, RevealShowsTheSetupWindowWhileSetupIsPending) {
  server(real_clock_env()).reveal();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_TRUE(shell_.window("setup")->focused);
  EXPECT_EQ(shell_.pending_tasks(), 0u);
}

TEST_F(LaunchDecisionTest, RevealLeavesALaunchInProgressAloneAndRestartsADeadOne) {
  ASSERT_TRUE(write_file(data_ / "setup_complete", "1").ok());
  ASSERT_NO_FATAL_FAILURE(put_sleeper_in_slot());
  const pid_t probing = *slot_pid();
  server(real_clock_env()).reveal();
  EXPECT_EQ(slot_pid(), probing);  // still the same child: nothing was stopped or started
  std::this_thread::sleep_for(milliseconds(100));
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 0);

  // Once that child is gone, reveal starts a launch of its own.
  ::kill(probing, SIGKILL);
  ASSERT_TRUE(eventually_gone(probing));
  write_server("");
  event_loop_ready_ = true;
  server(real_clock_env()).reveal();
  EXPECT_TRUE(wait_for_restore());
  ASSERT_TRUE(slot_pid().has_value());
  EXPECT_NE(*slot_pid(), probing);
}

// "Open Tessaline" after a launch gave up: the setup window comes forward on the server-error
// screen and nothing is started; "Try again" (a launch) clears that, and reveal launches again.
TEST_F(LaunchDecisionTest, RevealAfterAFailedLaunchShowsTheServerError) {
  ASSERT_TRUE(write_file(data_ / "setup_complete", "1").ok());
  write_server("sys.exit(3)", /*answer=*/false);
  DashboardServer& dashboard = server(real_clock_env());
  ASSERT_FALSE(dashboard.launch_and_open().ready);
  shell_.run_pending_tasks();
  ASSERT_TRUE(shell_.hide_window("setup").ok());
  shell_.clear_events();

  dashboard.reveal();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_TRUE(shell_.window("setup")->focused);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].event, "server-error");
  EXPECT_EQ(shell_.events()[0].payload,
            Json("the server process exited during startup (exit code: 3)"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(slot_pid().has_value()) << "reveal must not start a launch after a failure";

  write_server("");
  event_loop_ready_ = true;
  ASSERT_TRUE(dashboard.launch_dashboards().ok());  // "Try again"
  EXPECT_TRUE(wait_for_restore());
  ASSERT_TRUE(shell_.hide_window("setup").ok());
  {
    ServerSlot::Lock lock = slot_->lock();
    stop_server(lock);
  }
  restores_ = 0;
  dashboard.reveal();  // no failure since: a launch of its own
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_TRUE(wait_for_restore());
}

// ----- a server that needs longer than the probe window -----

class SlowServerTest : public LaunchDecisionTest {
 protected:
  void SetUp() override {
    LaunchDecisionTest::SetUp();
    ASSERT_TRUE(write_file(data_ / "setup_complete", "1").ok());
    // Each start of the interpreter is noted, so that a test sees every child that was started.
    write_executable(data_ / "venv" / "bin" / "python",
                     "#!/bin/sh\necho $$ >>\"$LUMENFOLD_DATA/starts\"\nexec python3 \"$@\"\n");
    event_loop_ready_ = true;
  }

  // The server script waits for the test's go-ahead (the file `go`) before `then` runs.
  void write_waiting_server(const std::string& then, bool answer) {
    write_server("while not os.path.exists(os.path.join(os.environ['LUMENFOLD_DATA'], 'go')):\n"
                 "    time.sleep(0.02)\n" + then, answer);
  }
  void go_ahead() { ASSERT_TRUE(write_file(data_ / "go", "").ok()); }

  std::size_t starts() const {
    const std::string text = file_text(data_ / "starts");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The server-error events so far; waits up to 10 s for there to be `count` of them.
  std::vector<testing::EmittedEvent> server_errors(std::size_t count) {
    std::vector<testing::EmittedEvent> found;
    for (int i = 0; i < 1000; ++i) {
      found.clear();
      for (const testing::EmittedEvent& event : shell_.events()) {
        if (event.event == "server-error") found.push_back(event);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return found;
  }

  // Runs a launch on a thread of its own. Should the test stop early, the server is stopped
  // first (which ends a launch watching its child) and the thread joined.
  class LaunchThread {
   public:
    LaunchThread(SlowServerTest& test, DashboardServer& server)
        : test_(test), thread_([this, &server] { outcome = server.launch_and_open(); }) {}
    ~LaunchThread() {
      if (!thread_.joinable()) return;
      {
        ServerSlot::Lock lock = test_.slot_->lock();
        stop_server(lock);
      }
      thread_.join();
    }
    void join() { thread_.join(); }
    std::optional<LaunchOutcome> outcome;

   private:
    SlowServerTest& test_;
    std::thread thread_;
  };

  std::string time_out_text() const {
    return "the server didn't respond on port " + std::to_string(port_) + " within 40 seconds";
  }
};

// The time-out is reported at once, the child kept; when it answers later the dashboards open
// without anyone asking again. "Open Tessaline" meanwhile shows the failure and starts nothing.
TEST_F(SlowServerTest, ChildThatAnswersAfterTheTimeOutOpensTheDashboards) {
  write_waiting_server("", /*answer=*/true);
  DashboardServer& dashboard = server(fake_clock_env());
  LaunchThread launching(*this, dashboard);

  const std::vector<testing::EmittedEvent> errors = server_errors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, Json(time_out_text()));
  shell_.run_pending_tasks();
  EXPECT_TRUE(shell_.window("setup")->visible);
  ASSERT_TRUE(slot_pid().has_value()) << "the slow child is kept";
  const pid_t slow = *slot_pid();
  EXPECT_FALSE(process_gone(slow));

  ASSERT_TRUE(shell_.hide_window("setup").ok());
  dashboard.reveal();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_EQ(server_errors(2).size(), 2u);
  EXPECT_EQ(slot_pid(), slow);

  go_ahead();
  launching.join();
  const std::optional<LaunchOutcome>& outcome = launching.outcome;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ready);
  EXPECT_EQ(outcome->last_error, time_out_text());
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 1);
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_EQ(slot_pid(), slow);
  EXPECT_EQ(starts(), 1u);
  // The failure is over: "Open Tessaline" brings the dashboards forward again.
  dashboard.reveal();
  shell_.run_pending_tasks();
  EXPECT_EQ(restores_, 2);
  EXPECT_EQ(server_errors(0).size(), 2u);
}

// "Try again" while the timed-out child is still starting waits for it rather than ending it;
// when that child ends instead, its exit is reported, and "Try again" then starts afresh.
TEST_F(SlowServerTest, TryAgainWaitsForTheStillStartingChild) {
  write_waiting_server("sys.exit(4)", /*answer=*/false);
  DashboardServer& dashboard = server(fake_clock_env());
  LaunchThread launching(*this, dashboard);
  ASSERT_EQ(server_errors(1).size(), 1u);
  shell_.run_pending_tasks();  // the setup window comes forward on its error screen
  const std::optional<pid_t> slow = slot_pid();
  ASSERT_TRUE(slow.has_value());

  ASSERT_TRUE(dashboard.launch_dashboards().ok());  // "Try again"
  // Asked again, the practitioner waits on the launch: "Open Tessaline" changes nothing.
  ASSERT_TRUE(shell_.hide_window("setup").ok());
  dashboard.reveal();
  std::this_thread::sleep_for(milliseconds(200));
  shell_.run_pending_tasks();
  EXPECT_EQ(slot_pid(), slow);
  EXPECT_FALSE(process_gone(*slow));
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(shell_.window("setup")->visible);
  EXPECT_EQ(server_errors(0).size(), 1u);

  go_ahead();
  launching.join();
  const std::optional<LaunchOutcome>& outcome = launching.outcome;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ready);
  const std::string exited = "the server process exited during startup (exit code: 4)";
  EXPECT_EQ(outcome->last_error, exited);
  const std::vector<testing::EmittedEvent> errors = server_errors(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].payload, Json(exited));
  shell_.run_pending_tasks();
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_FALSE(slot_pid().has_value());

  write_server("");
  ASSERT_TRUE(dashboard.launch_dashboards().ok());
  EXPECT_TRUE(wait_for_restore());
  EXPECT_EQ(starts(), 2u);
}

// ----- restarts and overlapping launches -----

class OverlapTest : public LaunchDecisionTest {
 protected:
  void SetUp() override {
    LaunchDecisionTest::SetUp();
    // Pauses up to the restart's settle time are slept for real; the retry pauses and the ready
    // checks are only recorded.
    real_clock_.on_sleep = [](milliseconds pause) {
      if (pause <= kRestartSettle && pause != kReadyCheckInterval) {
        std::this_thread::sleep_for(pause);
      }
    };
    event_loop_ready_ = true;
  }

  // An answering server that notes its process id in `starts` first thing.
  void write_counted_server() {
    write_server("open(os.path.join(os.environ['LUMENFOLD_DATA'], 'starts'), 'a')"
                 ".write(str(os.getpid()) + '\\n')\n");
  }

  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    std::istringstream lines(file_text(data_ / "starts"));
    for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
    return pids;
  }

  std::vector<pid_t> alive() const {
    std::vector<pid_t> pids;
    for (pid_t pid : started()) {
      if (!process_gone(pid)) pids.push_back(pid);
    }
    return pids;
  }

  // Plays the main loop until exactly one started server is left and answers, and stays so for a
  // while after every launch had time to end; false after 30 s.
  bool settles_on_one_server() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      shell_.run_pending_tasks();
      const bool one = alive().size() == 1 && probe_loopback(port_, kProbeInterval);
      steady = one ? steady + 1 : 0;
      if (steady == 150) return true;  // 1.5 s: longer than a settle and a probe cycle
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  void expect_no_failure_reported() {
    for (const testing::EmittedEvent& event : shell_.events()) {
      EXPECT_NE(event.event, "server-error") << event.payload.dump();
    }
    for (const std::string& line : lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("Server failed to start"))) << line;
    }
  }
};

TEST_F(OverlapTest, RestartReturnsAtOnceAndABurstStartsOneServer) {
  ASSERT_NO_FATAL_FAILURE(put_sleeper_in_slot());
  const pid_t old = *slot_pid();
  write_counted_server();
  DashboardServer& dashboard = server(real_clock_env());
  for (int i = 0; i < 20; ++i) {
    dashboard.restart();
    // Nothing waits for the old server: it is still there while the burst goes on.
    EXPECT_FALSE(process_gone(old));
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(settles_on_one_server());
  EXPECT_TRUE(process_gone(old));
  EXPECT_EQ(started().size(), 1u) << "one server for the whole burst";
  EXPECT_EQ(slot_pid(), started().front());
  EXPECT_EQ(restores_, 1);
  expect_no_failure_reported();
}

// While a restart waits for its burst of access codes to settle, "Open Tessaline" (each second
// launch brings the application forward) and "Try again" start nothing of their own: the
// restart starts the one server.
TEST_F(OverlapTest, NothingStartsBesideAPendingRestart) {
  ASSERT_TRUE(write_file(data_ / "setup_complete", "1").ok());
  // Counted as the interpreter starts, so that a server ended at once is counted too.
  write_executable(data_ / "venv" / "bin" / "python",
                   "#!/bin/sh\necho $$ >>\"$LUMENFOLD_DATA/starts\"\nexec python3 \"$@\"\n");
  write_server("");
  DashboardServer& dashboard = server(real_clock_env());
  dashboard.restart();
  for (int i = 0; i < 5; ++i) {
    dashboard.reveal();
    ASSERT_TRUE(dashboard.launch_dashboards().ok());
  }
  ASSERT_TRUE(settles_on_one_server());
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(restores_, 1);
  expect_no_failure_reported();
}

// A launch that a newer one replaced ends without a word: it leaves the newer launch's child
// alone, reports no failure and brings no windows up.
TEST_F(OverlapTest, ReplacedLaunchEndsSilently) {
  write_executable(data_ / "venv" / "bin" / "python",
                   "#!/bin/sh\necho $$ >>\"$LUMENFOLD_DATA/starts\"\nexec sleep 600\n");
  DashboardServer& dashboard = server(real_clock_env());
  std::optional<LaunchOutcome> first;
  std::thread probing([&] { first = dashboard.launch_and_open(); });
  for (int i = 0; i < 500 && started().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(started().size(), 1u);

  write_executable(data_ / "venv" / "bin" / "python", "#!/bin/sh\nexec python3 \"$@\"\n");
  write_counted_server();
  const LaunchOutcome second = dashboard.launch_and_open();
  probing.join();
  ASSERT_TRUE(second.ready) << second.last_error;
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->superseded);
  EXPECT_FALSE(first->ready);
  ASSERT_TRUE(settles_on_one_server());
  EXPECT_EQ(started().size(), 2u);
  EXPECT_EQ(alive(), std::vector<pid_t>{*slot_pid()});
  EXPECT_EQ(restores_, 1);
  expect_no_failure_reported();
}

// Saves (a launch), deep links (a restart) and "Try again" (launch_dashboards) overlapping in
// any order leave exactly one server and report nothing.
TEST_F(OverlapTest, FiftyOverlappingLaunchesLeaveOneServer) {
  write_counted_server();
  DashboardServer& dashboard = server(real_clock_env());
  for (int i = 0; i < 50; ++i) {
    switch (i % 3) {
      case 0: dashboard.spawn_launch(); break;
      case 1: dashboard.restart(); break;
      case 2: ASSERT_TRUE(dashboard.launch_dashboards().ok()); break;
    }
    shell_.run_pending_tasks();
    std::this_thread::sleep_for(milliseconds(i % 7 * 15));
  }
  ASSERT_TRUE(settles_on_one_server()) << started().size() << " started, " << alive().size()
                                       << " alive";
  EXPECT_EQ(alive(), std::vector<pid_t>{*slot_pid()});
  EXPECT_GE(restores_, 1);
  expect_no_failure_reported();
}

// ----- supervision after the launch -----

class SupervisionTest : public SlowServerTest {
 protected:
  void SetUp() override {
    SlowServerTest::SetUp();
    write_server("");
  }

  // Runs main-thread tasks until `done` holds (or 10 s passed).
  template <typename Condition>
  bool run_until(Condition done) {
    for (int i = 0; i < 1000; ++i) {
      shell_.run_pending_tasks();
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // Waits for a server of ours that answers and is not `old`; its pid.
  std::optional<pid_t> serving_other_than(std::optional<pid_t> old) {
    std::optional<pid_t> found;
    run_until([&] {
      found = slot_pid();
      return found && found != old && probe_loopback(port_, milliseconds(300));
    });
    return found != old ? found : std::nullopt;
  }

  // Supervision on a thread of its own; the server is stopped before it is joined.
  class SupervisingThread {
   public:
    explicit SupervisingThread(SupervisionTest& test, DashboardServer& server)
        : test_(test), thread_([&server] { server.launch_and_supervise(); }) {}
    ~SupervisingThread() {
      {
        ServerSlot::Lock lock = test_.slot_->lock();
        stop_server(lock);
      }
      thread_.join();
    }

   private:
    SupervisionTest& test_;
    std::thread thread_;
  };

  std::vector<ServerDown> downs() const {
    std::vector<ServerDown> kinds;
    for (const auto& down : downs_) kinds.push_back(down.first);
    return kinds;
  }
};

// A server killed after it answered: the windows hear of it at once, it is started again after
// 1 s, then 2 s, and the third end within five minutes gives the server-error screen instead;
// "Try again" counts afresh and brings the windows back to a new server.
TEST_F(SupervisionTest, EndsAreNoticedAtOnceRestartedWithBackOffAndGivenUpOnAfterThree) {
  DashboardServer& dashboard = server(real_clock_env());
  SupervisingThread supervising(*this, dashboard);
  std::optional<pid_t> serving = serving_other_than(std::nullopt);
  ASSERT_TRUE(serving);
  ASSERT_TRUE(run_until([&] { return started_again_ == 1; }));

  for (int end = 1; end <= kEndsBeforeGivingUp; ++end) {
    const std::size_t windows_told = downs_.size();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*serving, SIGKILL), 0);
    ASSERT_TRUE(run_until([&] { return downs_.size() > windows_told; }));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, milliseconds(1000))
        << "the end was not noticed at once";
    if (end < kEndsBeforeGivingUp) {
      EXPECT_EQ(downs_.back(), std::pair(ServerDown::kRestarting, std::string()));
      serving = serving_other_than(serving);
      ASSERT_TRUE(serving) << "not started again after end " << end;
      // The windows load their routes again once the new server answers.
      ASSERT_TRUE(run_until([&] { return started_again_ == end + 1; }));
    }
  }
  const std::string error = "the server stopped 3 times within 5 minutes (signal: 9)";
  EXPECT_EQ(downs_.back(), std::pair(ServerDown::kGaveUp, error));
  const std::vector<testing::EmittedEvent> errors = server_errors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, Json(error));
  EXPECT_THAT(sleeps_other_than(kProbeInterval), ElementsAre(milliseconds(1000), milliseconds(2000)));
  EXPECT_EQ(slot_pid(), std::nullopt) << "nothing started after giving up";
  EXPECT_TRUE(shell_.window("setup")->visible);

  // "Try again": a new server, the windows at their routes, and its ends counted afresh.
  ASSERT_TRUE(dashboard.launch_dashboards().ok());
  serving = serving_other_than(std::nullopt);
  ASSERT_TRUE(serving);
  ASSERT_TRUE(run_until([&] { return started_again_ == kEndsBeforeGivingUp + 1; }));
  ASSERT_EQ(::kill(*serving, SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return downs_.size() == kEndsBeforeGivingUp + 1u; }));
  EXPECT_EQ(downs_.back().first, ServerDown::kRestarting);
  ASSERT_TRUE(serving_other_than(serving));
}

// A server the host ends itself (a restart for new access codes, the exit) is no crash: nothing
// is shown, nothing counted; a restart's new server has the windows load their routes again.
TEST_F(SupervisionTest, ServersTheHostEndsAreNoCrash) {
  DashboardServer& dashboard = server(real_clock_env());
  std::thread supervising([&] { dashboard.launch_and_supervise(); });
  const std::optional<pid_t> first = serving_other_than(std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(run_until([&] { return started_again_ == 1; }));

  dashboard.restart();
  const std::optional<pid_t> second = serving_other_than(first);
  ASSERT_TRUE(second);
  ASSERT_TRUE(run_until([&] { return started_again_ == 2; }));
  EXPECT_TRUE(process_gone(*first));

  {
    ServerSlot::Lock lock = slot_->lock();  // as at the exit
    stop_server(lock);
  }
  supervising.join();  // the first supervision ended with its server
  // Let the restart's supervision notice its server's end too.
  std::this_thread::sleep_for(milliseconds(300));
  shell_.run_pending_tasks();
  EXPECT_TRUE(downs_.empty());
  EXPECT_THAT(sleeps_other_than(kProbeInterval), Not(::testing::Contains(milliseconds(1000))));
  EXPECT_EQ(slot_pid(), std::nullopt);
  for (const testing::EmittedEvent& event : shell_.events()) {
    EXPECT_NE(event.event, "server-error") << event.payload.dump();
  }
}

// After the computer has slept, a probe checks the server: one that answers is left alone; one
// that runs but no longer answers is stopped and started again as after an end of its own.
TEST_F(SupervisionTest, AfterSleepAServerThatDoesNotAnswerIsStartedAgain) {
  // The server stops answering (but runs on) once the file `hang` exists.
  write_server(
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', " + std::to_string(port_) + "))\n"
      "s.listen(16)\n"
      "s.settimeout(0.05)\n"
      "hang = os.path.join(os.environ['LUMENFOLD_DATA'], 'hang')\n"
      "while not os.path.exists(hang):\n"
      "    try:\n"
      "        s.accept()[0].close()\n"
      "    except socket.timeout:\n"
      "        pass\n"
      "s.close()\n"
      "time.sleep(600)\n",
      /*answer=*/false);
  std::atomic<long long> asleep_ms{0};
  real_clock_.on_sleep = [](milliseconds pause) {
    if (pause == kProbeInterval) std::this_thread::sleep_for(pause);
    if (pause == kResumeCheckInterval) std::this_thread::sleep_for(milliseconds(20));
  };
  DashboardServer& dashboard = server(real_clock_env());
  dashboard.spawn_launch();
  const std::optional<pid_t> first = serving_other_than(std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(dashboard.watch_for_resume([&] { return milliseconds(asleep_ms.load()); }).ok());

  // A short sleep, or a server that answers: nothing happens.
  asleep_ms = 500;
  std::this_thread::sleep_for(milliseconds(200));
  asleep_ms = 60000;
  ASSERT_TRUE(run_until([&] {
    const std::vector<std::string> seen = lines();
    return std::count(seen.begin(), seen.end(),
                      "[shell] The computer woke from sleep; checking the dashboard server.") == 1;
  }));
  std::this_thread::sleep_for(milliseconds(500));
  shell_.run_pending_tasks();
  EXPECT_TRUE(downs_.empty());
  EXPECT_EQ(slot_pid(), first);

  // A server that no longer answers after the sleep is replaced.
  ASSERT_TRUE(write_file(data_ / "hang", "").ok());
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(fs::remove(data_ / "hang"));  // the next one answers
  asleep_ms = 120000;
  const std::optional<pid_t> second = serving_other_than(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually_gone(*first));
  ASSERT_FALSE(downs_.empty());
  EXPECT_EQ(downs_.front().first, ServerDown::kRestarting);
  dashboard.stop();
  ASSERT_TRUE(dashboard.join(deadline_in(std::chrono::seconds(5))).ok());
}

}  // namespace
}  // namespace tessaline
