#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win_util_win.h"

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

namespace {

// The owner of a listening socket on `port` in one of the two TCP tables; 0 when none.
DWORD listener_in_table(ULONG family, std::uint16_t port) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the two calls.
  for (int tries = 0; tries < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    table.resize(size);
    result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return 0;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
        return rows->table[i].dwOwningPid;
      }
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
        return rows->table[i].dwOwningPid;
      }
    }
  }
  return 0;
}

// The file name of the process's program, "" when the system does not tell.
std::string program_name(DWORD pid) {
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  wchar_t path[MAX_PATH];
  DWORD length = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process.get(), 0, path, &length)) return {};
  return win::path_to_utf8(std::filesystem::path(std::wstring(path, length)).filename());
}

}  // namespace

std::optional<ListeningProcess> port_listener(std::uint16_t port) {
  DWORD pid = listener_in_table(AF_INET, port);
  if (pid == 0) pid = listener_in_table(AF_INET6, port);
  if (pid == 0) return std::nullopt;
  return ListeningProcess{pid, program_name(pid)};
}

bool is_same_or_descendant(std::uint64_t pid, std::uint64_t ancestor) {
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return pid == ancestor;
  std::map<std::uint64_t, std::uint64_t> parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  // Bounded: ids are reused, and a parent id may name a newer process.
  for (int depth = 0; depth < 64 && pid != 0; ++depth) {
    if (pid == ancestor) return true;
    const auto parent = parents.find(pid);
    if (parent == parents.end()) return false;
    pid = parent->second;
  }
  return false;
}

}  // namespace tessaline
