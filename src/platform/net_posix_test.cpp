#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace tessaline {
namespace {

// A socket listening on 127.0.0.1 at a port the system picks.
int listen_on_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(NetPosixTest, ProbeSucceedsOnlyWhileSomethingListens) {
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(probe_loopback(port));
  EXPECT_TRUE(probe_loopback(port));  // each probe closes its connection again
  ::close(listener);
  EXPECT_FALSE(probe_loopback(port));
}

}  // namespace
}  // namespace tessaline
