#include "windows/dashboard_windows.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "shell/shell.h"
#include "support/url.h"
#include "windows/log_writer.h"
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

void write_shell_line(const std::string& message) {
  // One write per line, so that lines of different threads do not interleave.
  std::cerr << ("[shell] " + message + "\n") << std::flush;
}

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

// The labels a restore created, shared between the worker and the tasks it posts.
struct CreatedList {
  std::mutex mutex;
  std::vector<std::string> labels;
};

}  // namespace

struct DashboardWindows::State : std::enable_shared_from_this<State> {
  explicit State(Pause p) : pause(std::move(p)) {}

  Pause pause;
  std::atomic<unsigned long> label_counter{0};
  std::atomic<bool> restoring{false};

  mutable std::mutex mutex;  // the registry: the two members below
  std::vector<WindowEntry> entries;
  std::optional<std::string> focused;

  Result<std::string> open(App& app, std::string_view url);
  void save(App& app);
  void page_loaded(App& app, std::string_view label, std::string_view url);
  void new_window_requested(App& app, std::string_view url);
  void restore(std::weak_ptr<App> weak_app, SavedWindows saved,
               std::optional<std::filesystem::path> log_dir);
};

Result<std::string> DashboardWindows::State::open(App& app, std::string_view url) {
  std::string label = label_for(label_counter.fetch_add(1));
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed) {
    // Every caller builds the URL from the dashboard base URL; this is a defect, not input.
    write_shell_line("dashboard URL is a valid URL");
    std::abort();
  }
  std::string route = route_of(*parsed).value_or(std::string(kDefaultRoute));
  {
    std::lock_guard lock(mutex);
    entries.push_back(WindowEntry{label, std::move(route)});
    focused = label;
  }
  save(app);

  // The handlers outlive neither the windows state nor the application: they hold both weakly.
  std::weak_ptr<State> weak_state = weak_from_this();
  std::weak_ptr<App> weak_app = app.weak_from_this();
  WindowOptions options;
  options.label = label;
  options.url = std::string(url);
  options.title = std::string(kDashboardTitle);
  options.inner_size = Size{kDashboardWidth, kDashboardHeight};
  options.min_inner_size = Size{kDashboardMinWidth, kDashboardMinHeight};
  options.init_script = std::string(kLinkInterceptionScript);
  options.on_page_load = [weak_state, weak_app, label](const std::string& page_url) {
    auto state = weak_state.lock();
    auto owner = weak_app.lock();
    if (state && owner) state->page_loaded(*owner, label, page_url);
  };
  options.on_new_window = [weak_state, weak_app](const std::string& requested) {
    auto state = weak_state.lock();
    auto owner = weak_app.lock();
    if (state && owner) state->new_window_requested(*owner, requested);
  };
  Status created = app.shell().create_window(std::move(options));
  if (!created) return created.take_error();
  return label;
}

void DashboardWindows::State::save(App& app) {
  const AppState* app_state = app.app_state();
  if (!app_state) return;
  std::string content;
  {
    std::lock_guard lock(mutex);
    content = window_state_json(entries, focused.value_or(std::string()));
  }
  // A torn file would lose every saved window at the next start, hence the atomic replace. The
  // routes name clients: the file is its owner's only.
  (void)replace_file_atomically(app_state->data_dir / kWindowStateFileName, content,
                                FileMode::kOwnerOnly);
}

void DashboardWindows::State::page_loaded(App& app, std::string_view label,
                                          std::string_view url) {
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
  save(app);
}

void DashboardWindows::State::new_window_requested(App& app, std::string_view url) {
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed || !is_dashboard_url(*parsed)) {
    open_in_browser(url);
    return;
  }
  std::weak_ptr<State> weak_state = weak_from_this();
  std::weak_ptr<App> weak_app = app.weak_from_this();
  (void)app.shell().run_on_main_thread([weak_state, weak_app, target = std::string(url)] {
    auto state = weak_state.lock();
    auto owner = weak_app.lock();
    if (!state || !owner) return;
    Result<std::string> opened = state->open(*owner, target);
    if (!opened) write_shell_line("couldn't open the link in a new window: " + opened.error());
  });
}

