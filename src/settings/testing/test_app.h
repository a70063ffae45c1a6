#pragma once

// An application for settings tests: a fake shell, a scratch data directory registered as the
// AppState, and a spawn_server_launch that records its calls instead of starting a server.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"

namespace tessaline::testing {

struct SpawnCall {
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;
  std::shared_ptr<ServerSlot> slot;
  bool slot_was_empty = false;  // whether the old server had been stopped by then
};

class SettingsTestApp {
 public:
  SettingsTestApp() : slot_(std::make_shared<ServerSlot>()) {
    HostOperations ops = default_host_operations();
    ops.spawn_server_launch = [this](const AppHandle&, std::filesystem::path data,
                                     std::filesystem::path resources,
                                     std::shared_ptr<ServerSlot> slot) {
      const bool empty = !slot->lock().child().has_value();
      spawns.push_back({std::move(data), std::move(resources), std::move(slot), empty});
    };
    app_ = App::create(shell, std::move(ops));
    app_->manage(AppState{data_dir.path(), resource_dir.path(), slot_});
  }

  App& app() { return *app_; }
  const AppState& state() const { return *app_->app_state(); }
  std::shared_ptr<ServerSlot> slot() const { return slot_; }

  std::filesystem::path data(const std::string& name) const { return data_dir / name; }
  void put(const std::string& name, std::string_view content) const {
    ASSERT_TRUE(write_file(data(name), content).ok()) << name;
  }
  // The file's bytes, or "<missing>".
  std::string get(const std::string& name) const {
    Result<std::string> read = read_file_bytes(data(name));
    return read ? *read : std::string("<missing>");
  }

  FakeShell shell;
  ScratchDir data_dir;
  ScratchDir resource_dir;
  std::vector<SpawnCall> spawns;

 private:
  std::shared_ptr<ServerSlot> slot_;
  AppHandle app_;
};

}  // namespace tessaline::testing
