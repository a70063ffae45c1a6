#pragma once

// The window-state file (DataDir::last_route): which dashboard routes were open and which window
// had the focus. Pure functions; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// At most this many saved windows are reopened.
inline constexpr std::size_t kMaxRestoredWindows = 20;

// One open dashboard window: its label and the route its page shows.
struct WindowEntry {
  std::string label;
  std::string route;
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// True for the labels of dashboard windows: exactly "main", or "main-" followed by anything.
bool is_dashboard_label(std::string_view label);

// The file's content for these entries: compact JSON {"focused":N,"routes":[...]} without a
// final line feed. N is the position of the first entry labelled `focused_label`, 0 when there
// is none.
std::string window_state_json(const std::vector<WindowEntry>& entries,
                              std::string_view focused_label);

// The windows to reopen, read from the file's text.
struct SavedWindows {
  std::vector<std::string> routes;  // 1 to kMaxRestoredWindows valid routes
  std::size_t focused = 0;          // always a position in routes
  friend bool operator==(const SavedWindows&, const SavedWindows&) = default;
};

// Reads the file's text (empty when the file is missing or unreadable). Accepts the JSON form
// and the older form (one route as plain text). Routes that is_valid_route() refuses are
// dropped; when none is left the result is the default route alone. Never fails.
SavedWindows parse_window_state(std::string_view text);

}  // namespace tessaline
