#pragma once

// The Claude Code feature: finding Claude Code, its sign-in, a validation run, registering the
// practice database server in its configuration, installing the shipped skills, and the wizard's
// saved state. Each method is the body of the host command of the same name and answers what
// the page receives.
//
// The feature uses only the platform layer: PATH to find Claude Code, the profile folder for
// Claude Code's files, and the files it is given. It keeps no state between calls, so one
// object may serve any number of threads at once. The methods that start Claude Code block the
// caller for up to their time-out (check_claude_installed and check_claude_auth 8 s,
// run_validation_query 60 s): call them off the main thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/data_dir.h"
#include "support/env.h"
#include "support/json_parse.h"
#include "support/result.h"

namespace tessaline {

// Anthropic's public Claude Code setup guide, answered by get_install_url.
inline constexpr std::string_view kClaudeInstallGuideUrl =
    "https://docs.anthropic.com/en/docs/claude-code/setup";

// How large and how deeply nested Claude Code's configuration file may be: far beyond what the
// tool writes (a few levels, megabytes with a long project history), well within what the host
// can rewrite. A file beyond either is left untouched and registration fails.
inline constexpr JsonLimits kClaudeConfigLimits{64u << 20, 512};

// How long each run of Claude Code may take before it is ended.
struct ClaudeTimeouts {
  std::chrono::seconds version{8};
  std::chrono::seconds auth_status{8};
  std::chrono::seconds validation{60};
};

// The Claude Code lookup: the executable found on PATH (Linux: "claude"; Windows: "claude.cmd",
// "claude.exe", "claude" per folder, see find_on_search_path). nullopt when there is none.
std::optional<std::filesystem::path> find_claude_executable();

// Removes the temporaries an interrupted registration of this host may have left beside Claude
// Code's configuration (".claude.json.tmp" and the per-write names of the atomic replace, beside
// the file a link at .claude.json leads to); Claude Code's own temporaries are named otherwise
// and stay. Errors are ignored. Run at start, before any registration.
void remove_leftover_config_temporaries();

class ClaudeCode {
 public:
  // The runs' clock and pauses go through `env`, which outlives every copy.
  explicit ClaudeCode(Env& env, ClaudeTimeouts timeouts = {}) : env_(&env), timeouts_(timeouts) {}

  // {"installed", "path", "version"}: path is the executable found (null when none); version is
  // the trimmed output of "claude --version" when that run exited with 0 within its time-out,
  // null otherwise. Never fails.
  nlohmann::json check_claude_installed() const;

  // {"logged_in", "user_id"}: logged_in is true when "claude auth status" exits with 0 within
  // its time-out (false when Claude Code is not found or the run fails). Claude Code gets the
  // host's environment, so an API key set there counts as signed in, as Claude Code itself
  // says. user_id is the text under "userID" in <profile>/.claude.json when signed in and the
  // file holds one; null otherwise. Never fails.
  nlohmann::json check_claude_auth() const;

  // {"success", "stdout", "stderr", "duration_ms"} of "claude -p -- <prompt>" (prompt unchanged,
  // as one argument, after "--" so that a prompt beginning with "-" is no option). success: the run completed with exit code 0. stdout and stderr are the
  // streams as UTF-8 (invalid sequences replaced), not trimmed; when the run did not complete,
  // stdout is empty and stderr holds the failure ("spawn failed: ...", "timed out after 60s",
  // "claude binary not found on PATH"). duration_ms covers the run, 0 when nothing was found.
  // Never fails.
  nlohmann::json run_validation_query(const std::string& prompt) const;

  // The setup guide's address, as a JSON string.
  static nlohmann::json get_install_url();

  // Sets root -> "mcpServers" -> "practice-db" in <profile>/.claude.json to
  // {"args": [<working_dir>\src/practice_db_server.py], "command": <python_path>} and keeps
  // every other member; the file is rewritten in the JSON output form through the atomic JSON
  // replace. A link at .claude.json stays: the file it leads to is replaced, as Claude Code does;
  // a new file is readable by its owner alone, an existing one keeps its mode. Resolves with
  // null. Fails, without writing, with "no home dir", "merge failed: " and the parser's text (or
  // the text of a file beyond kClaudeConfigLimits), "merge failed: config JSON must be a JSON object", "merge failed:
  // .claude.json is not UTF-8 text", "merge failed: could not read .claude.json: " and the
  // system's text, or "merge failed: mcpServers must be a JSON object"; with "write failed: "
  // and the system's text when the write fails.
  Result<nlohmann::json> register_practice_db_mcp(const std::string& working_dir,
                                                  const std::string& python_path) const;

  // Copies every folder in <resources_dir>/skills into <profile>/.claude/skills (files of the
  // same name replaced, with the source's permission bits, nothing removed; links and junctions
  // in the source are neither followed nor copied; a link in the target is replaced, never
  // written through; loose files at the top level are skipped) and resolves with the number of skill folders
  // copied. Fails with "no home dir", "skills source missing: " and the source path, or the
  // system's text of the first step that failed (what was copied before it stays).
  Result<nlohmann::json> install_bundled_skills(const std::filesystem::path& resources_dir) const;

  // Writes the data folder's wizard_state.json (mode 0600): {"current_step", "data" (data_json parsed,
  // {} when it does not parse), "saved_at" (seconds since 1970 as text)} in the JSON output form
  // through the atomic JSON replace. Resolves with null; fails with the system's text, or with
  // "wizard state not saved: " and the reason when data_json or the file would be beyond the
  // limits a load accepts (1 MiB, 64 levels), leaving the saved state as it was.
  Result<nlohmann::json> wizard_save_state(const DataDir& data_dir,
                                           const std::string& current_step,
                                           const std::string& data_json) const;

  // [step, data as compact JSON] from the data folder's wizard_state.json, or null when there is
  // no usable file. Never fails.
  nlohmann::json wizard_load_state(const DataDir& data_dir) const;

 private:
  Env* env_;
  ClaudeTimeouts timeouts_;
};

// The path of a folder given as text joined with a relative path given as text, the way the
// host writes it into Claude Code's configuration: one separator between them unless the folder
// already ends with one ('\' on Windows, '/' elsewhere); the relative part is kept as written.
std::string join_path_text(std::string_view folder, std::string_view relative);

}  // namespace tessaline
