#include "support/env.h"

#include <thread>

namespace tessaline {

std::chrono::steady_clock::time_point SystemEnv::now() { return std::chrono::steady_clock::now(); }

void SystemEnv::sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

void SystemEnv::log(LogTag tag, std::string_view message) { log_line(tag, message); }

}  // namespace tessaline
