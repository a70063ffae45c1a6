#include "windows/dashboard_windows.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/browser.h"
#include "platform/files.h"
#include "settings/run_log.h"
#include "settings/updater_log.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/url.h"
#include "windows/routes.h"

namespace tessaline {

const std::string_view kLinkInterceptionScript = R"JS((function () {
  // Registered first, on the window, in the capture phase: no listener of the page sees the click
  // before this one. The default action (the webview's new-window request) is left alone.
  window.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    var anchor = target.closest('a');
    if (!anchor) return;
    var href = anchor.href;
    if (typeof href !== 'string' || href === '') return;
    if (anchor.getAttribute('target') !== '_blank') return;
    if (href.indexOf('http:') !== 0 && href.indexOf('https:') !== 0) return;
    event.stopImmediatePropagation();
  }, true);
})();
)JS";

namespace {

// encodeURIComponent's form: what the page's decodeURIComponent takes back unchanged.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string_view notice_reason(DashboardNotice notice) {
  switch (notice) {
    case DashboardNotice::kServerRestarting: return "restarting";
    case DashboardNotice::kServerGaveUp: return "gave-up";
    case DashboardNotice::kPortTaken: return "port-taken";
    case DashboardNotice::kPageEnded: return "page-ended";
  }
  return "restarting";
}

bool is_notice_page(std::string_view url) {
  const std::string page = std::string(kHostOrigin) + std::string(kNoticePagePath);
  return url.substr(0, page.size()) == page &&
         (url.size() == page.size() || url[page.size()] == '#' || url[page.size()] == '?');
}

// How long after a restore focus events of other windows than the one it focused are taken for
// late ones of the restore itself.
constexpr std::chrono::seconds kLateRestoreFocus{2};

std::string label_for(unsigned long number) {
  return number == 0 ? std::string("main") : "main-" + std::to_string(number);
}

// The labels of the dashboard windows, in the shell's order.
std::vector<std::string> dashboard_labels(const Shell& shell) {
  std::vector<std::string> labels;
  for (std::string& label : shell.window_labels()) {
    if (is_dashboard_label(label)) labels.push_back(std::move(label));
  }
  return labels;
}

// The windows a restore created, by position in the saved list (empty where creation failed),
// and the updater.log lines of the windows that failed; filled by the tasks the worker posts,
// all of which run on the main thread.
struct CreatedList {
  std::vector<std::optional<std::string>> labels;
  std::vector<std::string> failures;
};

}  // namespace

