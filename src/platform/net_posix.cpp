#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessaline {
namespace {

// Waits until the pending connect on fd has finished or the limit has passed; true when it was
// accepted.
bool connect_finished_in_time(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc == 1) break;
    // A signal only cuts the wait short; the time left still counts.
    if (rc < 0 && errno == EINTR && left.count() > 0) continue;
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that the attempt can be given up: a blocking connect to a listener with a
  // full backlog waits through every SYN retry, over two minutes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // An interrupted connect goes on in the background just as one in progress does.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    connected = connect_finished_in_time(fd, limit);
  }
  ::close(fd);
  return connected;
}

}  // namespace tessaline
