#pragma once

// The setup window: the one window the static configuration creates (hidden), kept for the whole
// process. Whatever shows, hides or brings it forward does it through these helpers.

#include <string>
#include <string_view>

namespace tessaline {

class Shell;

inline constexpr std::string_view kSetupWindowLabel = "setup";

// Shows the setup window and gives it the focus. False (and nothing happens) when there is no
// setup window. Errors of the two window calls are ignored. Main thread.
bool bring_setup_window_forward(Shell& shell);

// Hides the setup window when there is one; errors are ignored. Main thread.
void hide_setup_window(Shell& shell);

// Frees the setup window's page (and its web process) while the window is hidden, for as long as
// nothing shows it; shown again, the page loads anew and comes back on the screen it showed
// (Shell::unload_page). Does nothing when the window is shown or its page is freed already.
// Main thread.
void release_hidden_setup_page(Shell& shell);

// The scripts release_hidden_setup_page gives the shell: which panel of the setup page is on
// display (with the server-error text), the script that brings a fresh page back to it, and the
// one that tells when the page stands on the screen its events put it on.
extern const std::string_view kSetupScreenSnapshotScript;
std::string setup_screen_restore_script(const std::string& snapshot_json);
extern const std::string_view kSetupScreenReadyScript;

}  // namespace tessaline
