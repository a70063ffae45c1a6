/*
 * Plays the desktop shell in memory for tests: calls that would change windows, menus or trays
 * change plain records, and the test acts as the user and the main loop. Commands go in through
 * invoke and come back through a FakeReply, while closes, focus changes and menu choices reach the
 * handlers set beforehand. Posted work waits in a queue until run_pending_tasks runs it on the
 * thread that built the shell. Within FakeShell one mutex guards the task queue, the events and
 * the loop-ended flag; the other state has no lock and relies on main-thread use.
 */
#include "shell/testing/fake_shell.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "shell/setup_window.h"

namespace tessaline::testing {

// ----- FakeReply -----

bool FakeReply::answered() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

// The predicate form returns at once if the answer is already there, ignores spurious wake-ups,
// and gives false only when the timeout passes with no outcome.
bool FakeReply::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
}

// An unanswered reply also reads as an error here, so call answered() or wait_for() first to tell
// it from a real rejection.
Result<Json> FakeReply::outcome() const {
  std::lock_guard lock(mutex_);
  if (!outcome_) return make_error("no answer yet");
  return *outcome_;
}

// May run on whichever thread answers the command. The first outcome is kept and a second one
// fails the test without replacing it. Waiters are woken after the lock is released, so they need
// not block on it again.
void FakeReply::set(Result<Json> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) {
      ADD_FAILURE() << "a command was answered twice";
      return;
    }
    outcome_.emplace(std::move(outcome));
  }
  cv_.notify_all();
}

// ----- construction -----

FakeShell::FakeShell() : FakeShell(FakeShellOptions{}) {}

// The constructing thread becomes the main thread for every later check, so build the shell on the
// thread that will run its tasks.
FakeShell::FakeShell(FakeShellOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  if (options_.with_setup_window) {
    FakeWindow setup;
    setup.label = std::string(kSetupWindowLabel);
    setup.url = "tessaline-app://setup/index.html";
    setup.size = Size{480, 720};
    windows_.push_back(std::move(setup));
  }
}

FakeShell::~FakeShell() {
  // A worker that is still handing over a task (run_on_main_thread wakes the waiters under the
  // lock) finishes before the condition variable goes.
  std::lock_guard lock(mutex_);
  loop_ended_ = true;
}

// Records a test failure but does not stop the call, which still goes on and returns its usual
// result.
void FakeShell::check_main_thread(const char* call) const {
  if (std::this_thread::get_id() != main_thread_) {
    ADD_FAILURE() << call << " was called off the main thread; post it with run_on_main_thread";
  }
}

Error FakeShell::no_window(std::string_view label) {
  return make_error("no window labelled " + std::string(label));
}

// Gives a pointer into windows_, or null for an unknown label. Use it before windows_ changes, and
// look the window up again after running a handler that could close it.
FakeWindow* FakeShell::find(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const FakeWindow& w) { return w.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const FakeWindow* FakeShell::find(std::string_view label) const {
  return const_cast<FakeShell*>(this)->find(label);
}

// ----- hooks -----

void FakeShell::set_command_handler(CommandHandler handler) {
  check_main_thread("set_command_handler");
  command_handler_ = std::move(handler);
}
void FakeShell::set_window_event_handler(WindowEventHandler handler) {
  check_main_thread("set_window_event_handler");
  window_event_handler_ = std::move(handler);
}
void FakeShell::set_run_event_handler(RunEventHandler handler) {
  check_main_thread("set_run_event_handler");
  run_event_handler_ = std::move(handler);
}
void FakeShell::set_menu_handler(std::function<void(const std::string&)> handler) {
  check_main_thread("set_menu_handler");
  menu_handler_ = std::move(handler);
}
void FakeShell::set_deep_link_handler(
    std::function<void(const std::vector<std::string>&)> handler) {
  check_main_thread("set_deep_link_handler");
  deep_link_handler_ = std::move(handler);
}
void FakeShell::set_second_instance_handler(
    std::function<void(const std::vector<std::string>&, const std::string&)> handler) {
  check_main_thread("set_second_instance_handler");
  second_instance_handler_ = std::move(handler);
}

// Nothing is delivered until the queued task runs. Deep links found in the arguments go out first,
// then the second-instance handler gets the full argument list, links included. The result is
// false if the loop has already ended.
bool FakeShell::deliver_second_instance(std::vector<std::string> args, std::string cwd) {
  return run_on_main_thread([this, args = std::move(args), cwd = std::move(cwd)] {
    std::vector<std::string> urls = deep_link_urls(args, options_.identity.deep_link_schemes);
    if (!urls.empty() && deep_link_handler_) deep_link_handler_(urls);
    if (second_instance_handler_) second_instance_handler_(args, cwd);
  });
}

// ----- windows -----

bool FakeShell::has_window(std::string_view label) const {
  check_main_thread("has_window");
  return find(label) != nullptr;
}

std::vector<std::string> FakeShell::window_labels() const {
  check_main_thread("window_labels");
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.label);
  return labels;
}

