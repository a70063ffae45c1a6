#include "settings/deep_link.h"

#include "platform/files.h"
#include "settings/credentials.h"
#include "settings/text.h"
#include "shell/setup_window.h"
#include "shell/shell.h"
#include "support/ascii.h"
#include "support/log.h"

namespace tessaline {
namespace {

constexpr std::string_view kScheme = "tessaline";
constexpr std::string_view kPrefixAfterScheme = "://";

// The shell hands links over as the browser or the command line wrote them; the scheme is
// compared the way a URL parser sees it, in lower case.
bool has_prefix(std::string_view text) {
  return starts_with_ignoring_ascii_case(text, kScheme) &&
         text.substr(kScheme.size()).starts_with(kPrefixAfterScheme);
}

}  // namespace

std::optional<std::string> token_from_deep_link(std::string_view url) {
  std::string_view text = trim(url);
  if (!has_prefix(text)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size() + kPrefixAfterScheme.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.starts_with("token")) rest.remove_prefix(5);
  while (rest.starts_with('/') || rest.starts_with('?')) rest.remove_prefix(1);
  if (rest.starts_with("value=")) rest.remove_prefix(6);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void receive_deep_link_code(Shell& shell, const DataDir& data_dir, const std::string& code,
                            const std::function<void()>& restart_server) {
  // The branch is chosen anew for every code: one that arrives after the form was saved is
  // stored directly.
  if (!path_exists(data_dir.setup_complete())) {
    // Without a setup window there is no form to take the code: it is dropped.
    if (bring_setup_window_forward(shell)) (void)shell.emit("deep-link-token", Json(code));
    return;
  }

  StoredAccessCode stored = store_access_code(data_dir, code);
  if (!stored.credential) {
    log_line(LogTag::kTessaline, "deep-link token write failed: " + stored.credential.error());
    return;
  }
  if (!stored.provider) {
    log_line(LogTag::kTessaline, "deep-link config.yaml update failed: " + stored.provider.error());
  }
  restart_server();
}

}  // namespace tessaline
