#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

namespace {

// The inodes of the sockets listening on `port` in one of /proc/net/tcp and tcp6: each line
// after the heading holds "sl local_address rem_address st ... inode", the address as hex
// "ADDR:PORT" and st 0A for LISTEN.
void add_listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.insert("socket:[" + inode + "]");
  }
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The parent of `pid` from /proc/<pid>/stat (the field after the name in parentheses); 0 when
// unknown.
std::uint64_t parent_of(std::uint64_t pid) {
  const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint64_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

std::optional<ListeningProcess> port_listener(std::uint16_t port) {
  std::set<std::string> inodes;
  add_listening_inodes("/proc/net/tcp", port, inodes);
  add_listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code unreadable;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code no_link;
      const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), no_link);
      if (no_link || !inodes.count(target.string())) continue;
      return ListeningProcess{std::stoull(pid), first_line(process.path() / "comm")};
    }
  }
  return std::nullopt;
}

bool is_same_or_descendant(std::uint64_t pid, std::uint64_t ancestor) {
  // Bounded: a parent chain is short, and ids can be reused while it is read.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace tessaline
