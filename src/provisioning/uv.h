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

// The step of first-run setup a failure belongs to, for the hint that follows its message.
enum class SetupStep { kPython, kPackages, kDatabase };

// The hint for a step: "Python could not be installed. Show details has ..." and so on.
std::string setup_step_hint(SetupStep step);

// The retry tail's last sentence: "Check your internet connection and try again." only when the
// last attempt's output speaks of a connection, name resolution or TLS; otherwise the step's
// hint.
inline constexpr std::string_view kNetworkHint = "Check your internet connection and try again.";
bool mentions_network_failure(std::string_view output);

// Runs uv once with the arguments in working_dir, environment inherited, its standard output and
// error appended to `log` after a marker line naming the run (inherited when the log cannot be
// written), and waits. `output`, when given, receives what this run wrote. Errors:
// "Failed to run uv: <system text>" or "uv <args> failed (exit code N)". Blocks; any thread.
Status run_uv_once(const std::filesystem::path& uv, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir, const std::filesystem::path& log,
                   std::string* output = nullptr);

// Up to three attempts of run_uv_once, with a retry line on standard error after each failed
// one and pauses of 3 s and 6 s (both through env). After the third failure the error is that
// attempt's text plus " — after 3 attempts. " and kNetworkHint when its output speaks of the
// network, otherwise the hint of `step`. A stop request cuts a pause short and ends the attempts
// with the last error. Blocks; any thread.
Status run_uv_with_retries(const std::filesystem::path& uv, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir,
                           const std::filesystem::path& log, SetupStep step, Env& env,
                           const StopSignal& stop);

// The arguments of the three uv steps.
std::vector<std::string> uv_python_install_args();
std::vector<std::string> uv_venv_args(const std::filesystem::path& venv);
std::vector<std::string> uv_pip_install_args(const std::filesystem::path& interpreter,
                                             const std::filesystem::path& requirements);

}  // namespace tessaline
