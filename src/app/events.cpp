#include "app/events.h"

#include <string>

#include "server/server.h"

namespace tessaline {

WindowClass classify_window(std::string_view label) {
  if (label == "main" || label.starts_with("main-")) return WindowClass::kDashboard;
  if (label == "setup") return WindowClass::kSetup;
  return WindowClass::kOther;
}

void handle_run_event(App& app, ServerSlot& slot, RunEvent event) {
  switch (event) {
    case RunEvent::kReady:
      app.flags().event_loop_ready = true;
      break;
    case RunEvent::kExitRequested:
      app.flags().quitting = true;
      break;
    case RunEvent::kExit: {
      ServerSlot::Lock lock = slot.lock();
      stop_server(lock);
      break;
    }
  }
}

CloseAnswer handle_window_event(App& app, const WindowEvent& event) {
  // The bookkeeping may close or create windows; work on a copy of the label.
  const std::string label = event.label;
  const WindowClass window_class = classify_window(label);
  switch (event.kind) {
    case WindowEventKind::kCloseRequested:
      if (window_class == WindowClass::kSetup) {
        (void)app.shell().hide_window(label);
        return CloseAnswer::kPrevent;
      }
      if (window_class == WindowClass::kDashboard && !app.flags().quitting) {
        app.operations().dashboard_close_requested(app, label);
      }
      return CloseAnswer::kProceed;
    case WindowEventKind::kFocusGained:
      if (window_class == WindowClass::kDashboard) {
        app.operations().dashboard_focus_gained(app, label);
      }
      return CloseAnswer::kProceed;
    case WindowEventKind::kFocusLost:
      return CloseAnswer::kProceed;
  }
  return CloseAnswer::kProceed;
}

}  // namespace tessaline
