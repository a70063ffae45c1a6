/*
 * Exercises child-process launching, output capture and exit reporting by using the test binary as
 * its own child. A test builds options with self_as_child, which points the program at this
 * executable and names a mode in the environment. In the started copy, the kChildMode initializer
 * sees that variable before main runs, plays the requested part and exits, so no test executes
 * there. The parent then reads the pipes, waits for the exit status and compares both with what
 * that mode is known to print and return. The ExitStatus and OutputCapture tests start no process
 * and check text formatting and byte accounting directly.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

// When a test below starts this very binary with TESSALINE_TEST_CHILD set, the binary plays
// that child instead of running tests, so that these tests need no other program and run the
// same on every system.
const int kChildMode = [] {
  // This runs during static initialization, so a mode has to finish with std::exit; returning 0
  // lets the process carry on into the ordinary test run, as happens when the variable is absent.
  const char* mode = std::getenv("TESSALINE_TEST_CHILD");
  if (!mode) return 0;
  const std::string which = mode;
  if (which == "report") {
    const char* value = std::getenv("TESSALINE_TEST_VALUE");
    std::printf("env=%s\n", value ? value : "(unset)");
    std::printf("cwd=%s\n", std::filesystem::current_path().string().c_str());
    std::fputs("to-stderr\n", stderr);
    const char* code = std::getenv("TESSALINE_TEST_EXIT");
    std::fflush(nullptr);
    std::exit(code ? std::atoi(code) : 0);
  }
  // Copies input until fread returns 0, so this child ends only once every write end of its stdin
  // pipe is closed.
  if (which == "echo-stdin") {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, got, stdout);
    std::fflush(nullptr);
    std::exit(0);
  }
  // All of stdout is written before any of stderr. A parent that drained stderr to its end first
  // would leave the child blocked on a full stdout pipe, so this mode also shows that both pipes
  // are read together.
  if (which == "flood") {
    // Writes "head", 8 MiB of dots and "tail" to stdout, and the same amount to stderr.
    const std::string dots(1 << 20, '.');
    for (std::FILE* stream : {stdout, stderr}) {
      std::fputs("head", stream);
      for (int i = 0; i < 8; ++i) std::fwrite(dots.data(), 1, dots.size(), stream);
      std::fputs("tail", stream);
    }
    std::fflush(nullptr);
    std::exit(0);
  }
  // Sixty seconds is far longer than the waits in the tests that use this mode, so the child is
  // still running when they query, time out or terminate it.
  if (which == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  return 0;
}();

ProcessOptions self_as_child(const std::string& mode) {
  ProcessOptions options;
  Result<std::filesystem::path> self = executable_path();
  // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
  // function that returns ProcessOptions.
  EXPECT_TRUE(self.ok()) << self.error();
  if (self) options.program = *self;
  options.env = {{"TESSALINE_TEST_CHILD", mode}};
  // Null input is the default for these children; tests that feed the child replace it with kPipe
  // afterwards.
  options.stdin_mode = StreamMode::kNull;
  return options;
}

// Windows writes line ends as CR LF on a text-mode stdout.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(ExitStatusTest, TextIsDecimalHexadecimalOrSignal) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  // The pair 0x7fffffff and 0x80000000 pins the switch from decimal to hexadecimal: the former is
  // the last value printed in decimal, the latter the first in hexadecimal.
  const Case cases[] = {
      {{ExitStatus::Kind::kExited, 0}, "exit code: 0"},
      {{ExitStatus::Kind::kExited, 1}, "exit code: 1"},
      {{ExitStatus::Kind::kExited, 0x7fffffffu}, "exit code: 2147483647"},
      {{ExitStatus::Kind::kExited, 0x80000000u}, "exit code: 0x80000000"},
      {{ExitStatus::Kind::kExited, 0xc0000005u}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::kSignaled, 9}, "signal: 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.text(), c.text);
  EXPECT_TRUE((ExitStatus{ExitStatus::Kind::kExited, 0}).success());
  // A zero value alone is not success; the kind must be kExited as well.
  EXPECT_FALSE((ExitStatus{ExitStatus::Kind::kSignaled, 0}).success());
}

TEST(ProcessTest, ChildGetsEnvironmentWorkingDirectoryAndBothStreams) {
  ScratchDir dir;
  ProcessOptions options = self_as_child("report");
  options.env.push_back({"TESSALINE_TEST_VALUE", "two words; \"quoted\""});
  options.env.push_back({"TESSALINE_TEST_EXIT", "7"});
  options.working_dir = dir.path();

  Result<CollectedRun> run = run_and_collect(options, milliseconds(30000));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status->text(), "exit code: 7");
  const std::string out = without_cr(run->out);
  EXPECT_THAT(out, HasSubstr("env=two words; \"quoted\"\n"));
  const std::size_t cwd_at = out.find("cwd=");
  ASSERT_NE(cwd_at, std::string::npos) << out;
  // The length is the newline's position minus the start of the path. With "cwd=" at 10 and the
  // newline at 20, the path starts at 14 and has 20 - 10 - 4 = 6 characters.
  const std::string cwd = out.substr(cwd_at + 4, out.find('\n', cwd_at) - cwd_at - 4);
  // Compares the directories themselves, not their spelling, because the child may report a path
  // with symbolic links resolved.
  EXPECT_TRUE(std::filesystem::equivalent(cwd, dir.path())) << cwd;
  EXPECT_EQ(without_cr(run->err), "to-stderr\n");
}

TEST(ProcessTest, NullStdoutAndPipedStderr) {
  ProcessOptions options = self_as_child("report");
  options.stdout_mode = StreamMode::kNull;
  options.stderr_mode = StreamMode::kPipe;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();

  OutputCapture err;
  // A stream that is not piped is passed as nullptr. A true result means the piped output reached
  // its end before the deadline.
  Result<bool> ended = child->read_output(nullptr, &err, steady_clock::now() + milliseconds(30000));
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_TRUE(ended.value());
  EXPECT_EQ(without_cr(err.text()), "to-stderr\n");
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success());
}

// Both output streams appended to one file, after what it held; two runs add up.
TEST(ProcessTest, OutputAppendedToAFile) {
  ScratchDir dir;
  const std::filesystem::path log = dir.path() / "child.log";
  ASSERT_TRUE(write_file(log, "before\n").ok());
  for (int run = 0; run < 2; ++run) {
    ProcessOptions options = self_as_child("report");
    options.output_file = log;
    options.stdout_mode = StreamMode::kAppendToFile;
    options.stderr_mode = StreamMode::kAppendToFile;
    Result<Process> child = Process::start(options);
    ASSERT_TRUE(child.ok()) << child.error();
    // Waiting here makes the runs strictly sequential, so both reports are complete before the
    // file is read.
    Result<ExitStatus> status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
  }
  Result<std::string> text = read_file_bytes(log);
  ASSERT_TRUE(text.ok());
  const std::string written = without_cr(*text);
  EXPECT_TRUE(written.starts_with("before\n")) << written;
  std::size_t reports = 0, errors = 0;
  // Each run prints "env=(unset)" once because the options never set TESSALINE_TEST_VALUE.
  // Counting the matches shows that the second run added to the first one's output instead of
  // truncating it.
  for (std::size_t at = written.find("env=(unset)\n"); at != std::string::npos;
       at = written.find("env=(unset)\n", at + 1)) {
    ++reports;
  }
  for (std::size_t at = written.find("to-stderr\n"); at != std::string::npos;
       at = written.find("to-stderr\n", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(reports, 2u) << written;
  EXPECT_EQ(errors, 2u) << written;

  // Standard input cannot be a log.
  ProcessOptions input = self_as_child("report");
  input.output_file = log;
  input.stdin_mode = StreamMode::kAppendToFile;
  EXPECT_FALSE(Process::start(input).ok());
}

TEST(ProcessTest, MissingProgramFailsWithTheSystemsText) {
  ScratchDir dir;
  const std::filesystem::path missing = dir / "no-such-program";
  ProcessOptions options;
  options.program = missing;
  Result<Process> child = Process::start(options);
  ASSERT_FALSE(child.ok());
  // The system says the same about a missing program as about any missing file.
  Result<std::string> read = read_file(missing);
  ASSERT_FALSE(read.ok());
  // Comparing two errors from the same system avoids hard-coding a message that differs between
  // platforms.
  EXPECT_EQ(child.error(), read.error());
  EXPECT_FALSE(child.error().empty());
}

TEST(ProcessTest, QueryWithoutWaitingTerminateAndWait) {
  Result<Process> child = Process::start(self_as_child("sleep"));
  ASSERT_TRUE(child.ok()) << child.error();

  Result<std::optional<ExitStatus>> running = child->try_wait();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_FALSE(running->has_value());
  const auto before = steady_clock::now();
  Result<std::optional<ExitStatus>> waited = child->wait_for(milliseconds(100));
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_FALSE(waited->has_value());
  // The lower bound shows that wait_for used its full limit and did not return early with an empty
  // status.
  EXPECT_GE(steady_clock::now() - before, milliseconds(100));

  ASSERT_TRUE(child->terminate().ok());
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->success());
  Result<std::optional<ExitStatus>> again = child->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());
  // The exit status stays available after wait has collected the child, so a later try_wait gives
  // the same answer.
  EXPECT_EQ(again.value()->text(), status->text());
  // Once waited for, the id may belong to another process: terminate must refuse.
  EXPECT_FALSE(child->terminate().ok());
}

TEST(OutputCaptureTest, KeepsTheFirstAndTheLastBytesAndSaysHowManyFellBetween) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string text;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"nothing", {}, "", 0},
      {"within the head", {"ab", "c"}, "abc", 0},
      {"head and tail, nothing dropped", {"abcd", "efg"}, "abcdefg", 0},
      {"one piece over both", {"abcdefghijkl"}, "abcd\n[... 5 bytes left out ...]\njkl", 5},
      {"many small pieces", {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       "abcd\n[... 2 bytes left out ...]\nghi", 2},
      {"a piece longer than the tail after a full head", {"abcd", "0123456789", "xy"},
       "abcd\n[... 9 bytes left out ...]\n9xy", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four head bytes and three tail bytes are kept, so the marker appears only beyond 7 bytes. In
    // the last case 4 + 10 + 2 = 16 bytes arrive and 16 - 7 = 9 are dropped; the tail "9xy" joins
    // the end of one piece to the next.
    OutputCapture capture(4, 3);
    std::uint64_t total = 0;
    for (const std::string& piece : c.pieces) {
      capture.append(piece);
      total += piece.size();
    }
    EXPECT_EQ(capture.text(), c.text);
    EXPECT_EQ(capture.dropped(), c.dropped);
    EXPECT_EQ(capture.total(), total);
  }
}

TEST(ProcessTest, RunAndCollectKeepsABoundedPartOfAFloodOfOutput) {
  Result<CollectedRun> run = run_and_collect(self_as_child("flood"), milliseconds(60000));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_TRUE(run->status->success());
  // Each stream carries 8 * 1048576 dots plus the 8 letters of "head" and "tail", 8388616 bytes.
  // Keeping 65536 at each end leaves 8257544 dropped.
  const std::string dropped = "\n[... " + std::to_string(8 * (1 << 20) + 8 - 2 * 65536) +
                              " bytes left out ...]\n";
  for (const std::string* stream : {&run->out, &run->err}) {
    // Each kept end is 65536 bytes: 4 letters and 65532 dots.
    EXPECT_EQ(*stream, "head" + std::string(65532, '.') + dropped + std::string(65532, '.') + "tail");
  }
}

TEST(ProcessTest, RunAndCollectEndsAChildThatOutlivesTheLimit) {
  const auto before = steady_clock::now();
  Result<CollectedRun> run = run_and_collect(self_as_child("sleep"), milliseconds(300));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  // A run stopped by the limit carries no exit status, so callers must check timed_out or
  // has_value before reading it.
  EXPECT_FALSE(run->status.has_value());
  // Well under the child's 60 seconds, so the call cannot have simply waited for the child to
  // finish by itself.
  EXPECT_LT(steady_clock::now() - before, milliseconds(10000));
}

TEST(ProcessTest, PipedStdinReachesTheChild) {
  ProcessOptions options = self_as_child("echo-stdin");
  options.stdin_mode = StreamMode::kPipe;
  options.stdout_mode = StreamMode::kPipe;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->write_stdin("hello\nworld\n").ok());
  // Must come before the read: the child echoes until end of input, and with the pipe still open
  // it would not exit and the read would run to its deadline.
  child->close_stdin();
  OutputCapture out;
  Result<bool> ended = child->read_output(&out, nullptr, steady_clock::now() + milliseconds(30000));
  ASSERT_TRUE(ended.ok() && ended.value());
  EXPECT_EQ(without_cr(out.text()), "hello\nworld\n");
  EXPECT_TRUE(child->wait()->success());
  EXPECT_FALSE(child->write_stdin("closed already").ok());
}

TEST(ProcessTest, WritingToAChildThatIsGoneFailsWithoutHarmingTheHost) {
  ProcessOptions options = self_as_child("report");
  options.stdin_mode = StreamMode::kPipe;
  options.stdout_mode = StreamMode::kNull;
  options.stderr_mode = StreamMode::kNull;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  // Waiting first guarantees that the child, which never reads its input, is gone before the write
  // starts.
  ASSERT_TRUE(child->wait().ok());
  // More than a pipe buffer, so the write cannot simply vanish into the buffer.
  const std::string data(1 << 20, 'x');
  // On POSIX systems, writing to a pipe without a reader raises SIGPIPE, which by default ends the
  // process. Getting an error back here shows that the host survives the write.
  EXPECT_FALSE(child->write_stdin(data).ok());
}

}  // namespace
}  // namespace tessaline