std::string notice_page_url(DashboardNotice notice, std::string_view detail,
                            std::string_view again_url, const std::vector<std::string>& log_lines) {
  Json state = {{"reason", notice_reason(notice)}, {"detail", detail}, {"log", log_lines}};
  if (!again_url.empty()) state["again"] = again_url;
  // Text from server.log may hold any bytes; the page gets U+FFFD for what is not UTF-8.
  return std::string(kHostOrigin) + std::string(kNoticePagePath) + "#" +
         percent_encoded(state.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct DashboardWindows::State : std::enable_shared_from_this<State> {
  State(Shell& s, DataDir d, Env& e)
      : shell(s),
        data_dir(std::move(d)),
        env(e),
        writer(e, "window-state writer", [this](const StopSignal&) { write_unwritten(); }),
        restorer(e, "window restore") {}

  Shell& shell;
  const DataDir data_dir;
  Env& env;
  std::atomic<unsigned long> label_counter{0};
  std::atomic<bool> restoring{false};
  // While a restore reopens the saved windows the file keeps the saved set (a host killed
  // halfway must not lose the rest): the registry is written once the restore is done. Main
  // thread.
  bool saves_deferred = false;
  // The window a finished restore gave the focus to. Focus events of the windows the restore
  // opened can reach the main thread after it is done (a busy loop delivers them late); until
  // this window's own focus event, and for at most kLateRestoreFocus, other windows' focus
  // events are those stale ones and change nothing. Main thread.
  std::optional<std::string> restore_focus;
  std::chrono::steady_clock::time_point restore_focus_until{};

  // When each window's page last got a new window through new_window_requested. Main thread.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_new_window;
  // The windows whose page is the notice page now. Main thread.
  std::map<std::string, bool, std::less<>> on_notice;

  mutable std::mutex mutex;  // the registry: the two members below
  std::vector<WindowEntry> entries;
  std::optional<std::string> focused;

  // The window-state file is written by a thread of its own: the newest content waits in
  // `unwritten` and replaces any older one not yet written. Guarded by write_mutex.
  std::mutex write_mutex;
  std::condition_variable written;
  std::optional<std::string> unwritten;
  std::optional<std::string> last_handed;  // the last content handed to the writer
  bool writing = false;

  Result<std::string> open(std::string_view url);
  void save();
  void write_registry();
  void hand_to_writer(std::string content);
  void write_unwritten();
  void flush();
  void page_loaded(std::string_view label, std::string_view url);
  void new_window_requested(std::string_view label, std::string_view url);
  void restore(const StopSignal& stop);
  void show_notice(const std::string& label, DashboardNotice notice, const std::string& detail);
  std::optional<std::string> route(std::string_view label) const {
    std::lock_guard lock(mutex);
    for (const WindowEntry& entry : entries) {
      if (entry.label == label) return entry.route;
    }
    return std::nullopt;
  }

  // Last: they go (and wait for their runs) before what the runs use.
  SerialWorker writer;
  Worker restorer;
};

Result<std::string> DashboardWindows::State::open(std::string_view url) {
  std::string label = label_for(label_counter.fetch_add(1));
  if (dashboard_labels(shell).size() >= kMaxDashboardWindows) {
    return make_error(std::to_string(kMaxDashboardWindows) +
                      " dashboard windows are open, the most there can be");
  }
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed) {
    // Every caller builds the URL from the dashboard base URL; this is a defect, not input.
    env.log(LogTag::kShell, "dashboard URL is a valid URL");
    std::abort();
  }
  std::string route = route_of(*parsed).value_or(std::string(kDefaultRoute));
  {
    std::lock_guard lock(mutex);
    entries.push_back(WindowEntry{label, std::move(route)});
    focused = label;
  }
  save();

  // The handlers may outlive the windows state: they hold it weakly.
  std::weak_ptr<State> weak = weak_from_this();
  WindowOptions options;
  options.label = label;
  options.url = std::string(url);
  options.title = std::string(kDashboardTitle);
  options.inner_size = Size{kDashboardWidth, kDashboardHeight};
  options.min_inner_size = Size{kDashboardMinWidth, kDashboardMinHeight};
  options.init_script = std::string(kLinkInterceptionScript);
  options.on_page_load = [weak, label](const std::string& page_url) {
    if (auto state = weak.lock()) state->page_loaded(label, page_url);
  };
  options.on_new_window = [weak, label](const std::string& requested) {
    if (auto state = weak.lock()) state->new_window_requested(label, requested);
  };
  // A page that ends its web process again and again is not loaded a third time: the window says
  // what happened and offers to load it again.
  options.on_page_process_ended_again = [weak, label] {
    if (auto state = weak.lock()) {
      state->show_notice(label, DashboardNotice::kPageEnded, "");
    }
  };
  Status created = shell.create_window(std::move(options));
  if (!created) return created.take_error();
  return label;
}

void DashboardWindows::State::save() {
  if (saves_deferred) return;
  write_registry();
}

void DashboardWindows::State::write_registry() {
  std::string content;
  {
    std::lock_guard lock(mutex);
    content = window_state_json(entries, focused.value_or(std::string()));
  }
  hand_to_writer(std::move(content));
}

void DashboardWindows::State::hand_to_writer(std::string content) {
  std::lock_guard lock(write_mutex);
  // Page loads and focus changes that leave the content as it was write nothing.
  if (content == last_handed) return;
  last_handed = content;
  unwritten = std::move(content);
  if (writing) return;
  // The writer's run takes write_mutex itself, but never while the worker's own lock is held,
  // so asking for a run from under write_mutex cannot wait on it.
  if (Status requested = writer.request(); !requested) {
    env.log(LogTag::kShell, "couldn't save the open windows: " + requested.error());
    last_handed.reset();
    unwritten.reset();
    return;
  }
  writing = true;
}

void DashboardWindows::State::write_unwritten() {
  for (;;) {
    std::string content;
    {
      std::lock_guard lock(write_mutex);
      if (!unwritten) {
        writing = false;
        written.notify_all();
        return;
      }
      content = std::move(*unwritten);
      unwritten.reset();
    }
    // A torn file would lose every saved window at the next start, hence the atomic replace.
    // The routes name clients: the file is its owner's only. Write errors are ignored.
    (void)replace_file_atomically(data_dir.last_route(), content, FileMode::kOwnerOnly);
  }
}

void DashboardWindows::State::flush() {
  std::unique_lock lock(write_mutex);
  written.wait(lock, [&] { return !writing; });
}

void DashboardWindows::State::page_loaded(std::string_view label, std::string_view url) {
  on_notice.insert_or_assign(std::string(label), is_notice_page(url));
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed) return;
  std::optional<std::string> route = route_of(*parsed);
  if (!route) return;  // a page from elsewhere leaves the registry alone
  {
    std::lock_guard lock(mutex);
    for (WindowEntry& entry : entries) {
      if (entry.label == label) {
        entry.route = std::move(*route);
        break;
      }
    }
  }
  save();
}

