#pragma once

// Internals of the wx shell, shared by its .cpp files only.

#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/bridge_router.h"
#include "shell/permissions.h"
#include "shell/shell.h"
#include "shell/wx/compat.h"
#include "shell/wx/status_notifier.h"
#include "shell/wx/wx_shell.h"

class wxWebView;
class wxMenu;
class wxMenuBar;

namespace tessaline {

class WxShell;

// The one road to the main thread. Shared with Responders, which may outlive the shell: once the
// loop has ended post() refuses everything, so no task can reach a shell that is gone.
// Tasks run in the order they were posted, each as an event of its own, so that a task that runs
// a loop of its own (a dialog) does not hold the ones after it back.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Safe from any thread. False once closed.
  bool post(std::function<void()> task);
  // Refuses every later post and drops the tasks not run yet. Main thread, after the loop.
  void close();
  // While held, posted tasks wait, in order, until release(). Main thread.
  void hold();
  void release();

 private:
  // Asks the toolkit to run the next waiting task. Called with mutex_ held.
  void schedule_next();
  void run_next();

  std::mutex mutex_;
  bool open_ = true;
  bool held_ = false;
  bool scheduled_ = false;  // a run_next event is on its way
  std::deque<std::function<void()>> waiting_;
};

// A top-level window with one web view.
class WebFrame : public wxFrame {
 public:
  enum class Kind { kHostPage, kExternalPage };
  WebFrame(WxShell& shell, std::string label, Kind kind, const std::string& title);
  ~WebFrame() override;

  // Creates the frame's web view; with `related`, in the web process of that view.
  bool create_view(wxWebView* related = nullptr);
  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  wxWebView* view() const { return view_; }
  // The inner size the host asked for, kept across menu-bar changes.
  void set_inner_size(Size size);
  // The smallest inner size: the page never gets less, whatever the menu bar and the window
  // manager's frame take.
  void set_min_inner_size(Size size);
  void install_menu_bar(wxMenuBar* bar);

  // Host pages: the page's address, to load it again after unload_view(). External pages: the
  // address the window was opened at.
  const std::string& page_url() const { return page_url_; }
  void set_page_url(std::string url) { page_url_ = std::move(url); }
  // Destroys the web view (and so frees its web process when no other view shares it).
  void unload_view();

  // Host pages that were unloaded: events wait until the reloaded page is ready.
  struct Reload {
    std::string snapshot = "null";
    std::function<std::string(const std::string&)> restore_script;
    std::vector<std::string> held_events;  // event scripts, in the order they were emitted
    bool loading = false;                  // a new view is loading the page
  };
  std::optional<Reload> reload;
  // Host pages that were unloaded: true in the page once it stands on the screen it was brought
  // back for ("" for at once).
  std::string ready_script;
  // A show (or focus) asked for while the page was away: it takes effect once the page is back
  // and ready, or at the deadline. Ticks of back_timer() check.
  struct HeldShow {
    bool focus = false;
    bool page_back = false;  // the screen and the events are in the page
    bool asking = false;     // ready_script is being evaluated
    std::chrono::steady_clock::time_point deadline;
  };
  std::optional<HeldShow> held_show;
  wxTimer& back_timer() { return back_timer_; }

  // External pages: shown once the page has started to arrive.
  bool ready_to_show = false;
  wxTimer& show_timer() { return show_timer_; }
  // External pages: the address last asked for, whether its page has arrived, how often it was
  // asked for again because its load had not started (or was dropped), and when the page was
  // last loaded again after its web process ended.
  std::string requested_url;
  std::string shown_url;  // the last address the view reported, other than none or about:blank
  bool page_arrived = false;
  int load_retries = 0;
  std::optional<std::chrono::steady_clock::time_point> reloaded_after_process_end;
  std::function<void()> on_page_process_ended_again;
  wxTimer& load_timer() { return load_timer_; }

 private:
  void on_close(wxCloseEvent& event);
  void on_activate(wxActivateEvent& event);
  void on_menu(wxCommandEvent& event);
  void on_size(wxSizeEvent& event);
  // Sets the frame's minimum from min_inner_size_ when `always` or when the decorations around
  // the page have changed since the last time.
  void apply_min_inner_size(bool always);

