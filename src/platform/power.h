#pragma once

// The computer's sleep, as far as the host needs it.

#include <chrono>

namespace tessaline {

// How long the computer has been asleep (suspended) since it started. It grows only while the
// computer sleeps, so a watcher that finds it grown knows that the computer has woken since it
// last looked. Linux: CLOCK_BOOTTIME less CLOCK_MONOTONIC; Windows: the tick count less the
// unbiased interrupt time. Any thread.
std::chrono::milliseconds time_asleep();

}  // namespace tessaline
