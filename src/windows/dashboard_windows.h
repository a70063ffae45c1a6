#pragma once

// Dashboard windows: creating them, following their routes, remembering them in the window-state
// file and reopening them on the next start.
//
// The state lives in a DashboardWindows object: the window registry (ordered label/route entries
// and the focused label, under one mutex), the label counter and the restore flag. The process
// has one (dashboard_windows()); tests make their own. The free functions at the end act on the
// process-wide one.
//
// Threads: everything here runs on the main thread, except that the restore worker started by
// show_or_restore_dashboards() runs on a thread of its own and reaches windows only through
// tasks posted to the main thread. The registry's mutex is never held across a file write or a
// window call.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "windows/window_state.h"

namespace tessaline {

class App;

// Dashboard window options.
inline constexpr std::string_view kDashboardTitle = "Tessaline";
inline constexpr int kDashboardWidth = 1280;
inline constexpr int kDashboardHeight = 860;
inline constexpr int kDashboardMinWidth = 880;
inline constexpr int kDashboardMinHeight = 600;

// The pause between two windows of a restore.
inline constexpr std::chrono::milliseconds kRestorePacing{200};

// The initialisation script of every dashboard page: it keeps page script from seeing clicks on
// target="_blank" links to http(s) addresses, so that the webview's own new-window request
// always reaches the host's new-window handler.
extern const std::string_view kLinkInterceptionScript;

class DashboardWindows {
 public:
  // How the restore worker waits between two windows; the real one sleeps.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  DashboardWindows();
  explicit DashboardWindows(Pause pause);
  DashboardWindows(const DashboardWindows&) = delete;
  DashboardWindows& operator=(const DashboardWindows&) = delete;

  // Opens a dashboard window at url (the full text of a dashboard URL built by the host): takes
  // the next label ("main", then "main-1", "main-2", ... counted over every call), records the
  // window in the registry and saves the state file, then asks the shell for the window.
  // Returns the new label, or the shell's creation error (the registry entry stays). An url that
  // does not parse ends the process: callers always build it from the dashboard base URL.
  Result<std::string> open_dashboard_window(App& app, std::string_view url);

  // Writes the registry to `last_route` in the data directory with an atomic replace. Without a
  // registered AppState it does nothing; write errors are ignored.
  void save_window_state(App& app);

  // The focus and close bookkeeping of dashboard windows. A close request while the host is
  // quitting changes nothing, so that the windows open at quit time are reopened next time.
  void focus_gained(App& app, std::string_view label);
  void close_requested(App& app, std::string_view label);

  // Brings the first dashboard window forward, or, when there is none and no restore is running,
  // reads the state file and starts the restore worker.
  void show_or_restore_dashboards(App& app);

  // The handlers given to every dashboard window. page_loaded: the page of window `label` is now
  // at url. new_window_requested: a page asked for a new window at url.
  void page_loaded(App& app, std::string_view label, std::string_view url);
  void new_window_requested(App& app, std::string_view url);

  // Menu actions.
  void new_window(App& app);
  void new_tab(App& app);
  void open_help(App& app);
  void reload(App& app);

  // For tests: a copy of the registry, and whether a restore worker is running. Any thread.
  std::vector<WindowEntry> entries() const;
  std::optional<std::string> focused() const;
  bool restoring() const;

 private:
  struct State;
  void open_from_menu(App& app, std::string_view url, std::string_view failure_lead);

  std::shared_ptr<State> state_;
};

// The process-wide windows state.
DashboardWindows& dashboard_windows();

// The operations above on the process-wide state, under the names the rest of the host uses.
// Main thread.
Result<std::string> open_dashboard_window(App& app, std::string_view url);
void save_window_state(App& app);
void show_or_restore_dashboards(App& app);
// Window-event bookkeeping of dashboard windows: focus gained, and a close request while the
// host is not quitting.
void dashboard_focus_gained(App& app, std::string_view label);
void dashboard_close_requested(App& app, std::string_view label);
// Menu actions: New Window and New Tab (application menu), Reload (application menu), Help (tray).
void new_window_action(App& app);
void new_tab_action(App& app);
void reload_action(App& app);
void help_action(App& app);

}  // namespace tessaline
