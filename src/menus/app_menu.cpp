#include "menus/app_menu.h"

#include <string_view>

#include "shell/main_thread.h"

namespace tessaline {

std::vector<Submenu> app_menu_table() {
  using S = StandardItem;
  const auto standard = MenuItem::standard_item;
  const auto separator = MenuItem::separator;
  return {
      {"Tessaline",
       {standard(S::kAbout), separator(), standard(S::kServices), separator(),
        standard(S::kHide), standard(S::kHideOthers), standard(S::kShowAll), separator(),
        standard(S::kQuit)}},
      {"File",
       {MenuItem::item("new_window", "New Window", "CmdOrCtrl+N"),
        MenuItem::item("new_tab", "New Tab", "CmdOrCtrl+T"), separator(),
        standard(S::kCloseWindow)}},
      {"Edit",
       {standard(S::kUndo), standard(S::kRedo), separator(), standard(S::kCut),
        standard(S::kCopy), standard(S::kPaste), standard(S::kSelectAll)}},
      {"View",
       {MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), separator(),
        standard(S::kToggleFullScreen)}},
      {"Window", {standard(S::kMinimize), standard(S::kMaximize)}},
      {"Help",
       {MenuItem::item("open_data_folder", "Open data folder"),
        MenuItem::item("open_logs_folder", "Open logs folder"), separator(),
        MenuItem::item("about", "About Tessaline")}},
  };
}

AboutBox about_box(const AppIdentity& identity, std::string_view build, const DataDir& data_dir) {
  AboutBox about;
  about.version = identity.version;
  about.details = "Build " + std::string(build) + "\n\nData folder:\n" +
                  data_dir.root().string() + "\n\nLogs (server.log, setup.log, updater.log):\n" +
                  data_dir.logs_dir().string();
  return about;
}

Status build_app_menu(Shell& shell) { return shell.set_application_menu(app_menu_table()); }

void handle_app_menu_item(Shell& shell, const std::shared_ptr<AppMenuActions>& actions,
                          const std::string& item_id) {
  struct MenuAction {
    std::string_view id;
    void (AppMenuActions::*action)();
  };
  static constexpr MenuAction kActions[] = {
      {"new_window", &AppMenuActions::new_window},
      {"new_tab", &AppMenuActions::new_tab},
      {"reload", &AppMenuActions::reload},
      {"open_data_folder", &AppMenuActions::open_data_folder},
      {"open_logs_folder", &AppMenuActions::open_logs_folder},
      {"about", &AppMenuActions::show_about},
  };
  for (const MenuAction& entry : kActions) {
    if (entry.id != item_id) continue;
    // The action runs after the menu event has been fully handled. A hand-over that fails is
    // dropped.
    (void)post_to_main(shell, actions,
                       [action = entry.action](AppMenuActions& target) { (target.*action)(); });
    return;
  }
}

}  // namespace tessaline
