#pragma once

// The web-view shell as the rest of the host sees it: windows by label, events to pages, the
// main-thread queue, menus, the tray, the host-command hook and the run and window events.
// Nothing here depends on the toolkit; src/shell/wx/ implements it with wxWidgets and
// src/shell/testing/fake_shell.h records everything for tests.
//
// Threads: unless a declaration says otherwise, call it on the main thread (the thread that runs
// the event loop). Workers reach the main thread through run_on_main_thread() only; emit() and
// Responder are the other calls that are safe from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaline {

// A size in logical pixels (device-independent).
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// ----- windows -----

// A window the host creates at run time with an external page (the dashboard windows). Such
// windows never get the script bridge; their pages can reach the host only through the two
// handlers below.
struct WindowOptions {
  std::string label{};
  std::string url{};    // loaded at once
  std::string title{};
  Size inner_size{};
  std::optional<Size> min_inner_size{};
  // Run at document start in the top frame of every page the window loads. Empty: none.
  std::string init_script{};
  // Every page-load notification (a load starting, a load finishing, and same-document
  // navigations such as hash changes and pushState) with the page's current URL. Main thread.
  std::function<void(const std::string& url)> on_page_load{};
  // A page asked for a new window (window.open, target="_blank"). The shell always refuses the
  // request itself and never opens a window of its own. Main thread.
  std::function<void(const std::string& url)> on_new_window{};
  // The window's web process ended again within kProcessEndReloadGapMs of its page being loaded
  // again for the same reason: the shell does not load it again (its page itself may end the
  // process) and the window stays empty until the host loads something. Main thread.
  std::function<void()> on_page_process_ended_again{};
};

// The longest a window with an external page stays hidden waiting for its page.
inline constexpr int kFirstPaintWaitMs = 1000;
// A window's external page whose load has not started this long after it was asked for is asked
// for again, at most kPageStartRetries times.
inline constexpr int kPageStartWaitMs = 3000;
inline constexpr int kPageStartRetries = 3;
// A window whose web process ends again this soon after its page was loaded again for that
// reason stays empty: its page itself ends the process.
inline constexpr int kProcessEndReloadGapMs = 60000;
// The longest a window whose freed host page is loading again stays off screen after a show.
inline constexpr int kPageBackWaitMs = 4000;

// ----- menus -----

// The shell's standard items of the application menu; each acts by itself when chosen and is
// never reported to the menu handler.
enum class StandardItem {
  kAbout,             // "&About": no effect
  kServices,          // "Services": no effect
  kHide,              // "&Hide": hides the window whose menu was used, without a close request
  kHideOthers,        // "Hide Others": no effect
  kShowAll,           // "Show All": no effect
  kQuit,              // "&Exit": ends the event loop at once, without an exit request
  kCloseWindow,       // "Close": sends the window whose menu was used a close request
  kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll,  // edit the focused page
  kToggleFullScreen,  // "Toggle Full Screen": no effect
  kMinimize,          // "&Minimize"
  kMaximize,          // "Ma&ximize"
};

// One entry of a menu table: an item of the host's own (reported to a handler by id), a
// separator, or one of the shell's standard items.
struct MenuItem {
  enum class Kind { kItem, kSeparator, kStandard };
  Kind kind = Kind::kItem;
  std::string id;           // kItem: the id given to the handler
  std::string text;         // kItem: plain text shown as it stands
  std::string accelerator;  // kItem: "" or e.g. "CmdOrCtrl+N"
  bool enabled = true;
  StandardItem standard = StandardItem::kAbout;  // kStandard only

