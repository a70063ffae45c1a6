#pragma once

// Where the private Python environment lives in the data directory.

#include <filesystem>
#include <string>

namespace tessaline {

// data_dir/venv.
std::filesystem::path venv_dir(const std::filesystem::path& data_dir);

// The environment's interpreter: venv/bin/python on POSIX, venv\Scripts\python.exe on Windows.
std::filesystem::path venv_interpreter(const std::filesystem::path& data_dir);

}  // namespace tessaline
