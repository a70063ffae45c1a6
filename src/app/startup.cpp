#include "app/startup.h"

#include <utility>

#include "claude/claude_code.h"
#include "platform/deep_link_registration.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/data_dir.h"
#include "deep_links/deep_link.h"
#include "settings/practice_settings.h"
#include "shell/setup_window.h"
#include "support/ascii.h"
#include "support/log.h"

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

void StartupWorkers::stop() {
  launch_.stop();
  side_work_.stop();
}

Status StartupWorkers::join(Deadline deadline) {
  Status launch = launch_.join(deadline);
  Status side_work = side_work_.join(deadline);
  return launch ? side_work : launch;
}

namespace {

// Side work waits a moment more, on a thread of its own: the page it follows is still loading
// its last parts, and the work is not urgent.
void start_side_work(StartupWorkers& workers, const std::function<void()>& side_work) {
  if (!side_work) return;
  Status started = workers.side_work().start([&env = workers.env(), side_work](const StopSignal& stop) {
    if (env.sleep_or_stop(kSideWorkDelay, stop)) side_work();
  });
  if (!started) side_work();
}

}  // namespace

void run_launch_worker(bool first_run, UiReadyReceiver ui_ready, std::chrono::milliseconds limit,
                       StartupActions& actions, StartupWorkers& workers,
                       const std::function<void()>& side_work) {
  if (!first_run) {
    actions.start_server();
    actions.start_update_worker();
    start_side_work(workers, side_work);
    return;
  }
  // The outcome does not matter: the wait only gives the setup page time to register its
  // listeners before the first progress event is sent.
  (void)ui_ready.wait_for(limit);
  // Once the page is up, and beside provisioning rather than ahead of it.
  start_side_work(workers, side_work);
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
    } else {
      actions.refuse_deep_link();
    }
  }
}

Status run_startup_hook(Shell& shell, StartupParams params,
                        const std::shared_ptr<StartupActions>& actions, StartupWorkers& workers) {
  const DataDir& data_dir = params.paths.data_dir;
  // Later file operations report their own errors. The folder holds clinical data, the
  // credentials and the logs: private.
  (void)make_private_directory(data_dir.root());
  // A write the last run was killed in may have left its temporary file; the file itself is
  // whole (old or new content), the temporary is of no use.
  remove_leftover_temporaries(data_dir);
  remove_leftover_config_temporaries();

  // A store of an access code that was cut short between .env and config.yaml is finished here,
  // before anything reads the provider or stores another code.
  if (Result<std::optional<std::string>> repaired = repair_ai_provider(data_dir); !repaired) {
    log_line(LogTag::kTessaline, "could not match ai.provider to the stored access code: " +
                                     repaired.error());
  } else if (*repaired) {
    log_line(LogTag::kTessaline, "ai.provider set to " + **repaired +
                                     " to match the stored access code");
  }

  // Deep links. Registering the schemes runs helper programs for a few hundred milliseconds: the
  // launch worker does it once the first page is up. A failed registration ends the
  // registrations silently; start-up goes on.
  std::function<void()> register_schemes = [schemes = shell.identity().deep_link_schemes,
                                             register_scheme = std::move(params.register_scheme)] {
    for (const std::string& scheme : schemes) {
      if (!register_scheme(scheme)) break;
    }
  };
  shell.set_deep_link_handler(
      [actions](const std::vector<std::string>& urls) { take_deep_links(*actions, urls); });
  take_deep_links(*actions, shell.start_urls());

  // Any failure to examine the marker counts as a first run.
  const bool first_run = !path_exists(data_dir.setup_complete());
  if (first_run) (void)shell.show_window(kSetupWindowLabel);

  // The body is a copyable function: the receiver it takes is shared with it.
  auto receiver = std::make_shared<UiReadyReceiver>(std::move(params.ui_ready));
  Status started = workers.launch().start(
      [first_run, receiver, limit = params.ui_ready_limit, actions, &workers,
       register_schemes = std::move(register_schemes)](const StopSignal&) {
        run_launch_worker(first_run, std::move(*receiver), limit, *actions, workers,
                          register_schemes);
      });
  if (!started) return make_error("failed to spawn thread: " + started.error());
  return {};
}

}  // namespace tessaline