  WxShell& shell_;
  std::string label_;
  Kind kind_;
  wxWebView* view_ = nullptr;
  Size inner_size_;
  Size min_inner_size_;
  wxSize applied_extra_;
  std::string page_url_;
  wxTimer show_timer_;
  wxTimer load_timer_;
  wxTimer back_timer_;
};

// One tray icon: shown as a StatusNotifierItem where the panel takes one, and as the toolkit's
// XEmbed icon (this wxTaskBarIcon) everywhere else; the menu, tooltip and handlers are the same.
class TrayIcon : public wxTaskBarIcon {
 public:
  TrayIcon(WxShell& shell, TrayOptions options);
  ~TrayIcon() override;
  // Reads the image; an unreadable one fails the tray.
  Status load_image(const std::filesystem::path& path);
  // Publishes the icon: the StatusNotifierItem where there is a session bus, else at once the
  // XEmbed icon. `item_id` names the item on the bus, `name` is its readable name.
  Status show(const std::string& item_id, const std::string& name);
  void set_menu(std::vector<MenuItem> menu);
  Status set_tooltip(std::string tooltip);
  const TrayOptions& options() const { return options_; }
  // Reports item_id to the tray's handler if the current menu holds it.
  bool choose(const std::string& item_id);
  // "status-notifier", "embedded" or "none": where the icon is shown now.
  std::string presentation() const;

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  void on_menu(wxCommandEvent& event);
  void on_left_click(wxTaskBarIconEvent& event);
  void on_right_click(wxTaskBarIconEvent& event);
  // Runs click() once no mouse button is held down any more (at once when none is).
  void when_released(std::function<void()> click);
  void pop_up_menu();
  // Shows or removes the XEmbed icon.
  Status show_embedded(bool show);

  WxShell& shell_;
  TrayOptions options_;
  wxIcon icon_;
  std::map<int, std::string> ids_;
  std::unique_ptr<StatusNotifier> notifier_;
  bool embedded_ = false;
  // Polls the buttons while a click waits for its release; the click waiting, if any.
  wxTimer release_timer_;
  std::function<void()> after_release_;
};

class QuestionDialog;

class WxShell final : public Shell, private BridgeHost {
 public:
  WxShell(AppConfig config, PermissionSet permissions, std::vector<std::string> args,
          std::shared_ptr<MainQueue> queue, WxShellOptions& options);
  ~WxShell() override;

  // ----- Shell -----
  const AppIdentity& identity() const override { return config_.identity; }
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override {
    window_event_handler_ = std::move(handler);
  }
  void set_run_event_handler(RunEventHandler handler) override { run_event_handler_ = std::move(handler); }
  void set_menu_handler(std::function<void(const std::string&)> handler) override {
    menu_handler_ = std::move(handler);
  }
  void set_deep_link_handler(std::function<void(const std::vector<std::string>&)> handler) override {
    deep_link_handler_ = std::move(handler);
  }
  void set_second_instance_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override {
    second_instance_handler_ = std::move(handler);
  }
  std::vector<std::string> start_urls() const override;
  bool deliver_second_instance(std::vector<std::string> args, std::string cwd) override;

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  std::vector<std::string> window_labels() const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Result<bool> is_window_focused(std::string_view label) const override;
  Status run_script(std::string_view label, std::string_view script) override;
  Status set_window_size(std::string_view label, Size inner_size) override;
  Status create_window(WindowOptions options) override;
  Status load_url(std::string_view label, const std::string& url) override;

  bool emit(std::string event, Json payload) override;
  bool run_on_main_thread(std::function<void()> task) override { return queue_->post(std::move(task)); }
  // Tasks not run yet, and those posted meanwhile, wait until release_main_thread_tasks(), in
  // order (while the tray menu is open). Main thread.
  void hold_main_thread_tasks() { queue_->hold(); }
  void release_main_thread_tasks() { queue_->release(); }