// Showing a window also brings back an unloaded page, but leaves focus as it was. show_count rises
// even if the window was already visible, so tests can spot repeated calls.
Status FakeShell::show_window(std::string_view label) {
  check_main_thread("show_window");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->visible = true;
  w->page_unloaded = false;
  ++w->show_count;
  return {};
}

Status FakeShell::hide_window(std::string_view label) {
  check_main_thread("hide_window");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->visible = false;
  w->focused = false;
  return {};
}

// The program's own request for focus: it moves the flag and sends no focus events. give_focus is
// the counterpart that reports the change to the window event handler.
Status FakeShell::focus_window(std::string_view label) {
  check_main_thread("focus_window");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  for (auto& other : windows_) other.focused = false;
  w->focused = true;
  w->page_unloaded = false;
  ++w->focus_count;
  return {};
}

Status FakeShell::unminimize_window(std::string_view label) {
  check_main_thread("unminimize_window");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->minimized = false;
  return {};
}

Result<bool> FakeShell::is_window_focused(std::string_view label) const {
  check_main_thread("is_window_focused");
  const FakeWindow* w = find(label);
  if (!w) return no_window(label);
  return w->focused;
}

Status FakeShell::run_script(std::string_view label, std::string_view script) {
  check_main_thread("run_script");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->scripts.emplace_back(script);
  return {};
}

Status FakeShell::load_url(std::string_view label, const std::string& url) {
  check_main_thread("load_url");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  // options.label is set only for windows made by create_window, which refuses an empty one. The
  // setup window from the constructor leaves it unset and so is turned away here.
  if (w->options.label.empty()) return make_error("window " + std::string(label) + " has no external page");
  w->loads.push_back(url);
  w->url = url;
  return {};
}

Status FakeShell::set_window_size(std::string_view label, Size inner_size) {
  check_main_thread("set_window_size");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->size = inner_size;
  return {};
}

void FakeShell::warm_up_external_pages(const std::string& origin_url) {
  check_main_thread("warm_up_external_pages");
  warm_ups_.push_back(origin_url);
}

// Only a hidden window with a loaded page can be unloaded; a second call fails until show_window
// or focus_window clears the flag. The snapshot argument is ignored.
Status FakeShell::unload_page(std::string_view label, PageSnapshot) {
  check_main_thread("unload_page");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  if (w->visible) return make_error("window " + std::string(label) + " is shown");
  if (w->page_unloaded) return make_error("the page of window " + std::string(label) + " is unloaded");
  w->page_unloaded = true;
  return {};
}

Status FakeShell::create_window(WindowOptions options) {
  check_main_thread("create_window");
  // Queued failures come before the label checks, and each call uses up one, so even a call with a
  // bad label consumes a planned failure.
  if (!window_failures_.empty()) {
    std::string text = std::move(window_failures_.front());
    window_failures_.pop_front();
    return make_error(std::move(text));
  }
  if (options.label.empty()) return make_error("a window needs a label");
  if (find(options.label)) return make_error("a window labelled " + options.label + " exists");
  FakeWindow w;
  w.label = options.label;
  w.url = options.url;
  w.size = options.inner_size;
  w.visible = true;
  // The fields above are copied out before options is moved, and the label is recorded from w
  // because options.label can no longer be relied on.
  w.options = std::move(options);
  created_labels_.push_back(w.label);
  windows_.push_back(std::move(w));
  return {};
}

