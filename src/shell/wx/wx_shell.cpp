#include "shell/wx/wx_shell.h"

#include <algorithm>
#include <cstdio>

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/webview.h>

#include "platform/browser.h"
#include "shell/wx/assets.h"
#include "shell/wx/wx_shell_impl.h"
#include "support/log.h"

namespace tessaline {

// A page of the host's own origin is served by the host, with no server to wait for: its load
// that has not started this soon was dropped, and is asked for again (kPageStartWaitMs is for
// a server that may be slow).
constexpr int kHostPageStartWaitMs = 300;

// ----- MainQueue -----

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!open_ || !wxTheApp) return false;
  waiting_.push_back(std::move(task));
  schedule_next();
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    dropped.swap(waiting_);
  }
  // Dropped outside the lock: what a task holds may post as it goes (and is refused). A worker
  // waiting for a dropped task's promise learns that it will never run.
}

void MainQueue::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void MainQueue::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  schedule_next();
}

void MainQueue::schedule_next() {
  if (held_ || scheduled_ || waiting_.empty() || !wxTheApp) return;
  scheduled_ = true;
  // CallAfter queues an event; queueing is safe from any thread and wakes the loop up.
  wxTheApp->CallAfter([self = shared_from_this()] { self->run_next(); });
}

void MainQueue::run_next() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (held_ || waiting_.empty()) return;
    task = std::move(waiting_.front());
    waiting_.pop_front();
    schedule_next();
  }
  task();
}

// ----- WxShell -----

WxShell::WxShell(AppConfig config, PermissionSet permissions, std::vector<std::string> args,
                 std::shared_ptr<MainQueue> queue, WxShellOptions& options)
    : config_(std::move(config)),
      args_(std::move(args)),
      queue_(std::move(queue)),
      options_(options),
      router_(*this, std::move(permissions), webkit_transport(kBridgeHandlerName, kHostOrigin),
              [queue = queue_](std::function<void()> task) { return queue->post(std::move(task)); }) {}

WxShell::~WxShell() = default;

Error WxShell::no_window(std::string_view label) const {
  return make_error("no window labelled " + std::string(label));
}

WebFrame* WxShell::find(std::string_view label) const {
  for (WebFrame* f : frames_) {
    if (f->label() == label) return f;
  }
  return nullptr;
}

void WxShell::forget(WebFrame* frame) {
  std::erase(frames_, frame);
  std::erase(waiting_, frame);
  // The shell asks to end by itself when its last window is gone (the host never lets that
  // happen: the setup window is only ever hidden).
  if (frames_.empty() && !exiting_) {
    queue_->post([this] {
      if (frames_.empty() && !exiting_) exit(0);
    });
  }
}

std::vector<std::string> WxShell::start_urls() const {
  return deep_link_urls(std::vector<std::string>(args_.begin() + (args_.empty() ? 0 : 1), args_.end()),
                        config_.identity.deep_link_schemes);
}

bool WxShell::deliver_second_instance(std::vector<std::string> args, std::string cwd) {
  return queue_->post([this, args = std::move(args), cwd = std::move(cwd)] {
    std::vector<std::string> urls = deep_link_urls(args, config_.identity.deep_link_schemes);
    if (!urls.empty() && deep_link_handler_) deep_link_handler_(urls);
    if (second_instance_handler_) second_instance_handler_(args, cwd);
  });
}

std::vector<std::string> WxShell::window_labels() const {
  std::vector<std::string> labels;
  for (WebFrame* f : frames_) labels.push_back(f->label());
  return labels;
}

Status WxShell::show_window(std::string_view label) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (f->reload && !f->reload->loading) reload_page(*f);
  // Whoever shows a window wants the windows opened before it up too, and under it.
  show_waiting_windows(true);
  if (f->reload || f->held_show) {
    hold_show(*f, false);
    return {};
  }
  f->Show();
  return {};
}

Status WxShell::hide_window(std::string_view label) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (f->held_show) end_held_show(*f);
  f->Hide();
  return {};
}

