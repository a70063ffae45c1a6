#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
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
  bool own_group = false;
  bool die_with_parent = false;
  pid_t parent = 0;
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

// Runs in the child between fork() and exec(): async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  if (plan.own_group) ::setpgid(0, 0);
  if (plan.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host may have died before the request above took effect; then nobody would send the
    // signal, so check by hand.
    if (::getppid() != plan.parent) ::_exit(127);
  }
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
  close_from(3, plan.error_fd - 1, plan.max_fd);
  close_from(plan.error_fd + 1, 0x7fffffff, plan.max_fd);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.error_fd);
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process. Children
// that must die with the host are therefore forked on this thread, which lives as long as the
// process, instead of on a launch thread that ends right after the start.
class ForkThread {
 public:
  ForkThread() { std::thread([this] { loop(); }).detach(); }

  pid_t fork_child(const ChildPlan& plan) {
    std::lock_guard caller(caller_mutex_);
    std::unique_lock lock(mutex_);
    plan_ = &plan;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    errno = error_;
    return pid_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return plan_ != nullptr; });
      pid_ = ::fork();
      if (pid_ == 0) exec_child(*plan_);
      error_ = errno;
      plan_ = nullptr;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex caller_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const ChildPlan* plan_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  int error_ = 0;
};

std::mutex g_fork_thread_mutex;
ForkThread* g_fork_thread = nullptr;

// A forked copy of the host has no fork thread (only the forking thread survives fork()), and
// the locks may have been held at that moment: start afresh.
void forget_fork_thread() {
  new (&g_fork_thread_mutex) std::mutex();
  g_fork_thread = nullptr;
}

ForkThread& fork_thread() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, forget_fork_thread);
  (void)registered;
  std::lock_guard lock(g_fork_thread_mutex);
  // Never deleted: the thread runs until the process ends.
  if (!g_fork_thread) g_fork_thread = new ForkThread();
  return *g_fork_thread;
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
  bool own_group = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<ExitStatus> status;

  ~Impl() {
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    if (status || pid <= 0) return;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != 0) return;
    // Still running: reap it in the background so that it leaves no zombie behind.
    std::thread([child = pid] {
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessOptions& options) {
  Result<std::string> program = resolve_program(options.program);
  if (!program) return program.take_error();
  std::vector<std::string> args{options.program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp = c_strings(env);
  const std::string working_dir = options.working_dir.string();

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

  ChildPlan plan;
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stream_fds[i] = streams[i].child_fd;
  plan.error_fd = error_pipe[1];
  plan.own_group = options.lifetime == ChildLifetime::kEndsWithHost;
  plan.die_with_parent = plan.own_group;
  plan.parent = ::getpid();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 ? std::min(open_max, 65536L) : 1024;

  pid_t pid;
  if (plan.die_with_parent) {
    pid = fork_thread().fork_child(plan);
  } else {
    pid = ::fork();
    if (pid == 0) exec_child(plan);
  }
  const int fork_error = errno;
  close_child_ends();
  close_fd(error_pipe[1]);
  if (pid < 0) {
    close_fd(error_pipe[0]);
    return os_error("", fork_error);
  }
  // Both sides set the group, so that it exists whichever runs first.
  if (plan.own_group) ::setpgid(pid, pid);
  impl->pid = pid;
  impl->own_group = plan.own_group;

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_fd(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    impl->status = ExitStatus{};  // reaped: nothing left for the destructor
    return os_error("", child_error);
  }
  return Process(std::move(impl));
}

std::uint64_t Process::id() const { return static_cast<std::uint64_t>(impl_->pid); }

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (impl_->status) return impl_->status;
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
  const pid_t target = impl_->own_group ? -impl_->pid : impl_->pid;
  if (::kill(target, SIGKILL) != 0) return last_os_error("");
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

Result<bool> Process::read_output(std::string* out, std::string* err,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entries[2];
    std::string* sinks[2];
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
        if (sinks[i]) sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(*fds[i]);  // end of the stream (or a broken one: nothing more will come)
      }
    }
  }
}

}  // namespace tessaline
