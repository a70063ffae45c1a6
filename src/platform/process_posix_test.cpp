#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

ProcessOptions shell(const std::string& script, std::vector<std::string> args = {}) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script, "sh"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = StreamMode::kNull;
  return options;
}

// True once `pid` has ended: gone from /proc, or a zombie nobody has reaped yet (a container's
// first process may never reap orphans).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// A script for a child that starts a grandchild which ignores SIGTERM, and prints "<child id>
// <grandchild id>" once the grandchild has set that up.
constexpr const char* kStubbornGrandchild =
    "f=$(mktemp); sh -c 'trap \"\" TERM; echo $$ > \"$0\"; exec sleep 300' \"$f\" & "
    "while [ ! -s \"$f\" ]; do sleep 0.01; done; echo $$ $(cat \"$f\"); rm -f \"$f\"";

// Started by the tests below with TESSALINE_TEST_HOST set, this binary plays a host that starts
// a child which must end with it; the child starts a grandchild that ignores SIGTERM. The host
// reports both ids on one line and then ends as TESSALINE_TEST_HOST says: "kill" (SIGKILL, no
// chance to clean up), "term" (SIGTERM), or "exit" (a plain exit that ends no child itself).
const int kHostMode = [] {
  const char* how = std::getenv("TESSALINE_TEST_HOST");
  if (!how) return 0;
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::string(kStubbornGrandchild) + "; wait"};
  options.stdin_mode = StreamMode::kNull;
  options.stdout_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> child = Process::start(options);
  if (!child) ::_exit(10);
  OutputCapture ids;
  const auto deadline = steady_clock::now() + milliseconds(10000);
  while (ids.text().find('\n') == std::string::npos && steady_clock::now() < deadline) {
    if (!child->read_output(&ids, nullptr, steady_clock::now() + milliseconds(50))) ::_exit(12);
  }
  std::printf("%s", ids.text().c_str());
  std::fflush(stdout);
  if (std::string_view(how) == "exit") ::_exit(0);
  ::kill(::getpid(), std::string_view(how) == "term" ? SIGTERM : SIGKILL);
  ::_exit(11);
}();

bool ends_within(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!has_ended(pid)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(ProcessPosixTest, EachArgumentArrivesWholeAndUninterpreted) {
  const std::vector<std::string> args = {"two words", "quote\"inside'", "semi;colon && echo x",
                                         "$HOME", "", "back\\slash"};
  Result<CollectedRun> run =
      run_and_collect(shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args), milliseconds(10000));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "[two words][quote\"inside'][semi;colon && echo x][$HOME][][back\\slash]");
}

TEST(ProcessPosixTest, AddedVariableReplacesTheHostsValue) {
  ProcessOptions options = shell("printf '%s' \"$HOME\"");
  options.env = {{"HOME", "/replaced"}};
  Result<CollectedRun> run = run_and_collect(options, milliseconds(10000));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "/replaced");
}

TEST(ProcessPosixTest, StartFailuresCarryTheSystemsText) {
  ScratchDir dir;
  const std::filesystem::path not_executable = dir / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    ProcessOptions options;
    const char* text;
  };
  ProcessOptions by_name;
  by_name.program = "tessaline-no-such-program";
  ProcessOptions no_exec_bit;
  no_exec_bit.program = not_executable;
  ProcessOptions bad_dir = shell("true");
  bad_dir.working_dir = dir / "missing-folder";
  const Case cases[] = {
      {by_name, "No such file or directory"},
      {no_exec_bit, "Permission denied"},
      {bad_dir, "No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Process> child = Process::start(c.options);
    ASSERT_FALSE(child.ok()) << c.options.program;
    EXPECT_EQ(child.error(), c.text) << c.options.program;
  }
}

TEST(ProcessPosixTest, SignalDeathIsWrittenAsSignal) {
  Result<CollectedRun> run = run_and_collect(shell("kill -TERM $$"), milliseconds(10000));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_EQ(run->status->text(), "signal: 15");
}