Status WxShell::focus_window(std::string_view label) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (f->reload && !f->reload->loading) reload_page(*f);
  // Whoever shows a window wants the windows opened before it up too, and under it.
  show_waiting_windows(true);
  if (f->reload || f->held_show) {
    hold_show(*f, true);
    return {};
  }
  if (!f->IsShown()) f->Show();
  f->Raise();
  if (f->view()) compat::focus_web_view(f->view());
  return {};
}

Status WxShell::unminimize_window(std::string_view label) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  f->Iconize(false);
  return {};
}

Result<bool> WxShell::is_window_focused(std::string_view label) const {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  return f->IsShown() && f->IsActive();
}

Status WxShell::run_script(std::string_view label, std::string_view script) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (!f->view()) return make_error("the page of window " + std::string(label) + " is unloaded");
  compat::evaluate_script(f->view(), std::string(script));
  return {};
}

Status WxShell::set_window_size(std::string_view label, Size inner_size) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (inner_size.width <= 0 || inner_size.height <= 0) return make_error("invalid window size");
  f->set_inner_size(inner_size);
  return {};
}

Status WxShell::create_window(WindowOptions options) {
  // A task queued before the loop ended (a window restore, say) may still run: no new view then.
  if (exiting_) return make_error("the application is ending");
  if (options.label.empty()) return make_error("a window needs a label");
  if (find(options.label)) return make_error("a window labelled " + options.label + " exists");
  auto* frame = new WebFrame(*this, options.label, WebFrame::Kind::kExternalPage, options.title);
  frames_.push_back(frame);
  // Every window with an external page joins one web process: a process of its own costs each
  // about 70 MB.
  wxWebView* related = external_process_view();
  if (!frame->create_view(related)) {
    frame->Destroy();
    return make_error("Could not create the web view of window " + options.label);
  }
  wxWebView* view = frame->view();
  compat::replace_new_window_handling(view, std::move(options.on_new_window));
  if (!options.init_script.empty()) compat::add_top_frame_script(view, options.init_script, {});
  // The page's address is kept here as well: when its web process ends the view forgets it.
  compat::watch_page_loads(view, [frame, on_load = std::move(options.on_page_load)](const std::string& url) {
    if (!url.empty() && url != "about:blank") frame->shown_url = url;
    if (on_load) on_load(url);
  });
  if (!menu_table_.empty()) {
    if (auto bar = build_menu_bar(menu_table_)) frame->install_menu_bar(bar.value());
  }
  frame->set_inner_size(options.inner_size);
  if (options.min_inner_size) frame->set_min_inner_size(*options.min_inner_size);
  // On screen once the page starts to arrive, not as an empty frame before it; in creation
  // order, so that windows opened one after another stack as they were opened.
  waiting_.push_back(frame);
  auto ready = [this, frame] {
    if (std::find(waiting_.begin(), waiting_.end(), frame) == waiting_.end()) return;
    frame->ready_to_show = true;
    show_waiting_windows();
  };
  compat::when_page_arrives(view, [this, ready] {
    // A page of the shared process is up: the warm view has done its part. (Gone earlier, it
    // left the process without a page before the new one had started its load, and WebKit
    // ended the process under it.)
    drop_warm_view();
    ready();
  });
  frame->show_timer().Bind(wxEVT_TIMER, [ready](wxTimerEvent&) { ready(); });
  frame->show_timer().StartOnce(kFirstPaintWaitMs);
  compat::watch_load_progress(view, [frame](compat::LoadProgress progress) {
    // Until the first page has arrived: later loads are the page's and the practitioner's own.
    if (frame->page_arrived) return;
    switch (progress) {
      case compat::LoadProgress::kStarted:
        // A slow server is not a lost load.
        frame->load_timer().Stop();
        break;
      case compat::LoadProgress::kCancelled:
        frame->load_timer().StartOnce(kPageStartWaitMs);
        break;
      case compat::LoadProgress::kArrived:
        frame->page_arrived = true;
        frame->load_timer().Stop();
        break;
    }
  });
  compat::when_web_process_ends(view, [this, frame] {
    // Not inside WebKit's signal: the load below may start a process.
    frame->CallAfter([this, frame] { external_process_ended(*frame); });
  });
  frame->load_timer().Bind(wxEVT_TIMER, [this, frame](wxTimerEvent&) { external_load_overdue(*frame); });
  frame->set_page_url(options.url);
  frame->on_page_process_ended_again = std::move(options.on_page_process_ended_again);
  load_external_page(*frame, options.url);
  return {};
}