void DashboardWindows::State::new_window_requested(std::string_view label, std::string_view url) {
  // The notice page's "Open logs folder"; honoured from that page only, and it opens the data
  // folder and nothing else.
  if (url == std::string(kHostOrigin) + std::string(kOpenLogsFolderPath)) {
    if (auto shown = on_notice.find(label); shown != on_notice.end() && shown->second) {
      open_folder(data_dir.root());
    }
    return;
  }
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed || !is_dashboard_url(*parsed)) {
    open_in_browser(url);
    return;
  }
  // A click lets page script ask for any number of windows (window.open in a loop, a link and a
  // script together); the practitioner asked for one.
  const auto now = env.now();
  if (auto last = last_new_window.find(label);
      last != last_new_window.end() && now - last->second < kNewWindowRequestGap) {
    env.log(LogTag::kShell, "refused another new window for the page of " + std::string(label) +
                                " within a second");
    return;
  }
  last_new_window.insert_or_assign(std::string(label), now);
  (void)post_to_main(shell, shared_from_this(), [target = std::string(url)](State& state) {
    Result<std::string> opened = state.open(target);
    if (!opened) {
      state.env.log(LogTag::kShell, "couldn't open the link in a new window: " + opened.error());
    }
  });
}

void DashboardWindows::State::restore(const StopSignal& stop) {
  // The file as last saved: a write still on its way lands first.
  flush();
  Result<std::string> text = read_file(data_dir.last_route());
  const SavedWindows saved = parse_window_state(text ? text.value() : std::string());

  auto created = std::make_shared<CreatedList>();
  created->labels.resize(saved.routes.size());
  for (std::size_t position = 0; position < saved.routes.size(); ++position) {
    const std::string& route = saved.routes[position];
    std::string url = std::string(kDashboardBaseUrl) + route;
    auto task = [created, position, route, url](State& state) {
      Result<std::string> opened = state.open(url);
      if (opened) {
        created->labels[position] = std::move(opened.value());
        return;
      }
      state.env.log(LogTag::kShell, "couldn't reopen the window at " + route + ": " + opened.error());
      created->failures.push_back("Window restore failed at " + route + ": " + opened.error());
    };
    if (!post_to_main(shell, shared_from_this(), std::move(task))) break;
    if (!env.sleep_or_stop(kRestorePacing, stop)) break;
  }

  // The focus and the one write of the window-state file are a main-thread task of their own,
  // posted after the window tasks: however late the main thread gets to them, every window task
  // has run by then. It hands back the updater.log lines, which this thread writes.
  auto lines = std::make_shared<std::promise<std::vector<std::string>>>();
  std::future<std::vector<std::string>> logged = lines->get_future();
  auto finish = [created, lines, focused = saved.focused](State& state) {
    std::vector<std::string> labels;
    for (const std::optional<std::string>& label : created->labels) {
      if (label) labels.push_back(*label);
    }
    // The saved position counts the windows actually created: with a window missing, the
    // position may name a later route's window, and one past the created windows falls back to
    // the first of them.
    std::optional<std::string> target;
    if (!labels.empty()) target = labels[focused < labels.size() ? focused : 0];
    if (target) {
      std::lock_guard lock(state.mutex);
      state.focused = *target;
    }
    state.restore_focus = target;
    state.restore_focus_until = state.env.now() + kLateRestoreFocus;
    state.saves_deferred = false;
    state.write_registry();
    if (target && state.shell.has_window(*target)) (void)state.shell.focus_window(*target);
    std::vector<std::string> log = std::move(created->failures);
    log.push_back("Window restore: " + std::to_string(labels.size()) + "/" +
                  std::to_string(created->labels.size()) + " windows created");
    lines->set_value(std::move(log));
  };
  const bool posted = post_to_main(shell, shared_from_this(), std::move(finish));
  lines.reset();  // a finish task that never runs leaves the future broken rather than waiting
  if (posted) {
    try {
      const std::optional<std::filesystem::path> log_dir = data_dir.root();
      for (const std::string& line : logged.get()) append_log_line(log_dir, line);
    } catch (const std::future_error&) {
      // The main loop ended before the restore did.
    }
  }
  restoring.store(false);
}

// ----- DashboardWindows -----

DashboardWindows::DashboardWindows(Shell& shell, DataDir data_dir, Env& env)
    : state_(std::make_shared<State>(shell, std::move(data_dir), env)) {}

DashboardWindows::~DashboardWindows() { state_->flush(); }

Result<std::string> DashboardWindows::open_dashboard_window(std::string_view url) {
  return state_->open(url);
}

void DashboardWindows::save_window_state() { state_->save(); }

