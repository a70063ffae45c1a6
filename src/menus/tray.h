#pragma once

// The tray icon and its menu.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tessaline {

inline constexpr std::string_view kTrayId = "main";

// A status the update flow puts at the top of the tray menu.
struct TrayStatus {
  std::string_view id;
  std::string_view text;
  std::string_view tooltip;
};
inline constexpr TrayStatus kTrayStatusRestart{
    "restart", "↻ Restart to apply update", "Tessaline — update ready, restart to apply"};
inline constexpr TrayStatus kTrayStatusUpdateFailed{
    "update_failed", "⚠ Last update didn't complete — open Help",
    "Tessaline — last update didn't complete"};

// What the tray's items ask of the rest of the host. Main thread.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // "Open Tessaline" and a left click.
  virtual void reveal_application() = 0;
  virtual void start_claude_wizard() = 0;
  // Whether the dashboard server answers on its port now.
  virtual bool dashboard_answers() = 0;
  // Whether the practice form was saved in this install (setup_complete exists).
  virtual bool setup_complete() = 0;
  virtual void open_help() = 0;
  // For "↻ Restart to apply update": starts the installer an update kept, when there is one
  // (Windows), and says whether it started; the host then ends instead of starting again.
  virtual bool start_update_installer() = 0;
};

// The tray menu at start, and with a status item on top.
std::vector<MenuItem> tray_start_menu();
std::vector<MenuItem> tray_status_menu(std::string status_id, std::string status_text);

// Loads icons/32x32.png from the resource directory and creates the tray icon "main" with the
// start menu and no tooltip, its items and left click handled by handle_tray_item and
// handle_tray_left_click; the first failing step's error otherwise. Main thread.
Status build_tray(Shell& shell, const std::filesystem::path& resource_dir,
                  std::shared_ptr<TrayActions> actions);

// Replaces the tray's menu by the status menu and sets the tooltip, when the tray exists; each
// of the two is attempted even when the other fails, and failures are ignored. Safe from any
// thread: the change is made on the main thread.
void set_tray_status(Shell& shell, std::string status_id, std::string status_text,
                     std::string tooltip);

// The tray-menu handler, by exact item id; other ids are ignored. Main thread.
void handle_tray_item(Shell& shell, const std::shared_ptr<TrayActions>& actions,
                      const std::string& item_id);

// The tray-icon handler for a release of the left button. Main thread.
void handle_tray_left_click(TrayActions& actions);

}  // namespace tessaline
