#pragma once

// The bridge's native side, written once for every toolkit: it checks each request a page
// posts, answers the shell's services from a table (after the permission set has allowed them)
// and hands every other request to the host-command handler. The toolkit implements BridgeHost
// and passes each posted text to on_message.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace tessaline {

// What the page may ask of the folder picker.
struct FolderPickerOptions {
  // The dialog's title; empty: the toolkit's own.
  std::string title;
};

// What the router asks of the toolkit. Main thread only.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The URL of the page now in window `label` when that window shows the host's own pages (one
  // that gets the bridge); nullopt for any other window and for no window.
  virtual std::optional<std::string> host_page_url(std::string_view label) const = 0;
  // Sets the window's inner size in logical pixels.
  virtual void resize_window(std::string_view label, Size inner_size) = 0;
  // Hands the URL to the default browser; the outcome is not reported.
  virtual void open_url(const std::string& url) = 0;
  // Shows the folder picker over the window, after the current message has been handled, and
  // calls done with the chosen folder or nullopt when the practitioner cancelled.
  virtual void pick_folder(std::string_view label, const FolderPickerOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Runs script in the window's top frame, when the window still exists.
  virtual void evaluate(std::string_view label, const std::string& script) = 0;
};

// Queues a task on the main thread. Safe from any thread, also once the toolkit's loop has ended
// (the task is then refused: false).
using MainThreadPost = std::function<bool(std::function<void()>)>;

class BridgeRouter {
 public:
  // `host` outlives the event loop; `post` may be called from any thread at any time.
  BridgeRouter(BridgeHost& host, PermissionSet permissions, BridgeTransport transport,
               MainThreadPost post, std::string key = make_bridge_key());

  // The host-command handler; without one every command is rejected as unknown.
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

  // The script to inject into the transport's pages (bridge_script).
  std::string script() const { return bridge_script(key_, transport_); }
  const BridgeTransport& transport() const { return transport_; }

  // One text posted by the page in window `label`. Malformed messages, a wrong key and pages
  // outside the transport's origin are dropped with one diagnostic line; the reply to any other
  // request reaches the page through the host's evaluate, on the main thread, whichever thread
  // answers. Main thread.
  void on_message(const std::string& label, const std::string& text);

 private:
  void run_service(const std::string& label, const BridgeRequest& request,
                   const Responder& responder);

  BridgeHost& host_;
  PermissionSet permissions_;
  BridgeTransport transport_;
  MainThreadPost post_;
  std::string key_;
  CommandHandler command_handler_;
};

}  // namespace tessaline