  static MenuItem item(std::string id, std::string text, std::string accelerator = {},
                       bool enabled = true) {
    return MenuItem{Kind::kItem, std::move(id), std::move(text), std::move(accelerator), enabled,
                    StandardItem::kAbout};
  }
  static MenuItem separator() { return MenuItem{Kind::kSeparator, {}, {}, {}, true, {}}; }
  static MenuItem standard_item(StandardItem which) {
    return MenuItem{Kind::kStandard, {}, {}, {}, true, which};
  }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// ----- tray -----

struct TrayOptions {
  std::string id{};                    // "main"
  std::filesystem::path icon_path{};   // a PNG file; unreadable: create_tray fails
  std::string tooltip{};               // "" for none
  std::vector<MenuItem> menu{};        // kItem and kSeparator entries only
  bool menu_on_left_click = true;    // the menu also opens on a left-button press
  // A menu item was chosen; main thread.
  std::function<void(const std::string& item_id)> on_menu_item{};
  // The left button was released over the icon (a press counts where the desktop reports no
  // release); main thread.
  std::function<void()> on_left_click{};
};

// ----- dialogs -----

// A question for the practitioner with two answers, in a dialog of the host's own. The decline
// answer is the default: Return and Escape choose it, and so does closing the dialog.
struct Question {
  std::string title;
  std::string text;     // plain text; line feeds start new lines
  std::string accept;   // the button that goes ahead
  std::string decline;  // the button that changes nothing (the default)
};
enum class Answer { kAccept, kDecline };

// What the About dialog shows besides the product name.
struct AboutBox {
  std::string version;
  std::string details;  // plain text; line feeds start new lines
};

// ----- host commands -----

// A host command invoked by page script: the window it came from, the command name as the page
// wrote it, and the page's arguments object (null when the page passed none).
struct CommandCall {
  std::string window_label{};
  std::string command{};
  Json args{};
};

// The one way a host command answers its page. Copies share one answer: the first resolve() or
// reject() wins, later ones are ignored. When the last copy goes without an answer the page's
// promise is rejected with kCommandDroppedText, so a page never waits for ever. Safe to use,
// copy and destroy on any thread; the shell delivers the answer on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(Result<Json>)>;
  explicit Responder(Deliver deliver);

  void resolve(Json value) const;
  void reject(std::string text) const;
  void answer(Result<Json> outcome) const;
  // True once an answer was given through any copy.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kCommandDroppedText = "the command ended without an answer";

// Receives every host command from pages of the host's own origin. It may answer at once or keep
// the Responder and answer later from another thread. Main thread.
using CommandHandler = std::function<void(const CommandCall&, Responder)>;

// The shell's own rejection texts, worded once for both implementations.
std::string unknown_command_text(std::string_view command);  // no handler or handler declined
inline constexpr std::string_view kNotAllowedText = "not allowed";

// The arguments that are URLs of one of `schemes` ("tessaline:..."; the scheme compared without
// regard to case), in their order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes);

// ----- run and window events -----

enum class RunEvent {
  kReady,          // the event loop has started
  kExitRequested,  // exit() was called (or the shell asked by itself); the exit goes ahead
  kExit,           // the loop has ended; the process is about to end
};
using RunEventHandler = std::function<void(RunEvent)>;

enum class WindowEventKind { kFocusGained, kFocusLost, kCloseRequested };
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::kFocusGained;
};
// The answer matters for close requests only: kPrevent keeps the window (the handler may hide it).
enum class CloseAnswer { kProceed, kPrevent };
using WindowEventHandler = std::function<CloseAnswer(const WindowEvent&)>;

// ----- the application handle -----

// Static identity from the configuration (config/app.json).
struct AppIdentity {
  std::string product_name{};  // "Tessaline"
  std::string version{};       // "0.1.1078"
  std::string identifier{};    // reverse-domain identifier; names the per-user data folder
  std::vector<std::string> deep_link_schemes{};  // "tessaline"
};

// The narrow faces of the shell a feature is given: only the ones it uses. Shell implements them
// all; the root hands each feature its faces.

// Events to the pages and notices on the desktop.
class PageEvents {
 public:
  virtual ~PageEvents() = default;

  // Sends an event with a JSON payload to every page that has the script bridge; pages without
  // a listener drop it. Events reach a page in the order they were emitted. Safe from any thread.
  // False when the event could not be queued (the loop is gone).
  virtual bool emit(std::string event, Json payload) = 0;

  // Shows a desktop notification (the desktop's notification service, or a small window of the
  // shell's own where there is none) with the product name as its title. The outcome is not
  // reported. Never pass a secret: the text may be kept by the desktop.
  virtual void notify(std::string body) = 0;
};

// Work handed to the main thread (shell/main_thread.h holds its one lifetime rule).
class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues task to run on the main thread, after whatever is already queued. Safe from any
  // thread. False (and the task is dropped) when the loop has ended or is ending.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
};

// The windows and their pages.
class ShellWindows {
 public:
  virtual ~ShellWindows() = default;

  // Windows, by label. A label that names no window gives an error ("no window labelled X").
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  // Raises the window and gives its page the keyboard focus.
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Result<bool> is_window_focused(std::string_view label) const = 0;
  // Runs script in the window's top frame; the outcome is not reported.
  virtual Status run_script(std::string_view label, std::string_view script) = 0;
  virtual Status set_window_size(std::string_view label, Size inner_size) = 0;
  // Creates a window with an external page and shows it once its page has started to arrive (at
  // the latest after kFirstPaintWaitMs); windows created one after another come on screen in that
  // order; show_window and focus_window show every waiting window at once. Windows with external
  // pages share one web process. The page is kept loading: a load that has not started within
  // kPageStartWaitMs is asked for again (bounded by kPageStartRetries), and when the web process
  // ends, every such window loads the page it showed again (the URL it was opened at when it
  // had none). Fails when the label is taken or the toolkit cannot create the window.
  virtual Status create_window(WindowOptions options) = 0;
  // Loads url into a window with an external page (one made by create_window), as a new
  // navigation that replaces the page's own, kept loading as after create_window. Fails for
  // other windows.
  virtual Status load_url(std::string_view label, const std::string& url) = 0;

