/*
 * Walks PATH entry by entry, joins each non-empty one with the name and returns the first
 * candidate that stat() finds to be something other than a directory.
 */
#include "platform/program_search.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tessaline {

std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  const std::string_view list(path_env);
  std::size_t begin = 0;
  // begin ends up one past the end of the list: for "/a" it goes from 0 to 3, which is above the
  // size of 2.
  while (begin <= list.size()) {
    std::size_t end = list.find(':', begin);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view folder = list.substr(begin, end - begin);
    begin = end + 1;
    if (folder.empty()) continue;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tessaline
