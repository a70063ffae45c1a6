// The process entry: one instance per user, decided before the window system starts; then the
// wx shell is assembled with the host's hooks and runs until the practitioner quits.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "app/host.h"
#include "app/startup.h"
#include "platform/single_instance.h"
#include "shell/app_config.h"
#include "shell/wx/assets.h"
#include "shell/wx/wx_shell.h"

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

Result<AppIdentity> embedded_identity() {
  const EmbeddedAsset* asset = find_asset("config/app.json");
  if (!asset) return make_error("Invalid application configuration: the build holds none");
  Result<std::string> text = decompress_asset(*asset);
  if (!text) return text.take_error();
  Result<AppConfig> config = parse_app_config(*text);
  if (!config) return config.take_error();
  return config->identity;
}

std::string working_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Launch, restore and update threads are never joined and may still hold the App: end without
  // running destructors under their feet.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  std::cerr << "[shell] " << text << '\n';
  end_process(1);
}

int run(int argc, char** argv) {
  auto server_slot = std::make_shared<ServerSlot>();
  const std::vector<std::string> args(argv, argv + argc);

  Result<AppIdentity> identity = embedded_identity();
  if (!identity) fatal("error while building the application: " + identity.error());
  Result<SingleInstance::Outcome> single =
      SingleInstance::start(identity->identifier, InstanceMessage{args, working_directory()});
  if (!single) fatal(single.error());
  // A later launch has handed its arguments to the running instance and ends here.
  if (single->forwarded) return 0;
  std::unique_ptr<SingleInstance> instance = std::move(single->instance);

  AppHandle app;
  // Static: the listener thread may still call it while this function returns.
  static SecondLaunchGate gate;
  WxShellOptions options;
  options.assemble = [&](Shell& shell) {
    app = App::create(shell);
    gate.open(shell);
    instance->listen([](InstanceMessage message) { gate.deliver(std::move(message)); });
    install_host_hooks(*app, server_slot, [] { gate.close(); });
  };
  options.on_startup = [&](Shell&) {
    return run_startup_hook(*app, server_slot, default_startup_environment());
  };
  Result<ShellOutcome> outcome = run_wx_shell(argc, argv, std::move(options));
  gate.close();
  if (!outcome) fatal("error while building the application: " + outcome.error());

  if (outcome->restart) {
    // Let the next process take the lock, then become it.
    instance.reset();
    Status relaunched = relaunch_self(args);
    std::cerr << "[shell] " << relaunched.error() << '\n';
  }
  return outcome->exit_code;
}

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) { tessaline::end_process(tessaline::run(argc, argv)); }