TEST(ProcessPosixTest, ChildInheritsOnlyItsStandardStreams) {
  // Descriptors opened the careless way, without close-on-exec, at numbers the shell does not
  // use for itself.
  const int file = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 40);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int reader = ::fcntl(pipe_ends[0], F_DUPFD, 41);
  const int writer = ::fcntl(pipe_ends[1], F_DUPFD, 42);
  ASSERT_GE(file, 0);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);

  // Checking /proc/<pid>/fd/<n> opens nothing in the child itself.
  Result<CollectedRun> run = run_and_collect(
      shell("for n in 0 1 2 \"$@\"; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done",
            {std::to_string(file), std::to_string(reader), std::to_string(writer)}),
      milliseconds(10000));
  for (int fd : {file, reader, writer, pipe_ends[0], pipe_ends[1]}) ::close(fd);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "0 1 2 ");
}

TEST(ProcessPosixTest, GrandchildHoldingThePipeDoesNotHoldUpTheReader) {
  // The child ends at once; the background sleep keeps its copy of stdout open for 30 s.
  ProcessOptions options = shell("sleep 30 & echo $!");
  options.stdout_mode = StreamMode::kPipe;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  OutputCapture out;
  const auto before = steady_clock::now();
  Result<bool> ended = child->read_output(&out, nullptr, steady_clock::now() + milliseconds(300));
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(ended.value());
  EXPECT_LT(steady_clock::now() - before, milliseconds(3000));
  ASSERT_FALSE(out.text().empty());
  ::kill(std::stoi(out.text()), SIGKILL);

  // The collecting helper notices the child's end and stops reading soon after.
  const auto started = steady_clock::now();
  Result<CollectedRun> run = run_and_collect(shell("sleep 30 & echo $!"), milliseconds(20000));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_LT(steady_clock::now() - started, milliseconds(3000));
  EXPECT_FALSE(run->timed_out);
  ASSERT_TRUE(run->status.has_value());
  EXPECT_TRUE(run->status->success());
  ASSERT_FALSE(run->out.empty());
  ::kill(std::stoi(run->out), SIGKILL);
}

// Starts `script` as a child that ends with the host, reads the first line it prints (process
// ids) and returns the numbers on it.
std::vector<pid_t> start_kept(const std::string& script, std::optional<Process>* child) {
  ProcessOptions options = shell(script);
  options.stdout_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> started = Process::start(options);
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  child->emplace(std::move(started).value());
  OutputCapture out;
  const auto deadline = steady_clock::now() + milliseconds(10000);
  while (out.text().find('\n') == std::string::npos && steady_clock::now() < deadline) {
    if (!(*child)->read_output(&out, nullptr, steady_clock::now() + milliseconds(50))) break;
  }
  std::vector<pid_t> ids;
  std::istringstream line(out.text());
  for (pid_t id; line >> id;) ids.push_back(id);
  return ids;
}

// Fails the test when `pid` is still running after `limit`, and then kills it.
void expect_ends(pid_t pid, milliseconds limit, const char* what) {
  if (ends_within(pid, limit)) return;
  ::kill(pid, SIGKILL);
  ADD_FAILURE() << what << " (" << pid << ") was still running";
}

TEST(ProcessPosixTest, TerminateEndsTheWholeGroupOfAChildThatEndsWithTheHost) {
  std::optional<Process> child;
  const std::vector<pid_t> ids = start_kept("sleep 30 & echo $$ $!; wait", &child);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(child->id(), static_cast<std::uint64_t>(ids[0]));
  EXPECT_FALSE(has_ended(ids[1]));

  ASSERT_TRUE(child->terminate().ok());
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->text(), "signal: 9");
  expect_ends(ids[1], milliseconds(5000), "the grandchild");
  EXPECT_FALSE(child->terminate().ok()) << "an ended child cannot be terminated again";
}