Status WxShell::load_url(std::string_view label, const std::string& url) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (f->kind() != WebFrame::Kind::kExternalPage || !f->view()) {
    return make_error("window " + std::string(label) + " has no external page");
  }
  f->load_retries = 0;
  load_external_page(*f, url);
  return {};
}

void WxShell::load_external_page(WebFrame& frame, const std::string& url) {
  frame.requested_url = url;
  frame.page_arrived = false;
  frame.load_timer().StartOnce(is_host_origin(url) ? kHostPageStartWaitMs : kPageStartWaitMs);
  frame.view()->LoadURL(wxString::FromUTF8(url));
}

void WxShell::external_load_overdue(WebFrame& frame) {
  if (frame.page_arrived || exiting_) return;
  if (frame.load_retries >= kPageStartRetries) {
    log_line(LogTag::kShell, "the page of window " + frame.label() + " did not load");
    return;
  }
  ++frame.load_retries;
  log_line(LogTag::kShell, "the page of window " + frame.label() +
                               " had not started loading or was dropped; asking for it again");
  load_external_page(frame, frame.requested_url);
}

void WxShell::external_process_ended(WebFrame& frame) {
  if (exiting_ || !frame.view()) return;
  const auto now = std::chrono::steady_clock::now();
  if (frame.reloaded_after_process_end &&
      now - *frame.reloaded_after_process_end < std::chrono::milliseconds(kProcessEndReloadGapMs)) {
    log_line(LogTag::kShell, "the web process of window " + frame.label() +
                                 " ended again soon after; its page is not loaded again");
    // Once: the page the host loads instead starts the count afresh.
    frame.reloaded_after_process_end.reset();
    if (frame.on_page_process_ended_again) frame.on_page_process_ended_again();
    return;
  }
  frame.reloaded_after_process_end = now;
  // Where the page was; a page that never got that far is asked for at the address the window
  // was opened at.
  const std::string url = frame.shown_url.empty() ? frame.page_url() : frame.shown_url;
  log_line(LogTag::kShell, "the web process of window " + frame.label() +
                               " ended; loading its page again");
  frame.load_retries = 0;
  load_external_page(frame, url);
}

void WxShell::show_waiting_windows(bool all) {
  while (!waiting_.empty() && (all || waiting_.front()->ready_to_show)) {
    WebFrame* first = waiting_.front();
    waiting_.erase(waiting_.begin());
    first->show_timer().Stop();
    first->Show();
  }
}

wxWebView* WxShell::external_process_view() const {
  for (WebFrame* f : frames_) {
    if (f->kind() == WebFrame::Kind::kExternalPage && f->view()) return f->view();
  }
  return warm_view_;
}

void WxShell::warm_up_external_pages(const std::string& origin_url) {
  if (exiting_ || external_process_view()) return;
  warm_frame_ = new wxFrame(nullptr, wxID_ANY, wxString());
  warm_view_ = compat::create_web_view(warm_frame_, nullptr, true);
  if (!warm_view_) {
    drop_warm_view();
    return;
  }
  compat::load_empty_document(warm_view_, origin_url);
}

void WxShell::drop_warm_view() {
  if (warm_frame_) warm_frame_->Destroy();
  warm_frame_ = nullptr;
  warm_view_ = nullptr;
}

