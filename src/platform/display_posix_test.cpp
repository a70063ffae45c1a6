/*
 * Runs display_reachable() against real listening sockets under a table of environment settings.
 * The test opens an abstract X socket, a Wayland socket in a scratch folder and a TCP listener on
 * the loopback address, then points the three variables at them case by case. The listeners have
 * to outlive that loop, because closing one makes its display unreachable.
 */
#include "platform/display.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/testing/env_override.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

// A listening socket; a connection to it succeeds while the object lives (nobody accepts, the
// backlog does).
class Listener {
 public:
  // A Unix socket at `path` (a leading NUL: the abstract namespace).
  static Listener unix_socket(const std::string& path) {
    Listener l(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // No terminating NUL is counted, since an abstract name must match byte for byte what the
    // client connects to. Linux accepts a file path without one.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // If socket() failed, bind() is given -1 and fails too, so ok() covers each step.
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(l.fd_, 4) == 0;
    return l;
  }
  // A TCP socket on 127.0.0.1, on a port the system picks.
  static Listener tcp() {
    Listener l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address asks the system for a free port, and getsockname() then tells
    // which one it chose.
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(l.fd_, 4) == 0 &&
            ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    l.port_ = ntohs(address.sin_port);
    return l;
  }
  // The source gives up its descriptor, so it is closed once. Otherwise the moved-from local in
  // fake_x_server() would close the socket the caller receives.
  Listener(Listener&& other) noexcept : fd_(other.fd_), ok_(other.ok_), port_(other.port_) {
    other.fd_ = -1;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

// An X display number whose abstract socket is free, with a server stand-in listening on it.
std::pair<int, Listener> fake_x_server() {
  // The process id spreads the starting points of test runs side by side: id 12345 starts at 4345.
  // A number in use makes bind() fail, and the next one is tried.
  for (int number = 4000 + ::getpid() % 1000;; ++number) {
    Listener l = Listener::unix_socket(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number));
    if (l.ok()) return {number, std::move(l)};
  }
}

TEST(DisplayTest, AnswersOnlyForADisplayThatAcceptsAConnection) {
  ScratchDir dir;
  auto [x_number, x_server] = fake_x_server();
  Listener wayland = Listener::unix_socket((dir / "wayland-test").string());
  ASSERT_TRUE(wayland.ok());
  Listener tcp = Listener::tcp();
  ASSERT_TRUE(tcp.ok());
  // The TCP case writes the port as a display number less 6000, so port 40123 becomes display
  // 34123. A lower port would give a minus sign, which the parser rejects.
  ASSERT_GT(tcp.port(), 6000);
  const std::string x_display = ":" + std::to_string(x_number);
  // Five digits still pass the parser's length check, so this case tests a refused connection and
  // not a malformed name.
  const std::string no_x_display = ":99999";

  // An unset optional reaches EnvOverride as a null pointer, which keeps "not set" apart from "set
  // to an empty string".
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::optional<std::string> runtime_dir;
    bool reachable;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false},
      {"both empty", "", "", dir.path().string(), false},
      {"local X server", x_display, std::nullopt, std::nullopt, true},
      {"local X server, screen", "unix" + x_display + ".0", std::nullopt, std::nullopt, true},
      {"X server gone", no_x_display, std::nullopt, std::nullopt, false},
      {"X server over TCP", "127.0.0.1:" + std::to_string(tcp.port() - 6000) + ".0", std::nullopt,
       std::nullopt, true},
      {"not a display", "nonsense", std::nullopt, std::nullopt, false},
      {"Wayland by name", std::nullopt, "wayland-test", dir.path().string(), true},
      {"Wayland by path", "", (dir / "wayland-test").string(), std::nullopt, true},
      {"Wayland gone", std::nullopt, "wayland-9", dir.path().string(), false},
      {"Wayland gone, X there", x_display, "wayland-9", dir.path().string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride display("DISPLAY", c.display ? c.display->c_str() : nullptr);
    EnvOverride wayland_display("WAYLAND_DISPLAY", c.wayland_display ? c.wayland_display->c_str() : nullptr);
    EnvOverride runtime("XDG_RUNTIME_DIR", c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
    EXPECT_EQ(display_reachable(), c.reachable);
  }
}

}  // namespace
}  // namespace tessaline
