#pragma once

// Installing a verified release, the platform's way. Linux: the release is an archive of the
// whole program, unpacked beside the running version in its program folder (program_folder.h)
// and switched to with one rename. Windows: the release is an installer, kept in the data folder
// and run with its silent flag when the practitioner restarts the host.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "update/archive.h"

namespace tessaline {

// The installer's flag for an install without questions.
inline constexpr std::string_view kSilentInstallFlag = "/S";

// The key of this platform's release in the manifest: "linux-x86_64" or "windows-x86_64".
std::string_view platform_key();

// Where an update goes, found before anything is downloaded.
struct InstallPlan {
  std::filesystem::path program_dir;  // the running executable's folder
  std::filesystem::path data_dir;
  std::string version;  // the version to install
  UnpackLimits unpack_limits;  // Linux: what the release archive may unpack to
};

// What an install left for the restart.
struct InstalledUpdate {
  // Windows: the verified installer in the data folder, to be run at restart. Linux: none (the
  // next start runs the new version).
  std::optional<std::filesystem::path> installer;
};

// Checks that this program can install `version` here. Linux: the running program must sit in a
// program folder that updates itself, which the user can write, and `version` must not have
// failed to start before; fails with a text that says which and why. Windows: always possible.
Result<InstallPlan> prepare_install(const std::filesystem::path& program_dir,
                                    const std::filesystem::path& data_dir, std::string_view version);

// Installs the verified download `download` (which this call removes or moves, also on failure).
// Linux: unpacks it beside the running version (within the plan's unpack limits), checks that
// its `version` file names the planned version and that its launcher runs here and reports that
// version (`tessaline --version`, which prints "tessaline <version>"), marks it unconfirmed,
// points `previous` at the running version and `current` at the new one, and removes versions
// other than those two. A new version that fails any check is not switched to.
// Windows: moves it into the data folder as the installer to run at restart.
Result<InstalledUpdate> install_download(const InstallPlan& plan,
                                         const std::filesystem::path& download);

}  // namespace tessaline
