#include "provisioning/uv.h"

#include "platform/paths.h"
#include "settings/run_log.h"
#include "support/ascii.h"

namespace tessaline {
namespace {

constexpr int kAttempts = 3;
constexpr std::string_view kPythonVersion = "3.12";

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace

std::string exit_detail_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::kSignaled) return status.text();
  // text() reads "exit code: N"; the messages say "(exit code N)".
  std::string text = status.text();
  const std::string_view lead_in = "exit code: ";
  if (text.starts_with(lead_in)) text.replace(0, lead_in.size(), "code ");
  return text;
}

std::string setup_step_hint(SetupStep step) {
  switch (step) {
    case SetupStep::kPython:
      return "Python could not be installed. Show details has the installer's own message.";
    case SetupStep::kPackages:
      return "The dashboard's packages could not be installed. Show details has the installer's "
             "own message.";
    case SetupStep::kDatabase:
      return "The database could not be prepared. Show details has the setup script's own "
             "message.";
  }
  return {};
}

bool mentions_network_failure(std::string_view output) {
  // What uv (and the HTTP and TLS libraries under it) say when a download cannot reach its
  // server, compared in lower case.
  static constexpr std::string_view kSigns[] = {
      "failed to fetch",        "error sending request", "dns error",
      "failed to lookup address", "name resolution",   "name or service not known",
      "connection refused",     "connection reset",      "connection closed",
      "connection timed out",   "connect error",         "tcp connect",
      "network is unreachable", "no route to host",      "operation timed out",
      "tls handshake",          "invalid peer certificate", "certificate verify failed",
      "unknownissuer",          "ssl error",
  };
  const std::string lowered = ascii_lowercase(output);
  for (std::string_view sign : kSigns) {
    if (lowered.find(sign) != std::string::npos) return true;
  }
  return false;
}

Status run_uv_once(const std::filesystem::path& uv, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir, const std::filesystem::path& log,
                   std::string* output) {
  ProcessOptions options;
  options.program = uv;
  options.args = args;
  options.working_dir = working_dir;
  // A uv left running after the host would go on writing into setup.log and race the next
  // start's "venv --clear"; it ends with the host, and what it started with it.
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<std::uintmax_t> begun = begin_run_log(log, "uv " + joined(args));
  if (begun) {
    options.output_file = log;
    options.stdout_mode = StreamMode::kAppendToFile;
    options.stderr_mode = StreamMode::kAppendToFile;
  }
  auto collect = [&] {
    if (output && begun) *output = run_log_output(log, *begun);
  };
  Result<Process> started = Process::start(options);
  if (!started) return make_error("Failed to run uv: " + started.error());
  Result<ExitStatus> ended = started->wait();
  collect();
  if (!ended) return make_error("Failed to run uv: " + ended.error());
  if (!ended->success()) {
    return make_error("uv " + joined(args) + " failed (exit " +
                      exit_detail_text(*ended) + ")");
  }
  return {};
}

Status run_uv_with_retries(const std::filesystem::path& uv, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir,
                           const std::filesystem::path& log, SetupStep step, Env& env,
                           const StopSignal& stop) {
  std::string last_error;
  std::string last_output;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last_output.clear();
    Status run = run_uv_once(uv, args, working_dir, log, &last_output);
    if (run) return {};
    last_error = run.error();
    env.log(LogTag::kShell, "uv " + joined(args) + " failed (attempt " + std::to_string(attempt) +
                   "/" + std::to_string(kAttempts) + "): " + last_error);
    // Downloads fail for a moment on flaky networks; back off a little more each time. At the
    // end of the run (its uv was ended with the host's children) no further attempt is made.
    if (attempt < kAttempts && !env.sleep_or_stop(std::chrono::seconds(3 * attempt), stop)) {
      return make_error(last_error + " — stopped.");
    }
  }
  // The network is named only when uv said so: a missing Python or a broken package fails the
  // same way three times, and sending the practitioner to their connection would mislead.
  const std::string hint =
      mentions_network_failure(last_output) ? std::string(kNetworkHint) : setup_step_hint(step);
  return make_error(last_error + " — after " + std::to_string(kAttempts) + " attempts. " + hint);
}

std::vector<std::string> uv_python_install_args() {
  return {"python", "install", std::string(kPythonVersion)};
}

std::vector<std::string> uv_venv_args(const std::filesystem::path& venv) {
  return {"venv", path_text(venv), "--clear", "--python", std::string(kPythonVersion)};
}

std::vector<std::string> uv_pip_install_args(const std::filesystem::path& interpreter,
                                             const std::filesystem::path& requirements) {
  return {"pip", "install", "--python", path_text(interpreter), "-r", path_text(requirements)};
}

}  // namespace tessaline
