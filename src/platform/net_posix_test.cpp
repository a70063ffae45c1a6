#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;

// A socket listening on 127.0.0.1 at a port the system picks.
int listen_on_loopback(std::uint16_t* port, int backlog = 4) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(NetPosixTest, ProbeSucceedsOnlyWhileSomethingListens) {
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(probe_loopback(port, milliseconds(300)));
  EXPECT_TRUE(probe_loopback(port, milliseconds(300)));  // each probe closes its connection again
  ::close(listener);
  EXPECT_FALSE(probe_loopback(port, milliseconds(300)));
}

// Connections that a listener never accepts, opened until one of them is left pending: its
// backlog is full from then on, and the system drops further attempts (and retries them for
// minutes) instead of refusing them.
std::vector<int> fill_backlog(std::uint16_t port) {
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) continue;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 200) == 0) break;  // still pending: the backlog is full
  }
  return clients;
}

TEST(NetPosixTest, ProbeGivesUpAtItsLimitOnAListenerWithAFullBacklog) {
  std::uint16_t port = 0;
  int listener = listen_on_loopback(&port, 0);
  ASSERT_GE(listener, 0);
  const std::vector<int> clients = fill_backlog(port);
  for (const milliseconds limit : {milliseconds(300), milliseconds(16)}) {
    SCOPED_TRACE(limit.count());
    // On a thread of its own, so that a probe that waits on the system's retries fails the test
    // rather than holding it for minutes.
    const auto before = std::chrono::steady_clock::now();
    std::future<bool> probe = std::async(std::launch::async, [&] { return probe_loopback(port, limit); });
    if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the probe still waits after 10 s";
      ::close(listener);  // refuses the next retry, which ends the probe
      listener = -1;
    }
    EXPECT_FALSE(probe.get());
    EXPECT_GE(std::chrono::steady_clock::now() - before, limit);
  }
  for (const int fd : clients) ::close(fd);
  if (listener >= 0) ::close(listener);
}

}  // namespace
}  // namespace tessaline
