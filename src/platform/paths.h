#pragma once

#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace tessaline {

// All functions are safe for concurrent use by multiple threads (they only read the environment;
// callers must not change the environment while another thread calls them).

// The full path of the running executable (/proc/self/exe on Linux, GetModuleFileNameW on
// Windows). Fails with the system's text.
Result<std::filesystem::path> executable_path();

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

// The per-user application-data folder for `identifier`, which is not created here.
// Linux: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is set to an absolute path, otherwise
// <profile>/.local/share/<identifier>. Windows: the roaming application-data known folder /
// <identifier>. Fails when no base folder can be found.
Result<std::filesystem::path> user_data_dir(std::string_view identifier);

// The user's profile folder: $HOME when set and not empty, else the home folder of the password
// database (Linux); FOLDERID_Profile (Windows). nullopt when there is none.
std::optional<std::filesystem::path> profile_dir();

// The folder of resources shipped with an executable that lives in `executable_folder`.
// Linux: <prefix>/share/tessaline when the executable is installed in <prefix>/bin, otherwise
// (the build tree) the folder `resources` beside the executable. Windows: beside the executable.
// Pure: looks at the path only, touches no file.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable_folder);

// resource_dir_for(executable_dir()).
Result<std::filesystem::path> resource_dir();

// A path as UTF-8 text, for child arguments, environment values and messages. POSIX: the bytes
// as they are. Windows: from UTF-16, a lone surrogate (which file names may hold) becoming U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text, the counterpart of path_text. POSIX: the bytes as they are.
// Windows: to UTF-16, invalid UTF-8 becoming U+FFFD.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace tessaline
