#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline {

// The lower-cased scheme of `url` (the letters before the first ':', which must start with an
// ASCII letter and continue with letters, digits, '+', '-' or '.'), or "" when it has none.
// Leading white space is not skipped: " http://x" has no scheme.
std::string url_scheme(std::string_view url);

// True for the URLs the host hands to the system: the schemes http, https, mailto and tel,
// compared without regard to case. Everything else (file:, javascript:, custom handlers, no
// scheme) stays inside the host.
bool is_openable_url(std::string_view url);

// The one standard-error line (without line feed) for a refused URL: "[shell] refused to open
// file: URL", naming only the scheme (cut to 32 characters), or "[shell] refused to open a URL
// without a scheme". Never contains the rest of the URL.
std::string refused_url_line(std::string_view url);

// The open-in-browser routine: hands `url`, unchanged and as one whole argument, to the
// system's default URL handler (xdg-open on Linux, started directly without a shell;
// ShellExecuteExW on Windows, which finishes on a thread of the system's) and returns at once
// without waiting for it. Every failure is
// ignored. A URL that is_openable_url() refuses is dropped with one short standard-error line
// naming only its scheme ("[shell] refused to open file: URL"), never the URL itself, which can
// carry an access code. Callable from any thread.
void open_in_browser(std::string_view url);

// Opens `folder` in the desktop's file manager: the absolute folder path handed as one argument
// to xdg-open on Linux (started directly, without a shell), ShellExecuteExW "explore" on Windows.
// Returns at once; every failure is ignored. Only an absolute path is handed over (a relative
// one is dropped), so that nothing can be read as an option. Callable from any thread.
void open_folder(const std::filesystem::path& folder);

}  // namespace tessaline
