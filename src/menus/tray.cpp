#include "menus/tray.h"

#include <utility>

namespace tessaline {

namespace {

std::vector<MenuItem> standing_items() {
  return {MenuItem::item("open", "Open Tessaline"),
          MenuItem::item("apikey", "Add access token…"),
          MenuItem::item("claude", "Set up Claude Code (optional)…"), MenuItem::separator(),
          MenuItem::item("quit", "Quit")};
}

void show_api_key_form(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window("setup")) return;
  (void)shell.show_window("setup");
  (void)shell.focus_window("setup");
  (void)shell.emit("show-api-key-form", Json(nullptr));
}

void quit(App& app) {
  if (!app.shell().exit(0)) app.operations().end_process(0);
}

void restart(App& app) {
  if (!app.shell().restart()) app.operations().end_process(0);
}

void open_help_or_reveal(App& app) {
  if (app.operations().dashboard_answers()) {
    (void)app.shell().run_on_main_thread(
        [handle = app.handle()] { handle->operations().help(*handle); });
  } else {
    app.operations().reveal_application(app);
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

Status build_tray(App& app) {
  const AppState* state = app.app_state();
  if (!state) return make_error("the tray needs the resource directory, which is not known yet");
  TrayOptions options;
  options.id = std::string(kTrayId);
  options.icon_path = state->resource_dir / "icons" / "32x32.png";
  options.menu = tray_start_menu();
  options.menu_on_left_click = true;
  // The handlers hold a plain pointer: the tray lives inside the shell, which the App outlives.
  App* self = &app;
  options.on_menu_item = [self](const std::string& id) { handle_tray_item(*self, id); };
  options.on_left_click = [self] { handle_tray_left_click(*self); };
  return app.shell().create_tray(std::move(options));
}

void set_tray_status(const AppHandle& app, std::string status_id, std::string status_text,
                     std::string tooltip) {
  std::vector<MenuItem> menu = tray_status_menu(std::move(status_id), std::move(status_text));
  (void)app->shell().run_on_main_thread(
      [app, menu = std::move(menu), tooltip = std::move(tooltip)]() mutable {
        Shell& shell = app->shell();
        if (!shell.has_tray(kTrayId)) return;
        // Each setter is tried on its own: a tooltip still says what the menu could not.
        (void)shell.set_tray_menu(kTrayId, std::move(menu));
        (void)shell.set_tray_tooltip(kTrayId, std::move(tooltip));
      });
}

void handle_tray_item(App& app, const std::string& item_id) {
  struct TrayAction {
    std::string_view id;
    void (*run)(App&);
  };
  static constexpr TrayAction kActions[] = {
      {"open", [](App& a) { a.operations().reveal_application(a); }},
      {"apikey", show_api_key_form},
      {"claude", [](App& a) { a.operations().start_claude_wizard(a); }},
      {"quit", quit},
      {"restart", restart},
      {"update_failed", open_help_or_reveal},
  };
  for (const TrayAction& action : kActions) {
    if (action.id == item_id) {
      action.run(app);
      return;
    }
  }
}

void handle_tray_left_click(App& app) { app.operations().reveal_application(app); }

}  // namespace tessaline
