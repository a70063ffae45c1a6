#pragma once

// The setup window: the one window the static configuration creates (hidden), kept for the whole
// process. Whatever shows, hides or brings it forward does it through these helpers.

#include <string_view>

namespace tessaline {

class Shell;

inline constexpr std::string_view kSetupWindowLabel = "setup";

// Shows the setup window and gives it the focus. False (and nothing happens) when there is no
// setup window. Errors of the two window calls are ignored. Main thread.
bool bring_setup_window_forward(Shell& shell);

// Hides the setup window when there is one; errors are ignored. Main thread.
void hide_setup_window(Shell& shell);

}  // namespace tessaline
