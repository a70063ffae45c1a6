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

// Started by the test below with TESSALINE_TEST_HOST set, this binary plays a host that starts
// a server child which must end with it, reports the child's id, and then dies abruptly, without
// any chance to clean up.
const int kHostMode = [] {
  if (!std::getenv("TESSALINE_TEST_HOST")) return 0;
  ProcessOptions options = shell("sleep 30");
  options.stdout_mode = StreamMode::kNull;  // the test reads the host's stdout up to its end
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> server = Process::start(options);
  if (!server) ::_exit(10);
  std::printf("%llu\n", static_cast<unsigned long long>(server->id()));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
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
  std::string out;
  const auto before = steady_clock::now();
  Result<bool> ended = child->read_output(&out, nullptr, steady_clock::now() + milliseconds(300));
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(ended.value());
  EXPECT_LT(steady_clock::now() - before, milliseconds(3000));
  ASSERT_FALSE(out.empty());
  ::kill(std::stoi(out), SIGKILL);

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

TEST(ProcessPosixTest, TerminateEndsTheWholeGroupOfAChildThatEndsWithTheHost) {
  ProcessOptions options = shell("sleep 30 & echo $!; wait");
  options.stdout_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out;
  const auto deadline = steady_clock::now() + milliseconds(10000);
  while (out.find('\n') == std::string::npos && steady_clock::now() < deadline) {
    ASSERT_TRUE(child->read_output(&out, nullptr, steady_clock::now() + milliseconds(50)).ok());
  }
  ASSERT_NE(out.find('\n'), std::string::npos);
  const pid_t grandchild = std::stoi(out);
  EXPECT_FALSE(has_ended(grandchild));

  ASSERT_TRUE(child->terminate().ok());
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->text(), "signal: 9");
  EXPECT_TRUE(ends_within(grandchild, milliseconds(5000)));
}

TEST(ProcessPosixTest, ChildThatEndsWithTheHostOutlivesTheThreadThatStartedIt) {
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
  ASSERT_TRUE(child->terminate().ok());
  ASSERT_TRUE(child->wait().ok());
}

TEST(ProcessPosixTest, ChildThatEndsWithTheHostDiesWithIt) {
  Result<std::filesystem::path> self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  ProcessOptions options;
  options.program = *self;
  options.env = {{"TESSALINE_TEST_HOST", "1"}};
  options.stdin_mode = StreamMode::kNull;
  options.stdout_mode = StreamMode::kPipe;
  Result<Process> host = Process::start(options);
  ASSERT_TRUE(host.ok()) << host.error();
  std::string out;
  ASSERT_TRUE(host->read_output(&out, nullptr, steady_clock::now() + milliseconds(10000)).ok());
  Result<ExitStatus> host_end = host->wait();
  ASSERT_TRUE(host_end.ok()) << host_end.error();
  EXPECT_EQ(host_end->text(), "signal: 9");
  ASSERT_FALSE(out.empty()) << "the host did not start its server";
  const pid_t server = std::stoi(out);
  if (!ends_within(server, milliseconds(5000))) {
    ::kill(server, SIGKILL);
    ADD_FAILURE() << "the server outlived its host";
  }
}

}  // namespace
}  // namespace tessaline