void DashboardWindows::flush_saves() { state_->flush(); }

void DashboardWindows::focus_gained(std::string_view label) {
  if (state_->restore_focus) {
    if (*state_->restore_focus != label && state_->env.now() < state_->restore_focus_until) return;
    state_->restore_focus.reset();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->focused = std::string(label);
  }
  state_->save();
}

void DashboardWindows::close_requested(std::string_view label) {
  if (auto last = state_->last_new_window.find(label); last != state_->last_new_window.end()) {
    state_->last_new_window.erase(last);
  }
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->entries, [&](const WindowEntry& e) { return e.label == label; });
    if (state_->focused == label) state_->focused.reset();
  }
  state_->save();
}

void DashboardWindows::show_or_restore_dashboards() {
  Shell& shell = state_->shell;
  const std::vector<std::string> labels = dashboard_labels(shell);
  if (!labels.empty()) {
    (void)shell.unminimize_window(labels.front());
    (void)shell.show_window(labels.front());
    (void)shell.focus_window(labels.front());
    return;
  }
  if (state_->restoring.exchange(true)) return;

  // The file is read on the worker, not here.
  state_->saves_deferred = true;
  State* state = state_.get();
  if (Status started = state->restorer.start([state](const StopSignal& stop) { state->restore(stop); });
      !started) {
    state_->saves_deferred = false;
    state_->restoring.store(false);
    state_->env.log(LogTag::kShell, "couldn't start the window restore: " + started.error());
  }
}

void DashboardWindows::page_loaded(std::string_view label, std::string_view url) {
  state_->page_loaded(label, url);
}

void DashboardWindows::new_window_requested(std::string_view label, std::string_view url) {
  state_->new_window_requested(label, url);
}

void DashboardWindows::State::show_notice(const std::string& label, DashboardNotice notice,
                                          const std::string& detail) {
  const std::string again =
      notice == DashboardNotice::kPageEnded
          ? std::string(kDashboardBaseUrl) + route(label).value_or(std::string(kDefaultRoute))
          : std::string();
  const std::string url = notice_page_url(notice, detail, again, log_tail(data_dir.server_log()));
  if (Status loaded = shell.load_url(label, url); !loaded) {
    env.log(LogTag::kShell, "couldn't show why the dashboard is not there: " + loaded.error());
  }
}

void DashboardWindows::show_notice(DashboardNotice notice, const std::string& detail) {
  const std::vector<std::string> labels = dashboard_labels(state_->shell);
  if (labels.empty()) return;
  state_->env.log(LogTag::kShell, "the dashboard windows say why the dashboard is not there (" +
                                      std::string(notice_reason(notice)) + ")");
  for (const std::string& label : labels) {
    state_->show_notice(label, notice, detail);
  }
}

void DashboardWindows::load_routes_again() {
  for (const std::string& label : dashboard_labels(state_->shell)) {
    const std::string route = state_->route(label).value_or(std::string(kDefaultRoute));
    (void)state_->shell.load_url(label, std::string(kDashboardBaseUrl) + route);
  }
}

void DashboardWindows::open_from_menu(std::string_view url, std::string_view failure_lead) {
  Result<std::string> opened = state_->open(url);
  if (!opened) state_->env.log(LogTag::kShell, std::string(failure_lead) + opened.error());
}

void DashboardWindows::new_window() { open_from_menu(kDashboardBaseUrl, "new window failed: "); }

void DashboardWindows::new_tab() { open_from_menu(kDashboardBaseUrl, "new tab failed: "); }

void DashboardWindows::open_help() {
  open_from_menu(std::string(kDashboardBaseUrl) + "/help", "couldn't open Help: ");
}

void DashboardWindows::reload() {
  Shell& shell = state_->shell;
  const std::vector<std::string> labels = dashboard_labels(shell);
  if (labels.empty()) return;
  std::string chosen = labels.front();
  for (const std::string& label : labels) {
    Result<bool> focused = shell.is_window_focused(label);
    if (focused && focused.value()) {
      chosen = label;
      break;
    }
  }
  (void)shell.run_script(chosen, "window.location.reload()");
}

std::vector<WindowEntry> DashboardWindows::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::optional<std::string> DashboardWindows::focused() const {
  std::lock_guard lock(state_->mutex);
  return state_->focused;
}

bool DashboardWindows::restoring() const { return state_->restoring.load(); }

void DashboardWindows::stop() {
  state_->restorer.stop();
  state_->writer.stop();
}

Status DashboardWindows::join(Deadline deadline) {
  Status restore = state_->restorer.join(deadline);
  Status writer = state_->writer.join(deadline);
  return restore ? writer : restore;
}

}  // namespace tessaline
