// The toolkit floor for the start-up benchmark: the smallest wxWebView program written the way
// the toolkit's documentation and samples suggest. One frame, one web view made with
// wxWebView::New, the usual script message handler registered through wxWebView, and one
// page embedded in the program given with SetPage. When the page's load event fires, the page
// posts "loaded" to the handler and the program prints "loaded-message <CLOCK_MONOTONIC
// seconds>" on standard output (a cross-check of the preloaded probe that both programs share).
// The program runs until it is killed. With --without-message-handler it skips the handler (and
// the page's message), to show what the registration costs. With --windows N URL it opens N
// frames of 1280 x 860 instead, each with its own wxWebView loading URL/clients/1, 2, ...: a
// naive dashboard program, for the memory benchmark.

#include <time.h>

#include <cstdio>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/webview.h>

namespace {

const char* const kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Setup</title>
<style>
  body { font-family: sans-serif; margin: 2em; }
</style>
</head>
<body>
<h1>Welcome</h1>
<p>Preparing the practice dashboard.</p>
<script>
window.addEventListener('load', function () {
  if (window.webkit && window.webkit.messageHandlers.bench) {
    window.webkit.messageHandlers.bench.postMessage('loaded');
  }
});
</script>
</body>
</html>
)";

class NaiveApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc > 3 && wxString(argv[1]) == "--windows") {
      long count = 0;
      if (!wxString(argv[2]).ToLong(&count) || count < 1) return false;
      for (long i = 0; i < count; ++i) {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Dashboard", wxDefaultPosition,
                                  wxSize(1280, 860));
        wxWebView* view = wxWebView::New(frame, wxID_ANY);
        if (!view) return false;
        view->AddScriptMessageHandler("bench");
        view->LoadURL(wxString(argv[3]) + wxString::Format("/clients/%ld", i + 1));
        frame->Show();
      }
      return true;
    }
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Setup", wxDefaultPosition, wxSize(480, 720));
    wxWebView* view = wxWebView::New(frame, wxID_ANY);
    if (!view) return false;
    bool with_handler = !(argc > 1 && wxString(argv[1]) == "--without-message-handler");
    if (with_handler) view->AddScriptMessageHandler("bench");
    view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [](wxWebViewEvent& event) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("loaded-message %lld.%09ld %s\n", static_cast<long long>(now.tv_sec),
                  now.tv_nsec, static_cast<const char*>(event.GetString().utf8_str()));
      std::fflush(stdout);
    });
    view->SetPage(wxString::FromUTF8(kPage), "");
    frame->Centre();
    frame->Show();
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP(NaiveApp);