// ----- events and tasks -----

bool FakeShell::emit(std::string event, Json payload) {
  std::optional<bool> setup_visible;
  if (std::this_thread::get_id() == main_thread_) {
    const FakeWindow* setup = find("setup");
    setup_visible = setup && setup->visible;
  }
  std::lock_guard lock(mutex_);
  if (loop_ended_) return false;
  events_.push_back(EmittedEvent{std::move(event), std::move(payload), setup_visible});
  return true;
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Queues the task even when called on the main thread, so it does not run inside the caller. After
// the loop has ended the task is discarded and the result is false.
bool FakeShell::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(task));
    tasks_cv_.notify_all();
  }
  return true;
}

std::size_t FakeShell::pending_tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// Waits for tasks to be queued, not run: the count is the present queue length, so tasks already
// taken by run_pending_tasks no longer count towards it.
bool FakeShell::wait_for_tasks(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return tasks_cv_.wait_for(lock, timeout, [&] { return tasks_.size() >= count; });
}

// Tasks run in posting order, and those posted by a running task join the same pass while
// max_tasks allows. With two tasks queued that each post one more and a limit of 3, it runs the
// first two and one new task, returns 3 and leaves one waiting.
std::size_t FakeShell::run_pending_tasks(std::size_t max_tasks) {
  check_main_thread("run_pending_tasks");
  std::size_t ran = 0;
  while (ran < max_tasks) {
    // The task is taken out under the lock but called after it is released, because a task may
    // itself post, emit or end the loop, and each of those takes the same mutex.
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

bool FakeShell::loop_ended() const {
  std::lock_guard lock(mutex_);
  return loop_ended_;
}

// ----- menus and tray -----

namespace {

// Only kItem entries need an id and a text; other kinds may leave them blank. Standard entries
// pass for the application menu, which sends true, and fail for tray menus, which send false.
Status check_menu_table(const std::vector<MenuItem>& items, bool allow_standard) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::kItem && (item.id.empty() || item.text.empty())) {
      return make_error("a menu item needs an id and a text");
    }
    if (item.kind == MenuItem::Kind::kStandard && !allow_standard) {
      return make_error("standard items belong in the application menu only");
    }
  }
  return {};
}

}  // namespace

Status FakeShell::set_application_menu(std::vector<Submenu> menu_bar) {
  check_main_thread("set_application_menu");
  // The whole bar is checked before it is stored, so one bad submenu leaves the previous menu in
  // place.
  for (const auto& submenu : menu_bar) {
    if (submenu.title.empty()) return make_error("a submenu needs a title");
    if (Status s = check_menu_table(submenu.items, true); !s) return s;
  }
  app_menu_ = std::move(menu_bar);
  return {};
}

Status FakeShell::create_tray(TrayOptions options) {
  check_main_thread("create_tray");
  // Unlike the queued window failures, this one is not used up: once set, it makes each later tray
  // creation fail.
  if (tray_failure_) return make_error(*tray_failure_);
  if (has_tray(options.id)) return make_error("a tray icon with id " + options.id + " exists");
  std::error_code ec;
  // The error_code overload turns a file system error into a plain false, so an unreadable path
  // gives an error status and not an exception.
  if (!std::filesystem::is_regular_file(options.icon_path, ec)) {
    return make_error("Could not read the tray icon " + options.icon_path.string());
  }
  if (Status s = check_menu_table(options.menu, false); !s) return s;
  trays_.push_back(std::move(options));
  return {};
}

