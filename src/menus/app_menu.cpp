#include "menus/app_menu.h"

#include <functional>
#include <string_view>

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
  };
}

Status build_app_menu(App& app) { return app.shell().set_application_menu(app_menu_table()); }

void handle_app_menu_item(App& app, const std::string& item_id) {
  struct MenuAction {
    std::string_view id;
    std::function<void(App&)> HostOperations::*action;
  };
  static constexpr MenuAction kActions[] = {
      {"new_window", &HostOperations::new_window},
      {"new_tab", &HostOperations::new_tab},
      {"reload", &HostOperations::reload},
  };
  for (const MenuAction& entry : kActions) {
    if (entry.id != item_id) continue;
    // The action runs after the menu event has been fully handled, with its own handle. A
    // hand-over that fails is dropped.
    (void)app.shell().run_on_main_thread([handle = app.handle(), action = entry.action] {
      (handle->operations().*action)(*handle);
    });
    return;
  }
}

}  // namespace tessaline
