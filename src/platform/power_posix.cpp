#include "platform/power.h"

#include <time.h>

namespace tessaline {
namespace {

std::chrono::milliseconds clock_ms(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::milliseconds(now.tv_sec * 1000LL + now.tv_nsec / 1000000);
}

}  // namespace

std::chrono::milliseconds time_asleep() {
  // Read monotonic first: the difference can then only come out a little high, never negative.
  const std::chrono::milliseconds awake = clock_ms(CLOCK_MONOTONIC);
  return clock_ms(CLOCK_BOOTTIME) - awake;
}

}  // namespace tessaline
