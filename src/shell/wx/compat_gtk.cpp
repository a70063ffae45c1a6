#include "shell/wx/compat.h"

#include <cstring>
#include <memory>
#include <utility>

#include <wx/taskbar.h>
#include <wx/webview.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace tessaline::compat {
namespace {

WebKitWebView* native_view(wxWebView* view) {
  return WEBKIT_WEB_VIEW(view->GetNativeBackend());
}

// Keeps a callable alive as long as the signal connection: freed by GLib when the view goes.
template <typename F>
gpointer hold(F f) {
  return new F(std::move(f));
}
template <typename F>
void release(gpointer data, GClosure*) {
  delete static_cast<F*>(data);
}

using UrlCallback = std::function<void(const std::string&)>;

std::string uri_of(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  (*static_cast<UrlCallback*>(data))(uri ? uri : "");
  // No view: WebKit then opens nothing.
  return nullptr;
}

// Disconnects every handler of `signal` on the view. (g_signal_handlers_disconnect_matched()
// does nothing unless a closure, function or data pointer is part of the match, and wx's
// handler functions are not ours to name.)
void disconnect_all(WebKitWebView* view, const char* signal) {
  guint id = g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW);
  while (gulong handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, id, 0, nullptr, nullptr,
                                                nullptr)) {
    g_signal_handler_disconnect(view, handler);
  }
}

}  // namespace

void replace_new_window_handling(wxWebView* view, UrlCallback on_new_window) {
  WebKitWebView* web = native_view(view);
  // wx's "create" handler returns the view itself, which aborts the process; and wx's policy
  // handler answers target="_blank" links on its own, raising a wx event instead. Neither may
  // run: left to WebKit's default, a new-window decision goes on to "create", where the one
  // handler below reports the URL and opens nothing. The shell uses no wx navigation event, so
  // wx's policy handler goes as a whole.
  disconnect_all(web, "create");
  disconnect_all(web, "decide-policy");
  g_signal_connect_data(web, "create", G_CALLBACK(on_create), hold(std::move(on_new_window)),
                        release<UrlCallback>, GConnectFlags(0));
}

// ----- 2. the host scheme -----

namespace {

using Serve = std::function<SchemeResponse(const std::string&)>;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse answer = (*static_cast<Serve*>(data))(uri ? uri : "");
  if (!answer.found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

Status register_host_scheme(const std::string& scheme, Serve serve) {
  WebKitWebContext* context = webkit_web_context_get_default();
  if (!context) return make_error("Could not register the " + scheme + " scheme: no web context");
  // The handler lives as long as the process: WebKit keeps the registration on the shared
  // context and never releases it before exit.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                         new Serve(std::move(serve)), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return {};
}

// ----- 11. where pages keep their data -----

namespace {

using ContextConstructor = GObject* (*)(GType, guint, GObjectConstructParam*);
ContextConstructor webkit_context_constructor = nullptr;
// Kept for the process, as the default context that holds it is.
WebKitWebsiteDataManager* web_data_manager = nullptr;

// "website-data-manager" is a construct-only property, and WebKit makes its default context with
// no properties at all. GObject hands a class's constructor every construct property, the unset
// ones at their defaults; this one fills in our manager before WebKit's constructor sees them.
GObject* construct_web_context(GType type, guint n, GObjectConstructParam* params) {
  for (guint i = 0; i < n; ++i) {
    if (std::strcmp(g_param_spec_get_name(params[i].pspec), "website-data-manager") == 0 &&
        !g_value_get_object(params[i].value)) {
      g_value_set_object(params[i].value, web_data_manager);
    }
  }
  return webkit_context_constructor(type, n, params);
}

bool same_folder(const gchar* used, const std::filesystem::path& wanted) {
  return used && wanted.native() == used;
}

}  // namespace

Status use_web_data_folders(const std::filesystem::path& storage,
                            const std::filesystem::path& cache) {
  if (!web_data_manager) {
    web_data_manager = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The class reference is kept for the process: the hook must stay in place.
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT));
    webkit_context_constructor = klass->constructor;
    klass->constructor = construct_web_context;
  }
  WebKitWebsiteDataManager* used =
      webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  if (!used || !same_folder(webkit_website_data_manager_get_base_data_directory(used), storage) ||
      !same_folder(webkit_website_data_manager_get_base_cache_directory(used), cache)) {
    return make_error("Could not give the web views their data folder: the web context was made "
                      "before it was set");
  }
  return {};
}

// ----- 3. focus -----

void focus_web_view(wxWebView* view) { gtk_widget_grab_focus(GTK_WIDGET(native_view(view))); }

// ----- 4. scripts -----