const TrayOptions* FakeShell::tray(std::string_view id) const {
  for (const auto& t : trays_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

bool FakeShell::has_tray(std::string_view id) const {
  check_main_thread("has_tray");
  return tray(id) != nullptr;
}

Status FakeShell::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  check_main_thread("set_tray_menu");
  // tray() hands out a const pointer for tests to inspect; the cast lets this non-const method
  // change the entry in its own list.
  auto* t = const_cast<TrayOptions*>(tray(id));
  if (!t) return make_error("no tray icon with id " + std::string(id));
  if (tray_menu_failure_) return make_error(*tray_menu_failure_);
  if (Status s = check_menu_table(menu, false); !s) return s;
  t->menu = std::move(menu);
  return {};
}

Status FakeShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  check_main_thread("set_tray_tooltip");
  auto* t = const_cast<TrayOptions*>(tray(id));
  if (!t) return make_error("no tray icon with id " + std::string(id));
  t->tooltip = std::move(tooltip);
  return {};
}

void FakeShell::notify(std::string body) {
  check_main_thread("notify");
  notifications_.push_back(std::move(body));
}

// Returns at once without an answer. The question stays in questions_ as a record, while its
// callback waits in open_questions_ for answer_question.
void FakeShell::ask(Question question, std::function<void(Answer)> on_answer) {
  check_main_thread("ask");
  questions_.push_back(std::move(question));
  open_questions_.push_back(std::move(on_answer));
}

void FakeShell::show_about(AboutBox about) {
  check_main_thread("show_about");
  about_boxes_.push_back(std::move(about));
}

void FakeShell::answer_question(Answer answer) {
  check_main_thread("answer_question");
  if (open_questions_.empty()) {
    ADD_FAILURE() << "no question is open";
    return;
  }
  // Questions are answered oldest first. The callback leaves the queue before it runs, so it can
  // ask another question, which then waits its turn at the back.
  std::function<void(Answer)> on_answer = std::move(open_questions_.front());
  open_questions_.pop_front();
  if (on_answer) on_answer(answer);
}

// ----- exit -----

bool FakeShell::exit(int code) {
  check_main_thread("exit");
  if (loop_ended()) return false;
  if (!exit_code_) {
    // Stored before the handler is called, so a handler that calls exit again finds the code set
    // and does not start another round.
    exit_code_ = code;
    if (run_event_handler_) run_event_handler_(RunEvent::kExitRequested);
  }
  return true;
}

// Goes through exit, so the exit handler runs before restart_requested_ is set, and an exit code
// recorded earlier stays in place.
bool FakeShell::restart() {
  if (!exit(0)) return false;
  restart_requested_ = true;
  return true;
}

// A second call does nothing. The flag is set and the queue emptied under one lock, so no other
// thread can slip a task in between. kExit goes out last, when the windows are already gone.
void FakeShell::end_loop() {
  check_main_thread("end_loop");
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return;
    loop_ended_ = true;
    tasks_.clear();
  }
  windows_.clear();
  // Open dialogs go with the loop, unanswered.
  open_questions_.clear();
  if (run_event_handler_) run_event_handler_(RunEvent::kExit);
}

// ----- playing the other side -----

std::shared_ptr<FakeReply> FakeShell::invoke(std::string label, std::string cmd, Json args) {
  check_main_thread("invoke");
  auto reply = std::make_shared<FakeReply>();
  Responder responder([reply](Result<Json> outcome) { reply->set(std::move(outcome)); });
  if (!command_handler_) {
    responder.reject(unknown_command_text(cmd));
    return reply;
  }
  command_handler_(CommandCall{std::move(label), std::move(cmd), std::move(args)}, responder);
  return reply;
}

Result<CloseAnswer> FakeShell::request_close(std::string_view label) {
  check_main_thread("request_close");
  if (!find(label)) return no_window(label);
  // The label may be a view into the window's own data, which the handler could destroy, so the
  // event and the later removal use a copy.
  std::string copy(label);
  CloseAnswer answer = CloseAnswer::kProceed;
  if (window_event_handler_) {
    answer = window_event_handler_(WindowEvent{copy, WindowEventKind::kCloseRequested});
  }
  // A window closes unless the handler says otherwise, also when no handler is set. Removal goes
  // by label, so it does no harm if the handler has already removed the window.
  if (answer == CloseAnswer::kProceed) {
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const FakeWindow& w) { return w.label == copy; }),
                   windows_.end());
  }
  return answer;
}

