/*
 * Finds out whether a display can be used by connecting to it and hanging up at once, without
 * speaking either protocol. The environment is read anew on each call. The Wayland variables are
 * tried first, and the X server of DISPLAY is asked only when no Wayland socket accepts. Local
 * displays go through a Unix socket, X servers on a named host through TCP.
 */
#include "platform/display.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {
namespace {

// A connection to the Unix socket `path` (a leading NUL: the abstract namespace).
bool unix_socket_answers(std::string_view path) {
  sockaddr_un address{};
  // A path that fills sun_path completely would leave no room for the terminating NUL, so it is
  // refused as well.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A file path counts its terminating NUL, which the zeroed address supplies. An abstract name is
  // exactly the bytes counted, so one more NUL would name a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path.front() == '\0' ? 0 : 1));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

// A TCP connection to `host`:`port`, given up after a second.
bool tcp_answers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd watch{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // POLLOUT is reported for a failed connection attempt too, so SO_ERROR has to tell success
      // from a refusal.
      connected = ::poll(&watch, 1, 1000) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

// An empty value counts as unset, so callers may look at front() of the result.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool wayland_answers() {
  const std::optional<std::string> name = variable("WAYLAND_DISPLAY");
  if (!name) return false;
  if (name->front() == '/') return unix_socket_answers(*name);
  const std::optional<std::string> runtime = variable("XDG_RUNTIME_DIR");
  return runtime && unix_socket_answers(*runtime + "/" + *name);
}

bool x_server_answers() {
  const std::optional<std::string> display = variable("DISPLAY");
  if (!display) return false;
  // [host]:number[.screen]
  const std::size_t colon = display->rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display->substr(0, colon);
  const std::string rest = display->substr(colon + 1);
  const std::string digits = rest.substr(0, rest.find('.'));
  // For "unix:12.0" the digits are "12". The limit of five keeps atoi() and the port sum within an
  // int.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int number = std::atoi(digits.c_str());
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + digits;
    // Xorg and Xvfb listen in the abstract namespace as well as on the file.
    return unix_socket_answers(std::string(1, '\0') + socket) || unix_socket_answers(socket);
  }
  return tcp_answers(host, 6000 + number);
}

}  // namespace

bool display_reachable() { return wayland_answers() || x_server_answers(); }

}  // namespace tessaline