void evaluate_script(wxWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(native_view(view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

using Done = std::function<void(Result<std::string>)>;

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "script failed";
    if (error) g_error_free(error);
    (*done)(make_error(text));
    return;
  }
  std::string json;
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  (*done)(json.empty() ? std::string("null") : json);
}

}  // namespace

void evaluate_script_for_result(wxWebView* view, const std::string& script, Done done) {
  webkit_web_view_evaluate_javascript(native_view(view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new Done(std::move(done)));
}

// ----- 5. script messages and user scripts -----

namespace {

using MessageCallback = std::function<void(const std::string&)>;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  (*static_cast<MessageCallback*>(data))(message);
}

}  // namespace

void add_script_message_handler(wxWebView* view, const std::string& name,
                                MessageCallback on_message) {
  WebKitUserContentManager* manager =
      webkit_web_view_get_user_content_manager(native_view(view));
  std::string signal = "script-message-received::" + name;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_script_message),
                        hold(std::move(on_message)), release<MessageCallback>, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(manager, name.c_str());
}

void add_top_frame_script(wxWebView* view, const std::string& source,
                          const std::vector<std::string>& allow_list) {
  WebKitUserContentManager* manager =
      webkit_web_view_get_user_content_manager(native_view(view));
  std::vector<const gchar*> patterns;
  for (const auto& p : allow_list) patterns.push_back(p.c_str());
  patterns.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.empty() ? nullptr : patterns.data(),
      nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// ----- 6. page loads -----

namespace {

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  (*static_cast<UrlCallback*>(data))(uri_of(view));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) {
    (*static_cast<UrlCallback*>(data))(uri_of(view));
  }
}

}  // namespace

void watch_page_loads(wxWebView* view, UrlCallback on_load) {
  WebKitWebView* web = native_view(view);
  auto shared = std::make_shared<UrlCallback>(std::move(on_load));
  UrlCallback forward = [shared](const std::string& url) { (*shared)(url); };
  g_signal_connect_data(web, "notify::uri", G_CALLBACK(on_uri_changed), hold(forward),
                        release<UrlCallback>, GConnectFlags(0));
  g_signal_connect_data(web, "load-changed", G_CALLBACK(on_load_changed), hold(forward),
                        release<UrlCallback>, GConnectFlags(0));
}

