#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/testing/scratch_dir.h"
#include "platform/win_util_win.h"

// The C runtime's own splitting of the wide command line (msvcrt.dll).
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, int* start_info);

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Writes bytes to standard output as they are (no CR added).
void write_stdout(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

ProcessOptions self_with(const std::string& mode) {
  ProcessOptions options;
  Result<std::filesystem::path> self = executable_path();
  EXPECT_TRUE(self.ok()) << self.error();
  if (self) options.program = *self;
  options.env = {{"TESSALINE_WIN_TEST_CHILD", mode}};
  options.stdin_mode = StreamMode::kNull;
  return options;
}

// Started with TESSALINE_WIN_TEST_CHILD set, this binary plays the child the tests below need
// instead of running tests. (The portable tests use their own variable for their own children.)
const int kChildMode = [] {
  const std::string mode = env_or_empty("TESSALINE_WIN_TEST_CHILD");
  if (mode.empty()) return 0;
  if (mode == "args") {
    // Each argument as the C runtime splits the command line for main(), one per line. The
    // runtime's rules are the ones the programs behind batch shims use (node.exe behind
    // claude.cmd); CommandLineToArgvW differs on "" inside quotes.
    int count = 0;
    wchar_t** args = nullptr;
    wchar_t** environment = nullptr;
    int start_info = 0;
    __wgetmainargs(&count, &args, &environment, 0, &start_info);
    std::string out;
    for (int i = 1; i < count; ++i) out += win::to_utf8(args[i]) + "\n";
    write_stdout(out);
    ::ExitProcess(0);
  }
  if (mode == "exit") {
    ::ExitProcess(static_cast<UINT>(std::strtoul(env_or_empty("TESSALINE_WIN_TEST_CODE").c_str(), nullptr, 0)));
  }
  if (mode == "write-handle") {
    // Writes to a handle value the parent had open; it only arrives if the handle leaked.
    const auto value = std::strtoull(env_or_empty("TESSALINE_WIN_TEST_HANDLE").c_str(), nullptr, 0);
    DWORD written = 0;
    const bool wrote = ::WriteFile(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                                   "leaked", 6, &written, nullptr);
    write_stdout(wrote ? "wrote\n" : "no such handle\n");
    ::ExitProcess(0);
  }
  if (mode == "sleep") {
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  if (mode == "start-sleeper") {
    // Starts a sleeping grandchild that inherits this child's standard output, reports its id
    // and then either ends at once or sleeps as well.
    ProcessOptions options = self_with("sleep");
    options.stdout_mode = StreamMode::kInherit;
    if (env_or_empty("TESSALINE_WIN_TEST_LIFETIME") == "ends-with-host") {
      options.lifetime = ChildLifetime::kEndsWithHost;
    }
    Result<Process> grandchild = Process::start(options);
    if (!grandchild) ::ExitProcess(3);
    write_stdout(std::to_string(grandchild->id()) + "\n");
    if (env_or_empty("TESSALINE_WIN_TEST_THEN") == "sleep") ::Sleep(60000);
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}();

// A handle to a process the test knows to be running, taken at once: an id alone could name
// another process (another test's, under the same Wine server) once this one has ended.
win::Handle open_running(const std::string& id_text) {
  const DWORD id = static_cast<DWORD>(std::strtoul(id_text.c_str(), nullptr, 10));
  if (id == 0) return win::Handle();
  return win::Handle(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
}

// True when the process has ended within `limit_ms`.
bool ends_within(const win::Handle& process, DWORD limit_ms) {
  return ::WaitForSingleObject(process.get(), limit_ms) == WAIT_OBJECT_0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(ProcessWinTest, EveryArgumentReachesAProgramUnchanged) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "say \"hi\"", "trailing\\", "\\\\server\\share\\",
      "&|<>^()%PATH%!", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\xAD\xE6\x96\x87"};
  ProcessOptions options = self_with("args");
  options.args = args;
  Result<CollectedRun> run = run_and_collect(options, milliseconds(30000));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status && run->status->success()) << run->err;
  EXPECT_THAT(lines_of(run->out), ElementsAreArray(args));
}

// A .cmd file that hands its arguments on to this binary, as the shims of command-line tools
// installed through npm do (claude.cmd).
class BatchFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces, an operator and non-ASCII letters in the script's own path as well.
    folder_ = dir_.path() / win::path_from_utf8("scripts & \xD0\xB8\xD0\xBD\xD1\x81\xD1\x82 \xE5\xB7\xA5\xE5\x85\xB7");
    ASSERT_TRUE(make_directories(folder_).ok());
    script_ = folder_ / L"tool.cmd";
    Result<std::filesystem::path> self = executable_path();
    ASSERT_TRUE(self.ok()) << self.error();
    // The script's text is read in the console code page: keep it ASCII by naming this binary
    // by its short form where it has to.
    std::wstring exe = self->native();
    wchar_t short_path[MAX_PATH];
    if (::GetShortPathNameW(exe.c_str(), short_path, MAX_PATH) > 0) exe = short_path;
    ASSERT_TRUE(write_file(script_, "@\"" + win::to_utf8(exe) + "\" %*\r\n").ok());
  }

  Result<CollectedRun> run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.program = script_;
    options.args = args;
    options.stdin_mode = StreamMode::kNull;
    options.env = {{"TESSALINE_WIN_TEST_CHILD", "args"}, {"TESSALINE_PCT", "expanded"}};
    return run_and_collect(options, milliseconds(30000));
  }

  ScratchDir dir_;
  std::filesystem::path folder_;
  std::filesystem::path script_;
};

