#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os_error.h"

extern char** environ;

namespace tessaline {
namespace {

// Moves a descriptor to number 3 or above (close-on-exec), so that putting the child's streams in
// place with dup2() can never overwrite a descriptor that is still to be used.
int raise_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int raised = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return raised;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are close-on-exec and numbered 3 or above.
bool make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = raise_fd(ends[0]);
  ends[1] = raise_fd(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  const int saved = errno;
  close_fd(ends[0]);
  close_fd(ends[1]);
  errno = saved;
  return false;
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFSIGNALED(raw)) {
    status.kind = ExitStatus::Kind::kSignaled;
    status.code = static_cast<std::uint32_t>(WTERMSIG(raw));
  } else {
    status.code = static_cast<std::uint32_t>(WEXITSTATUS(raw));
  }
  return status;
}

bool is_executable_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Finds a program the way execvp() would, but in the parent, before fork(): the child may only
// make async-signal-safe calls, and a search there would allocate.
Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string name = program.string();
  if (name.empty()) return os_error("", ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string search = (path_env && *path_env) ? path_env : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    begin = end + 1;
  }
  return os_error("", denied ? EACCES : ENOENT);
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || key == name;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [key, value] : added) result.push_back(key + "=" + value);
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs, prepared before fork() so that the child itself only makes system
// calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: stay where the host is
  int stream_fds[3] = {-1, -1, -1};   // -1: inherit the host's stream
  int error_fd = -1;                  // where the child reports why exec failed
  int keeper_fd = -1;                 // ChildLifetime::kEndsWithHost: the keeper's end of its line
  long max_fd = 1024;
};

[[noreturn]] void report_and_exit(int error_fd) {
  const int error = errno;
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void close_from(int first, int last, long max_fd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
  const long stop = std::min<long>(last, max_fd);
  for (long fd = first; fd <= stop; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on except those in `keep` (sorted, -1 entries ignored).
void close_all_but(const int* keep, int count, long max_fd) {
  int next = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < next) continue;
    close_from(next, keep[i] - 1, max_fd);
    next = keep[i] + 1;
  }
  close_from(next, 0x7fffffff, max_fd);
}

// Runs in the child between fork() and exec(): async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Blocked and ignored signals survive exec; the child starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  for (int stream = 0; stream < 3; ++stream) {
    if (plan.stream_fds[stream] >= 0 && ::dup2(plan.stream_fds[stream], stream) < 0) {
      report_and_exit(plan.error_fd);
    }
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) report_and_exit(plan.error_fd);
  // Descriptors a library opened without close-on-exec (or another thread opened while we
  // forked) must not reach the child; the error pipe closes itself on exec.
  const int keep[1] = {plan.error_fd};
  close_all_but(keep, 1, plan.max_fd);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.error_fd);
}

// How long a keeper gives the group to end after SIGTERM before it sends SIGKILL.
constexpr int kKeeperGraceMs = 2000;

// What a keeper says on its line: first the child's id (or minus the errno of a failed fork),
// then the child's raw wait status once it has ended. The host sends kKillNow to have the group
// killed at once; the end of the line means that the host is gone.
constexpr char kKillNow = 'k';

bool send_int(int fd, int value) {
  return ::send(fd, &value, sizeof value, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof value);
}

void sleep_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Keeper: waits without limit for `child`, reaping it; its wait status, or -1 on failure.
int reap(pid_t child) {
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return raw;
}

// Keeper: asks what remains of the group to end (SIGTERM), waits until it has, at most the grace
// period, and kills the rest. `child` is the group leader; when it has not been reaped yet, it is
// reaped here and its status returned (else -1).
int end_group(pid_t child, bool child_reaped) {
  int raw = -1;
  if (::kill(-child, SIGTERM) != 0 && child_reaped) return raw;  // nothing left of the group
  const long deadline = now_ms() + kKeeperGraceMs;
  while (now_ms() < deadline) {
    if (!child_reaped) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        child_reaped = true;
        raw = status;
      }
    }
    // While the leader is unreaped its id stays taken, so the group cannot be mistaken for
    // another; once it is reaped, an empty group is simply gone.
    if (child_reaped && ::kill(-child, 0) != 0) return raw;
    sleep_ms(10);
  }
  ::kill(-child, SIGKILL);
  if (!child_reaped) raw = reap(child);
  return raw;
}

