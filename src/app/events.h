#pragma once

// The run-event and window-event handlers: when the loop is ready, when the host is quitting,
// stopping the dashboard server at exit, and keeping the setup window alive.

#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tessaline {

enum class WindowClass { kDashboard, kSetup, kOther };

// By label alone: "main" or "main-…" is a dashboard window, "setup" the setup window.
WindowClass classify_window(std::string_view label);

// Ready sets event_loop_ready; an exit request sets quitting (the exit goes ahead); the exit
// stops the dashboard server under the slot's lock. `slot` is the run-event handler's own
// reference, not the one in AppState. Main thread.
void handle_run_event(App& app, ServerSlot& slot, RunEvent event);

// Close of the setup window: hide it (an error is ignored) and refuse the close. Close of a
// dashboard window: the close bookkeeping unless quitting; it proceeds. Focus gained by a
// dashboard window: the focus bookkeeping. Everything else is ignored. Main thread.
CloseAnswer handle_window_event(App& app, const WindowEvent& event);

}  // namespace tessaline
