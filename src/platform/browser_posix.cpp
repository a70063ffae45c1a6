#include "platform/browser.h"

#include <cstdio>

#include "platform/process.h"

namespace tessaline {

void open_in_browser(std::string_view url) {
  if (!is_openable_url(url)) {
    std::fprintf(stderr, "%s\n", refused_url_line(url).c_str());
    return;
  }
  ProcessOptions options;
  options.program = "xdg-open";
  options.args = {std::string(url)};
  options.stdin_mode = StreamMode::kNull;
  options.stdout_mode = StreamMode::kNull;  // nothing of ours goes to standard output
  options.stderr_mode = StreamMode::kNull;
  // The handle goes out of scope at once, so the caller never waits; the next start of a child
  // (or the host's end) collects xdg-open once it has ended. A failed start is ignored, as every
  // failure here is.
  Result<Process> started = Process::start(options);
  (void)started;
}

void open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  ProcessOptions options;
  options.program = "xdg-open";
  options.args = {folder.string()};
  options.stdin_mode = StreamMode::kNull;
  options.stdout_mode = StreamMode::kNull;
  options.stderr_mode = StreamMode::kNull;
  Result<Process> started = Process::start(options);
  (void)started;
}

}  // namespace tessaline
