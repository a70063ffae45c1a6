#pragma once

// The uv runs of first-run provisioning: run once, and run with retries (three attempts, 3 s and
// 6 s apart) for the steps that need the network.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/env.h"
#include "support/result.h"

namespace tessaline {

// How a failed run ended, as the messages put it after "exit ": "code 2" (in hexadecimal with
// 0x when bit 31 is set, as Windows reports crashes), or "signal: 9" for a signal that ended a
// POSIX child.
std::string exit_detail_text(const ExitStatus& status);

// Runs uv once with the arguments in working_dir, streams and environment inherited, and waits.
// Errors: "Failed to run uv: <system text>" or "uv <args> failed (exit code N)". Blocks; any
// thread.
Status run_uv_once(const std::filesystem::path& uv, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir);

// Up to three attempts of run_uv_once, with a retry line on standard error after each failed
// one and pauses of 3 s and 6 s (both through env). After the third failure the error is that attempt's text plus
// " — after 3 attempts. Check your internet connection and try again.". Blocks; any thread.
Status run_uv_with_retries(const std::filesystem::path& uv, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir,
                           Env& env);

// The arguments of the three uv steps.
std::vector<std::string> uv_python_install_args();
std::vector<std::string> uv_venv_args(const std::filesystem::path& venv);
std::vector<std::string> uv_pip_install_args(const std::filesystem::path& interpreter,
                                             const std::filesystem::path& requirements);

}  // namespace tessaline
