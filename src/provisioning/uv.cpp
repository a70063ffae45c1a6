#include "provisioning/uv.h"

#include "platform/paths.h"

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

Status run_uv_once(const std::filesystem::path& uv, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir) {
  ProcessOptions options;
  options.program = uv;
  options.args = args;
  options.working_dir = working_dir;
  Result<Process> started = Process::start(options);
  if (!started) return make_error("Failed to run uv: " + started.error());
  Result<ExitStatus> ended = started->wait();
  if (!ended) return make_error("Failed to run uv: " + ended.error());
  if (!ended->success()) {
    return make_error("uv " + joined(args) + " failed (exit " +
                      exit_detail_text(*ended) + ")");
  }
  return {};
}

Status run_uv_with_retries(const std::filesystem::path& uv, const std::vector<std::string>& args,
                           const std::filesystem::path& working_dir,
                           Env& env) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Status run = run_uv_once(uv, args, working_dir);
    if (run) return {};
    last_error = run.error();
    env.log(LogTag::kShell, "uv " + joined(args) + " failed (attempt " + std::to_string(attempt) +
                   "/" + std::to_string(kAttempts) + "): " + last_error);
    // Downloads fail for a moment on flaky networks; back off a little more each time.
    if (attempt < kAttempts) env.sleep(std::chrono::seconds(3 * attempt));
  }
  return make_error(last_error + " — after " + std::to_string(kAttempts) +
                    " attempts. Check your internet connection and try again.");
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