// The keeper of a child that ends with the host: a fork of the host that never execs, so only
// async-signal-safe calls are made here. It starts the child in a process group of its own,
// reports the child's id and, later, its wait status on its line, and ends the group when the
// host is gone (the line closes), when asked on the line, or when it is asked to end (SIGTERM).
// When the child ends by itself, what it left running in its group is ended too.
[[noreturn]] void run_keeper(const ChildPlan& plan) {
  const int line = plan.keeper_fd;
  int keep[5] = {plan.stream_fds[0], plan.stream_fds[1], plan.stream_fds[2], plan.error_fd, line};
  std::sort(keep, keep + 5);
  close_all_but(keep, 5, plan.max_fd);
  // A name of its own, so that a process list tells it from the host it was forked from.
  ::prctl(PR_SET_NAME, "tessaline-keep", 0, 0, 0);

  // The signals a terminal or a session sends to everything at once, and SIGCHLD, are taken
  // through a descriptor: the keeper must outlive the host's end to act on it.
  sigset_t taken;
  sigemptyset(&taken);
  for (int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
    sigaddset(&taken, signal_number);
  }
  ::sigprocmask(SIG_SETMASK, &taken, nullptr);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);  // an ignored SIGCHLD would reap the child
  const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);

  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The keeper may have died before the request above took effect.
    if (::getppid() != keeper) ::_exit(127);
    ::close(line);
    if (signals >= 0) ::close(signals);
    exec_child(plan);
  }
  if (child < 0) {
    send_int(line, -errno);
    ::_exit(1);
  }
  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(child, child);
  for (int stream : plan.stream_fds) {
    if (stream >= 0) ::close(stream);
  }
  ::close(plan.error_fd);
  send_int(line, child);

  for (;;) {
    pollfd watched[2] = {{line, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor, SIGCHLD is noticed by looking every 100 ms.
    const int ready = ::poll(watched, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    bool host_gone = false;
    if (signals >= 0 && (watched[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM) host_gone = true;
      }
    }
    if (watched[0].revents != 0) {
      char request[16];
      const ssize_t got = ::read(line, request, sizeof request);
      if (got > 0) {
        if (std::find(request, request + got, kKillNow) != request + got) ::kill(-child, SIGKILL);
      } else if (got == 0 || errno != EINTR) {
        host_gone = true;
      }
    }
    if (host_gone) {
      const int raw = end_group(child, false);
      send_int(line, raw);
      ::_exit(0);
    }
    int raw = 0;
    if (::waitpid(child, &raw, WNOHANG) == child) {
      send_int(line, raw);
      end_group(child, true);
      ::_exit(0);
    }
  }
  ::kill(-child, SIGKILL);
  send_int(line, reap(child));
  ::_exit(1);
}

// The host's ends of the lines to the keepers of running children, for
// end_children_with_host(). A line is taken out of the list before it is closed.
std::mutex g_lines_mutex;

std::vector<int>& open_lines() {
  static std::vector<int> lines;
  return lines;
}

void add_line(int fd) {
  std::lock_guard lock(g_lines_mutex);
  open_lines().push_back(fd);
}

void release_line_locked(int fd) {
  std::erase(open_lines(), fd);
  ::close(fd);
}

void release_line(int fd) {
  std::lock_guard lock(g_lines_mutex);
  release_line_locked(fd);
}

// Children whose handle went while they still ran, with their keeper's line (-1: none). Nothing
// waits for them: each start and the host's end collect those that have ended since, so none
// stays a zombie past the next start, and a line is closed only once its keeper has gone (closing
// it earlier would tell the keeper that the host is gone). Under g_lines_mutex.
struct Orphan {
  pid_t pid;
  int line;
};

std::vector<Orphan>& orphans() {
  static std::vector<Orphan> list;
  return list;
}

void adopt(pid_t pid, int line) {
  std::lock_guard lock(g_lines_mutex);
  orphans().push_back(Orphan{pid, line});
}

void collect_orphans_locked() {
  std::erase_if(orphans(), [](const Orphan& orphan) {
    int ignored = 0;
    pid_t got = 0;
    while ((got = ::waitpid(orphan.pid, &ignored, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) return false;  // still running
    if (orphan.line >= 0) release_line_locked(orphan.line);
    return true;
  });
}

void collect_orphans() {
  std::lock_guard lock(g_lines_mutex);
  collect_orphans_locked();
}

// The descriptor the child gets for one stream, and the host's end of a pipe.
struct StreamSetup {
  int child_fd = -1;
  int host_fd = -1;
};

Result<StreamSetup> setup_stream(StreamMode mode, bool child_reads,
                                 const std::filesystem::path& output_file) {
  StreamSetup setup;
  if (mode == StreamMode::kAppendToFile) {
    if (child_reads) return make_error("standard input cannot be appended to a file");
    setup.child_fd = raise_fd(
        ::open(output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (setup.child_fd < 0) return last_os_error("");
  } else if (mode == StreamMode::kNull) {
    setup.child_fd = raise_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (setup.child_fd < 0) return last_os_error("");
  } else if (mode == StreamMode::kPipe) {
    int ends[2];
    if (!make_pipe(ends)) return last_os_error("");
    setup.child_fd = child_reads ? ends[0] : ends[1];
    setup.host_fd = child_reads ? ends[1] : ends[0];
    if (!child_reads) ::fcntl(setup.host_fd, F_SETFL, ::fcntl(setup.host_fd, F_GETFL) | O_NONBLOCK);
  }
  return setup;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  // ChildLifetime::kEndsWithHost: the keeper whose child `pid` is, and the host's end of the
  // line to it (where the child's wait status arrives).
  pid_t keeper = -1;
  int line = -1;
  char line_bytes[sizeof(int)] = {};
  std::size_t line_got = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<ExitStatus> status;

  ~Impl() {
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    if (keeper > 0) {
      // A running child keeps its line open until its keeper has ended: closing it would tell
      // the keeper that the host is gone.
      int raw = 0;
      if (::waitpid(keeper, &raw, WNOHANG) != 0) {
        release_line(line);
      } else {
        adopt(keeper, line);
      }
      return;
    }
    if (status || pid <= 0) return;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != 0) return;
    adopt(pid, -1);  // still running
  }

  // Keeper children: takes what has arrived of the wait status on the line; with `block`, waits
  // until it has. Sets `status` once it is complete.
  Status read_status(bool block) {
    while (!status) {
      const ssize_t got = ::recv(line, line_bytes + line_got, sizeof line_bytes - line_got,
                                 block ? 0 : MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return last_os_error("");
      }
      if (got == 0) {
        // The keeper ended without a word, so it was killed itself, and its child with it
        // (PR_SET_PDEATHSIG): its own end is the one there is to report.
        int raw = 0;
        while (::waitpid(keeper, &raw, 0) < 0) {
          if (errno != EINTR) return last_os_error("");
        }
        keeper = -1;
        release_line(line);
        line = -1;
        status = decode_status(raw);
        return {};
      }
      line_got += static_cast<std::size_t>(got);
      if (line_got == sizeof line_bytes) {
        int raw = 0;
        std::memcpy(&raw, line_bytes, sizeof raw);
        status = decode_status(raw);
      }
    }
    return {};
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessOptions& options) {
  collect_orphans();
  Result<std::string> program = resolve_program(options.program);
  if (!program) return program.take_error();
  std::vector<std::string> args{options.program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp = c_strings(env);
  const std::string working_dir = options.working_dir.string();
  const bool kept = options.lifetime == ChildLifetime::kEndsWithHost;

  auto impl = std::make_unique<Impl>();
  StreamSetup streams[3];
  const StreamMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  auto close_child_ends = [&streams] {
    for (StreamSetup& stream : streams) close_fd(stream.child_fd);
  };
  int* host_fds[3] = {&impl->stdin_fd, &impl->stdout_fd, &impl->stderr_fd};
  for (int i = 0; i < 3; ++i) {
    Result<StreamSetup> setup = setup_stream(modes[i], i == 0, options.output_file);
    if (!setup) {
      close_child_ends();
      return setup.take_error();  // the host's ends are closed with impl
    }
    streams[i] = setup.value();
    *host_fds[i] = streams[i].host_fd;
  }

  int error_pipe[2];
  if (!make_pipe(error_pipe)) {
    Error error = last_os_error("");
    close_child_ends();
    return error;
  }
  // Close-on-exec: the host's end must reach no other child, so that only the host's end makes
  // the line close.
  int line[2] = {-1, -1};
  if (kept) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0 ||
        (line[0] = raise_fd(line[0])) < 0 || (line[1] = raise_fd(line[1])) < 0) {
      Error error = last_os_error("");
      close_fd(line[0]);
      close_fd(line[1]);
      close_fd(error_pipe[0]);
      close_fd(error_pipe[1]);
      close_child_ends();
      return error;
    }
  }

  ChildPlan plan;
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stream_fds[i] = streams[i].child_fd;
  plan.error_fd = error_pipe[1];
  plan.keeper_fd = line[1];
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 ? std::min(open_max, 65536L) : 1024;

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (kept) run_keeper(plan);
    exec_child(plan);
  }
  const int fork_error = errno;
  close_child_ends();
  close_fd(error_pipe[1]);
  close_fd(line[1]);
  if (pid < 0) {
    close_fd(error_pipe[0]);
    close_fd(line[0]);
    return os_error("", fork_error);
  }
  impl->pid = pid;
  if (kept) {
    impl->keeper = pid;
    impl->line = line[0];
    add_line(line[0]);
    int child = 0;
    ssize_t got;
    do {
      got = ::recv(line[0], &child, sizeof child, MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof child) || child <= 0) {
      close_fd(error_pipe[0]);
      const int error = got == static_cast<ssize_t>(sizeof child) ? -child : EAGAIN;
      (void)impl->read_status(true);  // the keeper has ended: collect it
      return os_error("", error);
    }
    impl->pid = child;
  }

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_fd(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    if (kept) {
      (void)impl->read_status(true);
    } else {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      impl->status = ExitStatus{};  // reaped: nothing left for the destructor
    }
    return os_error("", child_error);
  }
  return Process(std::move(impl));
}

std::uint64_t Process::id() const { return static_cast<std::uint64_t>(impl_->pid); }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

// The descriptors to watch become readable when the child has ended: a pidfd of the child, and
// for one that ends with the host also the keeper's line (its status arrives, or the line closes
// with the keeper). The line alone is not enough: once the owner has read the status from it,
// it stays quiet until the keeper has finished and gone. A pipe carries the cancellation.
struct ExitSignal::Impl {
  int child = -1;
  int line = -1;
  int cancel_read = -1;
  int cancel_write = -1;
  ~Impl() {
    close_fd(child);
    close_fd(line);
    close_fd(cancel_read);
    close_fd(cancel_write);
  }
};

ExitSignal::ExitSignal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitSignal::~ExitSignal() = default;

ExitSignal::Woken ExitSignal::wait() {
  for (;;) {
    // A descriptor of -1 is left out by poll().
    pollfd watched[3] = {{impl_->cancel_read, POLLIN, 0},
                         {impl_->child, POLLIN, 0},
                         {impl_->line, POLLIN, 0}};
    const int ready = ::poll(watched, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && watched[0].revents != 0) return Woken::kCancelled;
    return Woken::kEnded;
  }
}

void ExitSignal::cancel() {
  const char byte = 'c';
  // A full pipe already holds a cancellation.
  (void)!::write(impl_->cancel_write, &byte, 1);
}

Result<std::shared_ptr<ExitSignal>> Process::exit_signal() const {
  if (impl_->status) return make_error("the process has already ended");
  auto impl = std::make_unique<ExitSignal::Impl>();
  impl->child = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
  if (impl_->keeper > 0) {
    // The keeper's child may already be gone (and reaped by the keeper): then its line tells.
    if (impl->child < 0 && errno != ESRCH) return last_os_error("");
    impl->line = ::fcntl(impl_->line, F_DUPFD_CLOEXEC, 0);
    if (impl->line < 0) return last_os_error("");
  } else if (impl->child < 0) {
    return last_os_error("");
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return last_os_error("");
  impl->cancel_read = ends[0];
  impl->cancel_write = ends[1];
  return std::shared_ptr<ExitSignal>(new ExitSignal(std::move(impl)));
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (impl_->status) return impl_->status;
  if (impl_->keeper > 0) {
    if (Status read = impl_->read_status(false); !read) return read.take_error();
    return impl_->status;
  }
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(impl_->pid, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return last_os_error("");
  if (got == 0) return std::optional<ExitStatus>();
  impl_->status = decode_status(raw);
  return impl_->status;
}

Result<ExitStatus> Process::wait() {
  if (impl_->status) return *impl_->status;
  if (impl_->keeper > 0) {
    if (Status read = impl_->read_status(true); !read) return read.take_error();
    return *impl_->status;
  }
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(impl_->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return last_os_error("");
  impl_->status = decode_status(raw);
  return *impl_->status;
}

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Result<std::optional<ExitStatus>> polled = try_wait();
    if (!polled || polled.value()) return polled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return polled;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Status Process::terminate() {
  // Once waited for, the id may already belong to another process.
  if (impl_->status) return make_error("the process has already ended");
  if (impl_->keeper > 0) {
    // The keeper kills the group: it alone knows when the child's id is free again.
    if (::send(impl_->line, &kKillNow, 1, MSG_NOSIGNAL) != 1) return last_os_error("");
    return {};
  }
  if (::kill(impl_->pid, SIGKILL) != 0) return last_os_error("");
  return {};
}

Status Process::write_stdin(std::string_view data) {
  if (impl_->stdin_fd < 0) return os_error("", EBADF);
  // Writing to a pipe whose reader is gone raises SIGPIPE, which would end the host. Block it on
  // this thread for the write and swallow one it caused.
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);

  int error = 0;
  while (!data.empty()) {
    const ssize_t written = ::write(impl_->stdin_fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) return os_error("", error);
  return {};
}

void Process::close_stdin() { close_fd(impl_->stdin_fd); }

Result<bool> Process::read_output(OutputCapture* out, OutputCapture* err,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entries[2];
    OutputCapture* sinks[2];
    int* fds[2];
    nfds_t count = 0;
    if (impl_->stdout_fd >= 0) {
      entries[count] = {impl_->stdout_fd, POLLIN, 0};
      sinks[count] = out;
      fds[count++] = &impl_->stdout_fd;
    }
    if (impl_->stderr_fd >= 0) {
      entries[count] = {impl_->stderr_fd, POLLIN, 0};
      sinks[count] = err;
      fds[count++] = &impl_->stderr_fd;
    }
    if (count == 0) return true;

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(entries, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_os_error("");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
      if (got > 0) {
        if (sinks[i]) sinks[i]->append(std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(*fds[i]);  // end of the stream (or a broken one: nothing more will come)
      }
    }
  }
}

void end_children_with_host(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_lines_mutex);
  collect_orphans_locked();
  std::vector<pollfd> lines;
  for (int fd : open_lines()) {
    // A keeper that has already ended takes no request; its line shows that by itself.
    (void)::send(fd, &kKillNow, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    lines.push_back({fd, POLLRDHUP, 0});
  }
  // A keeper closes its end when its whole group has ended and it goes itself.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lines.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ready = ::poll(lines.data(), lines.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    std::erase_if(lines, [](const pollfd& line) { return line.revents != 0; });
    for (pollfd& line : lines) line.revents = 0;
  }
}

}  // namespace tessaline
