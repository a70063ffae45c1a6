#pragma once

// Where the private Python environment lives in the data directory.

#include <filesystem>
#include <string>

namespace tessaline {

// data_dir/venv.
std::filesystem::path venv_dir(const std::filesystem::path& data_dir);

// The environment's interpreter: venv/bin/python on POSIX, venv\Scripts\python.exe on Windows.
std::filesystem::path venv_interpreter(const std::filesystem::path& data_dir);

// A path as UTF-8 text, for arguments and messages. On Windows a name that is not valid UTF-16
// (a lone surrogate) gets U+FFFD in its place; on POSIX the bytes are taken as they are.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessaline
