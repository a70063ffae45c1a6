#pragma once

// What the settings tests work on: a scratch data folder, and a counter in place of the dashboard
// server's restart (for the deep-link store built on it).

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "settings/data_dir.h"

namespace tessaline::testing {

struct SettingsFixture {
  DataDir data() const { return DataDir(data_dir.path()); }
  std::filesystem::path data(const std::string& name) const { return data_dir / name; }
  void put(const std::string& name, std::string_view content) const {
    ASSERT_TRUE(write_file(data(name), content).ok()) << name;
  }
  // The file's bytes, or "<missing>".
  std::string get(const std::string& name) const {
    Result<std::string> read = read_file_bytes(data(name));
    return read ? *read : std::string("<missing>");
  }

  // A stand-in for the server's restart (a stored access code).
  std::function<void()> restart_server = [this] { ++restarts; };

  ScratchDir data_dir;
  int restarts = 0;
};

}  // namespace tessaline::testing
