#pragma once

// The application menu: the shell's standard items plus New Window, New Tab and Reload.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tessaline {

// What the menu's own items ask of the rest of the host. Main thread.
class AppMenuActions {
 public:
  virtual ~AppMenuActions() = default;
  virtual void new_window() = 0;
  virtual void new_tab() = 0;
  virtual void reload() = 0;
};

// The menu bar, submenus and items in order.
std::vector<Submenu> app_menu_table();

// Builds the menu bar and installs it as the application-wide menu; the shell's error
// otherwise. Main thread.
Status build_app_menu(Shell& shell);

// The application-menu handler: hands the New Window, New Tab and Reload actions to the main
// thread (without waiting for them) and ignores every other id. Main thread.
void handle_app_menu_item(Shell& shell, const std::shared_ptr<AppMenuActions>& actions,
                          const std::string& item_id);

}  // namespace tessaline