// Acts as the user or the window system moving focus: windows that lose it are reported before the
// one that gains it. A window that already has focus still gets kFocusGained, but no kFocusLost
// comes first.
Status FakeShell::give_focus(std::string_view label) {
  check_main_thread("give_focus");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  std::string copy(label);
  for (auto& other : windows_) {
    if (other.focused && other.label != copy) {
      other.focused = false;
      if (window_event_handler_) {
        window_event_handler_(WindowEvent{other.label, WindowEventKind::kFocusLost});
      }
    }
  }
  // The handler may have closed windows; look the window up again.
  w = find(copy);
  if (!w) return no_window(copy);
  w->focused = true;
  if (window_event_handler_) window_event_handler_(WindowEvent{copy, WindowEventKind::kFocusGained});
  return {};
}

void FakeShell::set_minimized(std::string_view label, bool minimized) {
  if (FakeWindow* w = find(label)) w->minimized = minimized;
}

// Reports a navigation made by the page itself: the address changes and on_page_load is called.
// load_url is the program's side; it logs the address in loads and does not call that handler.
Status FakeShell::load_page(std::string_view label, std::string url) {
  check_main_thread("load_page");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  w->url = url;
  // Copy the handler: it may close the window.
  auto handler = w->options.on_page_load;
  if (handler) handler(url);
  return {};
}

// Only passes the address to the window's on_new_window handler; no window is added unless the
// handler does so.
Status FakeShell::request_new_window(std::string_view label, std::string url) {
  check_main_thread("request_new_window");
  FakeWindow* w = find(label);
  if (!w) return no_window(label);
  auto handler = w->options.on_new_window;
  if (handler) handler(url);
  return {};
}

namespace {

bool has_item(const std::vector<MenuItem>& items, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const MenuItem& item) {
    return item.kind == MenuItem::Kind::kItem && item.id == id;
  });
}

}  // namespace

// The id must be in the menu set last, as a kItem entry, or the test fails and no handler runs.
// This catches a test choosing something the user could not see.
void FakeShell::choose_menu_item(const std::string& id) {
  check_main_thread("choose_menu_item");
  bool found = std::any_of(app_menu_.begin(), app_menu_.end(),
                           [&](const Submenu& submenu) { return has_item(submenu.items, id); });
  if (!found) {
    ADD_FAILURE() << "the application menu has no item " << id;
    return;
  }
  if (menu_handler_) menu_handler_(id);
}

void FakeShell::choose_tray_item(std::string_view tray_id, const std::string& item_id) {
  check_main_thread("choose_tray_item");
  const TrayOptions* t = tray(tray_id);
  if (!t) {
    ADD_FAILURE() << "no tray icon with id " << tray_id;
    return;
  }
  if (!has_item(t->menu, item_id)) {
    ADD_FAILURE() << "the tray menu has no item " << item_id;
    return;
  }
  // A copy is called, since the handler may change the trays while it runs.
  auto handler = t->on_menu_item;
  if (handler) handler(item_id);
}

void FakeShell::click_tray_icon(std::string_view tray_id) {
  check_main_thread("click_tray_icon");
  const TrayOptions* t = tray(tray_id);
  if (!t) {
    ADD_FAILURE() << "no tray icon with id " << tray_id;
    return;
  }
  auto handler = t->on_left_click;
  if (handler) handler();
}

void FakeShell::send_run_event(RunEvent event) {
  check_main_thread("send_run_event");
  if (run_event_handler_) run_event_handler_(event);
}

// With a count of 2, the next two create_window calls fail with this text and the third goes on to
// the usual checks. Repeated calls add to the queue, and a count of zero or less adds nothing.
void FakeShell::fail_window_creation(std::string text, int count) {
  for (int i = 0; i < count; ++i) window_failures_.push_back(text);
}

void FakeShell::fail_tray_creation(std::string text) { tray_failure_ = std::move(text); }

// Affects set_tray_menu only and stays in force; create_tray can still set a first menu, and an
// unknown tray id is reported ahead of this text.
void FakeShell::fail_tray_menu(std::string text) { tray_menu_failure_ = std::move(text); }

const FakeWindow* FakeShell::window(std::string_view label) const { return find(label); }

}  // namespace tessaline::testing