void DashboardWindows::State::restore(std::weak_ptr<App> weak_app, SavedWindows saved,
                                      std::optional<std::filesystem::path> log_dir) {
  auto created = std::make_shared<CreatedList>();
  std::weak_ptr<State> weak_state = weak_from_this();
  for (const std::string& route : saved.routes) {
    std::string url = std::string(kDashboardBaseUrl) + route;
    auto task = [weak_state, weak_app, created, log_dir, route, url] {
      auto state = weak_state.lock();
      auto owner = weak_app.lock();
      if (!state || !owner) return;
      Result<std::string> opened = state->open(*owner, url);
      if (opened) {
        std::lock_guard lock(created->mutex);
        created->labels.push_back(std::move(opened.value()));
        return;
      }
      write_shell_line("couldn't reopen the window at " + route + ": " + opened.error());
      append_log_line(log_dir, "Window restore failed at " + route + ": " + opened.error());
    };
    auto owner = weak_app.lock();
    if (!owner || !owner->shell().run_on_main_thread(std::move(task))) break;
    owner.reset();
    pause(kRestorePacing);
  }

  std::vector<std::string> labels;
  {
    std::lock_guard lock(created->mutex);
    labels = created->labels;
  }
  append_log_line(log_dir, "Window restore: " + std::to_string(labels.size()) + "/" +
                               std::to_string(saved.routes.size()) + " windows created");
  if (!labels.empty()) {
    // The saved position indexes the saved routes; when windows failed it may name another one.
    const std::size_t i = saved.focused < labels.size() ? saved.focused : 0;
    if (auto owner = weak_app.lock()) {
      (void)owner->shell().run_on_main_thread([weak_app, label = labels[i]] {
        auto app = weak_app.lock();
        if (app && app->shell().has_window(label)) (void)app->shell().focus_window(label);
      });
    }
  }
  restoring.store(false);
}

// ----- DashboardWindows -----

DashboardWindows::DashboardWindows()
    : DashboardWindows([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

DashboardWindows::DashboardWindows(Pause pause)
    : state_(std::make_shared<State>(std::move(pause))) {}

Result<std::string> DashboardWindows::open_dashboard_window(App& app, std::string_view url) {
  return state_->open(app, url);
}

void DashboardWindows::save_window_state(App& app) { state_->save(app); }

void DashboardWindows::focus_gained(App& app, std::string_view label) {
  {
    std::lock_guard lock(state_->mutex);
    state_->focused = std::string(label);
  }
  state_->save(app);
}

void DashboardWindows::close_requested(App& app, std::string_view label) {
  // Windows closed because the host is quitting stay in the file, to be reopened next time.
  if (app.flags().quitting.load()) return;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->entries, [&](const WindowEntry& e) { return e.label == label; });
    if (state_->focused == label) state_->focused.reset();
  }
  state_->save(app);
}

void DashboardWindows::show_or_restore_dashboards(App& app) {
  Shell& shell = app.shell();
  const std::vector<std::string> labels = dashboard_labels(shell);
  if (!labels.empty()) {
    (void)shell.unminimize_window(labels.front());
    (void)shell.show_window(labels.front());
    (void)shell.focus_window(labels.front());
    return;
  }
  if (state_->restoring.exchange(true)) return;

  SavedWindows saved{{std::string(kDefaultRoute)}, 0};
  std::optional<std::filesystem::path> log_dir;
  if (const AppState* app_state = app.app_state()) {
    Result<std::string> text = read_file(app_state->data_dir / kWindowStateFileName);
    saved = parse_window_state(text ? text.value() : std::string());
    log_dir = app_state->data_dir;
  }
  try {
    std::thread(&State::restore, state_, app.weak_from_this(), std::move(saved),
                std::move(log_dir))
        .detach();
  } catch (const std::system_error& e) {
    state_->restoring.store(false);
    write_shell_line(std::string("couldn't start the window restore: ") + e.what());
  }
}

void DashboardWindows::page_loaded(App& app, std::string_view label, std::string_view url) {
  state_->page_loaded(app, label, url);
}

void DashboardWindows::new_window_requested(App& app, std::string_view url) {
  state_->new_window_requested(app, url);
}

void DashboardWindows::open_from_menu(App& app, std::string_view url,
                                      std::string_view failure_lead) {
  Result<std::string> opened = state_->open(app, url);
  if (!opened) write_shell_line(std::string(failure_lead) + opened.error());
}

void DashboardWindows::new_window(App& app) {
  open_from_menu(app, kDashboardBaseUrl, "new window failed: ");
}

void DashboardWindows::new_tab(App& app) {
  open_from_menu(app, kDashboardBaseUrl, "new tab failed: ");
}

void DashboardWindows::open_help(App& app) {
  open_from_menu(app, std::string(kDashboardBaseUrl) + "/help", "couldn't open Help: ");
}

void DashboardWindows::reload(App& app) {
  Shell& shell = app.shell();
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

// ----- the process-wide state -----

DashboardWindows& dashboard_windows() {
  // Never destroyed: a restore worker may still be running while the process ends.
  static DashboardWindows* windows = new DashboardWindows();
  return *windows;
}

Result<std::string> open_dashboard_window(App& app, std::string_view url) {
  return dashboard_windows().open_dashboard_window(app, url);
}
void save_window_state(App& app) { dashboard_windows().save_window_state(app); }
void show_or_restore_dashboards(App& app) { dashboard_windows().show_or_restore_dashboards(app); }
void dashboard_focus_gained(App& app, std::string_view label) {
  dashboard_windows().focus_gained(app, label);
}
void dashboard_close_requested(App& app, std::string_view label) {
  dashboard_windows().close_requested(app, label);
}
void new_window_action(App& app) { dashboard_windows().new_window(app); }
void new_tab_action(App& app) { dashboard_windows().new_tab(app); }
void reload_action(App& app) { dashboard_windows().reload(app); }
void help_action(App& app) { dashboard_windows().open_help(app); }

}  // namespace tessaline
