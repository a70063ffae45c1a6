#include "menus/tray.h"

#include <utility>

#include "shell/main_thread.h"
#include "shell/setup_window.h"
#include "support/log.h"

namespace tessaline {

namespace {

std::vector<MenuItem> standing_items() {
  return {MenuItem::item("open", "Open Tessaline"),
          MenuItem::item("apikey", "Add access token…"),
          MenuItem::item("claude", "Set up Claude Code (optional)…"), MenuItem::separator(),
          MenuItem::item("quit", "Quit")};
}

using Actions = std::shared_ptr<TrayActions>;

// On a completed install the page shows a form for the access code alone. The event goes out
// before the window comes forward, so that no frame of the screen it showed before is seen.
void show_api_key_form(Shell& shell, const Actions& actions) {
  if (!shell.has_window(kSetupWindowLabel)) return;
  const Json payload = actions->setup_complete() ? Json{{"setup_complete", true}} : Json(nullptr);
  (void)shell.emit("show-api-key-form", payload);
  (void)bring_setup_window_forward(shell);
}

// A request the loop cannot take any more comes while the host is already ending.
void quit(Shell& shell, const Actions&) {
  if (!shell.exit(0)) log_line(LogTag::kShell, "quit: the host is already ending");
}

void restart(Shell& shell, const Actions& actions) {
  // A kept installer applies the update itself and needs the host gone.
  if (actions->start_update_installer()) {
    quit(shell, actions);
    return;
  }
  if (!shell.restart()) log_line(LogTag::kShell, "restart: the host is already ending");
}

void open_help_or_reveal(Shell& shell, const Actions& actions) {
  if (actions->dashboard_answers()) {
    (void)post_to_main(shell, actions, [](TrayActions& target) { target.open_help(); });
  } else {
    actions->reveal_application();
  }
}

}  // namespace

std::vector<MenuItem> tray_start_menu() { return standing_items(); }

std::vector<MenuItem> tray_status_menu(std::string status_id, std::string status_text) {
  std::vector<MenuItem> menu{MenuItem::item(std::move(status_id), std::move(status_text)),
                             MenuItem::separator()};
  for (MenuItem& item : standing_items()) menu.push_back(std::move(item));
  return menu;
}

Status build_tray(Shell& shell, const std::filesystem::path& resource_dir,
                  std::shared_ptr<TrayActions> actions) {
  TrayOptions options;
  options.id = std::string(kTrayId);
  options.icon_path = resource_dir / "icons" / "32x32.png";
  options.menu = tray_start_menu();
  options.menu_on_left_click = true;
  // The tray lives inside the shell and calls its handlers on the main thread only.
  Shell* owner = &shell;
  options.on_menu_item = [owner, actions](const std::string& id) {
    handle_tray_item(*owner, actions, id);
  };
  options.on_left_click = [actions] { handle_tray_left_click(*actions); };
  return shell.create_tray(std::move(options));
}

void set_tray_status(Shell& shell, std::string status_id, std::string status_text,
                     std::string tooltip) {
  std::vector<MenuItem> menu = tray_status_menu(std::move(status_id), std::move(status_text));
  (void)shell.run_on_main_thread(
      [&shell, menu = std::move(menu), tooltip = std::move(tooltip)]() mutable {
        if (!shell.has_tray(kTrayId)) return;
        // Each setter is tried on its own: a tooltip still says what the menu could not.
        (void)shell.set_tray_menu(kTrayId, std::move(menu));
        (void)shell.set_tray_tooltip(kTrayId, std::move(tooltip));
      });
}

void handle_tray_item(Shell& shell, const std::shared_ptr<TrayActions>& actions,
                      const std::string& item_id) {
  struct TrayAction {
    std::string_view id;
    void (*run)(Shell&, const Actions&);
  };
  static constexpr TrayAction kActions[] = {
      {"open", [](Shell&, const Actions& a) { a->reveal_application(); }},
      {"apikey", show_api_key_form},
      {"claude", [](Shell&, const Actions& a) { a->start_claude_wizard(); }},
      {"quit", quit},
      {"restart", restart},
      {"update_failed", open_help_or_reveal},
  };
  for (const TrayAction& action : kActions) {
    if (action.id == item_id) {
      action.run(shell, actions);
      return;
    }
  }
}

void handle_tray_left_click(TrayActions& actions) { actions.reveal_application(); }

}  // namespace tessaline
