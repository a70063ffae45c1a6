#pragma once

// A private folder for the fuzz targets that write files, in memory where the machine has a
// tmpfs at /dev/shm (every write is flushed to disk), removed at exit.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

inline const std::filesystem::path& fuzz_scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ignored;
    std::filesystem::path parent = "/dev/shm";
    if (!std::filesystem::is_directory(parent, ignored)) {
      parent = std::filesystem::temp_directory_path();
    }
    std::filesystem::path made = parent / ("tessaline-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(fuzz_scratch_dir(), error);
    });
    return made;
  }();
  return dir;
}
