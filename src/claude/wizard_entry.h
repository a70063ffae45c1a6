#pragma once

// The tray's "Set up Claude Code (optional)…": brings the setup window forward and hands its
// page what the wizard needs.

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace tessaline {

// The paths the wizard's page works with.
struct WizardEnv {
  std::filesystem::path data_dir;
  std::filesystem::path resources_dir;
  // The virtual environment's interpreter (venv/bin/python; venv\Scripts\python.exe on
  // Windows). It need not exist yet.
  std::filesystem::path python_path;

  // The page names these paths again in its command arguments. The host takes only the texts it
  // sent in wizard_env (and the page's own fallback "python3" for the interpreter), so a page
  // cannot point the wizard's writes, the skills copy or the command Claude Code will run
  // anywhere else. Each fails with "<key> is not the host's <what>".
  Status check_data_dir(std::string_view given) const;       // dataDir: the data folder
  Status check_resources_dir(std::string_view given) const;  // resourcesDir: the resource folder
  Status check_python_path(std::string_view given) const;    // pythonPath: the interpreter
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

  const WizardEnv& env() const { return env_; }

 private:
  Shell& shell_;
  WizardEnv env_;
  std::function<void()> bring_setup_forward_;
};

}  // namespace tessaline
