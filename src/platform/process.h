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
  // The child and every process it starts end when the host process ends, however it ends
  // (crash and SIGKILL included), and terminate() ends them all.
  // Linux: the child runs in a process group of its own under a small keeper process (a fork of
  // the host that never execs). The keeper holds one end of a socket whose other end only the
  // host holds; when the host is gone the socket closes, and the keeper ends the group (SIGTERM,
  // then SIGKILL after a short grace). The child gets PR_SET_PDEATHSIG from the keeper, so it
  // does not outlive a keeper that was killed itself. A grandchild that leaves the group (setsid,
  // setpgid) escapes this: a known limit.
  // Windows: a Job Object with kill-on-close, which every descendant joins.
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

// What the host keeps of one output stream of a child: the first and the last bytes up to a
// limit each; what came between is counted and dropped, so that a child that never stops
// printing costs the host a bounded amount of memory.
class OutputCapture {
 public:
  static constexpr std::size_t kDefaultKept = 64 * 1024;

  explicit OutputCapture(std::size_t head_limit = kDefaultKept,
                         std::size_t tail_limit = kDefaultKept);

  void append(std::string_view bytes);

  // Every byte the stream delivered, kept or not.
  std::uint64_t total() const { return total_; }
  // How many bytes between the first and the last kept ones were dropped.
  std::uint64_t dropped() const;
  // The kept bytes as they came; when some were dropped, the first ones, a line that says how
  // many bytes were left out, and the last ones.
  std::string text() const;

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // The last bytes, with up to tail_limit_ more in front of them before they are cut, so that
  // cutting costs amortised constant time per byte.
  std::string tail_;
  std::uint64_t total_ = 0;
};

// Lets one thread block until a child ends while another thread owns (and may stop, wait for or
// drop) its Process: the end is noticed when it happens, not by asking at intervals. Made by
// Process::exit_signal(); it holds a duplicate of the system's handle of the child's end, so it
// stays usable after the Process is gone. Safe for concurrent use: wait() on one thread,
// cancel() on any other.
class ExitSignal {
 public:
  ~ExitSignal();
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  enum class Woken { kEnded, kCancelled };
  // Blocks until the child has ended or cancel() was called (also before this call). kEnded
  // also when the system refuses the wait, so that a watcher never waits for ever on a child it
  // cannot watch; the owner of the Process then learns how it ended (try_wait).
  Woken wait();
  // Ends a wait() under way, and every later one, at once. Any thread.
  void cancel();

 private:
  friend class Process;
  struct Impl;
  explicit ExitSignal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A started child process. The handle owns the child's process handle and the host's ends of
// its pipes. It is not safe for concurrent use: one thread at a time (callers that share a child
// guard it with their own mutex). Destroying the handle does not end the child: a child that has
// not been waited for is collected by the next start of a child, or at the host's end
// (end_children_with_host), with no thread waiting for it.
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

  // A signal of this child's end for a watcher on another thread (ExitSignal). Fails with the
  // system's text, or when the child has already been waited for.
  Result<std::shared_ptr<ExitSignal>> exit_signal() const;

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
  // and `err` (a null capture drops what its stream delivers), until both piped streams have
  // reached their end or `deadline` has passed. Returns true when every piped stream has ended,
  // false at the deadline: a grandchild that inherited a pipe can keep it open long after the
  // child has ended, so a caller never reads without a deadline.
  Result<bool> read_output(OutputCapture* out, OutputCapture* err,
                           std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The system's id of the calling process.
std::uint64_t current_process_id();

// The outcome of run_and_collect().
struct CollectedRun {
  // How the child ended; nullopt when it was still running at the limit and was terminated.
  std::optional<ExitStatus> status;
  bool timed_out = false;
  std::string out;  // what was kept of standard output (OutputCapture::text())
  std::string err;  // what was kept of standard error
};

// Starts `options` with standard output and error piped (standard input as given; a piped one is
// closed right after the start), collects both until the child ends, and waits for it, all
// within `limit`. At the limit the child is terminated and waited for, and the result has
// timed_out set. After the child has ended, its pipes are read for at most a short grace period
// more, so that a grandchild holding them open does not hold up the caller. Fails only when the
// start fails (the system's text) or the system refuses a wait. Callable from any thread.
Result<CollectedRun> run_and_collect(ProcessOptions options, std::chrono::milliseconds limit);

// Ends every running child that was started with ChildLifetime::kEndsWithHost, with all it
// started (SIGKILL of its group / the end of its job), and waits until they have ended, at most
// `limit`. For the host's exit: the children would end once the host is gone anyway, but not
// before a next start of the host could meet them still running. Callable from any thread.
void end_children_with_host(std::chrono::milliseconds limit);

}  // namespace tessaline
