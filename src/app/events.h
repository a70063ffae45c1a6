#pragma once

// The run-event and window-event handlers: when the loop is ready, when the host is quitting,
// stopping the dashboard server at exit, and keeping the setup window alive.

#include <atomic>
#include <string_view>

#include "server/server_slot.h"
#include "shell/shell.h"
#include "windows/dashboard_windows.h"

namespace tessaline {

// Process-wide booleans, false at start and only ever set to true by the run-event handler.
struct RunFlags {
  std::atomic<bool> event_loop_ready{false};  // read by launch threads
  std::atomic<bool> quitting{false};          // read on the main thread only
  // Set when the practice form is saved: the setup page then offers the dashboard its
  // preferences until the dashboard takes them, so the hidden page is not freed in this run.
  // Main thread only.
  std::atomic<bool> setup_page_busy{false};
};

enum class WindowClass { kDashboard, kSetup, kOther };

// By label alone: "main" or "main-…" is a dashboard window, "setup" the setup window.
WindowClass classify_window(std::string_view label);

// Ready sets event_loop_ready; an exit request sets quitting (the exit goes ahead); the exit
// stops the dashboard server under the slot's lock, then every other child that ends with the
// host (end_children_with_host). `slot` is the run-event handler's own reference to the slot.
// Main thread.
void handle_run_event(RunFlags& flags, ServerSlot& slot, RunEvent event);

// Close of the setup window: hide it (an error is ignored) and refuse the close. Close of a
// dashboard window: the close bookkeeping unless quitting; it proceeds. Focus gained by a
// dashboard window: the focus bookkeeping. Everything else is ignored. Main thread.
CloseAnswer handle_window_event(Shell& shell, const RunFlags& flags, DashboardWindows& windows,
                                const WindowEvent& event);

}  // namespace tessaline
