// The process entry: one instance per user, decided before any toolkit library is loaded. A later
// launch hands its command line to the running instance and ends; the first one loads the host
// module (the wx shell and the app) and runs it until the practitioner quits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "main/command_line.h"
#include "main/gui_module.h"
#include "main/version_guard.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/app_config.h"
#include "shell/wx/assets.h"
#include "support/log.h"

namespace tessaline {
namespace {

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

// The process's failures before the host runs: one line, and exit status 1.
int fail(const std::string& text) {
  log_line(LogTag::kShell, text);
  return 1;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);

  Result<AppIdentity> identity = embedded_identity();
  if (!identity) return fail("error while building the application: " + identity.error());
  Result<std::filesystem::path> data_dir = user_data_dir(identity->identifier);
  // Answered before anything else: the update service asks a newly unpacked version for its
  // --version before it switches to it, from a folder that is no version yet, so the answer must
  // neither hand over to another version nor take the single-instance lock or load the toolkit.
  // Help and a refused option end as early, so that neither starts a first run.
  const CommandLine command_line = read_command_line(args);
  switch (command_line.request) {
    case LaunchRequest::kVersion:
      std::printf("tessaline %s\n", identity->version.c_str());
      return 0;
    case LaunchRequest::kHelp:
      std::fputs(help_text(data_dir ? path_text(*data_dir) : std::string()).c_str(), stdout);
      return 0;
    case LaunchRequest::kRefused:
      std::fprintf(stderr, "tessaline: %s\nTry 'tessaline --help' for more information.\n",
                   command_line.error.c_str());
      return 2;
    case LaunchRequest::kRun:
      break;
  }
  // In a program folder that updates itself, the current version starts, and a new version
  // that cannot start gives way to the previous one (reported in the data folder's updater.log).
  guard_version_start(argv, data_dir ? std::optional(*data_dir) : std::nullopt);
  Result<SingleInstance::Outcome> single =
      SingleInstance::start(identity->identifier, InstanceMessage{args, working_directory()});
  if (!single) return fail(single.error());
  // A later launch has handed its arguments to the running instance and ends here.
  if (single->forwarded) return 0;

  // The lock stays held and the socket open while the module loads: a launch that comes now is
  // queued and delivered once the shell listens.
  Result<HostModule> module = load_host_module();
  if (!module) return fail(module.error());
  return module->entry(argc, argv, single->instance.release());
}

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) {
  const int code = tessaline::run(argc, argv);
  std::fflush(nullptr);
  return code;
}
