#pragma once

// Work-arounds for defects of wxWidgets 3.2 / WebKitGTK that the shell meets, one named helper
// each, and the native web-view calls the shell makes instead of wx's own. Implemented for
// WebKitGTK in compat_gtk.cpp; docs/shell-windows.md says what the WebView2 twin must do.
// Main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/result.h"

class wxWebView;
class wxWindow;

namespace tessaline::compat {

// 1. A page's window.open() after a click aborts the process: wx's "create" handler returns the
// view itself to WebKit. Replace it with one that reports the URL and opens nothing. Also takes
// over target="_blank" links (new-window policy decisions), so both paths reach on_new_window
// exactly once and are refused. Call it before restrict_navigation(): wx's own policy handler is
// removed here.
void replace_new_window_handling(wxWebView* view,
                                 std::function<void(const std::string& url)> on_new_window);

// 2. wx registers custom schemes on WebKit's shared context and ties them to the first view: a
// second registration is ignored and destroying that view breaks the scheme in every other one.
// Register the host's scheme once, natively, before the first view exists. serve(uri) answers
// each request; a response with found == false fails the load as not found.
struct SchemeResponse {
  bool found = false;
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // sent as the Content-Security-Policy header unless empty
};
Status register_host_scheme(const std::string& scheme,
                            std::function<SchemeResponse(const std::string& uri)> serve);

// 11. Web views keep pages' storage and their cache where WebKit's default context puts them,
// folders named after the program under the user's data and cache folders (~/.local/share/
// tessaline, ~/.cache/tessaline), and wx offers no way to say otherwise. Gives the default
// context, which every view of the process uses (wx's and ours), a website data manager with
// `storage` as its base data folder and `cache` as its base cache folder. Call it before
// anything asks for the default context (before the toolkit starts); fails when that context
// exists already with other folders, or ends up with them.
// WebView2: one user-data folder holds storage and cache for the environment that wx's Edge
// backend creates for all its views; set WEBVIEW2_USER_DATA_FOLDER to `storage` in the process's
// environment before the first view is created (it overrides the folder wx passes), and leave
// `cache` unused. See docs/shell-windows.md.
Status use_web_data_folders(const std::filesystem::path& storage,
                            const std::filesystem::path& cache);

// 3. wxWebView::SetFocus() focuses a wx wrapper, and the page then gets no keys. Focus the
// native web view.
void focus_web_view(wxWebView* view);

// 4. wx's RunScript/RunScriptAsync wrap the script in eval(), which a Content-Security-Policy
// forbids, and cost a second round trip. Evaluate natively; the outcome is ignored.
void evaluate_script(wxWebView* view, const std::string& script);
// The same with the result as JSON text (for tests and diagnostics).
void evaluate_script_for_result(wxWebView* view, const std::string& script,
                                std::function<void(Result<std::string>)> done);

// 5. wx's AddScriptMessageHandler blocks start-up for about 0.4 s. Register the native handler
// directly; on_message receives each posted string (other values are dropped).
void add_script_message_handler(wxWebView* view, const std::string& name,
                                std::function<void(const std::string& message)> on_message);
// Adds a script run at document start in the top frame of pages whose URL matches one of
// allow_list (WebKit URL patterns; empty: every page).
void add_top_frame_script(wxWebView* view, const std::string& source,
                          const std::vector<std::string>& allow_list);

// 6. Same-document navigations (hash changes, pushState) raise no wx event. Report every change
// of the view's URI, and the start and end of every load, with the current URI.
void watch_page_loads(wxWebView* view, std::function<void(const std::string& url)> on_load);

// Refuses every navigation of the view, in any frame, whose URL fails allow(url): checked before
// anything is loaded (so about:blank, data:, blob: and file: URLs, which have no server, are
// covered too), and again when the top frame's response arrives (after any redirect). Opening
// new windows is not a navigation (see 1).
void restrict_navigation(wxWebView* view, std::function<bool(const std::string& url)> allow);

// 7. On GTK the tray icon never sees a left-button release; the press (or the click) is the
// only report. The wx event type to treat as "left button released over the icon".
int tray_left_click_event_type();

// The view's current URI, "" when none.
std::string current_uri(wxWebView* view);

// Runs one of the page-editing commands ("Cut", "Copy", "Paste", "SelectAll", "Undo", "Redo")
// in the view, as the keystroke would.
void run_editing_command(wxWebView* view, const std::string& command);

// 8. Every wxWebView starts a web process of its own (wx creates its WebKitWebView with
// webkit_web_view_new()), about 70 MB each. WebKit shares one web process between a view and the
// views created "related" to it; wx offers no way to ask for that. Creates the view in `parent`
// related to `related` (null: a view of its own, as wx makes it). The new view has its own
// settings and user content (scripts, message handlers); only the process and the network
// session are shared. Destroying the related view later does not affect the new one.
// WebView2: every controller created from one CoreWebView2Environment (the same user-data
// folder and options) runs in that environment's one browser process, and pages of one site
// share a renderer process there; wx's Edge backend already creates all its views from one
// shared environment, so the twin simply creates the view as wx does.
// With without_compositing the view draws its pages without compositing from the start: in
// compositing mode WebKitGTK keeps layer buffers for each page in the web process, about 27 MB
// per 1280 x 860 window here for the plainest page; without it pages are painted straight into
// the view's surface and cost a few MB each, and documents and forms (CSS transitions included)
// look the same. (Switched after creation, a page that had started loading could lose its
// load.)
// WebView2 has no per-view switch; its GPU process holds the buffers for every view of the
// environment.
wxWebView* create_web_view(wxWindow* parent, wxWebView* related, bool without_compositing);
// Commits an empty document of url's origin without asking any server for it, so that the view's
// web process starts and is set aside for that site. WebView2: nothing is needed (or
// NavigateToString of an empty text): the renderer starts with the environment.
void load_empty_document(wxWebView* view, const std::string& url);
// Calls on_arriving once, when the view's first page (or its error page) starts to arrive: the
// moment it can be shown without a blank flash. WebView2: ContentLoading.
void when_page_arrives(wxWebView* view, std::function<void()> on_arriving);

// 9. A second launch without a display dies inside GTK's initialisation, before wx runs: the
// single-instance check and the forwarding happen in main() before the toolkit starts
// (platform/single_instance.h), not here.

// 10. A view can lose its first load: made within moments of the view whose process it is to
// share, before that process has started, it now and then never asks for its page and stays
// blank. And when the web process ends (a crash, the system's memory limit) every view that
// shares it is left empty, and a script such as location.reload() can no longer run in it.
// on_progress is told, for every load of the view other than of about:blank, when it starts
// (its request goes out), when it is cancelled before its page arrived (another load took its
// place; a lost load ends so), and when its page (or an error page) arrives. WebView2:
// NavigationStarting; NavigationCompleted with WebErrorStatus
// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED; ContentLoading, or NavigationCompleted with
// any other failure.
enum class LoadProgress { kStarted, kCancelled, kArrived };
void watch_load_progress(wxWebView* view, std::function<void(LoadProgress)> on_progress);
// on_ended is called each time the view's web process ends other than at the view's own
// request; a new load then starts a process again. WebView2: ProcessFailed with the kind
// COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED (see docs/shell-windows.md for the
// other kinds).
void when_web_process_ends(wxWebView* view, std::function<void()> on_ended);

}  // namespace tessaline::compat
