#include "shell/setup_window.h"

#include "shell/shell.h"

namespace tessaline {

bool bring_setup_window_forward(Shell& shell) {
  if (!shell.has_window(kSetupWindowLabel)) return false;
  (void)shell.show_window(kSetupWindowLabel);
  (void)shell.focus_window(kSetupWindowLabel);
  return true;
}

void hide_setup_window(Shell& shell) {
  if (shell.has_window(kSetupWindowLabel)) (void)shell.hide_window(kSetupWindowLabel);
}

}  // namespace tessaline
