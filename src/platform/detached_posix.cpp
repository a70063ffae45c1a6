#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/os_error.h"

extern char** environ;

namespace tessaline {
namespace {

// Runs in the grandchild between fork() and exec(): async-signal-safe calls only. On failure the
// errno goes to `report` (the parent reads it) and the process ends.
[[noreturn]] void exec_detached(char* const* argv, int null_fd, int report) {
  // Signals the host blocks or ignores are not handed on.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)::sigaction(signal_number, &default_action, nullptr);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null_fd, fd) < 0) break;
  }
  // The host opens every descriptor close-on-exec, so the new program gets only the three above.
  ::execve(argv[0], argv, environ);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return last_os_error("");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    Error error = last_os_error("");
    ::close(null_fd);
    return error;
  }

  // The program runs as a grandchild in a session of its own: the child between them ends at
  // once, so the program is nobody's child here and nothing has to wait for it (no zombie is
  // left, and no thread of the host waits), and no signal meant for the host's terminal or
  // process group reaches it.
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t program_pid = ::fork();
    if (program_pid == 0) exec_detached(argv.data(), null_fd, report[1]);
    if (program_pid < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return os_error("", fork_error);
  }
  int ignored = 0;
  while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
  }
  // The report closes without a word once the program has started (close-on-exec), or carries
  // the errno of what failed.
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return os_error("", error);
  return {};
}

}  // namespace tessaline