  // Starts the web process that windows with external pages share, with an empty document of
  // `origin_url`'s origin in it, so that the first such window need not wait for a process to
  // start. Does nothing when such a window or a warmed process exists.
  virtual void warm_up_external_pages(const std::string& origin_url) = 0;
};

class Shell : public PageEvents, public MainThread, public ShellWindows {
 public:
  virtual ~Shell() = default;

  virtual const AppIdentity& identity() const = 0;

  // Hooks. Set them before the loop runs (a later call replaces the hook). Each is called on the
  // main thread only. Without a command handler every command is rejected as unknown.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // An item of the application menu with an id of the host's own was chosen (also by its
  // accelerator, whichever window or page has the keyboard focus).
  virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
  // New deep-link URLs (those of the configured schemes) arrived, from a second launch.
  virtual void set_deep_link_handler(std::function<void(const std::vector<std::string>& urls)>
                                         handler) = 0;
  // A second launch handed over its arguments and working directory. Called after the deep-link
  // handler has seen the URLs among them.
  virtual void set_second_instance_handler(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)>
          handler) = 0;

  // The deep-link URLs the process was started with, in command-line order.
  virtual std::vector<std::string> start_urls() const = 0;
  // Hands a second launch's arguments to the hooks above. Safe from any thread: the work is
  // queued to the main thread. False when the loop is gone.
  virtual bool deliver_second_instance(std::vector<std::string> args, std::string cwd) = 0;

  // Frees the page of a hidden window with a host page (its web view and, with it, its web
  // process) until show_window or focus_window brings it back: the page then loads again, and
  // once it has made its first host-command call (pages call one when their listeners are in
  // place) it gets restore_script(snapshot) and then, in order, every event emitted while it was
  // away. snapshot is what snapshot_script evaluated to in the page before it was freed, as JSON
  // text ("null" when the script failed). The window stays off screen meanwhile, and the show or
  // focus takes effect once ready_script evaluates to true in the page (asked every few
  // milliseconds once the events are in; empty: at once), so that the page comes on screen
  // standing on the screen it was brought back for; at the latest after kPageBackWaitMs.
  // Fails when the window is shown, has no host page or is freed already.
  struct PageSnapshot {
    std::string snapshot_script;
    std::function<std::string(const std::string& snapshot)> restore_script;
    std::string ready_script{};
  };
  virtual Status unload_page(std::string_view label, PageSnapshot snapshot) = 0;



  // Installs the menu bar on every window, present and future, replacing any earlier one.
  // Custom items are reported to the menu handler. Fails on an unusable table (an item without
  // id or text, an unknown accelerator).
  virtual Status set_application_menu(std::vector<Submenu> menu_bar) = 0;

  // Creates the tray icon. Fails when the icon file cannot be read as an image, the menu table is
  // unusable, or a tray with that id exists.
  virtual Status create_tray(TrayOptions options) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  // Replaces the tray's menu; the item handler stays. Fails when there is no such tray or the
  // table is unusable (the tray then keeps its menu).
  virtual Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string tooltip) = 0;


  // Shows the question in a dialog of its own (on top, not tied to any window) and returns at
  // once; on_answer gets the practitioner's answer on the main thread, once. Closing the dialog
  // answers kDecline. When the loop ends while the dialog is open, the dialog goes and on_answer
  // is never called: nothing may depend on an answer coming.
  virtual void ask(Question question, std::function<void(Answer)> on_answer) = 0;

  // Shows the desktop's About dialog for the product: its name, `about.version` and
  // `about.details`. A second call while one is open brings that one forward with the new text.
  virtual void show_about(AboutBox about) = 0;

  // Asks the loop to end with code: the run-event handler sees kExitRequested at once, then the
  // windows are destroyed (without close requests), the loop ends and kExit follows. False when
  // the request cannot be delivered (the loop is gone).
  virtual bool exit(int code) = 0;
  // As exit(0), and the process starts itself again with the same command line once the loop
  // has ended and kExit was handled.
  virtual bool restart() = 0;
};

}  // namespace tessaline
