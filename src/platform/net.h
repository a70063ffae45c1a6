#pragma once

#include <chrono>
#include <cstdint>

namespace tessaline {

// One TCP connection attempt to 127.0.0.1:`port` that waits at most `limit` for the connection
// to be accepted. When it is, the connection is closed at once and the result is true; a refused
// connection, one still pending when the limit has passed (a listener whose backlog is full
// drops the attempt, and the system would retry it for minutes) or any other failure (no socket,
// no network stack) gives false. Safe for concurrent use by multiple threads; never touches a
// lock of the caller's.
bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tessaline
