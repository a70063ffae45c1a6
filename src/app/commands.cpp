#include "app/commands.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/browser.h"
#include "settings/credentials.h"
#include "settings/practice_settings.h"
#include "settings/run_log.h"
#include "shell/command_args.h"
#include "shell/off_main.h"
#include "shell/setup_window.h"

namespace tessaline {

namespace {

// The page's arguments, read by the shell's one reader (shell/command_args.h).
using Args = CommandArgs;

struct Call {
  const CommandContext& host;
  Args args;
};

Result<Json> ui_ready(const Call& c) {
  c.host.ui_ready.send();
  // The page listens now: a code that came by deep link before it did reaches the form.
  c.host.setup_form_codes.page_ready(c.host.shell);
  return Json(nullptr);
}

Result<PracticeForm> read_practice_form(const Args& args) {
  TRY_ASSIGN(auto name, args.text("name"));
  TRY_ASSIGN(auto business, args.text("business"));
  TRY_ASSIGN(auto email, args.text("email"));
  TRY_ASSIGN(auto api_key, args.text("apiKey"));
  TRY_ASSIGN(auto install_transcription, args.flag("installTranscription"));
  TRY_ASSIGN(auto enable_profile_learning, args.flag("enableProfileLearning"));
  return PracticeForm{std::move(name), std::move(business), std::move(email),
                      std::move(api_key), install_transcription, enable_profile_learning};
}

Result<Json> save_config_command(const Call& c) {
  TRY_ASSIGN(auto form, read_practice_form(c.args));
  // Saving marks setup complete: not before this install has its environment and databases.
  if (Status allowed = c.host.provisioning.practice_form_allowed(); !allowed) {
    return allowed.take_error();
  }
  // The server is started only once everything is written.
  TRY(save_config(c.host.data_dir, form));
  // Set before the launch can answer: that answer reaches the main thread after this returns.
  if (c.host.setup_page_busy) *c.host.setup_page_busy = true;
  c.host.server.spawn_launch();
  return Json(nullptr);
}

Result<Json> save_api_key_command(const Call& c) {
  TRY_ASSIGN(auto api_key, c.args.text("apiKey"));
  // The server is restarted (without waiting for the old one) only once the code is stored.
  TRY(save_api_key(c.host.data_dir, api_key));
  c.host.server.restart();
  return Json(nullptr);
}

Result<Json> ai_already_configured_command(const Call& c) {
  return Json(ai_already_configured(c.host.data_dir));
}

Result<Json> transcription_available_command(const Call& c) {
  return Json{{"supported", false}, {"ready", transcription_ready(c.host.data_dir)}};
}

// launch_dashboards and retry_server_launch have the same body.
Result<Json> launch_dashboards_command(const Call& c) { return c.host.server.launch_dashboards(); }

Result<Json> open_url(const Call& c) {
  TRY_ASSIGN(auto url, c.args.text("url"));
  // The outcome is not reported: the call resolves even when no browser starts.
  open_in_browser(url);
  return Json(nullptr);
}

// A command that runs off the main thread: its arguments are read and checked on the main
// thread, then the job (owning copies of all it uses) runs on a worker.
using Job = std::function<Result<Json>()>;

Result<Json> get_install_url_command(const Call&) { return ClaudeCode::get_install_url(); }

Result<Job> check_claude_installed_command(const Call& c) {
  return Job([claude = c.host.claude] { return Result<Json>(claude.check_claude_installed()); });
}

Result<Job> check_claude_auth_command(const Call& c) {
  return Job([claude = c.host.claude] { return Result<Json>(claude.check_claude_auth()); });
}

Result<Job> run_validation_query_command(const Call& c) {
  TRY_ASSIGN(auto prompt, c.args.text("prompt"));
  return Job([claude = c.host.claude, prompt = std::move(prompt)] {
    return Result<Json>(claude.run_validation_query(prompt));
  });
}

Result<Job> register_practice_db_mcp_command(const Call& c) {
  TRY_ASSIGN(auto working_dir, c.args.text("workingDir"));
  TRY_ASSIGN(auto python_path, c.args.text("pythonPath"));
  TRY(c.host.wizard.check_python_path(python_path));
  return Job([claude = c.host.claude, working_dir = std::move(working_dir),
              python_path = std::move(python_path)] {
    return claude.register_practice_db_mcp(working_dir, python_path);
  });
}

Result<Job> install_bundled_skills_command(const Call& c) {
  TRY_ASSIGN(auto resources_dir, c.args.text("resourcesDir"));
  TRY(c.host.wizard.check_resources_dir(resources_dir));
  // The host's own folder, not one rebuilt from the page's text: they name the same folder, but
  // only the host's path is sure to (a folder whose name is not UTF-8 comes back changed).
  return Job([claude = c.host.claude, resources_dir = c.host.wizard.resources_dir] {
    return claude.install_bundled_skills(resources_dir);
  });
}

Result<Json> wizard_save_state_command(const Call& c) {
  TRY_ASSIGN(auto data_dir, c.args.text("dataDir"));
  TRY_ASSIGN(auto current_step, c.args.text("currentStep"));
  TRY_ASSIGN(auto data_json, c.args.text("dataJson"));
  TRY(c.host.wizard.check_data_dir(data_dir));
  // The host's own data folder, not one rebuilt from the page's text (see above).
  return c.host.claude.wizard_save_state(c.host.data_dir, current_step, data_json);
}

Result<Json> wizard_load_state_command(const Call& c) {
  TRY_ASSIGN(auto data_dir, c.args.text("dataDir"));
  TRY(c.host.wizard.check_data_dir(data_dir));
  return c.host.claude.wizard_load_state(c.host.data_dir);
}

Result<Json> retry_provisioning_command(const Call& c) { return c.host.provisioning.retry(); }

Result<Json> hide_setup_window_command(const Call& c) {
  hide_setup_window(c.host.shell);
  return Json(nullptr);
}

// Opens the data folder, where the logs are, in the file manager; nothing else can be opened.
Result<Json> open_logs_folder(const Call& c) {
  open_folder(c.host.data_dir.root());
  return Json(nullptr);
}

// The last lines of server.log ("server") or setup.log ("setup"), as texts.
Result<Json> read_log_tail(const Call& c) {
  TRY_ASSIGN(auto which, c.args.text("log"));
  std::filesystem::path file;
  if (which == "server") {
    file = c.host.data_dir.server_log();
  } else if (which == "setup") {
    file = c.host.data_dir.setup_log();
  } else {
    return make_error(invalid_argument_text("read_log_tail", "log", "expected \"server\" or \"setup\""));
  }
  Json lines = Json::array();
  for (std::string& line : log_tail(file)) lines.push_back(std::move(line));
  return lines;
}

// Each command has exactly one of the two: a body that answers on the main thread, or one that
// hands back the job to run on a worker.
struct CommandEntry {
  std::string_view name;
  Result<Json> (*run)(const Call&) = nullptr;
  Result<Job> (*start)(const Call&) = nullptr;
};

constexpr std::array<CommandEntry, 20> kCommands{{
    {"ui_ready", ui_ready},
    {"save_config", save_config_command},
    {"save_api_key", save_api_key_command},
    {"ai_already_configured", ai_already_configured_command},
    {"transcription_available", transcription_available_command},
    {"launch_dashboards", launch_dashboards_command},
    {"retry_server_launch", launch_dashboards_command},
    {"open_url", open_url},
    {"get_install_url", get_install_url_command},
    {"check_claude_installed", nullptr, check_claude_installed_command},
    {"check_claude_auth", nullptr, check_claude_auth_command},
    {"run_validation_query", nullptr, run_validation_query_command},
    {"register_practice_db_mcp", nullptr, register_practice_db_mcp_command},
    {"install_bundled_skills", nullptr, install_bundled_skills_command},
    {"wizard_save_state", wizard_save_state_command},
    {"wizard_load_state", wizard_load_state_command},
    {"retry_provisioning", retry_provisioning_command},
    {"hide_setup_window", hide_setup_window_command},
    {"open_logs_folder", open_logs_folder},
    {"read_log_tail", read_log_tail},
}};

constexpr bool table_matches_names() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name != kCommandNames[i]) return false;
    if ((kCommands[i].run == nullptr) == (kCommands[i].start == nullptr)) return false;
  }
  return true;
}
static_assert(table_matches_names(), "the dispatch table and kCommandNames must agree, one body per command");

}  // namespace

Result<PracticeForm> practice_form_from_args(const Json& args) {
  return read_practice_form(Args("save_config", args));
}

void dispatch_command(const CommandContext& context, const CommandCall& call,
                      const Responder& responder) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name != call.command) continue;
    if (std::ranges::find(kSetupPageCommands, entry.name) != kSetupPageCommands.end() &&
        call.window_label != kSetupWindowLabel) {
      responder.reject(std::string(kNotAllowedText));
      return;
    }
    Call c{context, Args(entry.name, call.args)};
    if (entry.run) {
      responder.answer(entry.run(c));
      return;
    }
    Result<Job> job = entry.start(c);
    if (!job) {
      responder.answer(job.take_error());
      return;
    }
    answer_off_main(context.slow_commands, responder, std::move(*job));
    return;
  }
  responder.reject(unknown_command_text(call.command));
}

}  // namespace tessaline
