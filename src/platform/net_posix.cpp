#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessaline {

bool probe_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINTR) {
    // An interrupted connect goes on in the background; calling connect again would only
    // report EALREADY, so wait for its outcome instead.
    pollfd entry{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&entry, 1, -1);
    } while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    connected = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace tessaline
