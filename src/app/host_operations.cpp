/*
 * Builds the table of callables through which the host reaches provisioning, the server, updates,
 * windows, deep links and the wizard. Each entry forwards its arguments to a free function, except
 * the one that ends the process, which does its work here.
 */
#include <cstdio>
#include <cstdlib>

#include "app/app_state.h"
#include "claude/wizard.h"
#include "platform/net.h"
#include "provisioning/provisioning.h"
#include "server/server.h"
#include "settings/deep_link.h"
#include "update/update.h"
#include "windows/dashboard_windows.h"
#include "windows/window_state.h"

namespace tessaline {

// No lambda captures anything, so the returned table refers to no local state and may be copied or
// outlive this call.
HostOperations default_host_operations() {
  HostOperations ops;
  // Lambdas rather than function names, so that an overload added to a module later does not
  // make the assignment ambiguous.
  ops.provision = [](const AppHandle& app, const std::filesystem::path& uv,
                     const std::filesystem::path& data_dir,
                     const std::filesystem::path& resource_dir) {
    run_first_run_provisioning(app, uv, data_dir, resource_dir);
  };
  ops.spawn_server_launch = [](const AppHandle& app, std::filesystem::path data_dir,
                               std::filesystem::path resource_dir,
                               std::shared_ptr<ServerSlot> slot) {
    // The paths and the slot reference are the lambda's own by-value parameters, so moving them on
    // leaves a caller's named objects untouched.
    spawn_server_launch(app, std::move(data_dir), std::move(resource_dir), std::move(slot));
  };
  ops.start_update_worker = [](const AppHandle& app) { start_update_worker(app); };
  ops.reveal_application = [](App& app) { reveal_application(app); };
  ops.receive_deep_link_code = [](App& app, const std::string& code) {
    receive_deep_link_code(app, code);
  };
  ops.dashboard_focus_gained = [](App& app, const std::string& label) {
    dashboard_focus_gained(app, label);
  };
  ops.dashboard_close_requested = [](App& app, const std::string& label) {
    dashboard_close_requested(app, label);
  };
  ops.new_window = [](App& app) { new_window_action(app); };
  ops.new_tab = [](App& app) { new_tab_action(app); };
  ops.reload = [](App& app) { reload_action(app); };
  ops.help = [](App& app) { help_action(app); };
  ops.start_claude_wizard = [](App& app) { start_claude_wizard(app); };
  ops.dashboard_answers = [] { return probe_loopback(9222); };
  ops.end_process = [](int code) {
    // Worker threads are never joined: end without running static destructors under them.
    std::fflush(nullptr);
    // _Exit skips atexit handlers as well as destructors and need not write out stdio buffers, so
    // the flush has to come before it or buffered output could be lost.
    std::_Exit(code);
  };
  return ops;
}

}  // namespace tessaline
