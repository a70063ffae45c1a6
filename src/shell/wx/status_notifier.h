#pragma once

// The tray icon as a StatusNotifierItem on the session bus, for the desktops whose panels show
// only those (a panel that shows them runs a StatusNotifierWatcher). Elsewhere the toolkit's
// XEmbed tray icon shows it instead; the tray (TrayIcon) switches between the two as this item
// reports whether the panel has it. Implemented with libayatana-appindicator on GTK; other
// platforms have none. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tessaline {

class StatusNotifier {
 public:
  struct Callbacks {
    // An item of the menu was chosen. Called from the toolkit's loop, never from inside a call
    // of this class.
    std::function<void(const std::string& item_id)> on_item;
    // The panel reports a left click on the icon (panels that open the menu on a click instead
    // report nothing). From the loop.
    std::function<void()> on_activate;
    // The panel has taken the item (true), or there is no panel to take it or it went away
    // (false): the caller shows its own tray icon then. The first report comes soon after
    // creation, from the loop.
    std::function<void(bool shown)> on_shown;
  };

  virtual ~StatusNotifier() = default;
  // The menu as the panel shows it; kItem and kSeparator entries.
  virtual void set_menu(const std::vector<MenuItem>& menu) = 0;
  // "" for none. The item carries it as its title, which panels show on hover; with none the
  // title is the item's name.
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // Whether the panel has the item now.
  virtual bool shown() const = 0;
};

// Publishes the item `id` with the image icon_path (its siblings at other sizes are offered too,
// see the .cpp), the menu and the tooltip; `name` is the item's readable name. Null when this platform has no such items or the process
// has no session bus: the caller's own tray icon is the only one then.
std::unique_ptr<StatusNotifier> make_status_notifier(const std::string& id,
                                                     const std::string& name,
                                                     const std::filesystem::path& icon_path,
                                                     const std::vector<MenuItem>& menu,
                                                     const std::string& tooltip,
                                                     StatusNotifier::Callbacks callbacks);

}  // namespace tessaline
