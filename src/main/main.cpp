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
  // Answered before anything else: the update service asks a newly unpacked version this before
  // it switches to it, from a folder that is no version yet, so the answer must neither hand
  // over to another version nor take the single-instance lock or load the toolkit.
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("tessaline %s\n", identity->version.c_str());
    return 0;
  }
  // In a program folder that updates itself, the current version starts, and a new version
  // that cannot start gives way to the previous one (reported in the data folder's updater.log).
  Result<std::filesystem::path> data_dir = user_data_dir(identity->identifier);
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
