#include "main/version_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/display.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "settings/updater_log.h"
#include "update/program_folder.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_child = 0;
// Set once this process was asked to end (and passed that on): whatever the child does then,
// the start was ended from outside.
volatile sig_atomic_t g_asked_to_end = 0;

void pass_on(int signal_number) {
  g_asked_to_end = 1;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal_number);
}

// Written to by the SIGCHLD handler, so the watch loop can sleep until something happens.
int g_wake_write = -1;

void wake_on_child_end(int) {
  const int saved = errno;
  if (g_wake_write >= 0) (void)!::write(g_wake_write, "c", 1);
  errno = saved;
}

void set_signal_handling(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit code: " + std::to_string(WEXITSTATUS(status));
}

// The last line of what the child wrote to standard error (its own reason, such as "[shell]
// Could not load the host module: ...").
std::string last_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const std::size_t feed = rest.rfind('\n');
  return std::string(feed == std::string_view::npos ? rest : rest.substr(feed + 1));
}

// Copies what is readable on `fd` to standard error and keeps the last few KiB in `tail`; false
// once the pipe has ended.
bool pass_through(int fd, std::string& tail) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  for (ssize_t done = 0; done < got;) {
    const ssize_t wrote = ::write(STDERR_FILENO, buffer + done, static_cast<std::size_t>(got - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += wrote;
  }
  tail.append(buffer, static_cast<std::size_t>(got));
  if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
  return true;
}

// The signals of a program's own fault. Any other signal (TERM, INT, HUP, KILL from a logout, a
// shutdown or the out-of-memory killer) was sent from outside.
bool is_crash(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

// Why a failed first start is not the new version's fault, if it is not: the start was ended
// from outside, or there was no display to start on. Such a start is tried again next time.
std::optional<std::string> fault_of_the_surroundings(int status) {
  if (g_asked_to_end) return "the launcher was asked to end";
  if (WIFSIGNALED(status) && !is_crash(WTERMSIG(status))) return "ended from outside";
  if (!display_reachable()) return "no display";
  return std::nullopt;
}

[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
  ::_exit(WEXITSTATUS(status));
}

// The parent's side of a watched first start. Returns only in the child.
void supervise_first_start(char** argv, const ProgramFolder& folder, const std::string& previous,
                           const std::optional<fs::path>& log_dir) {
  const fs::path mark = folder.version_dir(folder.running) / kUnconfirmedMark;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;  // unwatched is better than not starting
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (child == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  ::close(ends[1]);
  g_child = child;
  set_signal_handling(pass_on);
  // Until the new version confirms its start the mark is looked at five times a second; after
  // that the loop wakes only for output and for the child's end, so a running host costs this
  // process nothing. A child that ended before the handler was set is still seen by the
  // waitpid below, which runs at least once before the loop may sleep without a time-out.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_write = wake[1];
    struct sigaction action {};
    action.sa_handler = wake_on_child_end;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
  }

  std::string tail;
  bool pipe_open = true;
  bool confirmed = false;
  const auto look_for_confirmation = [&] {
    if (confirmed || path_exists(mark)) return;
    confirmed = true;
    append_log_line(log_dir, "Started v" + folder.running + " after the update");
  };
  int status = 0;
  while (true) {
    // Negative descriptors are left out by poll: a closed pipe, or no wake pipe.
    pollfd watch[2] = {{pipe_open ? ends[0] : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const bool can_sleep = confirmed && wake[0] >= 0;
    if (::poll(watch, 2, can_sleep ? -1 : 200) > 0) {
      if (watch[0].revents != 0) pipe_open = pass_through(ends[0], tail);
      if (watch[1].revents != 0) {
        char drained[64];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
      }
    }
    look_for_confirmation();
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) break;
  }
  ::signal(SIGCHLD, SIG_DFL);
  g_wake_write = -1;
  for (int end : wake) {
    if (end >= 0) ::close(end);
  }
  // What the child wrote last is still in the pipe, unless a grandchild holds it open.
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  while (pipe_open && pass_through(ends[0], tail)) {
    pollfd watch{ends[0], POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0) break;
  }
  ::close(ends[0]);
  g_child = 0;

  look_for_confirmation();
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (confirmed || !failed) end_like(status);

  std::string reason = status_text(status);
  if (const std::string line = last_line(tail); !line.empty()) reason += "; " + line;
  if (const std::optional<std::string> outside = fault_of_the_surroundings(status)) {
    // The new version stays current and unconfirmed; nothing else is started in its place.
    append_log_line(log_dir, "v" + folder.running + " did not finish its first start (" + reason +
                                 "; " + *outside + "); it is started again next time");
    end_like(status);
  }
  append_log_line(log_dir, "v" + folder.running + " did not start (" + reason +
                               "); going back to v" + previous);
  (void)write_file(folder.version_dir(folder.running) / kFailedMark, reason + "\n");
  if (Status back = point_link(folder, kCurrentLink, previous); !back) {
    append_log_line(log_dir, back.error());
    end_like(status);
  }
  set_signal_handling(SIG_DFL);
  const fs::path launcher = folder.version_dir(previous) / kLauncherName;
  ::execv(launcher.c_str(), argv);
  append_log_line(log_dir, os_error("Could not start v" + previous + ": ", errno).text);
  end_like(status);
}

}  // namespace

void guard_version_start(char** argv, const std::optional<fs::path>& log_dir) {
  Result<fs::path> executable = executable_path();
  if (!executable) return;
  const std::optional<ProgramFolder> folder = find_program_folder(executable->parent_path());
  if (!folder) return;
  const std::optional<std::string> current = linked_version(*folder, kCurrentLink);
  if (!current) return;
  if (*current != folder->running) {
    // Started from a version the folder has moved on from: the current one starts instead.
    const fs::path launcher = folder->version_dir(*current) / kLauncherName;
    ::execv(launcher.c_str(), argv);
    return;  // it cannot be started; this version still can
  }
  if (!path_exists(folder->version_dir(folder->running) / kUnconfirmedMark)) return;
  const std::optional<std::string> previous = linked_version(*folder, kPreviousLink);
  if (!previous || *previous == folder->running ||
      !path_exists(folder->version_dir(*previous) / kLauncherName)) {
    return;
  }
  supervise_first_start(argv, *folder, *previous, log_dir);
}

}  // namespace tessaline