TEST_F(BatchFileWinTest, ArgumentsSurviveTheCommandInterpreter) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "trailing\\",
      "two trailing \\\\",
      "a&b|c<d>e^f",
      "(paren) ,;= !bang!",
      "caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\xAD\xE6\x96\x87",
  };
  Result<CollectedRun> result = run(args);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->status && result->status->success()) << result->err;
  EXPECT_THAT(lines_of(result->out), ElementsAreArray(args));
}

TEST_F(BatchFileWinTest, ACommandInjectedThroughAQuoteDoesNotRun) {
  const std::filesystem::path marker = dir_ / L"injected.txt";
  const std::string marker_text = win::path_to_utf8(marker);
  const std::vector<std::string> args = {
      "\" & echo x > \"" + marker_text + "\" & \"",
      "\"\" & echo x > " + marker_text,
      "x\\\" & echo x > " + marker_text + " & rem ",
  };
  Result<CollectedRun> result = run(args);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(examine(marker).value(), FileKind::kMissing);
  ASSERT_TRUE(result->status && result->status->success()) << result->err;
  EXPECT_THAT(lines_of(result->out), ElementsAreArray(args));
}

TEST_F(BatchFileWinTest, PercentSignsAreNotExpanded) {
  Result<CollectedRun> result = run({"%TESSALINE_PCT%", "100%"});
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->status && result->status->success()) << result->err;
  const std::vector<std::string> lines = lines_of(result->out);
  // Wine's command interpreter expands variables in %* a second time, which Windows does not;
  // the command line it was given is right all the same (see the line test).
  const std::vector<std::string> wine_result = {"expanded", "100"};
  if (win::running_under_wine() && lines == wine_result) {
    GTEST_SKIP() << "Wine's cmd expands % inside %* twice; it gave: " << result->out;
  }
  EXPECT_THAT(lines, ElementsAreArray({"%TESSALINE_PCT%", "100%"}));
}

TEST_F(BatchFileWinTest, ALineBreakInAnArgumentIsRefusedBeforeAnythingStarts) {
  Result<CollectedRun> result = run({"two\nlines"});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("line break"));
}

TEST(ProcessWinTest, MissingBatchFileFailsToStartWithTheSystemsText) {
  ScratchDir dir;
  ProcessOptions options;
  options.program = dir / L"claude.cmd";
  Result<Process> child = Process::start(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessWinTest, AFileThatIsNotAProgramFailsToStart) {
  // An extension-less script for other systems, as npm installs beside claude.cmd.
  ScratchDir dir;
  const std::filesystem::path script = dir / L"claude";
  ASSERT_TRUE(write_file(script, "#!/bin/sh\necho started\n").ok());
  ProcessOptions options;
  options.program = script;
  options.stdout_mode = StreamMode::kPipe;
  Result<Process> child = Process::start(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), os_error_text(ERROR_BAD_EXE_FORMAT));
}

