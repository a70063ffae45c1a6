#pragma once

// The application menu: the shell's standard items plus New Window, New Tab and Reload.

#include <string>
#include <vector>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tessaline {

// The menu bar, submenus and items in order.
std::vector<Submenu> app_menu_table();

// Builds the menu bar and installs it as the application-wide menu; the shell's error
// otherwise. Main thread.
Status build_app_menu(App& app);

// The application-menu handler: hands the New Window, New Tab and Reload actions to the main
// thread (without waiting for them) and ignores every other id. Main thread.
void handle_app_menu_item(App& app, const std::string& item_id);

}  // namespace tessaline
