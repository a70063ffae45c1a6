#pragma once

// Access codes that arrive as links of the host's own URL scheme.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/data_dir.h"

namespace tessaline {

class Shell;

// The access code a deep link carries, or nullopt. Accepts "tessaline://" (the scheme in any
// letter case, as a URL parser would lower-case it) followed by any run of "/", then optionally
// the word "token", any run of "/" and "?", optionally "value=", and the code; white space around
// the whole and around the code is removed, nothing is percent-decoded.
std::optional<std::string> token_from_deep_link(std::string_view url);

// The desktop notifications of the intake. None ever shows the code.
inline constexpr std::string_view kCodeSavedNotice =
    "Access code saved \u2014 Tessaline is restarting its dashboard";
inline constexpr std::string_view kCodeNotSavedNotice =
    "Tessaline couldn't save the access code from your browser. Try the link again, or add the "
    "code from the tray menu.";
inline constexpr std::string_view kLinkRefusedNotice =
    "This Tessaline link carries no access code, so nothing was changed. Copy the whole link from "
    "the page that gave you the code and open it again.";

// A link of the host's scheme that carries no code (token_from_deep_link found none): the
// practitioner is told, nothing is written. Main thread.
void refuse_deep_link(Shell& shell);

// Stores a code and calls restart_server (which stops the dashboard server and starts a new
// launch) when setup is complete; on a first run brings the setup window forward and hands the
// code to its practice form (event deep-link-token), writing nothing. On a completed install a
// desktop notification confirms the save (or says it failed). Failures go to standard error,
// never with the code. Main thread.
void receive_deep_link_code(Shell& shell, const DataDir& data_dir, const std::string& code,
                            const std::function<void()>& restart_server);

}  // namespace tessaline
