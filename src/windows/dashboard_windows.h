#pragma once

// Dashboard windows: creating them, following their routes, remembering them in the window-state
// file and reopening them on the next start.
//
// The state lives in a DashboardWindows object: the window registry (ordered label/route entries
// and the focused label, under one mutex), the label counter and the restore flag. The
// composition root makes one; tests make their own.
//
// Threads: everything here runs on the main thread, except the two workers the state owns: the
// restore ("window restore", started by show_or_restore_dashboards()), which reaches windows only
// through tasks posted to the main thread, and the window-state writer ("window-state writer", a
// SerialWorker). The registry's mutex is never held across a file write or a window call.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/data_dir.h"
#include "support/env.h"
#include "support/result.h"
#include "support/worker.h"
#include "windows/window_state.h"

namespace tessaline {

class Shell;

// Dashboard window options.
inline constexpr std::string_view kDashboardTitle = "Tessaline";
inline constexpr int kDashboardWidth = 1280;
inline constexpr int kDashboardHeight = 860;
inline constexpr int kDashboardMinWidth = 880;
inline constexpr int kDashboardMinHeight = 600;

// The pause between two windows of a restore.
inline constexpr std::chrono::milliseconds kRestorePacing{200};

// No more dashboard windows are open at once than a restore brings back: every open window is
// saved for the next start.
inline constexpr std::size_t kMaxDashboardWindows = kMaxRestoredWindows;

// A page gets at most one new dashboard window for this long after the last it got, so that one
// click whose script asks for several windows opens one.
inline constexpr std::chrono::seconds kNewWindowRequestGap{1};

// The initialisation script of every dashboard page: it keeps page script from seeing clicks on
// target="_blank" links to http(s) addresses, so that the webview's own new-window request
// always reaches the host's new-window handler.
extern const std::string_view kLinkInterceptionScript;

// The host's page that dashboard windows show while the dashboard is not there, and the address
// that page asks for (as a new window) to have the logs folder opened.
inline constexpr std::string_view kNoticePagePath = "/dashboard-stopped.html";
inline constexpr std::string_view kOpenLogsFolderPath = "/open-logs-folder";

// Why a dashboard window shows the notice page instead of the dashboard.
enum class DashboardNotice {
  kServerRestarting,  // the server ended by itself and is being started again
  kServerGaveUp,      // it kept ending; the host stopped starting it
  kPortTaken,         // another program answers on the dashboard's port
  kPageEnded,         // the window's web process ended twice within a short while
};

// The notice page's address for `notice`: the reason, a detail line, the dashboard address to
// load again (kPageEnded) and the log lines, as JSON in the fragment.
std::string notice_page_url(DashboardNotice notice, std::string_view detail,
                            std::string_view again_url, const std::vector<std::string>& log_lines);

class DashboardWindows {
 public:
  // The windows live in `shell`; the window-state file and updater.log in `data_dir`. The restore
  // worker's pauses and the diagnostics go through env.
  DashboardWindows(Shell& shell, DataDir data_dir, Env& env);
  // Waits for a window-state write under way, so that the data folder may go once this has.
  ~DashboardWindows();

  // Opens a dashboard window at url (the full text of a dashboard URL built by the host): takes
  // the next label ("main", then "main-1", "main-2", ... counted over every call), records the
  // window in the registry and saves the state file, then asks the shell for the window.
  // Returns the new label, or the shell's creation error (the registry entry stays). With
  // kMaxDashboardWindows open it fails at once and records nothing. An url that does not parse
  // ends the process: callers always build it from the dashboard base URL.
  Result<std::string> open_dashboard_window(std::string_view url);

  // Hands the registry to the window-state writer, a thread of its own that replaces the file
  // atomically (write errors are ignored); content equal to the last saved is not written again.
  // While a restore runs nothing is written: the restore writes once when it is done.
  void save_window_state();

  // Waits until the writer has written what it was handed. Any thread; at exit and in tests.
  void flush_saves();

  // The focus and close bookkeeping of dashboard windows. The caller leaves out close requests
  // made while the host is quitting, so that the windows open at quit time are reopened next
  // time.
  void focus_gained(std::string_view label);
  void close_requested(std::string_view label);

  // Brings the first dashboard window forward, or, when there is none and no restore is running,
  // starts the restore worker, which reads the state file.
  void show_or_restore_dashboards();

  // The handlers given to every dashboard window. page_loaded: the page of window `label` is now
  // at url. new_window_requested: the page of window `label` asked for a new window at url; a
  // dashboard URL opens a window (one per kNewWindowRequestGap for each window), any other goes
  // to the default browser.
  void page_loaded(std::string_view label, std::string_view url);
  void new_window_requested(std::string_view label, std::string_view url);

  // The dashboard is not there: every dashboard window shows the notice page with the reason,
  // `detail` and the last lines of server.log. Their routes stay as they were.
  void show_notice(DashboardNotice notice, const std::string& detail);
  // The server was started anew: every dashboard window loads its route again, so that no page
  // shows what the server before it served (or the notice page).
  void load_routes_again();

  // Menu actions: New Window and New Tab (application menu), Help (tray), Reload (application
  // menu).
  void new_window();
  void new_tab();
  void open_help();
  void reload();

  // For tests: a copy of the registry, and whether a restore worker is running. Any thread.
  std::vector<WindowEntry> entries() const;
  std::optional<std::string> focused() const;
  bool restoring() const;

  // The end of the run (the root calls them once the main loop has ended): stop() cuts a restore
  // short; join() waits for it and for a write under way. Copies share the workers.
  void stop();
  Status join(Deadline deadline);

 private:
  struct State;
  void open_from_menu(std::string_view url, std::string_view failure_lead);

  std::shared_ptr<State> state_;
};

}  // namespace tessaline