Status WxShell::create_configured_windows() {
  for (const auto& w : config_.windows) {
    auto* frame = new WebFrame(*this, w.label, WebFrame::Kind::kHostPage, w.title);
    frames_.push_back(frame);
    if (!frame->create_view()) return make_error("Could not create the web view of window " + w.label);
    std::string page = options_.page_override.empty() ? w.page : options_.page_override;
    frame->set_page_url(std::string(kHostOrigin) + "/" + page);
    frame->back_timer().Bind(wxEVT_TIMER, [this, frame](wxTimerEvent&) { held_show_tick(*frame); });
    load_host_page(*frame);
    if (!w.resizable) frame->SetWindowStyle(frame->GetWindowStyle() & ~wxRESIZE_BORDER);
    frame->set_inner_size(w.size);
    if (w.centred) frame->Centre();
    if (w.visible) frame->Show();
  }
  return {};
}

void WxShell::load_host_page(WebFrame& frame) {
  wxWebView* view = frame.view();
  const std::string label = frame.label();
  compat::replace_new_window_handling(view, [](const std::string&) {
    log_line(LogTag::kShell, "the setup window opens no other windows");
  });
  const std::string origin = router_.transport().origin;
  // The setup window shows the host's pages and nothing else: not another site, not even
  // about:blank or a data: or blob: page (they would inherit nothing, but neither may they
  // replace the setup page), in no frame.
  compat::restrict_navigation(view, [origin](const std::string& url) {
    if (is_same_origin(url, origin)) return true;
    // The scheme only: the rest of a URL may carry anything.
    log_line(LogTag::kShell, "refused to leave the host's pages for a " +
                                 url.substr(0, std::min(url.find(':'), std::size_t{16})) +
                                 ": URL");
    return false;
  });
  compat::add_script_message_handler(view, std::string(kBridgeHandlerName),
                                     [this, label](const std::string& text) {
                                       router_.on_message(label, text);
                                     });
  compat::add_top_frame_script(view, router_.script(), {origin + "/*"});
  view->LoadURL(wxString::FromUTF8(frame.page_url()));
}

Status WxShell::unload_page(std::string_view label, PageSnapshot snapshot) {
  WebFrame* f = find(label);
  if (!f) return no_window(label);
  if (f->kind() != WebFrame::Kind::kHostPage) {
    return make_error("window " + std::string(label) + " has no host page");
  }
  if (f->IsShown()) return make_error("window " + std::string(label) + " is shown");
  if (f->reload || !f->view()) {
    return make_error("the page of window " + std::string(label) + " is unloaded");
  }
  // From here on events wait for the page; the snapshot is taken before the view goes.
  f->reload.emplace();
  f->reload->restore_script = std::move(snapshot.restore_script);
  f->ready_script = std::move(snapshot.ready_script);
  compat::evaluate_script_for_result(
      f->view(), snapshot.snapshot_script,
      [this, label = std::string(label)](Result<std::string> taken) {
        WebFrame* frame = find(label);
        if (!frame || !frame->reload || frame->reload->loading) return;
        if (taken) frame->reload->snapshot = std::move(taken.value());
        if (frame->IsShown()) {
          // Shown again meanwhile: the page is still there and only missed the events held.
          release_held_events(*frame);
          return;
        }
        frame->unload_view();
      });
  return {};
}

void WxShell::reload_page(WebFrame& frame) {
  frame.reload->loading = true;
  if (frame.view()) {
    // The snapshot is still being taken: the page stays as it is.
    release_held_events(frame);
    return;
  }
  if (!frame.create_view()) {
    log_line(LogTag::kShell, "Could not create the web view of window " + frame.label());
    return;
  }
  load_host_page(frame);
  // A hidden frame lays out no new child, and showing it brings no size event: fill the page
  // area now.
  frame.view()->SetSize(frame.GetClientSize());
}

