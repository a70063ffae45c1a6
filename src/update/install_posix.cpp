#include "update/install.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/archive.h"
#include "update/program_folder.h"

namespace tessaline {
namespace fs = std::filesystem;
namespace {

// How long the new launcher may take to answer --version (it loads no toolkit for that).
constexpr std::chrono::seconds kLauncherCheckLimit{30};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Leaves `current`, `previous` and nothing else under versions/ (older versions, versions that
// failed to start, unpacking that was cut short).
void remove_other_versions(const ProgramFolder& folder) {
  const std::optional<std::string> current = linked_version(folder, kCurrentLink);
  const std::optional<std::string> previous = linked_version(folder, kPreviousLink);
  Result<std::vector<DirEntry>> entries = list_directory(folder.root / kVersionsFolder);
  if (!entries || !current) return;
  for (const DirEntry& entry : *entries) {
    if (entry.name == *current || (previous && entry.name == *previous)) continue;
    remove_quietly(folder.root / kVersionsFolder / entry.name);
  }
}

// The last line of a child's standard error, as the reason it gave.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t feed = text.rfind('\n');
  return std::string(feed == std::string_view::npos ? text : text.substr(feed + 1));
}

// Runs the new launcher's own check: on this computer it must start, print "tessaline
// <version>" for `--version` and end with 0. A launcher that is cut off, built for another
// system or fails at once would otherwise leave nothing that starts once `current` names it.
Status check_new_launcher(const fs::path& launcher, const std::string& version) {
  const std::string lead_in = "the launcher of v" + version + " does not run here: ";
  ProcessOptions options;
  options.program = launcher;
  options.args = {"--version"};
  options.stdin_mode = StreamMode::kNull;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<CollectedRun> run = run_and_collect(options, kLauncherCheckLimit);
  if (!run) return make_error(lead_in + run.error());
  if (run->timed_out) {
    return make_error(lead_in + "it did not answer --version within " +
                      std::to_string(kLauncherCheckLimit.count()) + " s");
  }
  if (!run->status->success()) {
    std::string reason = run->status->text();
    if (const std::string line = last_line(run->err); !line.empty()) reason += "; " + line;
    return make_error(lead_in + reason);
  }
  const std::string_view first_line =
      std::string_view(run->out).substr(0, run->out.find('\n'));
  const std::size_t space = first_line.rfind(' ');
  const std::string_view reported =
      space == std::string_view::npos ? first_line : first_line.substr(space + 1);
  if (reported != version) {
    return make_error("the launcher of v" + version + " reports \"" + std::string(first_line) +
                      "\" for --version");
  }
  return {};
}

}  // namespace

std::string_view platform_key() { return "linux-x86_64"; }

Result<InstallPlan> prepare_install(const fs::path& program_dir, const fs::path& data_dir,
                                    std::string_view version) {
  const std::optional<ProgramFolder> folder = find_program_folder(program_dir);
  if (!folder) {
    return make_error("this copy of Tessaline in " + path_text(program_dir) +
                      " was not installed to update itself (an install made by a package "
                      "manager is updated by the package manager)");
  }
  // Asking the file system itself is the only answer that holds for every kind of folder
  // (access() knows nothing of read-only mounts).
  const fs::path versions = folder->root / kVersionsFolder;
  const fs::path probe = versions / (std::string(kIncomingPrefix) + "probe-" + std::to_string(::getpid()));
  std::error_code ec;
  if (!fs::create_directory(probe, ec) || ec) {
    const int error = ec ? ec.value() : EEXIST;
    return make_error("the program folder " + path_text(folder->root) + " is not writable: " +
                      os_error_text(error) +
                      " (an install made by a package manager is updated by the package manager)");
  }
  remove_quietly(probe);
  if (path_exists(folder->version_dir(version) / kFailedMark)) {
    return make_error("v" + std::string(version) +
                      " did not start on this computer before; it is not installed again");
  }
  return InstallPlan{program_dir, data_dir, std::string(version), UnpackLimits{}};
}

Result<InstalledUpdate> install_download(const InstallPlan& plan, const fs::path& download) {
  struct RemoveDownload {
    const fs::path& path;
    ~RemoveDownload() { remove_quietly(path); }
  } remove_download{download};

  const std::optional<ProgramFolder> folder = find_program_folder(plan.program_dir);
  if (!folder) return make_error("the program folder has gone");
  // A version that is already current (installed by an earlier start that was not restarted
  // yet) needs nothing more.
  if (linked_version(*folder, kCurrentLink) == plan.version) return InstalledUpdate{};

  const fs::path staging =
      folder->root / kVersionsFolder / (std::string(kIncomingPrefix) + plan.version);
  remove_quietly(staging);
  if (Status made = make_directories(staging); !made) {
    return make_error("Could not unpack the update: " + made.error());
  }
  struct RemoveStaging {
    const fs::path& path;
    bool keep = false;
    ~RemoveStaging() {
      if (!keep) remove_quietly(path);
    }
  } remove_staging{staging};

  if (Status unpacked = unpack_tar_gz(download, staging, plan.unpack_limits); !unpacked) {
    return unpacked.take_error();
  }
  Result<std::string> inner = read_version_file(staging);
  if (!inner) return make_error("the update archive holds no version file");
  if (*inner != plan.version) {
    return make_error("the update archive holds version " + *inner + ", but the manifest names " +
                      plan.version);
  }
  // Without its launcher the new version could not even start to fall back.
  const fs::path launcher = staging / kLauncherName;
  Result<FileKind> launcher_kind = examine(launcher);
  if (!launcher_kind || *launcher_kind != FileKind::kFile || ::access(launcher.c_str(), X_OK) != 0) {
    return make_error("the update archive holds no launcher (" + std::string(kLauncherName) + ")");
  }
  if (Status runs = check_new_launcher(launcher, plan.version); !runs) return runs.take_error();
  if (Status marked = write_file(staging / kUnconfirmedMark, ""); !marked) {
    return make_error("Could not unpack the update: " + marked.error());
  }

  const fs::path target = folder->version_dir(plan.version);
  remove_quietly(target);
  std::error_code ec;
  fs::rename(staging, target, ec);
  if (ec) return os_error("Could not unpack the update: ", ec.value());
  remove_staging.keep = true;

  if (Status kept = point_link(*folder, kPreviousLink, folder->running); !kept) return kept.take_error();
  if (Status switched = point_link(*folder, kCurrentLink, plan.version); !switched) {
    return switched.take_error();
  }
  remove_other_versions(*folder);
  return InstalledUpdate{};
}

}  // namespace tessaline
