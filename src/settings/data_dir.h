#pragma once

// The data folder: the one place that names its files. Everything else asks a DataDir for a
// path and never joins a file name of its own.

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace tessaline {

class DataDir {
 public:
  DataDir() = default;
  // Implicit on purpose: a DataDir is nothing but the folder, and code that has the folder's
  // path may hand it over as it stands.
  DataDir(std::filesystem::path root) : root_(std::move(root)) {}  // NOLINT(google-explicit-constructor)

  const std::filesystem::path& root() const { return root_; }

  // The practice settings and the credentials, edited line by line.
  std::filesystem::path config() const { return file("config.yaml"); }
  std::filesystem::path env() const { return file(".env"); }

  // Markers. setup_complete ("1") means first-run setup is done; the other two are read by the
  // dashboard.
  std::filesystem::path setup_complete() const { return file("setup_complete"); }
  std::filesystem::path profile_learning_requested() const {
    return file("profile_learning_requested");
  }
  std::filesystem::path transcription_ready() const { return file("transcription_ready"); }

  // The window-state file: the dashboard windows open at the last quit.
  std::filesystem::path last_route() const { return file("last_route"); }
  // The Claude Code wizard's saved step and data.
  std::filesystem::path wizard_state() const { return file("wizard_state.json"); }

  // Logs: window restore and updates; the dashboard server's output; first-run setup. They lie
  // in logs_dir(), which is the data folder itself.
  const std::filesystem::path& logs_dir() const { return root_; }
  std::filesystem::path updater_log() const { return file("updater.log"); }
  std::filesystem::path server_log() const { return file("server.log"); }
  std::filesystem::path setup_log() const { return file("setup.log"); }

  // Where the update service downloads a release before its signature is checked; removed once
  // the update has ended, and at start after a run that was killed during a download.
  std::filesystem::path update_download() const { return file("update-download.part"); }
  // Windows: the verified installer of an update, kept until the restart that runs it
  // ("Tessaline-<version>-setup.exe"; the version is the release's, checked by the update).
  std::filesystem::path kept_installer(std::string_view version) const;

  // The private Python environment, its interpreter (venv/bin/python on POSIX,
  // venv\Scripts\python.exe on Windows) and the bytecode cache kept out of the resources.
  std::filesystem::path venv() const { return file("venv"); }
  std::filesystem::path venv_interpreter() const;
  std::filesystem::path pycache() const { return file("pycache"); }

  // What the web views keep: pages' storage (local storage, IndexedDB, cookies and the like) and
  // the HTTP cache, both private to the owner.
  std::filesystem::path web_data() const { return file("web-data"); }
  std::filesystem::path web_storage() const { return web_data() / "storage"; }
  std::filesystem::path web_cache() const { return web_data() / "cache"; }

  friend bool operator==(const DataDir&, const DataDir&) = default;

 private:
  std::filesystem::path file(const char* name) const { return root_ / name; }

  std::filesystem::path root_;
};

// Removes the temporary files an interrupted write of the folder's files may have left (each
// file's atomic replace writes "<name>.tmp.<unique suffix>" first, then renames it over the
// file; earlier versions wrote "<name>.tmp") and the download of an update that was cut short (up
// to the size cap of a release, of no use to the next check). Only those names are touched; a file
// that cannot be removed stays. Run at start, before anything in the folder is written and before
// the update worker starts.
void remove_leftover_temporaries(const DataDir& data_dir);

// Creates the data folder and the web views' folders in it, each owner-only (an existing one
// that others may use is narrowed). The first failure's text; the web views then create what
// they can themselves. Before the first web view exists.
Status make_web_data_folders(const DataDir& data_dir);

}  // namespace tessaline
