#include "platform/power.h"

#include <windows.h>
#include <realtimeapiset.h>

namespace tessaline {

std::chrono::milliseconds time_asleep() {
  // The unbiased interrupt time (100 ns units) leaves out the time asleep; the tick count does not.
  ULONGLONG awake = 0;
  ::QueryUnbiasedInterruptTime(&awake);
  const ULONGLONG since_start = ::GetTickCount64();
  const ULONGLONG awake_ms = awake / 10000;
  return std::chrono::milliseconds(since_start > awake_ms ? since_start - awake_ms : 0);
}

}  // namespace tessaline