TEST(ProcessWinTest, ExitStatusWithBit31IsHexadecimal) {
  struct Case {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"3", "exit code: 3"},
      {"0xC0000005", "exit code: 0xc0000005"},
      {"0x80000003", "exit code: 0x80000003"},
  };
  for (const Case& c : cases) {
    ProcessOptions options = self_with("exit");
    options.env.push_back({"TESSALINE_WIN_TEST_CODE", c.code});
    options.stdout_mode = StreamMode::kNull;
    options.stderr_mode = StreamMode::kNull;
    Result<Process> child = Process::start(options);
    ASSERT_TRUE(child.ok()) << child.error();
    Result<ExitStatus> status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->text(), c.text);
  }
}

TEST(ProcessWinTest, ProgramWithoutAFolderIsFoundInTheSystemFolder) {
  ProcessOptions options;
  options.program = "cmd";
  options.args = {"/d", "/c", "exit 5"};
  options.stdin_mode = StreamMode::kNull;
  Result<Process> child = Process::start(options);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->wait()->text(), "exit code: 5");
}

TEST(ProcessWinTest, ChildInheritsOnlyItsStandardHandles) {
  ScratchDir dir;
  const std::filesystem::path target = dir / L"inheritable.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle file(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());

  ProcessOptions options = self_with("write-handle");
  options.env.push_back({"TESSALINE_WIN_TEST_HANDLE",
                         std::to_string(reinterpret_cast<std::uintptr_t>(file.get()))});
  Result<CollectedRun> run = run_and_collect(options, milliseconds(30000));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status && run->status->success()) << run->err;
  EXPECT_EQ(run->out, "no such handle\n");
  file.reset();
  EXPECT_EQ(read_file_bytes(target).value(), "");
}

TEST(ProcessWinTest, GrandchildHoldingThePipeDoesNotHoldUpTheReader) {
  ProcessOptions options = self_with("start-sleeper");
  const auto before = steady_clock::now();
  Result<CollectedRun> run = run_and_collect(options, milliseconds(20000));
  const auto took = steady_clock::now() - before;
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_TRUE(run->status->success());
  win::Handle grandchild = open_running(run->out);
  ASSERT_TRUE(grandchild.valid()) << run->out;
  EXPECT_FALSE(ends_within(grandchild, 0)) << "the grandchild should still hold the pipe";
  ::TerminateProcess(grandchild.get(), 1);
  EXPECT_LT(took, milliseconds(10000));
}

// Starts a child that ends with the host and starts a sleeper of its own; `grandchild` is the
// sleeper, opened once the child has reported its id.
void start_child_with_grandchild(std::optional<Process>* child, win::Handle* grandchild) {
  ProcessOptions options = self_with("start-sleeper");
  options.env.push_back({"TESSALINE_WIN_TEST_THEN", "sleep"});
  options.stdout_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> started = Process::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  child->emplace(std::move(*started));
  OutputCapture out;
  const auto deadline = steady_clock::now() + milliseconds(20000);
  while (out.text().find('\n') == std::string::npos && steady_clock::now() < deadline) {
    ASSERT_TRUE((*child)->read_output(&out, nullptr, steady_clock::now() + milliseconds(100)).ok());
  }
  *grandchild = open_running(out.text());
  ASSERT_TRUE(grandchild->valid()) << out.text();
}

TEST(ProcessWinTest, TerminateEndsEveryProcessOfAChildThatEndsWithTheHost) {
  std::optional<Process> child;
  win::Handle grandchild;
  ASSERT_NO_FATAL_FAILURE(start_child_with_grandchild(&child, &grandchild));

  ASSERT_TRUE(child->terminate().ok());
  EXPECT_TRUE(child->wait().ok());
  const bool gone = ends_within(grandchild, 5000);
  if (!gone) ::TerminateProcess(grandchild.get(), 1);
  EXPECT_TRUE(gone) << "the grandchild outlived terminate()";
}

