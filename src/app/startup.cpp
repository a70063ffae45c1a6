#include "app/startup.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/deep_link_registration.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/data_dir.h"
#include "settings/deep_link.h"
#include "shell/setup_window.h"
#include "support/ascii.h"

namespace tessaline {

std::filesystem::path uv_location(const Result<std::filesystem::path>& executable_dir) {
  if (!executable_dir || executable_dir->empty()) return "uv";
  return *executable_dir / "uv";
}

Result<HostPaths> host_paths_from(const Result<std::filesystem::path>& data_dir,
                                  const Result<std::filesystem::path>& resource_dir,
                                  const Result<std::filesystem::path>& executable_dir) {
  if (!data_dir) return make_error("Could not resolve app data dir: " + data_dir.error());
  if (!resource_dir) return make_error("Could not resolve resource dir: " + resource_dir.error());
  return HostPaths{DataDir(*data_dir), *resource_dir, uv_location(executable_dir)};
}

Result<HostPaths> resolve_host_paths(std::string_view identifier) {
  return host_paths_from(user_data_dir(identifier), resource_dir(), executable_dir());
}

Status register_deep_link_scheme(const AppIdentity& identity, const std::string& scheme) {
  Result<std::filesystem::path> executable = executable_path();
  if (!executable) {
    return make_error("Could not register the " + scheme + " URL scheme: " + executable.error());
  }
  return register_url_scheme(UrlSchemeHandler{scheme, identity.product_name, *executable});
}

void run_launch_worker(bool first_run, UiReadyReceiver ui_ready, std::chrono::milliseconds limit,
                       StartupActions& actions) {
  if (!first_run) {
    actions.start_server();
    actions.start_update_worker();
    return;
  }
  // The outcome does not matter: the wait only gives the setup page time to register its
  // listeners before the first progress event is sent.
  (void)ui_ready.wait_for(limit);
  actions.provision();
}

void take_deep_links(StartupActions& actions, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    // A parsed URL writes its scheme in lower case, and the intake compares it that way.
    const std::size_t colon = url.find(':');
    const std::string lowered = colon == std::string::npos
                                    ? url
                                    : ascii_lowercase(url.substr(0, colon)) + url.substr(colon);
    if (std::optional<std::string> code = token_from_deep_link(lowered)) {
      actions.receive_deep_link_code(*code);
    }
  }
}

Status run_startup_hook(Shell& shell, StartupParams params,
                        const std::shared_ptr<StartupActions>& actions) {
  const DataDir& data_dir = params.paths.data_dir;
  // Later file operations report their own errors. The folder holds clinical data: private.
  (void)make_private_directory(data_dir.root());
  // A write the last run was killed in may have left its temporary file; the file itself is
  // whole (old or new content), the temporary is of no use.
  remove_leftover_temporaries(data_dir);

  // Deep links. A failed registration ends the registrations silently; start-up goes on.
  for (const std::string& scheme : shell.identity().deep_link_schemes) {
    if (!params.register_scheme(scheme)) break;
  }
  shell.set_deep_link_handler(
      [actions](const std::vector<std::string>& urls) { take_deep_links(*actions, urls); });
  take_deep_links(*actions, shell.start_urls());

  // Any failure to examine the marker counts as a first run.
  const bool first_run = !path_exists(data_dir.setup_complete());
  if (first_run) (void)shell.show_window(kSetupWindowLabel);

  try {
    std::thread([first_run, receiver = std::move(params.ui_ready), limit = params.ui_ready_limit,
                 actions]() mutable {
      run_launch_worker(first_run, std::move(receiver), limit, *actions);
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace tessaline