TEST(ProcessPosixTest, ChildThatEndsWithTheHostReportsItsOwnExit) {
  std::optional<Process> child;
  ASSERT_EQ(start_kept("echo $$; exit 7", &child).size(), 1u);
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->text(), "exit code: 7");

  // A program that cannot be started fails the start, with the system's text.
  ProcessOptions missing;
  missing.program = "/nonexistent/program";
  missing.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> failed = Process::start(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(ProcessPosixTest, WhatAChildLeavesRunningInItsGroupEndsWithIt) {
  // The child ends at once; its grandchild (which ignores SIGTERM) would run on for 300 s.
  std::optional<Process> child;
  const std::vector<pid_t> ids = start_kept(kStubbornGrandchild, &child);
  ASSERT_EQ(ids.size(), 2u);
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success()) << status->text();
  expect_ends(ids[1], milliseconds(6000), "the grandchild");
}

TEST(ProcessPosixTest, ChildThatEndsWithTheHostOutlivesTheThreadAndTheHandleThatStartedIt) {
  // Launch tasks start the server on a thread that ends right afterwards; the child must live on.
  std::optional<Process> child;
  std::thread launcher([&child] {
    ProcessOptions options = shell("sleep 30");
    options.lifetime = ChildLifetime::kEndsWithHost;
    Result<Process> started = Process::start(options);
    if (started) child.emplace(std::move(started).value());
  });
  launcher.join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(milliseconds(300));
  Result<std::optional<ExitStatus>> state = child->try_wait();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_FALSE(state->has_value()) << state.value()->text();

  // Dropping the handle does not end the child either.
  const auto pid = static_cast<pid_t>(child->id());
  child.reset();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(has_ended(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(ends_within(pid, milliseconds(5000)));
}

TEST(ProcessPosixTest, ChildOfAKeeperThatIsKilledDiesWithIt) {
  std::optional<Process> child;
  const std::vector<pid_t> ids = start_kept("echo $$; exec sleep 30", &child);
  ASSERT_EQ(ids.size(), 1u);
  // The keeper is the child's parent.
  std::ifstream stat("/proc/" + std::to_string(ids[0]) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t keeper = 0;
  fields >> state >> keeper;
  ASSERT_GT(keeper, 1);
  ASSERT_NE(keeper, ::getpid());
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->text(), "signal: 9");
  expect_ends(ids[0], milliseconds(5000), "the child");
}

TEST(ProcessPosixTest, EndingTheChildrenForTheHostsExitEndsThemAll) {
  std::optional<Process> first;
  std::optional<Process> second;
  const std::vector<pid_t> first_ids = start_kept("sleep 30 & echo $$ $!; wait", &first);
  const std::vector<pid_t> second_ids = start_kept("echo $$; exec sleep 30", &second);
  ASSERT_EQ(first_ids.size(), 2u);
  ASSERT_EQ(second_ids.size(), 1u);
  // An ordinary child is not the host's to end.
  ProcessOptions independent = shell("sleep 30");
  Result<Process> other = Process::start(independent);
  ASSERT_TRUE(other.ok()) << other.error();

  end_children_with_host(milliseconds(5000));
  for (std::optional<Process>* child : {&first, &second}) {
    Result<std::optional<ExitStatus>> state = (*child)->try_wait();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_TRUE(state->has_value()) << "still running after end_children_with_host";
    EXPECT_EQ(state.value()->text(), "signal: 9");
  }
  EXPECT_TRUE(has_ended(first_ids[1])) << "the grandchild is still running";
  Result<std::optional<ExitStatus>> other_state = other->try_wait();
  ASSERT_TRUE(other_state.ok());
  EXPECT_FALSE(other_state->has_value());
  ASSERT_TRUE(other->terminate().ok());
  ASSERT_TRUE(other->wait().ok());
}

// However the host ends, its child and the grandchild (which ignores SIGTERM) end with it.
TEST(ProcessPosixTest, ChildThatEndsWithTheHostDiesWithItAndTakesItsGroupAlong) {
  Result<std::filesystem::path> self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  struct Case {
    const char* how;
    const char* ends_with;
  };
  for (const Case& c : {Case{"kill", "signal: 9"}, Case{"term", "signal: 15"},
                        Case{"exit", "exit code: 0"}}) {
    SCOPED_TRACE(c.how);
    ProcessOptions options;
    options.program = *self;
    options.env = {{"TESSALINE_TEST_HOST", c.how}};
    options.stdin_mode = StreamMode::kNull;
    options.stdout_mode = StreamMode::kPipe;
    Result<Process> host = Process::start(options);
    ASSERT_TRUE(host.ok()) << host.error();
    OutputCapture out;
    ASSERT_TRUE(host->read_output(&out, nullptr, steady_clock::now() + milliseconds(10000)).ok());
    Result<ExitStatus> host_end = host->wait();
    ASSERT_TRUE(host_end.ok()) << host_end.error();
    EXPECT_EQ(host_end->text(), c.ends_with);
    std::istringstream line(out.text());
    pid_t child = 0;
    pid_t grandchild = 0;
    ASSERT_TRUE(line >> child >> grandchild) << "the host did not start its child: " << out.text();
    expect_ends(child, milliseconds(6000), "the child");
    expect_ends(grandchild, milliseconds(6000), "the grandchild");
  }
}

// A watcher on another thread hears of the child's end when it happens, for plain children and
// those that end with the host, also after the handle is gone or the owner has collected the
// child; cancel() ends a wait at once.
TEST(ProcessPosixTest, ExitSignalWakesAWatcherWhenTheChildEnds) {
  for (const ChildLifetime lifetime : {ChildLifetime::kIndependent, ChildLifetime::kEndsWithHost}) {
    // exec: a plain child that is killed is the sleep itself, with no shell to leave it behind.
    ProcessOptions options = shell("exec sleep 600");
    options.lifetime = lifetime;
    for (const std::string_view how : {"killed", "collected by its owner", "handle dropped"}) {
      std::optional<Process> child(Process::start(options).value());
      Result<std::shared_ptr<ExitSignal>> made = child->exit_signal();
      ASSERT_TRUE(made.ok()) << made.error();
      std::shared_ptr<ExitSignal> signal = made.value();
      std::promise<ExitSignal::Woken> woken;
      std::thread watcher([&] { woken.set_value(signal->wait()); });
      std::future<ExitSignal::Woken> result = woken.get_future();
      EXPECT_EQ(result.wait_for(milliseconds(200)), std::future_status::timeout) << how;
      const pid_t pid = static_cast<pid_t>(child->id());
      if (how == "killed") {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
      } else {
        ASSERT_TRUE(child->terminate().ok());
        if (how == "collected by its owner") {
          ASSERT_TRUE(child->wait().ok());
        }
        if (how == "handle dropped") child.reset();
      }
      // Measured once the owner is done: its own wait may take a while on a busy machine.
      const auto ended = steady_clock::now();
      ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << how;
      EXPECT_EQ(result.get(), ExitSignal::Woken::kEnded) << how;
      EXPECT_LT(steady_clock::now() - ended, milliseconds(500)) << how;
      watcher.join();
      if (child) (void)child->wait();
    }
  }

  Process running = Process::start(shell("exec sleep 600")).value();
  std::shared_ptr<ExitSignal> signal = running.exit_signal().value();
  std::thread watcher([&] { EXPECT_EQ(signal->wait(), ExitSignal::Woken::kCancelled); });
  signal->cancel();
  watcher.join();
  EXPECT_EQ(signal->wait(), ExitSignal::Woken::kCancelled) << "a later wait ends at once too";
  ASSERT_TRUE(running.terminate().ok());
  ASSERT_TRUE(running.wait().ok());
  EXPECT_FALSE(running.exit_signal().ok()) << "a collected child has no signal";
}

}  // namespace
}  // namespace tessaline