namespace {

using Allow = std::function<bool(const std::string&)>;

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                   WebKitPolicyDecisionType type, gpointer data) {
  WebKitURIRequest* request = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Every frame: a frame that may go anywhere could show another site inside a host page.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    request = action ? webkit_navigation_action_get_request(action) : nullptr;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      return FALSE;
    }
    request = webkit_response_policy_decision_get_request(response_decision);
  } else {
    return FALSE;  // new windows: handled by "create" (1)
  }
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if ((*static_cast<Allow*>(data))(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void restrict_navigation(wxWebView* view, Allow allow) {
  WebKitWebView* web = native_view(view);
  auto shared = std::make_shared<Allow>(std::move(allow));
  Allow forward = [shared](const std::string& url) { return (*shared)(url); };
  g_signal_connect_data(web, "decide-policy", G_CALLBACK(on_policy), hold(forward),
                        release<Allow>, GConnectFlags(0));
}

// ----- 8. views that share a web process -----

namespace {

using Constructor = GObject* (*)(GType, guint, GObjectConstructParam*);

// WebKit's own constructor of WebKitWebView, and the view the one being built is to be related
// to: set only while create_web_view() runs wx's Create (main thread only).
Constructor webkit_constructor = nullptr;
WebKitWebView* pending_related = nullptr;
bool pending_without_compositing = false;

// "related-view" is a construct-only property, and wx builds its view with no properties at all.
// GObject hands a class's constructor every construct property, the unset ones at their
// defaults; this one fills in the related view before WebKit's constructor sees them.
GObject* construct_web_view(GType type, guint n, GObjectConstructParam* params) {
  for (guint i = 0; i < n; ++i) {
    const char* name = g_param_spec_get_name(params[i].pspec);
    if (pending_related && std::strcmp(name, "related-view") == 0) {
      g_value_set_object(params[i].value, pending_related);
    }
    // Set from the start: switched on a page that is already loading, the page lost its load.
    if (pending_without_compositing && std::strcmp(name, "settings") == 0) {
      WebKitSettings* settings = webkit_settings_new();
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      g_value_take_object(params[i].value, settings);
    }
  }
  return webkit_constructor(type, n, params);
}

void hook_web_view_constructor() {
  if (webkit_constructor) return;
  // The class reference is kept for the process: the hook must stay in place.
  auto* klass = static_cast<GObjectClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  webkit_constructor = klass->constructor;
  klass->constructor = construct_web_view;
}

}  // namespace

wxWebView* create_web_view(wxWindow* parent, wxWebView* related, bool without_compositing) {
  wxWebView* view = wxWebView::New();
  if (!view) return nullptr;
  if (related || without_compositing) {
    hook_web_view_constructor();
    pending_related = related ? native_view(related) : nullptr;
    pending_without_compositing = without_compositing;
  }
  // Nothing is loaded here: the caller's page is the first load. (A view made on about:blank,
  // wx's default, had that load race the caller's: its about:blank was reported after the
  // caller's page had been asked for.)
  const bool created = view->Create(parent, wxID_ANY, "");
  pending_related = nullptr;
  pending_without_compositing = false;
  if (!created) {
    delete view;
    return nullptr;
  }
  return view;
}

void load_empty_document(wxWebView* view, const std::string& url) {
  webkit_web_view_load_html(native_view(view), "", url.c_str());
}

namespace {

using Arriving = std::function<void()>;

void on_arriving_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The blank page every view starts with does not count.
  if (event != WEBKIT_LOAD_COMMITTED || uri_of(view) == "about:blank") return;
  auto& once = *static_cast<Arriving*>(data);
  if (once) std::exchange(once, nullptr)();
}

gboolean on_arriving_failure(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  auto& once = *static_cast<Arriving*>(data);
  if (once) std::exchange(once, nullptr)();
  return FALSE;  // WebKit shows its error page
}

}  // namespace

void when_page_arrives(wxWebView* view, Arriving on_arriving) {
  WebKitWebView* web = native_view(view);
  auto shared = std::make_shared<Arriving>(std::move(on_arriving));
  auto forward = [shared] {
    if (*shared) std::exchange(*shared, nullptr)();
  };
  g_signal_connect_data(web, "load-changed", G_CALLBACK(on_arriving_load), hold(Arriving(forward)),
                        release<Arriving>, GConnectFlags(0));
  g_signal_connect_data(web, "load-failed", G_CALLBACK(on_arriving_failure),
                        hold(Arriving(forward)), release<Arriving>, GConnectFlags(0));
}

// ----- 10. lost loads and ended web processes -----

namespace {

using Notice = std::function<void()>;
using Progress = std::function<void(LoadProgress)>;

void on_load_progress(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (uri_of(view) == "about:blank") return;
  if (event == WEBKIT_LOAD_STARTED) (*static_cast<Progress*>(data))(LoadProgress::kStarted);
  if (event == WEBKIT_LOAD_COMMITTED) (*static_cast<Progress*>(data))(LoadProgress::kArrived);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                        gpointer data) {
  if (!uri || std::strcmp(uri, "about:blank") == 0) return FALSE;
  // A failure after the commit is one of a page that had arrived.
  const bool cancelled = event == WEBKIT_LOAD_STARTED &&
                         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  (*static_cast<Progress*>(data))(cancelled ? LoadProgress::kCancelled : LoadProgress::kArrived);
  return FALSE;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                           gpointer data) {
  // Ended by webkit_web_view_terminate_web_process(): whoever asked for it knows.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  (*static_cast<Notice*>(data))();
}

}  // namespace

void watch_load_progress(wxWebView* view, Progress on_progress) {
  WebKitWebView* web = native_view(view);
  auto shared = std::make_shared<Progress>(std::move(on_progress));
  Progress forward = [shared](LoadProgress progress) { (*shared)(progress); };
  g_signal_connect_data(web, "load-changed", G_CALLBACK(on_load_progress), hold(forward),
                        release<Progress>, GConnectFlags(0));
  g_signal_connect_data(web, "load-failed", G_CALLBACK(on_load_failed), hold(forward),
                        release<Progress>, GConnectFlags(0));
}

void when_web_process_ends(wxWebView* view, Notice on_ended) {
  g_signal_connect_data(native_view(view), "web-process-terminated",
                        G_CALLBACK(on_process_terminated), hold(std::move(on_ended)),
                        release<Notice>, GConnectFlags(0));
}

// ----- 7. tray -----

int tray_left_click_event_type() { return wxEVT_TASKBAR_LEFT_DOWN; }

// ----- helpers -----

std::string current_uri(wxWebView* view) { return uri_of(native_view(view)); }

void run_editing_command(wxWebView* view, const std::string& command) {
  const char* native = nullptr;
  if (command == "Cut") native = WEBKIT_EDITING_COMMAND_CUT;
  else if (command == "Copy") native = WEBKIT_EDITING_COMMAND_COPY;
  else if (command == "Paste") native = WEBKIT_EDITING_COMMAND_PASTE;
  else if (command == "SelectAll") native = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  else if (command == "Undo") native = WEBKIT_EDITING_COMMAND_UNDO;
  else if (command == "Redo") native = WEBKIT_EDITING_COMMAND_REDO;
  if (native) webkit_web_view_execute_editing_command(native_view(view), native);
}

}  // namespace tessaline::compat
