#include "app/events.h"

#include <chrono>
#include <string>

#include "platform/process.h"
#include "shell/setup_window.h"
#include "windows/window_state.h"

namespace tessaline {
namespace {

// Killed children go at once; this only bounds the wait for one stuck in the kernel.
constexpr std::chrono::milliseconds kChildrenExitLimit{3000};

}  // namespace

WindowClass classify_window(std::string_view label) {
  if (is_dashboard_label(label)) return WindowClass::kDashboard;
  if (label == kSetupWindowLabel) return WindowClass::kSetup;
  return WindowClass::kOther;
}

void handle_run_event(RunFlags& flags, ServerSlot& slot, RunEvent event) {
  switch (event) {
    case RunEvent::kReady:
      flags.event_loop_ready = true;
      break;
    case RunEvent::kExitRequested:
      flags.quitting = true;
      break;
    case RunEvent::kExit: {
      {
        ServerSlot::Lock lock = slot.lock();
        stop_server(lock);
      }
      // A uv or database run of first-run setup, or a Claude Code run, still under way: ended
      // now, with what it started, so that a next start never meets it.
      end_children_with_host(kChildrenExitLimit);
      break;
    }
  }
}

CloseAnswer handle_window_event(Shell& shell, const RunFlags& flags, DashboardWindows& windows,
                                const WindowEvent& event) {
  // The bookkeeping may close or create windows; work on a copy of the label.
  const std::string label = event.label;
  const WindowClass window_class = classify_window(label);
  switch (event.kind) {
    case WindowEventKind::kCloseRequested:
      if (window_class == WindowClass::kSetup) {
        hide_setup_window(shell);
        return CloseAnswer::kPrevent;
      }
      // Windows closed because the host is quitting stay in the file, to be reopened next time.
      if (window_class == WindowClass::kDashboard && !flags.quitting) {
        windows.close_requested(label);
      }
      return CloseAnswer::kProceed;
    case WindowEventKind::kFocusGained:
      if (window_class == WindowClass::kDashboard) windows.focus_gained(label);
      return CloseAnswer::kProceed;
    case WindowEventKind::kFocusLost:
      return CloseAnswer::kProceed;
  }
  return CloseAnswer::kProceed;
}

}  // namespace tessaline
