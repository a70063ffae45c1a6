// The host module's entry: the launcher has taken the single-instance lock; the wx shell is
// assembled with the host's hooks and runs until the practitioner quits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/host.h"
#include "app/startup.h"
#include "main/host_entry.h"
#include "platform/paths.h"
#include "platform/relaunch.h"
#include "platform/single_instance.h"
#include "settings/baked_token.h"
#include "settings/data_dir.h"
#include "shell/app_config.h"
#include "shell/wx/assets.h"
#include "shell/wx/wx_shell.h"
#include "support/env.h"
#include "support/log.h"
#include "update/program_folder.h"
#include "update/updater.h"

namespace tessaline {
namespace {

// Hands second launches to the shell while it exists. The single-instance listener runs on a
// thread of its own and may be called at any time; the gate closes before the shell goes.
class SecondLaunchGate {
 public:
  void open(Shell& shell) {
    std::lock_guard lock(mutex_);
    shell_ = &shell;
  }
  void close() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }
  void deliver(InstanceMessage message) {
    std::lock_guard lock(mutex_);
    if (!shell_) return;
    (void)shell_->deliver_second_instance(std::move(message.args), std::move(message.cwd));
  }

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
};

// The "plugins" object of the static configuration built into the executable; null when it cannot
// be read (the shell, which reads the same text first, would not have started).
Json embedded_plugins() {
  const EmbeddedAsset* asset = find_asset("config/app.json");
  if (!asset) return Json();
  Result<std::string> text = decompress_asset(*asset);
  if (!text) return Json();
  Result<AppConfig> config = parse_app_config(*text);
  return config ? config->plugins : Json();
}

// The one way out that skips the destructors: the end of the run found a worker that had not
// returned by its deadline. It may still be inside the shell or the environment, so neither may
// be destroyed under it; the process ends where it stands (its children end with it).
[[noreturn]] void end_with_a_worker_running(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

int run(int argc, char** argv, std::unique_ptr<SingleInstance> instance) {
  auto server_slot = std::make_shared<ServerSlot>();
  const std::vector<std::string> args(argv, argv + argc);

  // Destroyed after the shell, which run_wx_shell destroys once the host has joined its workers.
  SystemEnv env;
  std::unique_ptr<Host> host;
  Result<HostPaths> paths = make_error("the shell never assembled the host");
  // Closed before the shell goes; the listener thread it serves ends when `instance` goes.
  SecondLaunchGate gate;
  WxShellOptions options;
  // The web views keep their data in the data folder, private like the rest of it.
  options.web_data = [](const AppIdentity& identity)
      -> std::optional<WxShellOptions::WebDataFolders> {
    Result<std::filesystem::path> root = user_data_dir(identity.identifier);
    if (!root) return std::nullopt;  // the start-up hook fails on it
    const DataDir data_dir(*root);
    if (Status made = make_web_data_folders(data_dir); !made) {
      log_line(LogTag::kShell, "could not create the web views' data folder: " + made.error());
    }
    return WxShellOptions::WebDataFolders{data_dir.web_storage(), data_dir.web_cache()};
  };
  options.assemble = [&](Shell& shell) {
    paths = resolve_host_paths(shell.identity().identifier);
    if (paths) {
      Host::Outside outside;
      const AppIdentity identity = shell.identity();
      outside.register_scheme = [identity](const std::string& scheme) {
        return register_deep_link_scheme(identity, scheme);
      };
      outside.baked_access_token = std::string(baked_access_token());
      // The update service replaces the program folder this executable runs from.
      Result<std::filesystem::path> program_dir = executable_dir();
      outside.updater = shipped_updater_config(
          embedded_plugins(), identity.version,
          program_dir ? *program_dir : std::filesystem::path(), paths->data_dir.root());
#ifdef TESSALINE_UPDATE_E2E_KEY
      // Only the module the update end-to-end test builds (tests/e2e) trusts that test's key
      // instead of the build's; the host module itself never defines it.
      outside.updater.trusted_keys = {TESSALINE_UPDATE_E2E_KEY};
#endif
      host = std::make_unique<Host>(shell, *paths, server_slot, env, std::move(outside));
      host->install_hooks([&gate] { gate.close(); });
    }
    gate.open(shell);
    instance->listen([&gate](InstanceMessage message) { gate.deliver(std::move(message)); });
  };
  options.disassemble = [&](Shell&, const ShellOutcome& ending) {
    gate.close();
    if (!host) return;
    if (Status finished = host->finish(deadline_in(Host::kStopLimit)); !finished) {
      if (!ending.build_error.empty()) {
        log_line(LogTag::kShell, "error while building the application: " + ending.build_error);
      }
      log_line(LogTag::kShell, "ending with work still running: " + finished.error());
      end_with_a_worker_running(ending.exit_code);
    }
    host.reset();
  };
  // A folder that cannot be resolved fails the build, as a failing start-up hook does.
  options.on_startup = [&](Shell& shell) -> Status {
    if (!paths) return paths.take_error();
    // Before the start: links given at start-up may already be reported by a notification.
    // Notifications without the icon are still notifications: a missing file is only reported.
    if (Status icon = set_program_icon(shell, paths->resource_dir / "icons" / "128x128.png"); !icon) {
      log_line(LogTag::kShell, icon.error());
    }
    Status started = host->start();
    // Once the event loop runs this version counts as started: after an update, the launcher
    // no longer goes back to the previous version when it ends.
    if (started) {
      (void)shell.run_on_main_thread([] {
        if (Result<std::filesystem::path> dir = executable_dir()) confirm_started_version(*dir);
      });
    }
    return started;
  };
  Result<ShellOutcome> outcome = run_wx_shell(argc, argv, std::move(options));
  // The listener goes before the gate it calls.
  instance.reset();
  if (!outcome) {
    log_line(LogTag::kShell, "error while building the application: " + outcome.error());
    return 1;
  }

  if (outcome->restart) {
    // Let the next process take the lock, then become it (the launcher, which takes the lock
    // again before it loads this module).
    instance.reset();
    // POSIX: this process becomes the next one. Windows: the next one has started, this one ends.
    if (Status relaunched = relaunch_self(args); !relaunched) {
      log_line(LogTag::kShell, relaunched.error());
    }
  }
  return outcome->exit_code;
}

}  // namespace
}  // namespace tessaline

extern "C" __attribute__((visibility("default"))) int tessaline_host_main(
    int argc, char** argv, tessaline::SingleInstance* instance) {
  return tessaline::run(argc, argv, std::unique_ptr<tessaline::SingleInstance>(instance));
}

// The launcher looks the entry up by name; this keeps the two in step.
static_assert(std::is_same_v<decltype(&tessaline_host_main), TessalineHostEntry>);
