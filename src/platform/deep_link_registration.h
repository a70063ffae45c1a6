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
Status register_url_scheme(const UrlSchemeHandler& handler);

}  // namespace tessaline
