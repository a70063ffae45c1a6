#include "settings/deep_link.h"

#include <cctype>
#include <filesystem>
#include <iostream>

#include "platform/files.h"
#include "settings/credentials.h"
#include "settings/practice_settings.h"
#include "settings/text.h"
#include "shell/shell.h"
#include "support/url.h"

namespace tessaline {
namespace {

constexpr std::string_view kScheme = "tessaline";
constexpr std::string_view kPrefixAfterScheme = "://";
constexpr std::string_view kSetupWindow = "setup";

// The shell hands links over as the browser or the command line wrote them; the scheme is
// compared the way a URL parser sees it, in lower case.
bool has_prefix(std::string_view text) {
  if (text.size() < kScheme.size() + kPrefixAfterScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return false;
  }
  return text.substr(kScheme.size()).starts_with(kPrefixAfterScheme);
}

void log_line(std::string_view line) {
  std::cerr << "[tessaline] " << line << '\n' << std::flush;
}

}  // namespace

std::optional<std::string> token_from_deep_link(std::string_view url) {
  // Read the way a URL is read: the tabs and line breaks a link picked up on its way (a line
  // feed in a command-line argument, say) are dropped rather than kept inside the code, and
  // text that is no URL of our scheme is no link.
  const std::string stripped = strip_url_input(trim(url));
  std::string_view text = stripped;
  const std::optional<Url> parsed = parse_url(text);
  if (!parsed || parsed->scheme != kScheme || !has_prefix(text)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size() + kPrefixAfterScheme.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.starts_with("token")) rest.remove_prefix(5);
  while (rest.starts_with('/') || rest.starts_with('?')) rest.remove_prefix(1);
  if (rest.starts_with("value=")) rest.remove_prefix(6);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void receive_deep_link_code(App& app, const std::string& code) {
  const AppState* state = app.app_state();
  if (!state) return;
  // Any web page can open a link of our scheme: one without a usable code changes nothing.
  if (is_empty_access_code(code)) {
    log_line("deep link ignored: " + std::string(kEmptyCodeText));
    return;
  }
  if (has_control_character(clean_access_code(code))) {
    log_line("deep link ignored: " + std::string(kControlInCodeText));
    return;
  }
  const std::filesystem::path setup_complete =
      state->data_dir / std::filesystem::path(std::string(kSetupCompleteName));

  // The branch is chosen anew for every code: one that arrives after the form was saved is
  // stored directly.
  if (!path_exists(setup_complete)) {
    Shell& shell = app.shell();
    if (!shell.has_window(kSetupWindow)) return;  // no form to take it: the code is dropped
    (void)shell.show_window(kSetupWindow);
    (void)shell.focus_window(kSetupWindow);
    (void)shell.emit("deep-link-token", Json(code));
    return;
  }

  if (Status stored = write_access_code(state->data_dir, code); !stored) {
    log_line("deep-link token write failed: " + stored.error());
    return;
  }
  const std::filesystem::path config =
      state->data_dir / std::filesystem::path(std::string(kConfigFileName));
  if (Result<std::string> read = read_file(config)) {
    const std::string updated = set_ai_provider(*read, code);
    if (updated != *read) {
      if (Status written = replace_file_atomically(config, updated, FileMode::kOwnerOnly);
          !written) {
        log_line("deep-link config.yaml update failed: " + written.error());
      }
    }
  }
  restart_dashboard_server(app, *state);
}

}  // namespace tessaline
