#pragma once

// The host-command dispatcher: the eighteen commands page script may invoke, their arguments and
// the texts of the rejections that come before any command body runs.

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "app/ui_ready.h"
#include "claude/claude_code.h"
#include "claude/wizard_entry.h"
#include "provisioning/provisioning.h"
#include "server/server.h"
#include "settings/data_dir.h"
#include "deep_links/deep_link.h"
#include "shell/command_args.h"
#include "shell/off_main.h"
#include "support/worker.h"
#include "settings/practice_settings.h"
#include "shell/shell.h"

namespace tessaline {

// Every host command, in the order of the command table. No other name is handled.
inline constexpr std::array<std::string_view, 20> kCommandNames{
    "ui_ready",           "save_config",
    "save_api_key",       "ai_already_configured",
    "transcription_available", "launch_dashboards",
    "retry_server_launch", "open_url",
    "get_install_url",    "check_claude_installed",
    "check_claude_auth",  "run_validation_query",
    "register_practice_db_mcp", "install_bundled_skills",
    "wizard_save_state",  "wizard_load_state",
    "retry_provisioning", "hide_setup_window",
    "open_logs_folder",   "read_log_tail",
};

// The commands only the setup window's page may call; from any other window they are rejected
// with kNotAllowedText before their body runs.
inline constexpr std::array<std::string_view, 4> kSetupPageCommands{
    "retry_provisioning", "hide_setup_window", "open_logs_folder", "read_log_tail"};

// What the command bodies work on besides the page's arguments; the composition root builds it
// once, and it outlives every command.
struct CommandContext {
  UiReadySignal& ui_ready;
  DataDir data_dir;
  DashboardServer& server;
  // The Claude Code commands: the feature (copied into the workers that run its slow commands)
  // and the paths the wizard's page was given, which its arguments must name.
  ClaudeCode claude;
  WizardEnv wizard;
  Shell& shell;
  // Deep-link codes waiting for the setup page's ui_ready.
  SetupFormCodes& setup_form_codes;
  Provisioning provisioning;
  // Set by a successful save_config (RunFlags::setup_page_busy); none in tests that do not ask.
  std::atomic<bool>* setup_page_busy;
  // Where the commands that take seconds run (shell/off_main.h); owned by the root.
  WorkerPool& slow_commands;
};

// Selects the command by exact, case-sensitive name, reads the page's arguments in table order
// and runs the body; an unreadable argument rejects the call before the body runs. An unknown
// name is rejected with unknown_command_text(). The commands that may take seconds (those that
// run Claude Code, register it and copy the skills) run their body on a worker and answer from
// there; every other command answers before this returns. Main thread.
void dispatch_command(const CommandContext& context, const CommandCall& call,
                      const Responder& responder);


// Reads save_config's arguments in table order: name, business, email, apiKey (texts),
// installTranscription, enableProfileLearning (true, false, null or absent).
Result<PracticeForm> practice_form_from_args(const Json& args);

}  // namespace tessaline
