#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <chrono>
#include <mutex>

// Older mingw-w64 headers lack the initial-RTO socket control of Windows 8 and later; these are
// the values of Microsoft's mstcpip.h.
#ifndef SIO_TCP_INITIAL_RTO
#define SIO_TCP_INITIAL_RTO _WSAIOW(IOC_VENDOR, 17)
#define TCP_INITIAL_RTO_UNSPECIFIED_RTT ((USHORT)-1)
#define TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS ((UCHAR)-2)
typedef struct _TCP_INITIAL_RTO_PARAMETERS {
  USHORT Rtt;
  UCHAR MaxSynRetransmissions;
} TCP_INITIAL_RTO_PARAMETERS;
#endif

namespace tessaline {
namespace {

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data;
    // Never cleaned up: the probe may run until the process ends.
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

// On Windows a refused connection is not final at once: the stack retransmits the SYN (about
// two seconds on loopback before connect() gives up), so every probe of a closed port would
// wait out its whole limit. A closed port should fail at once, as it does on Linux, so
// SYN retransmissions are switched off for the probe socket. Failure to do so (older systems,
// Wine, which refuses at once anyway) only makes the probe slower, so it is ignored.
void fail_fast_when_refused(SOCKET socket) {
  TCP_INITIAL_RTO_PARAMETERS parameters{};
  parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned,
             nullptr, nullptr);
}

// Waits until the pending connect on `socket` has finished or the limit has passed; true when it
// was accepted. A refused attempt shows in the exception set, an accepted one in the write set.
bool connect_finished_in_time(SOCKET socket, std::chrono::milliseconds limit) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval wait{};
  wait.tv_sec = static_cast<long>(limit.count() / 1000);
  wait.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
  if (::select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
  if (FD_ISSET(socket, &failed)) return false;
  int error = 0;
  int length = sizeof error;
  return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
         error == 0;
}

}  // namespace

bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsock_ready()) return false;
  // Not inheritable, so that a child started meanwhile cannot hold the connection open.
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return false;
  fail_fast_when_refused(socket);
  // Non-blocking, so that the attempt can be given up at the limit: a listener whose backlog is
  // full leaves a blocking connect waiting through the system's retries.
  u_long non_blocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
    ::closesocket(socket);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  bool connected =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    connected = connect_finished_in_time(socket, limit);
  }
  ::closesocket(socket);
  return connected;
}

}  // namespace tessaline
