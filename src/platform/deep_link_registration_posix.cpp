#include "platform/deep_link_registration.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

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

// The desktop entry a package installs beside the program: <prefix>/share/applications/
// <name>.desktop for an executable in <prefix>/lib/<name>/, when it claims the scheme's links.
bool package_entry_claims(const std::filesystem::path& executable, const std::string& scheme) {
  const std::filesystem::path program_dir = executable.parent_path();
  const std::filesystem::path lib = program_dir.parent_path();
  if (program_dir.filename().empty() || lib.filename() != "lib") return false;
  const std::filesystem::path entry = lib.parent_path() / "share" / "applications" /
                                      (program_dir.filename().string() + ".desktop");
  Result<std::string> text = read_file(entry);
  if (!text) return false;
  const std::string claim = "x-scheme-handler/" + scheme;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("MimeType=")) continue;
    line.remove_prefix(9);
    while (!line.empty()) {
      const std::size_t cut = line.find(';');
      if (line.substr(0, cut) == claim) return true;
      line = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
    }
  }
  return false;
}

// The program the Exec line of a desktop entry starts: its first argument, quoted as
// exec_argument writes it or plain up to the first space. Nothing when the entry has no Exec
// line or the argument cannot be read.
std::optional<std::filesystem::path> exec_program(std::string_view entry) {
  std::string_view value;
  bool found = false;
  while (!entry.empty() && !found) {
    const std::size_t end = entry.find('\n');
    const std::string_view line = entry.substr(0, end);
    entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
    if (line.starts_with("Exec=")) {
      value = line.substr(5);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  // First the string value's own escapes, then the quoting of the argument.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      unescaped += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      unescaped += value[i];
    }
  }
  std::string program;
  if (!unescaped.empty() && unescaped[0] == '"') {
    std::size_t i = 1;
    for (; i < unescaped.size() && unescaped[i] != '"'; ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
      program += unescaped[i];
    }
    if (i >= unescaped.size()) return std::nullopt;
  } else {
    program = unescaped.substr(0, unescaped.find(' '));
  }
  std::string plain;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    plain += program[i];
  }
  if (plain.empty()) return std::nullopt;
  return std::filesystem::path(plain);
}

bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

// Run from a package: our per-user handler goes when it starts a program that is gone, or this
// one (the package's entry does that job, and is removed with the package).
Status release_user_handler(const std::filesystem::path& handler_file,
                            const std::filesystem::path& executable, const std::string& lead_in) {
  ReadFailure failure = ReadFailure::kNone;
  Result<std::string> text = read_file(handler_file, &failure);
  if (!text) {
    if (failure == ReadFailure::kNotFound) return {};
    return make_error(lead_in + text.error());
  }
  std::optional<std::filesystem::path> program = exec_program(*text);
  if (!program || !program->is_absolute()) return {};
  if (path_exists(*program) && !same_program(*program, executable)) return {};
  std::error_code ec;
  std::filesystem::remove(handler_file, ec);
  if (ec) return make_error(lead_in + ec.message());
  return {};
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
  const std::string file_name = handler.scheme + "-url-handler.desktop";
  if (package_entry_claims(handler.executable, handler.scheme)) {
    return release_user_handler(folder / file_name, handler.executable, lead_in);
  }
  if (Status made = make_directories(folder); !made) return make_error(lead_in + made.error());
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