TEST(ProcessWinTest, EndingTheChildrenForTheHostsExitEndsEveryProcessOfTheirJobs) {
  std::optional<Process> child;
  win::Handle grandchild;
  ASSERT_NO_FATAL_FAILURE(start_child_with_grandchild(&child, &grandchild));
  // An ordinary child is not the host's to end.
  Result<Process> other = Process::start(self_with("sleep"));
  ASSERT_TRUE(other.ok()) << other.error();

  end_children_with_host(milliseconds(10000));
  EXPECT_TRUE(ends_within(grandchild, 0)) << "the grandchild outlived end_children_with_host";
  Result<std::optional<ExitStatus>> state = child->try_wait();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE(state->has_value());
  Result<std::optional<ExitStatus>> other_state = other->try_wait();
  ASSERT_TRUE(other_state.ok()) << other_state.error();
  EXPECT_FALSE(other_state->has_value());
  ASSERT_TRUE(other->terminate().ok());
  ASSERT_TRUE(other->wait().ok());
  if (!ends_within(grandchild, 0)) ::TerminateProcess(grandchild.get(), 1);
}

TEST(ProcessWinTest, ChildThatEndsWithTheHostDiesWithIt) {
  // The middle process stands in for the host: it starts a sleeper that ends with it, reports
  // the sleeper's id and sleeps until it is killed.
  ProcessOptions options = self_with("start-sleeper");
  options.env.push_back({"TESSALINE_WIN_TEST_LIFETIME", "ends-with-host"});
  options.env.push_back({"TESSALINE_WIN_TEST_THEN", "sleep"});
  options.stdout_mode = StreamMode::kPipe;
  Result<Process> host = Process::start(options);
  ASSERT_TRUE(host.ok()) << host.error();
  OutputCapture out;
  const auto deadline = steady_clock::now() + milliseconds(20000);
  while (out.text().find('\n') == std::string::npos && steady_clock::now() < deadline) {
    ASSERT_TRUE(host->read_output(&out, nullptr, steady_clock::now() + milliseconds(100)).ok());
  }
  win::Handle sleeper = open_running(out.text());
  ASSERT_TRUE(sleeper.valid()) << out.text();
  EXPECT_FALSE(ends_within(sleeper, 0));

  ASSERT_TRUE(host->terminate().ok());
  ASSERT_TRUE(host->wait().ok());
  const bool gone = ends_within(sleeper, 5000);
  if (!gone) ::TerminateProcess(sleeper.get(), 1);
  EXPECT_TRUE(gone) << "the child outlived the process that started it";
}

// A watcher on another thread hears of the child's end when it happens, also after its owner has
// collected it; cancel() ends a wait at once.
TEST(ProcessWinTest, ExitSignalWakesAWatcherWhenTheChildEnds) {
  for (const bool collected : {false, true}) {
    ProcessOptions options = self_with("sleep");
    options.lifetime = ChildLifetime::kEndsWithHost;
    Result<Process> child = Process::start(options);
    ASSERT_TRUE(child.ok()) << child.error();
    std::shared_ptr<ExitSignal> signal = child->exit_signal().value();
    std::future<ExitSignal::Woken> woken = std::async(std::launch::async, [&] { return signal->wait(); });
    EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(child->terminate().ok());
    if (collected) {
      ASSERT_TRUE(child->wait().ok());
    }
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(woken.get(), ExitSignal::Woken::kEnded);
    (void)child->wait();
  }
  Process running = Process::start(self_with("sleep")).value();
  std::shared_ptr<ExitSignal> signal = running.exit_signal().value();
  signal->cancel();
  EXPECT_EQ(signal->wait(), ExitSignal::Woken::kCancelled);
  ASSERT_TRUE(running.terminate().ok());
  ASSERT_TRUE(running.wait().ok());
}

}  // namespace
}  // namespace tessaline
