#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaline {

// Finds a command-line tool in the folders of the PATH environment variable, as the tool's own
// installers expect it to be found.
//
// Linux: PATH split at ':'; in each folder the name as given. Windows: PATH split by the Windows
// rules (entries separated by ';', double quotes group characters and are removed); in each
// folder "<name>.cmd", "<name>.exe" and "<name>", in this order, and no other extension.
//
// Folders are searched in PATH order and the first candidate that names an existing file wins,
// so a "<name>.exe" in an earlier folder wins over a "<name>.cmd" in a later one. A directory
// is never a match (the search goes on with the next candidate); symbolic links are followed.
// Empty entries are skipped: the current folder is never searched on its own. Whether the file
// can be started is not checked. nullopt when PATH is absent or nothing matches.
//
// Safe for concurrent use by multiple threads (it only reads the environment).
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

}  // namespace tessaline
