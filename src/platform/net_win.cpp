#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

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
// two seconds on loopback before connect() gives up), which would stretch every 300 ms probe
// cycle to more than two seconds. A closed port should fail at once, as it does on Linux, so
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

}  // namespace

bool probe_loopback(std::uint16_t port) {
  if (!winsock_ready()) return false;
  // Not inheritable, so that a child started meanwhile cannot hold the connection open.
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return false;
  fail_fast_when_refused(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(socket);
  return connected;
}

}  // namespace tessaline
