#include "app/host.h"

#include "app/commands.h"
#include "app/events.h"
#include "menus/app_menu.h"

namespace tessaline {

void install_host_hooks(App& app, std::shared_ptr<ServerSlot> server_slot,
                        std::function<void()> after_exit) {
  Shell& shell = app.shell();
  // The shell hands the deep-link URLs among a second launch's arguments to the deep-link
  // handler first; the working directory is not used.
  shell.set_second_instance_handler(
      [&app](const std::vector<std::string>&, const std::string&) {
        app.operations().reveal_application(app);
      });
  shell.set_menu_handler([&app](const std::string& id) { handle_app_menu_item(app, id); });
  shell.set_command_handler([&app](const CommandCall& call, Responder responder) {
    dispatch_command(app, call, responder);
  });
  shell.set_window_event_handler(
      [&app](const WindowEvent& event) { return handle_window_event(app, event); });
  shell.set_run_event_handler([&app, slot = std::move(server_slot),
                               after_exit = std::move(after_exit)](RunEvent event) {
    handle_run_event(app, *slot, event);
    if (event == RunEvent::kExit && after_exit) after_exit();
  });
}

}  // namespace tessaline
