/*
 * Keeps a downloaded Windows installer: install_download moves it into the data folder under its
 * version's name and returns that path for the caller to use.
 */
#include "update/install.h"

#include <system_error>

#include "platform/paths.h"
#include "settings/data_dir.h"

namespace tessaline {
namespace fs = std::filesystem;

std::string_view platform_key() { return "windows-x86_64"; }

Result<InstallPlan> prepare_install(const fs::path& program_dir, const fs::path& data_dir,
                                    std::string_view version) {
  // Nothing is checked here, so this always succeeds.
  return InstallPlan{program_dir, data_dir, std::string(version), UnpackLimits{}};
}

Result<InstalledUpdate> install_download(const InstallPlan& plan, const fs::path& download) {
  const fs::path installer = DataDir(plan.data_dir).kept_installer(plan.version);
  // An installer of the same version left by an earlier start is replaced.
  std::error_code ec;
  // A missing file is no problem: rename() sets ec afresh.
  fs::remove(installer, ec);
  fs::rename(download, installer, ec);
  if (ec) {
    // Taken now, because the remove() below overwrites ec.
    const std::string reason = ec.message();
    fs::remove(download, ec);
    return make_error("Could not keep the installer in " + path_text(plan.data_dir) + ": " + reason);
  }
  return InstalledUpdate{installer};
}

}  // namespace tessaline
