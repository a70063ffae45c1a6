#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaline {

// One TCP connection attempt to 127.0.0.1:`port` that waits at most `limit` for the connection
// to be accepted. When it is, the connection is closed at once and the result is true; a refused
// connection, one still pending when the limit has passed (a listener whose backlog is full
// drops the attempt, and the system would retry it for minutes) or any other failure (no socket,
// no network stack) gives false. Safe for concurrent use by multiple threads; never touches a
// lock of the caller's.
bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// A process that listens for TCP connections.
struct ListeningProcess {
  std::uint64_t pid = 0;
  std::string name;  // its program's name; "" when the system does not tell
};

// The process that listens on TCP `port` (on any local address), as far as the system tells:
// Linux reads the listening socket from /proc/net and its owner from the processes' descriptors
// (only the user's own processes can be read); Windows asks GetExtendedTcpTable. nullopt when
// no listener is found or its owner is not known. Takes a few milliseconds. Any thread.
std::optional<ListeningProcess> port_listener(std::uint16_t port);

// Whether process `pid` is `ancestor` itself or was started by it, directly or further down.
// False when the system does not tell. Any thread.
bool is_same_or_descendant(std::uint64_t pid, std::uint64_t ancestor);

}  // namespace tessaline
