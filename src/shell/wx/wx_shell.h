#pragma once

// The wxWidgets shell: builds the application from the static configuration and runs the event
// loop. This header names no wx type, so the process entry includes it without pulling wx in.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tessaline {

struct ShellOutcome {
  int exit_code = 0;
  bool restart = false;  // restart() was called: start the host again once resources are freed
  // Why the application could not be built (exit_code is then 1); empty once the loop ran.
  std::string build_error;
};

struct WxShellOptions {
  // Registers the hooks (command, window-event, run-event, menu, second-instance handlers).
  // Called on the main thread once the toolkit is up and the configured windows have asked for
  // their pages, before the loop runs (so before any page can send a command or an event can be
  // delivered).
  std::function<void(Shell&)> assemble;
  // The start-up hook: runs after the configured windows were created and their pages started
  // loading, before the loop runs. An error fails the build.
  std::function<Status(Shell&)> on_startup;
  // Where the web views keep pages' storage and their cache, asked once before the first view
  // exists; nullopt (or no callback) leaves WebKit's own folders. Main thread.
  struct WebDataFolders {
    std::filesystem::path storage;
    std::filesystem::path cache;
  };
  std::function<std::optional<WebDataFolders>(const AppIdentity&)> web_data;
  // The end of the run: called on the main thread once the loop has ended, the main-thread queue
  // is closed and the exit event was handled, while the shell still exists. Whatever holds the
  // shell (the host and its workers) goes here; the shell is destroyed after the toolkit's
  // clean-up.
  std::function<void(Shell&, const ShellOutcome& ending)> disassemble;
  // For tests only: extra files served from the host's own origin ("/test.html" -> content,
  // served as HTML), and a page to load into the configured windows instead of theirs.
  std::map<std::string, std::string> extra_host_pages;
  std::string page_override;
  // For tests only: the content security policy served with the host's pages instead of
  // host_page_policy() ("" serves none, for test pages with inline scripts).
  std::optional<std::string> host_page_policy;
};


// Starts the toolkit, builds the application and runs the loop until it ends. Fails (before any
// window is shown) when the display cannot be opened, the embedded configuration is invalid,
// or the start-up hook fails; the text says which. argv[0] is the program; the other arguments
// are searched for deep-link URLs (Shell::start_urls). Main thread, once per process.
// Threads may call the shell's thread-safe members (emit, run_on_main_thread, a Responder) until
// `disassemble` has joined them; once the loop has ended those calls are refused. The shell is
// destroyed before this returns.
Result<ShellOutcome> run_wx_shell(int argc, char** argv, WxShellOptions options);

// The program's icon, a PNG file, shown with the desktop notifications (Shell::notify) from now
// on. Fails, and the notifications go on without an icon, when the file cannot be read as an
// image. Main thread.
Status set_program_icon(Shell& shell, const std::filesystem::path& png);

// For tests and diagnostics: evaluates script in the top frame of the window's page and hands
// the result, as JSON text ("null" for undefined), to done on the main thread. Main thread.
void evaluate_for_result(Shell& shell, std::string_view label, const std::string& script,
                         std::function<void(Result<std::string>)> done);

// For tests: the tray icon's menu as the practitioner would see it pop up, chosen by item id
// (reported to the tray's handler exactly as a click on the item). False when there is no such
// tray or item. Main thread.
bool choose_tray_item_for_test(Shell& shell, std::string_view tray_id, const std::string& item_id);

// For tests: where the tray icon `tray_id` is shown now: "status-notifier" (a panel took the
// item from the session bus), "embedded" (the XEmbed tray icon), or "none" (no such tray, or it
// waits for the bus's answer). Main thread.
std::string tray_presentation_for_test(Shell& shell, std::string_view tray_id);

// For tests: sends the window a close request, as its title bar's close button does. True when
// the close went ahead, false when it was refused or there is no such window. Main thread.
bool request_close_for_test(Shell& shell, std::string_view label);

// For tests: whether the window is on screen. Main thread.
bool is_window_shown_for_test(Shell& shell, std::string_view label);

}  // namespace tessaline
