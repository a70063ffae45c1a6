#pragma once

// The host's shared state: the application handle (`App`) that every command, handler and worker
// receives, the managed `AppState`, the dashboard server's `ServerSlot`, the `UiReadySignal`
// channel and the two process-wide run flags.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"

namespace tessaline {

class Shell;

// The one dashboard server child, guarded by one mutex. Created empty as the very first step of
// the process and shared (by reference count) between AppState, the run-event handler and every
// launch task. Safe for concurrent use: all access goes through lock().
class ServerSlot {
 public:
  // Holds the slot's mutex for as long as it lives and gives access to the child.
  class Lock {
   public:
    std::optional<Process>& child() { return *child_; }

   private:
    friend class ServerSlot;
    Lock(std::mutex& mutex, std::optional<Process>& child) : lock_(mutex), child_(&child) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<Process>* child_;
  };

  ServerSlot() = default;
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;

  // Blocks until the mutex is free. Never hold the lock across a probe connection or a sleep.
  [[nodiscard]] Lock lock() { return Lock(mutex_, child_); }

 private:
  std::mutex mutex_;
  std::optional<Process> child_;
};

// The managed state: registered once by the start-up hook and never changed afterwards.
struct AppState {
  std::filesystem::path data_dir;      // per-user data folder, created at start-up
  std::filesystem::path resource_dir;  // the files shipped beside the executable
  std::shared_ptr<ServerSlot> server_slot;
};

// ----- the ui-ready channel -----

namespace detail {
struct UiReadyChannel;
}

// How a wait on the ui-ready receiver ended. The launch worker does not care which; tests do.
enum class UiReadyOutcome { kSignalled, kSenderGone, kTimedOut };

// The receiving end of the ui-ready channel, held by the launch worker.
class UiReadyReceiver {
 public:
  explicit UiReadyReceiver(std::shared_ptr<detail::UiReadyChannel> channel);
  UiReadyReceiver(UiReadyReceiver&&) noexcept = default;
  UiReadyReceiver& operator=(UiReadyReceiver&&) noexcept = default;
  UiReadyReceiver(const UiReadyReceiver&) = delete;
  UiReadyReceiver& operator=(const UiReadyReceiver&) = delete;

  // Waits for the first signal, the end of the sending side, or `limit`, whichever comes first.
  // A signal sent before the wait began counts. Callable from any one thread.
  UiReadyOutcome wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::UiReadyChannel> channel_;
};

// The sending end (managed state): the ui_ready command fires it. Safe from any thread. When it
// is destroyed a waiting receiver wakes up with kSenderGone.
class UiReadySignal {
 public:
  explicit UiReadySignal(std::shared_ptr<detail::UiReadyChannel> channel);
  UiReadySignal(const UiReadySignal&) = delete;
  UiReadySignal& operator=(const UiReadySignal&) = delete;
  ~UiReadySignal();

  // Sends one payload-less signal. Nobody waits for a second one, so later signals change
  // nothing; with the receiver gone the signal is dropped.
  void send();

 private:
  std::shared_ptr<detail::UiReadyChannel> channel_;
};

// A connected sender and receiver.
std::pair<std::shared_ptr<UiReadySignal>, UiReadyReceiver> make_ui_ready_channel();

// ----- the application handle -----

// Process-wide booleans, false at start and only ever set to true by the run-event handler.
struct RunFlags {
  std::atomic<bool> event_loop_ready{false};  // read by launch threads
  std::atomic<bool> quitting{false};          // read on the main thread only
};

class App;
// What background threads hold: it keeps the App alive for as long as they run.
using AppHandle = std::shared_ptr<App>;

// The operations of other modules that the start-up hook, the launch worker and the menu, tray,
// deep-link and window handlers call. default_host_operations() gives the real ones; tests
// replace single members to see what was called.
struct HostOperations {
  std::function<void(const AppHandle&, const std::filesystem::path& uv,
                     const std::filesystem::path& data_dir,
                     const std::filesystem::path& resource_dir)>
      provision;
  std::function<void(const AppHandle&, std::filesystem::path data_dir,
                     std::filesystem::path resource_dir, std::shared_ptr<ServerSlot>)>
      spawn_server_launch;
  std::function<void(const AppHandle&)> start_update_worker;
  std::function<void(App&)> reveal_application;
  std::function<void(App&, const std::string& code)> receive_deep_link_code;
  std::function<void(App&, const std::string& label)> dashboard_focus_gained;
  std::function<void(App&, const std::string& label)> dashboard_close_requested;
  std::function<void(App&)> new_window;
  std::function<void(App&)> new_tab;
  std::function<void(App&)> reload;
  std::function<void(App&)> help;
  std::function<void(App&)> start_claude_wizard;
  // One connection attempt to the dashboard's port; true when it was accepted.
  std::function<bool()> dashboard_answers;
  // Ends the process at once, for when the event loop can no longer take an exit request.
  std::function<void(int code)> end_process;
};

HostOperations default_host_operations();

// The application handle: the shell plus the host's managed state and run flags. One per process
// (tests make their own). The shell must outlive the App and every handle to it.
class App : public std::enable_shared_from_this<App> {
 public:
  static AppHandle create(Shell& shell, HostOperations operations = default_host_operations());
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  RunFlags& flags() { return flags_; }
  const HostOperations& operations() const { return operations_; }
  AppHandle handle() { return shared_from_this(); }

  // Managed state, registered once; a second registration of the same kind is ignored (false)
  // and the new value dropped. Safe from any thread.
  bool manage(AppState state);
  bool manage(std::shared_ptr<UiReadySignal> signal);

  // The registered state, or nullptr before registration. The AppState never changes once
  // registered, so the pointer stays valid and may be read from any thread.
  const AppState* app_state() const;
  std::shared_ptr<UiReadySignal> ui_ready_signal() const;

 private:
  App(Shell& shell, HostOperations operations)
      : shell_(shell), operations_(std::move(operations)) {}

  Shell& shell_;
  const HostOperations operations_;
  RunFlags flags_;
  mutable std::mutex mutex_;  // guards the two members below
  std::optional<AppState> app_state_;
  std::shared_ptr<UiReadySignal> ui_ready_;
};

}  // namespace tessaline
