#include "app/startup.h"

#include <system_error>
#include <thread>
#include <utility>

#include "menus/app_menu.h"
#include "menus/tray.h"
#include "platform/deep_link_registration.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/deep_link.h"

namespace tessaline {

StartupEnvironment default_startup_environment() {
  StartupEnvironment env;
  env.data_dir = [](std::string_view identifier) { return user_data_dir(identifier); };
  env.resource_dir = [] { return resource_dir(); };
  env.executable_dir = [] { return executable_dir(); };
  env.register_scheme = [](const AppIdentity& identity, const std::string& scheme) -> Status {
    Result<std::filesystem::path> executable = executable_path();
    if (!executable) {
      return make_error("Could not register the " + scheme + " URL scheme: " + executable.error());
    }
    return register_url_scheme(UrlSchemeHandler{scheme, identity.product_name, *executable});
  };
  return env;
}

std::filesystem::path uv_location(const Result<std::filesystem::path>& executable_dir) {
  if (!executable_dir || executable_dir->empty()) return "uv";
  return *executable_dir / "uv";
}

void run_launch_worker(LaunchParams params) {
  const HostOperations& ops = params.app->operations();
  if (!params.first_run) {
    ops.spawn_server_launch(params.app, params.data_dir, params.resource_dir,
                            params.server_slot);
    ops.start_update_worker(params.app);
    return;
  }
  // The outcome does not matter: the wait only gives the setup page time to register its
  // listeners before the first progress event is sent.
  (void)params.ui_ready.wait_for(params.ui_ready_limit);
  ops.provision(params.app, params.uv, params.data_dir, params.resource_dir);
}

void take_deep_links(App& app, const std::vector<std::string>& urls) {
  for (std::string url : urls) {
    // A parsed URL writes its scheme in lower case, and the intake compares it that way.
    const std::size_t colon = url.find(':');
    for (std::size_t i = 0; colon != std::string::npos && i < colon; ++i) {
      if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
    }
    if (std::optional<std::string> code = token_from_deep_link(url)) {
      app.operations().receive_deep_link_code(app, *code);
    }
  }
}

Status run_startup_hook(App& app, std::shared_ptr<ServerSlot> server_slot,
                        const StartupEnvironment& env) {
  Shell& shell = app.shell();

  Result<std::filesystem::path> data_dir = env.data_dir(shell.identity().identifier);
  if (!data_dir) return make_error("Could not resolve app data dir: " + data_dir.error());
  // Later file operations report their own errors. The folder holds clinical data: private.
  (void)make_private_directory(*data_dir);
  Result<std::filesystem::path> resource_dir = env.resource_dir();
  if (!resource_dir) {
    return make_error("Could not resolve resource dir: " + resource_dir.error());
  }
  const std::filesystem::path uv = uv_location(env.executable_dir());

  app.manage(AppState{*data_dir, *resource_dir, server_slot});

  // Deep links. A failed registration ends the registrations silently; start-up goes on.
  for (const std::string& scheme : shell.identity().deep_link_schemes) {
    if (!env.register_scheme(shell.identity(), scheme)) break;
  }
  shell.set_deep_link_handler(
      [&app](const std::vector<std::string>& urls) { take_deep_links(app, urls); });
  take_deep_links(app, shell.start_urls());

  auto [ui_ready_sender, ui_ready_receiver] = make_ui_ready_channel();
  app.manage(std::move(ui_ready_sender));

  // Any failure to examine the marker counts as a first run.
  const bool first_run = !path_exists(*data_dir / "setup_complete");
  if (first_run) (void)shell.show_window("setup");

  LaunchParams params{std::move(ui_ready_receiver), app.handle(), uv, *data_dir, *resource_dir,
                      std::move(server_slot), first_run, env.ui_ready_limit};
  try {
    std::thread(run_launch_worker, std::move(params)).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("failed to spawn thread: ") + e.what());
  }

  if (Status menu = build_app_menu(app); !menu) return menu;
  if (Status tray = build_tray(app); !tray) return tray;
  return {};
}

}  // namespace tessaline
