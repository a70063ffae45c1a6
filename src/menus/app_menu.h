#pragma once

// The application menu: the shell's standard items plus New Window, New Tab and Reload, and a
// Help submenu with the data folder, the logs folder and About.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/data_dir.h"
#include "shell/shell.h"

namespace tessaline {

// What the menu's own items ask of the rest of the host. Main thread.
class AppMenuActions {
 public:
  virtual ~AppMenuActions() = default;
  virtual void new_window() = 0;
  virtual void new_tab() = 0;
  virtual void reload() = 0;
  // The Help submenu.
  virtual void open_data_folder() = 0;
  virtual void open_logs_folder() = 0;
  virtual void show_about() = 0;
};

// The About dialog's content: the version, then the build, the data folder and where the logs
// are.
AboutBox about_box(const AppIdentity& identity, std::string_view build, const DataDir& data_dir);

// The menu bar, submenus and items in order.
std::vector<Submenu> app_menu_table();

// Builds the menu bar and installs it as the application-wide menu; the shell's error
// otherwise. Main thread.
Status build_app_menu(Shell& shell);

// The application-menu handler: hands the actions of the host's own items to the main thread
// (without waiting for them) and ignores every other id. Main thread.
void handle_app_menu_item(Shell& shell, const std::shared_ptr<AppMenuActions>& actions,
                          const std::string& item_id);

}  // namespace tessaline