  Status set_application_menu(std::vector<Submenu> menu_bar) override;
  Status create_tray(TrayOptions options) override;
  bool has_tray(std::string_view id) const override;
  Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) override;
  Status set_tray_tooltip(std::string_view id, std::string tooltip) override;
  void notify(std::string body) override;
  void ask(Question question, std::function<void(Answer)> on_answer) override;
  void show_about(AboutBox about) override;

  bool exit(int code) override;
  bool restart() override;

  void warm_up_external_pages(const std::string& origin_url) override;
  Status unload_page(std::string_view label, PageSnapshot snapshot) override;

  // ----- used by the shell's own parts -----
  // See set_program_icon in wx_shell.h.
  Status set_program_icon(const std::filesystem::path& png);
  Status create_configured_windows();
  WebFrame* find(std::string_view label) const;
  void forget(WebFrame* frame);
  CloseAnswer window_event(const std::string& label, WindowEventKind kind);
  bool exiting() const { return exiting_; }
  // A menu-bar item was chosen in `frame`.
  void on_menu_id(WebFrame& frame, int id);
  TrayIcon* tray(std::string_view id) const;
  std::string tray_item_id(const std::string& tray_id) const;
  // An open question was answered; its dialog is going.
  void forget_question(QuestionDialog* dialog);
  // Ends the loop now: windows and tray go without close requests.
  void end_loop();
  void report_ready();
  void report_exit();
  ShellOutcome outcome() const { return ShellOutcome{exit_code_, restart_, {}}; }
  compat::SchemeResponse serve(const std::string& uri) const;

 private:
  // ----- BridgeHost -----
  std::optional<std::string> host_page_url(std::string_view label) const override;
  void resize_window(std::string_view label, Size inner_size) override;
  void open_url(const std::string& url) override;
  void pick_folder(std::string_view label, const FolderPickerOptions& options,
                   std::function<void(std::optional<std::string>)> done) override;
  void evaluate(std::string_view label, const std::string& script) override;

  Error no_window(std::string_view label) const;
  // Host pages: the bridge, the handlers and the page itself, into the frame's (new) view.
  void load_host_page(WebFrame& frame);
  // Loads an unloaded host page again; its events wait for its first host command.
  void reload_page(WebFrame& frame);
  // The page of `label` made a host-command call: a reloaded page gets its screen back and the
  // events it missed.
  void page_ready(const std::string& label);
  // Ends the wait of an unloaded page: the events held for it go to it now, in order.
  void release_held_events(WebFrame& frame);
  // A show or focus of a window whose page is loading again: held until the page is ready.
  void hold_show(WebFrame& frame, bool focus);
  void held_show_tick(WebFrame& frame);
  void end_held_show(WebFrame& frame);
  // Loads url into the external page's view and watches that the load starts: one that has not
  // within kPageStartWaitMs is asked for again, up to kPageStartRetries times.
  void load_external_page(WebFrame& frame, const std::string& url);
  void external_load_overdue(WebFrame& frame);
  // The web process of an external page ended: the page is loaded again where it was.
  void external_process_ended(WebFrame& frame);
  // The view new windows with external pages are related to: an open one's, or the warm one.
  wxWebView* external_process_view() const;
  void drop_warm_view();
  // Shows waiting windows with external pages in creation order, as far as they are ready (all
  // of them with `all`).
  void show_waiting_windows(bool all = false);
  Result<wxMenuBar*> build_menu_bar(const std::vector<Submenu>& table);
  // Removes the open questions' dialogs, unanswered.
  void dismiss_questions();

  AppConfig config_;
  std::vector<std::string> args_;
  std::shared_ptr<MainQueue> queue_;
  WxShellOptions& options_;
  BridgeRouter router_;

  WindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const std::vector<std::string>&)> deep_link_handler_;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler_;

  std::vector<WebFrame*> frames_;  // in creation order; owned by wx
  std::vector<WebFrame*> waiting_;  // windows with external pages not shown yet, in creation order
  wxFrame* warm_frame_ = nullptr;    // hidden; holds the view that warms the external pages' process
  wxWebView* warm_view_ = nullptr;
  std::vector<Submenu> menu_table_;
  std::map<std::string, int> custom_ids_;  // item id -> wx id, shared by every window's bar
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  wxIcon program_icon_;  // shown with notifications; not IsOk() until set_program_icon
  std::vector<QuestionDialog*> questions_;  // open ones, in the order asked; owned by wx
  bool exit_requested_ = false;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace tessaline
