/*
 * Answers the page's questions about Claude Code by finding its executable on PATH, running it
 * with a time limit and turning the outcome into JSON. Each call searches PATH anew, so an
 * installation or removal shows at the next call. A missing program or a failed run becomes
 * ordinary field values in the answer, which is why these methods return plain Json and not a
 * Result.
 */
#include "claude/claude_code.h"

#include "claude/timed_run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/program_search.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tessaline {
namespace {


// The "userID" text of Claude Code's configuration file, when it holds one.
std::optional<std::string> configured_user_id() {
  const std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return std::nullopt;
  Result<std::string> text = read_file(*profile / ".claude.json");
  if (!text) return std::nullopt;
  const Result<Json> parsed = parse_json(*text, kClaudeConfigLimits);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  const auto member = document.find("userID");
  // An id of another type, such as the number 7, counts as absent, while an empty string is
  // returned as an id.
  if (member == document.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::optional<std::filesystem::path> find_claude_executable() {
  return find_on_search_path("claude");
}

Json ClaudeCode::check_claude_installed() const {
  const std::optional<std::filesystem::path> claude = find_claude_executable();
  if (!claude) return Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}};
  Json version = nullptr;
  Result<CompletedRun> run = timed_run(*env_, *claude, {"--version"}, timeouts_.version);
  // Needs a run that both completed and exited with 0; output "  2.1.347 (Claude Code)\n" becomes
  // "2.1.347 (Claude Code)". Otherwise the version stays null while the path is still reported.
  if (run && run->status.success()) version = std::string(trim_ascii_space(utf8_lossy(run->out)));
  return Json{{"installed", true}, {"path", utf8_lossy(path_text(*claude))}, {"version", version}};
}

Json ClaudeCode::check_claude_auth() const {
  // Claude Code writes a "userID" into its configuration on its first run of any command, signed
  // in or not, so only its own answer tells whether someone has signed in.
  bool logged_in = false;
  if (const std::optional<std::filesystem::path> claude = find_claude_executable()) {
    Result<CompletedRun> run = timed_run(*env_, *claude, {"auth", "status"}, timeouts_.auth_status);
    logged_in = run && run->status.success();
  }
  Json user_id = nullptr;
  if (logged_in) {
    // Reached only after a successful status run, so an id left in the file by a signed-out user
    // is not reported.
    if (std::optional<std::string> id = configured_user_id()) user_id = utf8_lossy(*id);
  }
  return Json{{"logged_in", logged_in}, {"user_id", user_id}};
}

Json ClaudeCode::run_validation_query(const std::string& prompt) const {
  const std::optional<std::filesystem::path> claude = find_claude_executable();
  if (!claude) {
    return Json{{"success", false},
                {"stdout", ""},
                {"stderr", "claude binary not found on PATH"},
                {"duration_ms", 0}};
  }
  const auto start = env_->now();
  Result<CompletedRun> run = timed_run(*env_, *claude, {"-p", "--", prompt}, timeouts_.validation);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      env_->now() - start);
  const auto duration_ms = static_cast<std::uint64_t>(elapsed.count());
  if (!run) {
    // The run gave no exit status here, because it could not start or ran out of time, so the
    // error text takes the place of stderr. A run that ended with a non-zero code goes below and
    // keeps its own streams.
    return Json{{"success", false}, {"stdout", ""}, {"stderr", run.error()}, {"duration_ms", duration_ms}};
  }
  return Json{{"success", run->status.success()},
              {"stdout", utf8_lossy(run->out)},
              {"stderr", utf8_lossy(run->err)},
              {"duration_ms", duration_ms}};
}

Json ClaudeCode::get_install_url() { return std::string(kClaudeInstallGuideUrl); }

std::string join_path_text(std::string_view folder, std::string_view relative) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string joined(folder);
  // Returning early also keeps back() from being called on an empty string, which is undefined.
  if (joined.empty()) return std::string(relative);
  // On Windows "C:\work" and "src/a.py" give "C:\work\src/a.py", while "C:/work/" gets no second
  // separator because '/' is accepted there too.
  if (joined.back() != kSeparator && joined.back() != '/') joined += kSeparator;
  joined += relative;
  return joined;
}

}  // namespace tessaline