void WxShell::release_held_events(WebFrame& frame) {
  WebFrame::Reload reload = std::move(*frame.reload);
  frame.reload.reset();
  for (const std::string& script : reload.held_events) compat::evaluate_script(frame.view(), script);
  if (frame.held_show) frame.held_show->page_back = true;
}

void WxShell::hold_show(WebFrame& frame, bool focus) {
  // A freed page comes back as a blank window, then as its first screen, then as the screen it
  // is brought back for: the window stays off screen until the last.
  if (!frame.held_show) {
    frame.held_show.emplace();
    frame.held_show->deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageBackWaitMs);
    frame.held_show->page_back = !frame.reload;
    frame.back_timer().Start(20);
  }
  frame.held_show->focus = frame.held_show->focus || focus;
}

void WxShell::held_show_tick(WebFrame& frame) {
  if (exiting_ || !frame.held_show || frame.held_show->asking) return;
  WebFrame::HeldShow& held = *frame.held_show;
  if (std::chrono::steady_clock::now() >= held.deadline || !frame.view()) {
    end_held_show(frame);
    return;
  }
  if (!held.page_back) return;
  if (frame.ready_script.empty()) {
    end_held_show(frame);
    return;
  }
  held.asking = true;
  compat::evaluate_script_for_result(
      frame.view(), frame.ready_script, [this, label = frame.label()](Result<std::string> ready) {
        WebFrame* f = find(label);
        if (!f || !f->held_show) return;
        f->held_show->asking = false;
        if (ready && ready.value() == "true") end_held_show(*f);
      });
}

void WxShell::end_held_show(WebFrame& frame) {
  frame.back_timer().Stop();
  if (!frame.held_show) return;
  const bool focus = frame.held_show->focus;
  frame.held_show.reset();
  frame.Show();
  if (!focus) return;
  frame.Raise();
  if (frame.view()) compat::focus_web_view(frame.view());
}

void WxShell::set_command_handler(CommandHandler handler) {
  if (!handler) {
    router_.set_command_handler(nullptr);
    return;
  }
  router_.set_command_handler(
      [this, handler = std::move(handler)](const CommandCall& call, Responder responder) {
        page_ready(call.window_label);
        handler(call, std::move(responder));
      });
}

void WxShell::page_ready(const std::string& label) {
  WebFrame* frame = find(label);
  // Only a page loaded again after an unload waits for its first command.
  if (!frame || !frame->reload || !frame->reload->loading || !frame->view()) return;
  const WebFrame::Reload& reload = *frame->reload;
  if (reload.restore_script) {
    compat::evaluate_script(frame->view(), reload.restore_script(reload.snapshot));
  }
  release_held_events(*frame);
}

