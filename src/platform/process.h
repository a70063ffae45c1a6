#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tessaline {

// Where one standard stream of a child goes.
enum class StreamMode {
  kInherit,  // the host's own stream
  kNull,     // the null device
  kPipe,     // a pipe to the host: write_stdin() / read_output()
  // Appended to ProcessOptions::output_file (created 0600 when missing); for the output streams
  // only. Standard output and error may both go to the same file.
  kAppendToFile,
};

// Whether a child may outlive the host.
enum class ChildLifetime {
  // An ordinary child: it keeps running when the host ends.
  kIndependent,
  // The child is killed when the host process ends, however it ends (crash and SIGKILL
  // included). Linux: PR_SET_PDEATHSIG(SIGKILL) in a process group of its own, and terminate()
  // ends the whole group. Windows: a Job Object with kill-on-close, and terminate() ends the job.
  kEndsWithHost,
};

struct ProcessOptions {
  // The program to run. A name without a folder part is looked up in the host's PATH (on
  // Windows the usual search order; a .cmd or .bat runs through the command interpreter with its
  // arguments quoted so that nothing in them is interpreted).
  std::filesystem::path program;
  // The arguments after the program name, each handed over as one whole argument.
  std::vector<std::string> args;
  // The child's working directory; empty means the host's own.
  std::filesystem::path working_dir;
  // Variables added to the host's environment for the child; a name that already exists is
  // replaced.
  std::vector<std::pair<std::string, std::string>> env;
  StreamMode stdin_mode = StreamMode::kInherit;
  StreamMode stdout_mode = StreamMode::kInherit;
  StreamMode stderr_mode = StreamMode::kInherit;
  // The file of StreamMode::kAppendToFile.
  std::filesystem::path output_file;
  ChildLifetime lifetime = ChildLifetime::kIndependent;
};

// How a child ended.
struct ExitStatus {
  enum class Kind {
    kExited,    // it returned or called exit; `code` is its exit code
    kSignaled,  // POSIX only: a signal ended it; `code` is the signal number
  };
  Kind kind = Kind::kExited;
  std::uint32_t code = 0;

  bool success() const { return kind == Kind::kExited && code == 0; }

  // "exit code: N" in decimal, or in lower-case hexadecimal with the prefix 0x when bit 31 is
  // set ("exit code: 0xc0000005", Windows only); "signal: N" for a signal.
  std::string text() const;
};

// A started child process. The handle owns the child's process handle and the host's ends of
// its pipes. It is not safe for concurrent use: one thread at a time (callers that share a child
// guard it with their own mutex). Destroying the handle does not end the child: a child that has
// not been waited for is reaped in the background so that it leaves no zombie.
class Process {
 public:
  // Starts the program. Children never inherit any descriptor or handle of the host other than
  // the three standard streams chosen in `options`. On failure (program missing, not
  // executable, working directory missing, ...) returns the system's own text without a lead-in
  // ("No such file or directory"). Callable from any thread.
  static Result<Process> start(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The system's process id.
  std::uint64_t id() const;

  // Asks without waiting whether the child has ended: nullopt while it runs. After the first
  // report of its end the same status is returned again. Fails with the system's text.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits without limit until the child has ended.
  Result<ExitStatus> wait();

  // Waits at most `limit`; nullopt when the child is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Ends the child at once (SIGKILL / TerminateProcess; for kEndsWithHost its whole process
  // group / job). Does not wait: call wait() afterwards. Fails when the child has already been
  // waited for, or with the system's text.
  Status terminate();

  // Writes all of `data` to the child's piped standard input, blocking until it is taken. Fails
  // when stdin is not piped, was closed, or the child closed its end (never raises SIGPIPE).
  Status write_stdin(std::string_view data);

  // Closes the host's end of the child's piped standard input so that the child sees the end of
  // its input. Without effect when stdin is not piped or already closed.
  void close_stdin();

  // Reads what the child writes to its piped standard output and error, appending it to `out`
  // and `err` (a null sink drops what its stream delivers), until both piped streams have
  // reached their end or `deadline` has passed. Returns true when every piped stream has ended,
  // false at the deadline: a grandchild that inherited a pipe can keep it open long after the
  // child has ended, so a caller never reads without a deadline.
  Result<bool> read_output(std::string* out, std::string* err,
                           std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of run_and_collect().
struct CollectedRun {
  // How the child ended; nullopt when it was still running at the limit and was terminated.
  std::optional<ExitStatus> status;
  bool timed_out = false;
  std::string out;  // everything read from standard output (bytes as they came)
  std::string err;  // everything read from standard error
};

// Starts `options` with standard output and error piped (standard input as given; a piped one is
// closed right after the start), collects both until the child ends, and waits for it, all
// within `limit`. At the limit the child is terminated and waited for, and the result has
// timed_out set. After the child has ended, its pipes are read for at most a short grace period
// more, so that a grandchild holding them open does not hold up the caller. Fails only when the
// start fails (the system's text) or the system refuses a wait. Callable from any thread.
Result<CollectedRun> run_and_collect(ProcessOptions options, std::chrono::milliseconds limit);

}  // namespace tessaline
