#pragma once

// The tray's "Set up Claude Code (optional)…": brings the setup window forward and hands its
// page what the wizard needs.

#include <filesystem>
#include <functional>

#include "shell/shell.h"

namespace tessaline {

// The paths the wizard's page works with.
struct WizardEnv {
  std::filesystem::path data_dir;
  std::filesystem::path resources_dir;
  // The virtual environment's interpreter (venv/bin/python; venv\Scripts\python.exe on
  // Windows). It need not exist yet.
  std::filesystem::path python_path;
};

// The payload of the event wizard_env: {"data_dir", "resources_dir", "python_path"} as texts
// (invalid Unicode replaced).
Json wizard_env_payload(const WizardEnv& env);

class ClaudeWizardEntry {
 public:
  // `bring_setup_forward` shows the window labelled "setup" and gives it the keyboard focus when
  // that window exists, and does nothing otherwise. `shell` must outlive the entry.
  ClaudeWizardEntry(Shell& shell, WizardEnv env, std::function<void()> bring_setup_forward);

  // Brings the setup window forward, then emits wizard_env with the paths and wizard_needed with
  // true, in this order, to every page (the page stores the paths, then boots the wizard). The
  // events go out also when there is no setup window. Main thread.
  void open();

 private:
  Shell& shell_;
  WizardEnv env_;
  std::function<void()> bring_setup_forward_;
};

}  // namespace tessaline
