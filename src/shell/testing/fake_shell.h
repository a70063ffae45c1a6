#pragma once

// A shell without a display for tests: it records windows, emitted events, posted tasks, menus
// and the tray, and lets a test play the part of the page, the practitioner and the event loop
// (invoke a command, click a menu or tray item, close a window, end the loop).
//
// Like the real shell it starts with the configured setup window ("setup", hidden, 480 x 720).
// Window, menu and tray calls made on a thread other than the one that created the fake are
// reported as test failures (the real shell allows them on the main thread only). emit(),
// run_on_main_thread(), deliver_second_instance() and Responder work from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace tessaline::testing {

struct FakeWindow {
  std::string label;
  std::string url;       // dashboard windows: options.url; the setup window: its page
  WindowOptions options; // as given to create_window (empty for the setup window)
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  Size size;
  std::vector<std::string> scripts;  // run_script calls, in order
  std::vector<std::string> loads;    // load_url calls, in order (url holds the last)
  int show_count = 0;
  int focus_count = 0;
  // unload_page freed the page; showing or focusing the window brings it back.
  bool page_unloaded = false;
};

struct EmittedEvent {
  std::string event;
  Json payload;
  // Whether the setup window was visible when the event went out; known only for events emitted
  // on the main thread (window state belongs to it).
  std::optional<bool> setup_window_visible{};
};

// The page's view of one invoke: answered once the command resolves or rejects, possibly later
// and from another thread.
class FakeReply {
 public:
  bool answered() const;
  // Waits for the answer; false when none came within the timeout.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Only after answered(): the outcome (value or error text).
  Result<Json> outcome() const;

 private:
  friend class FakeShell;
  void set(Result<Json> outcome);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<Result<Json>> outcome_;
};

struct FakeShellOptions {
  bool with_setup_window = true;
  AppIdentity identity{"Tessaline", "0.1.1078", "com.tessaline.desktop", {"tessaline"}};
  std::vector<std::string> start_urls;
};

class FakeShell final : public Shell {
 public:
  FakeShell();
  explicit FakeShell(FakeShellOptions options);
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;
  ~FakeShell() override;

  // ----- Shell -----
  const AppIdentity& identity() const override { return options_.identity; }
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_run_event_handler(RunEventHandler handler) override;
  void set_menu_handler(std::function<void(const std::string&)> handler) override;
  void set_deep_link_handler(
      std::function<void(const std::vector<std::string>&)> handler) override;
  void set_second_instance_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override;
  std::vector<std::string> start_urls() const override { return options_.start_urls; }
  bool deliver_second_instance(std::vector<std::string> args, std::string cwd) override;

  bool has_window(std::string_view label) const override;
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
  void warm_up_external_pages(const std::string& origin_url) override;
  Status unload_page(std::string_view label, PageSnapshot snapshot) override;

  bool emit(std::string event, Json payload) override;
  bool run_on_main_thread(std::function<void()> task) override;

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

  // ----- what was recorded -----
  // The window with this label, or nullptr. The pointer is valid until the window is closed.
  const FakeWindow* window(std::string_view label) const;
  std::vector<std::string> created_labels() const { return created_labels_; }
  // The origins given to warm_up_external_pages, in order.
  const std::vector<std::string>& warm_ups() const { return warm_ups_; }
  // Emitted events in order (thread-safe copy).
  std::vector<EmittedEvent> events() const;
  void clear_events();
  std::size_t pending_tasks() const;
  // Runs queued tasks, including those they queue in turn, until the queue is empty or max_tasks
  // ran. Returns how many ran. Call on the thread that created the fake.
  std::size_t run_pending_tasks(std::size_t max_tasks = 10000);
  // Waits (running nothing) until at least count tasks are queued; false on timeout.
  bool wait_for_tasks(std::size_t count, std::chrono::milliseconds timeout) const;
  const std::vector<Submenu>& application_menu() const { return app_menu_; }
  const TrayOptions* tray(std::string_view id) const;
  // Desktop notifications in order.
  const std::vector<std::string>& notifications() const { return notifications_; }
  // Every question asked, in order, and how many are still open (unanswered).
  const std::vector<Question>& questions() const { return questions_; }
  std::size_t open_questions() const { return open_questions_.size(); }
  // The About dialogs shown, in order.
  const std::vector<AboutBox>& about_boxes() const { return about_boxes_; }
  std::optional<int> exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_requested_; }
  bool loop_ended() const;

  // ----- fault injection -----
  // The next `count` create_window calls fail with `text`.
  void fail_window_creation(std::string text, int count = 1);
  // create_tray fails with `text` (also for a readable icon).
  void fail_tray_creation(std::string text);
  // Every set_tray_menu call fails with `text` and changes nothing.
  void fail_tray_menu(std::string text);

  // ----- playing the page, the practitioner and the loop -----
  // A page in `label` invokes cmd. Without a handler it is rejected as the real shell does.
  std::shared_ptr<FakeReply> invoke(std::string label, std::string cmd, Json args = nullptr);
  // The practitioner asks to close a window: the window-event handler decides; on kProceed the
  // window is gone. Error when there is no such window.
  Result<CloseAnswer> request_close(std::string_view label);
  // The window gains the focus (others lose it); the handler sees kFocusGained.
  Status give_focus(std::string_view label);
  void set_minimized(std::string_view label, bool minimized);
  // A page in `label` loads or navigates to url: the window's url changes and its page-load
  // handler runs.
  Status load_page(std::string_view label, std::string url);
  // A page in `label` asks for a new window; its new-window handler runs.
  Status request_new_window(std::string_view label, std::string url);
  // A custom application-menu item is chosen (ids of standard items are not reported). An id
  // that is not in the installed menu is a test failure: the real shell could not report it.
  void choose_menu_item(const std::string& id);
  // As choose_menu_item, for the tray's current menu.
  void choose_tray_item(std::string_view tray_id, const std::string& item_id);
  void click_tray_icon(std::string_view tray_id);
  // The practitioner answers the oldest open question; a test failure when none is open.
  void answer_question(Answer answer);
  void send_run_event(RunEvent event);
  // Ends the loop as the real shell does after exit(): windows go, kExit is reported, and from
  // then on run_on_main_thread and emit return false.
  void end_loop();

 private:
  void check_main_thread(const char* call) const;
  FakeWindow* find(std::string_view label);
  const FakeWindow* find(std::string_view label) const;
  static Error no_window(std::string_view label);

  FakeShellOptions options_;
  std::thread::id main_thread_;

  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const std::vector<std::string>&)> deep_link_handler_;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler_;

  std::vector<FakeWindow> windows_;  // in creation order
  std::vector<std::string> created_labels_;
  std::vector<std::string> notifications_;
  std::vector<Question> questions_;
  std::deque<std::function<void(Answer)>> open_questions_;
  std::vector<AboutBox> about_boxes_;
  std::vector<std::string> warm_ups_;
  std::vector<Submenu> app_menu_;
  std::vector<TrayOptions> trays_;
  std::deque<std::string> window_failures_;
  std::optional<std::string> tray_failure_;
  std::optional<std::string> tray_menu_failure_;
  std::optional<int> exit_code_;
  bool restart_requested_ = false;

  mutable std::mutex mutex_;  // guards the members below
  mutable std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<EmittedEvent> events_;
  bool loop_ended_ = false;
};

}  // namespace tessaline::testing
