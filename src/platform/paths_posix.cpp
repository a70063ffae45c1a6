/*
 * Finds the program's folders on Linux from the /proc link, the environment and the password
 * database. The executable's path leads to its folder and from there to the resources, a failure
 * being handed on at each step. The data folder starts from XDG_DATA_HOME and falls back to the
 * profile folder. Nothing is cached, so a later call sees a changed environment.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os_error.h"

namespace tessaline {

Result<std::filesystem::path> executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return last_os_error("");
    // readlink cuts a long name silently and adds no terminating null, so the string is built from
    // the length, and a result that fills the buffer counts as cut: 4096 bytes in 4096 lead to a
    // retry with 8192.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    buffer.resize(buffer.size() * 2);  // the name may have been cut: try a larger buffer
  }
}

Result<std::filesystem::path> executable_dir() {
  Result<std::filesystem::path> executable = executable_path();
  if (!executable) return executable.take_error();
  return executable->parent_path();
}

std::optional<std::filesystem::path> profile_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 is then the first guess, doubled below
  // for as long as the entry does not fit.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // found stays null both for a user without an entry and for a failed lookup, so either gives
  // nullopt.
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> user_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid and must be ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return make_error("no home folder for the per-user data folder");
  return *profile / ".local" / "share" / identifier;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& executable_folder) {
  // Only the last component counts, and it must be exactly bin. With a trailing slash, as in
  // /usr/bin/, it is empty and the build-tree rule applies.
  if (executable_folder.filename() == "bin") {
    return executable_folder.parent_path() / "share" / "tessaline";
  }
  return executable_folder / "resources";
}

Result<std::filesystem::path> resource_dir() {
  Result<std::filesystem::path> folder = executable_dir();
  if (!folder) return folder.take_error();
  return resource_dir_for(*folder);
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace tessaline
