#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace tessaline {

// What the system needs to start the host for a link of its URL scheme.
struct UrlSchemeHandler {
  std::string scheme;                // "tessaline"
  std::string app_name;              // "Tessaline"
  std::filesystem::path executable;  // started with the link as its one argument
};

// Registers `executable` as the current user's handler of `scheme` links, replacing an earlier
// registration of the same scheme. Linux: writes <data home>/applications/<scheme>-url-handler
// .desktop (data home: $XDG_DATA_HOME, else ~/.local/share) with MimeType
// x-scheme-handler/<scheme> and makes it the default handler with `xdg-mime default`. Windows:
// the per-user classes key (HKCU\Software\Classes\<scheme>). Fails with "Could not register the
// <scheme> URL scheme: " and the reason. Blocks for as long as xdg-mime runs (at most 10 s).
// Callable from any thread.
//
// Linux, run from a package: when the executable lies in <prefix>/lib/<name>/ and the desktop
// entry <prefix>/share/applications/<name>.desktop claims x-scheme-handler/<scheme>, the system
// already sends the links to the program, and nothing is written to the user's folders (so that
// removing the package leaves no handler behind). A per-user handler file of ours found then is
// removed when the program it starts no longer exists or is this very executable, so that the
// package's entry answers the links; one that starts another existing program (a build of a
// developer's own) is left as it is.
Status register_url_scheme(const UrlSchemeHandler& handler);

}  // namespace tessaline
