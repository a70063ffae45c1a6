#pragma once

#include <cstdint>

namespace tessaline {

// One plain blocking TCP connection attempt to 127.0.0.1:`port`, with no time-out of its own.
// When the connection is accepted it is closed at once and the result is true; a refused
// connection or any other failure (no socket, no network stack) gives false. Safe for concurrent
// use by multiple threads; never touches a lock of the caller's.
bool probe_loopback(std::uint16_t port);

}  // namespace tessaline
