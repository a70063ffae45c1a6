// A measuring probe for the start-up benchmark, preloaded (LD_PRELOAD) into the program under
// test. It changes nothing the program does: it wraps WebKitGTK's page-loading calls, and for
// the first web view that is asked to load a page other than about:blank it appends lines to
// the file named by TESSALINE_BENCH_LOAD_LOG: when the load is asked for, when WebKit commits it
// (the first bytes of the page arrived) and when WebKit reports it finished:
//
//   load-requested <CLOCK_MONOTONIC seconds> <URI asked for, "" for a page given as text>
//   load-committed <CLOCK_MONOTONIC seconds> <page URI>
//   load-finished <CLOCK_MONOTONIC seconds> <page URI>
//   first-paint <CLOCK_MONOTONIC seconds> <page URI>
//
// "first-paint" is the end of the view's first draw after the commit: the first time the
// program's window holds pixels of the page (with compositing, the draw that first shows the
// page's layers; without, the first paint of the page's backing store).
// WebKit reports a finished load after the page's window "load" event has been dispatched (and
// its handlers have run), so the line marks the load event plus the hop from the web process to
// the program. Both programs of the benchmark are measured with this same probe.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <webkit2/webkit2.h>

namespace {

WebKitWebView* g_watched = nullptr;
// Pages given as text (SetPage) may show as about:blank; pages loaded by URL never do.
bool g_page_is_text = false;
bool g_reported = false;
bool g_painted = false;

void note(const char* what, const gchar* uri) {
  const char* path = getenv("TESSALINE_BENCH_LOAD_LOG");
  if (!path || !*path) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[2048];
  int n = std::snprintf(line, sizeof line, "%s %lld.%09ld %s\n", what,
                        static_cast<long long>(now.tv_sec), now.tv_nsec, uri ? uri : "");
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line, static_cast<size_t>(n));
  (void)written;
  close(fd);
}

gboolean on_draw(GtkWidget* widget, cairo_t*, gpointer) {
  if (!g_painted) {
    g_painted = true;
    note("first-paint", webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget)));
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (view != g_watched || g_reported) return;
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  // The view's initial about:blank may still finish after the real load was asked for.
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!g_page_is_text && (!uri || strcmp(uri, "about:blank") == 0)) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    note("load-committed", uri);
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
    return;
  }
  g_reported = true;
  note("load-finished", uri);
}

// Starts watching the first view that loads a real page; later loads and views are ignored.
void watch(WebKitWebView* view, const gchar* uri) {
  if (g_watched || !view) return;
  if (uri && strcmp(uri, "about:blank") == 0) return;
  g_watched = view;
  g_page_is_text = uri == nullptr;
  note("load-requested", uri);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The probe must not travel into the program's children (the web process, uv, the dashboard's
// Python): they would all load WebKit for nothing and slow the machine down.
__attribute__((constructor)) void forget_preload() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" {

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  watch(view, uri);
  real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri) {
  static auto real =
      next<void (*)(WebKitWebView*, const gchar*, const gchar*)>("webkit_web_view_load_html");
  watch(view, nullptr);
  real(view, content, base_uri);
}

void webkit_web_view_load_alternate_html(WebKitWebView* view, const gchar* content,
                                         const gchar* content_uri, const gchar* base_uri) {
  static auto real = next<void (*)(WebKitWebView*, const gchar*, const gchar*, const gchar*)>(
      "webkit_web_view_load_alternate_html");
  watch(view, nullptr);
  real(view, content, content_uri, base_uri);
}

void webkit_web_view_load_bytes(WebKitWebView* view, GBytes* bytes, const gchar* mime_type,
                                const gchar* encoding, const gchar* base_uri) {
  static auto real =
      next<void (*)(WebKitWebView*, GBytes*, const gchar*, const gchar*, const gchar*)>(
          "webkit_web_view_load_bytes");
  watch(view, nullptr);
  real(view, bytes, mime_type, encoding, base_uri);
}

void webkit_web_view_load_request(WebKitWebView* view, WebKitURIRequest* request) {
  static auto real =
      next<void (*)(WebKitWebView*, WebKitURIRequest*)>("webkit_web_view_load_request");
  watch(view, webkit_uri_request_get_uri(request));
  real(view, request);
}

}  // extern "C"
