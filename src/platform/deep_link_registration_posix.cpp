#include "platform/deep_link_registration.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tessaline {

namespace {

// One argument of a desktop entry's Exec key. The argument is always quoted; inside the quotes
// '"', '`', '$' and '\' take a backslash, '%' is doubled so it is not read as a field code, and
// then the backslashes are doubled once more because Exec is a string value whose own escapes
// are undone first. Line breaks cannot be written at all.
std::optional<std::string> exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::optional<std::filesystem::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg);
  std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".local" / "share";
}

bool is_plain_scheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return scheme[0] >= 'a' && scheme[0] <= 'z';
}

}  // namespace

Status register_url_scheme(const UrlSchemeHandler& handler) {
  const std::string lead_in = "Could not register the " + handler.scheme + " URL scheme: ";
  if (!is_plain_scheme(handler.scheme)) return make_error(lead_in + "not a lower-case scheme");
  std::optional<std::string> exec = exec_argument(handler.executable.string());
  if (!exec) return make_error(lead_in + "the executable's path has a line break");
  std::optional<std::filesystem::path> home = data_home();
  if (!home) return make_error(lead_in + "no home folder");

  const std::filesystem::path folder = *home / "applications";
  if (Status made = make_directories(folder); !made) return make_error(lead_in + made.error());
  const std::string file_name = handler.scheme + "-url-handler.desktop";
  std::string name;
  for (char c : handler.app_name) {
    if (c != '\n' && c != '\r') name += c;
  }
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=" + name + "\n"
                            "Exec=" + *exec + " %u\n"
                            "Terminal=false\n"
                            "NoDisplay=true\n"
                            "MimeType=x-scheme-handler/" + handler.scheme + ";\n";
  if (Status written = replace_file_atomically(folder / file_name, entry); !written) {
    return make_error(lead_in + written.error());
  }

  ProcessOptions options;
  options.program = "xdg-mime";
  options.args = {"default", file_name, "x-scheme-handler/" + handler.scheme};
  options.stdin_mode = StreamMode::kNull;
  Result<CollectedRun> run = run_and_collect(options, std::chrono::seconds(10));
  if (!run) return make_error(lead_in + "Failed to run xdg-mime: " + run.error());
  if (run->timed_out) return make_error(lead_in + "xdg-mime did not finish within 10 seconds");
  if (!run->status || !run->status->success()) {
    return make_error(lead_in + "xdg-mime " + run->status->text());
  }
  return {};
}

}  // namespace tessaline
