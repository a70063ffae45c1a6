#pragma once

// Runs a piece of a POSIX test as another local user, to show what that user can and cannot
// reach. For tests only; include from *_posix_test.cpp files.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace tessaline::testing {

// The user id of "nobody" on Debian: a user that owns nothing the tests create.
inline constexpr uid_t kOtherUserId = 65534;

// Runs `body` in a forked child whose user and group ids are kOtherUserId (no supplementary
// groups) and returns its result (0 to 255), or -1 when the child did not end normally. nullopt
// when the test process is not root and so cannot take another user's id. The child ends with
// _exit(), so `body` must not rely on anything the test's own exit would do.
inline std::optional<int> run_as_other_user(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUserId) != 0 ||
        ::setuid(kOtherUserId) != 0) {
      ::_exit(125);
    }
    ::_exit(body() & 0xFF);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaline::testing