compat::SchemeResponse WxShell::serve(const std::string& uri) const {
  compat::SchemeResponse response;
  if (!is_host_origin(uri)) return response;
  response.content_security_policy =
      options_.host_page_policy ? *options_.host_page_policy : host_page_policy();
  std::string path = uri.substr(kHostOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (auto extra = options_.extra_host_pages.find(path); extra != options_.extra_host_pages.end()) {
    response.found = true;
    response.content_type = "text/html; charset=utf-8";
    response.body = extra->second;
    return response;
  }
  // Only front-end keys start with "/"; the configuration files are not served.
  const EmbeddedAsset* asset = find_asset(path);
  if (!asset) return response;
  auto body = decompress_asset(*asset);
  if (!body) {
    log_line(LogTag::kShell, body.error());
    return response;
  }
  response.found = true;
  response.content_type = asset->mime_type;
  if (response.content_type.rfind("text/", 0) == 0) response.content_type += "; charset=utf-8";
  response.body = std::move(body.value());
  return response;
}

CloseAnswer WxShell::window_event(const std::string& label, WindowEventKind kind) {
  if (!window_event_handler_) return CloseAnswer::kProceed;
  return window_event_handler_(WindowEvent{label, kind});
}

bool WxShell::emit(std::string event, Json payload) {
  std::string script = event_script(event, payload);
  return queue_->post([this, script = std::move(script)] {
    for (WebFrame* f : frames_) {
      if (f->kind() != WebFrame::Kind::kHostPage) continue;
      if (f->reload) {
        f->reload->held_events.push_back(script);
      } else if (f->view()) {
        compat::evaluate_script(f->view(), script);
      }
    }
  });
}

// ----- the bridge's toolkit side -----

std::optional<std::string> WxShell::host_page_url(std::string_view label) const {
  WebFrame* frame = find(label);
  if (!frame || frame->kind() != WebFrame::Kind::kHostPage || !frame->view()) return std::nullopt;
  return compat::current_uri(frame->view());
}

void WxShell::resize_window(std::string_view label, Size inner_size) {
  if (WebFrame* frame = find(label)) frame->set_inner_size(inner_size);
}

void WxShell::open_url(const std::string& url) { open_in_browser(url); }

void WxShell::pick_folder(std::string_view label, const FolderPickerOptions& options,
                          std::function<void(std::optional<std::string>)> done) {
  // Not inside WebKit's message callback: the dialog runs a loop of its own.
  queue_->post([this, label = std::string(label), title = options.title, done = std::move(done)] {
    const wxString caption = title.empty() ? wxString("Choose a folder") : wxString::FromUTF8(title);
    wxDirDialog dialog(find(label), caption, "", wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) {
      done(std::string(dialog.GetPath().utf8_str()));
    } else {
      done(std::nullopt);
    }
  });
}

void WxShell::evaluate(std::string_view label, const std::string& script) {
  WebFrame* frame = find(label);
  if (frame && frame->view()) compat::evaluate_script(frame->view(), script);
}

// ----- exit -----

bool WxShell::exit(int code) {
  if (exiting_) return true;
  if (!exit_requested_) {
    exit_requested_ = true;
    exit_code_ = code;
    if (run_event_handler_) run_event_handler_(RunEvent::kExitRequested);
  }
  return queue_->post([this] { end_loop(); });
}

bool WxShell::restart() {
  if (!exit(0)) return false;
  restart_ = true;
  return true;
}

void WxShell::end_loop() {
  if (exiting_) return;
  exiting_ = true;
  std::vector<WebFrame*> frames = frames_;
  for (WebFrame* f : frames) f->Destroy();
  drop_warm_view();
  // Destroyed windows are deleted later, when the toolkit is idle; until then no task may find
  // one to show, focus or run a script in.
  frames_.clear();
  for (auto& t : trays_) t->RemoveIcon();
  trays_.clear();
  dismiss_questions();
  wxTheApp->ExitMainLoop();
}

void WxShell::report_ready() {
  if (run_event_handler_) run_event_handler_(RunEvent::kReady);
}

void WxShell::report_exit() {
  if (run_event_handler_) run_event_handler_(RunEvent::kExit);
}

// ----- the application -----

namespace {

class App : public wxApp {
 public:
  // The build happens in run_wx_shell once the toolkit is up; nothing to do here.
  bool OnInit() override { return true; }
  // No exception may escape a wx callback; a failure inside one ends the process plainly.
  bool OnExceptionInMainLoop() override { throw; }
  void OnUnhandledException() override {
    log_line(LogTag::kShell, "unexpected failure in the event loop");
    std::abort();
  }
};

Result<std::string> embedded_text(const char* key) {
  const EmbeddedAsset* asset = find_asset(key);
  if (!asset) return make_error(std::string("The build holds no ") + key);
  return decompress_asset(*asset);
}

}  // namespace

Result<ShellOutcome> run_wx_shell(int argc, char** argv, WxShellOptions options) {
  auto app_json = embedded_text("config/app.json");
  if (!app_json) return app_json.take_error();
  auto config = parse_app_config(app_json.value());
  if (!config) return config.take_error();
  auto permissions_json = embedded_text("config/permissions.json");
  if (!permissions_json) return permissions_json.take_error();
  auto permissions = PermissionSet::parse(permissions_json.value());
  if (!permissions) return permissions.take_error();

  std::vector<std::string> args(argv, argv + argc);
  wxApp::SetInstance(new App);
  if (!wxEntryStart(argc, argv)) {
    return make_error("Could not start the window system (is a display available?)");
  }
  wxTheApp->SetExitOnFrameDelete(false);
  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    return make_error("Could not initialise the application");
  }

  // Before anything makes a web view: WebKit's default context takes its folders once.
  if (options.web_data) {
    if (std::optional<WxShellOptions::WebDataFolders> folders = options.web_data(config->identity)) {
      if (Status used = compat::use_web_data_folders(folders->storage, folders->cache); !used) {
        wxEntryCleanup();
        return used.take_error();
      }
    }
  }

  auto queue = std::make_shared<MainQueue>();
  auto shell = std::make_unique<WxShell>(std::move(config.value()), std::move(permissions.value()),
                                         std::move(args), queue, options);
  // Before the first view exists: WebKit ties a scheme to the context once and for all.
  Status scheme = compat::register_host_scheme(
      std::string(kHostScheme), [s = shell.get()](const std::string& uri) { return s->serve(uri); });
  Result<ShellOutcome> outcome = ShellOutcome{};
  if (!scheme) {
    outcome = scheme.take_error();
  } else {
    // The configured windows' pages are asked for first: their web process is the longest part
    // of start-up, and no page can reach a hook before the loop runs.
    Status built = shell->create_configured_windows();
    if (options.assemble) options.assemble(*shell);
    if (built && options.on_startup) built = options.on_startup(*shell);
    if (!built) {
      outcome = built.take_error();
      shell->end_loop();
    } else {
      queue->post([s = shell.get()] { s->report_ready(); });
      wxTheApp->OnRun();
      shell->end_loop();  // the loop can also end without exit(): make sure windows go
    }
  }
  queue->close();
  if (outcome) shell->report_exit();
  // The host's workers are joined here: one that calls the shell until then finds its queue
  // closed, and none is left once the shell goes.
  ShellOutcome result = shell->outcome();
  if (!outcome) {
    result.exit_code = 1;
    result.build_error = outcome.error();
  }
  if (options.disassemble) options.disassemble(*shell, result);
  wxTheApp->OnExit();
  wxEntryCleanup();  // deletes the windows still pending deletion; they reach the shell
  shell.reset();
  if (!outcome) return outcome;
  return result;
}

