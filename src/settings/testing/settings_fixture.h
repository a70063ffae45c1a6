#pragma once

// What the settings tests work on: a fake shell, a scratch data folder and counters in place of
// the dashboard server's launch and restart.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "settings/code_change.h"
#include "settings/data_dir.h"
#include "settings/deep_link.h"
#include "shell/testing/fake_shell.h"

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

  // Stand-ins for the server's launch (save_config) and restart (a stored access code).
  std::function<void()> start_server = [this] { ++starts; };
  std::function<void()> restart_server = [this] { ++restarts; };

  FakeShell shell;
  // The practice form's deep-link codes; the page has not signalled ui_ready yet.
  SetupFormCodes form_codes;
  ScratchDir data_dir;
  int starts = 0;
  int restarts = 0;
  // Deep-link codes of a completed install, stored on their worker; restarts counted above.
  DeepLinkStore deep_links{shell, data(), restart_server};
  // What links' codes pass before the store: a different stored code needs an answer.
  CodeChangeGate gate{shell, data(), [this](std::string code) { deep_links.add(std::move(code)); }};
};

}  // namespace tessaline::testing
