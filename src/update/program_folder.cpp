/*
 * Finds and maintains the folder of a program that keeps several versions side by side.
 * find_program_folder works out the root and the running version from the executable's own folder,
 * and the two maintenance functions at the end do nothing when it finds none. Links are written by
 * point_link and read back by linked_version, which accepts only the relative form that point_link
 * writes.
 */
#include "update/program_folder.h"

#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace tessaline {
namespace fs = std::filesystem;

fs::path ProgramFolder::version_dir(std::string_view version) const {
  return root / kVersionsFolder / version;
}

std::optional<ProgramFolder> find_program_folder(const fs::path& executable_dir) {
  // A trailing slash leaves the path without a file name, so it is dropped first:
  // "/opt/t/versions/1.0/" becomes "/opt/t/versions/1.0".
  const fs::path dir = executable_dir.has_filename() ? executable_dir : executable_dir.parent_path();
  const fs::path versions = dir.parent_path();
  // The test looks at the text of the path and resolves no links. A caller that passes
  // <root>/current gets nothing, because the parent's name is then that of the root.
  if (versions.filename() != kVersionsFolder) return std::nullopt;
  ProgramFolder folder{versions.parent_path(), path_text(dir.filename())};
  Result<FileKind> current = examine(folder.root / kCurrentLink);
  if (!current || *current != FileKind::kLink) return std::nullopt;
  return folder;
}

std::optional<std::string> linked_version(const ProgramFolder& folder, std::string_view link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(folder.root / link, ec);
  if (ec) return std::nullopt;
  // Written by point_link as "versions/<version>"; anything else is not ours to follow.
  auto part = target.begin();
  // An absolute target fails here, since its first element is "/".
  if (part == target.end() || *part != kVersionsFolder) return std::nullopt;
  if (++part == target.end()) return std::nullopt;
  const std::string version = path_text(*part);
  // Exactly two elements may be present, so "versions/1.0/lib" is refused, and so is a target that
  // climbs out through "..".
  if (++part != target.end() || version.empty() || version == "." || version == "..") {
    return std::nullopt;
  }
  return version;
}

Status point_link(const ProgramFolder& folder, std::string_view link, std::string_view version) {
  const fs::path final_path = folder.root / link;
  const fs::path new_link = folder.root / (std::string(link) + ".new");
  const std::string lead_in = "Could not switch to " + std::string(version) + ": ";
  std::error_code ec;
  // A link left by an interrupted switch would make create_symlink fail. The result of the removal
  // does not matter, because the next call sets ec anew.
  fs::remove(new_link, ec);
  fs::create_symlink(fs::path(kVersionsFolder) / version, new_link, ec);
  if (ec) return os_error(lead_in, ec.value());
  fs::rename(new_link, final_path, ec);
  if (ec) {
    // The removal below overwrites ec, so the code of the failed rename is kept first.
    const int error = ec.value();
    fs::remove(new_link, ec);
    return os_error(lead_in, error);
  }
  return {};
}

Result<std::string> read_version_file(const fs::path& dir) {
  ReadFailure failure = ReadFailure::kNone;
  Result<std::string> text = read_file(dir / kVersionFileName, &failure);
  if (!text) {
    if (failure == ReadFailure::kNotFound) {
      return make_error("the program in " + path_text(dir) + " has no version file");
    }
    return make_error("Could not read the version file in " + path_text(dir) + ": " + text.error());
  }
  std::string_view value = *text;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // Copied because the view points into the local text. A file of nothing but white space gives an
  // empty string, not an error.
  return std::string(value);
}

void remove_unfinished_installs(const fs::path& executable_dir) {
  const std::optional<ProgramFolder> folder = find_program_folder(executable_dir);
  if (!folder) return;
  Result<std::vector<DirEntry>> entries = list_directory(folder->root / kVersionsFolder);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kIncomingPrefix)) continue;
    // A folder that cannot be removed does not keep the loop from the remaining ones.
    std::error_code ignored;
    fs::remove_all(folder->root / kVersionsFolder / entry.name, ignored);
  }
}

void confirm_started_version(const fs::path& executable_dir) {
  const std::optional<ProgramFolder> folder = find_program_folder(executable_dir);
  if (!folder) return;
  std::error_code ignored;
  fs::remove(folder->version_dir(folder->running) / kUnconfirmedMark, ignored);
}

}  // namespace tessaline
