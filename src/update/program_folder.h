#pragma once

// The layout of a program folder that updates itself (Linux):
//
//   <root>/current   -> versions/<version>    the version that starts (a symbolic link)
//   <root>/previous  -> versions/<version>    the version before the last update
//   <root>/versions/<version>/                the whole program: the launcher, the host module,
//                                              resources/, uv and the file `version`
//   <root>/versions/<version>/unconfirmed      from its install until it first reaches its
//                                              event loop
//   <root>/versions/<version>/failed           it did not start; the text says why
//   <root>/versions/.incoming-<version>/       an update being unpacked (or a probe of whether
//                                              the folder can be written)
//
// An update unpacks beside the running version and renames one link over `current`, so a kill at
// any moment leaves `current` naming a complete program. A desktop entry starts
// <root>/current/tessaline.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline {

inline constexpr std::string_view kLauncherName = "tessaline";
inline constexpr std::string_view kVersionFileName = "version";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kPreviousLink = "previous";
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kUnconfirmedMark = "unconfirmed";
inline constexpr std::string_view kFailedMark = "failed";
inline constexpr std::string_view kIncomingPrefix = ".incoming-";

struct ProgramFolder {
  std::filesystem::path root;
  std::string running;  // the name under versions/ of the folder the executable runs from

  std::filesystem::path version_dir(std::string_view version) const;
};

// The program folder `executable_dir` belongs to: it is <root>/versions/<name> and <root>/current
// is a symbolic link. Nothing for any other layout (the build tree, a packaged install).
std::optional<ProgramFolder> find_program_folder(const std::filesystem::path& executable_dir);

// The version a link of the root ("current", "previous") names: the folder name under versions/
// it points to. Nothing when the link is missing or points anywhere else.
std::optional<std::string> linked_version(const ProgramFolder& folder, std::string_view link);

// Points the link `link` of the root at versions/<version> atomically: a new link is made beside
// it and renamed over it. Fails with "Could not switch to <version>: " and the system's text.
Status point_link(const ProgramFolder& folder, std::string_view link, std::string_view version);

// The text of the `version` file in `dir`, without surrounding white space. Fails with "the
// program in <dir> has no version file" or the system's text.
Result<std::string> read_version_file(const std::filesystem::path& dir);

// Removes what an install that was cut short (the process killed while it unpacked) left under
// versions/: the folders whose names begin with ".incoming-". Without effect outside a program
// folder. Only while no install runs: at start, by the instance that holds the single-instance
// lock, before its update worker starts.
void remove_unfinished_installs(const std::filesystem::path& executable_dir);

// Removes the `unconfirmed` mark of the version the executable in `executable_dir` belongs to:
// it has started. Without effect outside a program folder or when there is no mark. Called by the
// host once its event loop runs; any thread.
void confirm_started_version(const std::filesystem::path& executable_dir);

}  // namespace tessaline