void evaluate_for_result(Shell& shell, std::string_view label, const std::string& script,
                         std::function<void(Result<std::string>)> done) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  WebFrame* frame = wx_shell ? wx_shell->find(label) : nullptr;
  if (!frame || !frame->view()) {
    done(make_error("no page in a window labelled " + std::string(label)));
    return;
  }
  compat::evaluate_script_for_result(frame->view(), script, std::move(done));
}

Status set_program_icon(Shell& shell, const std::filesystem::path& png) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  if (!wx_shell) return make_error("Could not set the program icon: not the wx shell");
  return wx_shell->set_program_icon(png);
}

bool choose_tray_item_for_test(Shell& shell, std::string_view tray_id, const std::string& item_id) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  TrayIcon* tray = wx_shell ? wx_shell->tray(tray_id) : nullptr;
  return tray && tray->choose(item_id);
}

std::string tray_presentation_for_test(Shell& shell, std::string_view tray_id) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  TrayIcon* tray = wx_shell ? wx_shell->tray(tray_id) : nullptr;
  return tray ? tray->presentation() : "none";
}

bool request_close_for_test(Shell& shell, std::string_view label) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  WebFrame* frame = wx_shell ? wx_shell->find(label) : nullptr;
  return frame && frame->Close();
}

bool is_window_shown_for_test(Shell& shell, std::string_view label) {
  auto* wx_shell = dynamic_cast<WxShell*>(&shell);
  WebFrame* frame = wx_shell ? wx_shell->find(label) : nullptr;
  return frame && frame->IsShown();
}

}  // namespace tessaline
