#include "shell/wx/wx_shell_impl.h"

#include <wx/menu.h>
#include <wx/webview.h>

namespace tessaline {

WebFrame::WebFrame(WxShell& shell, std::string label, Kind kind, const std::string& title)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(title)),
      shell_(shell),
      label_(std::move(label)),
      kind_(kind) {
  Bind(wxEVT_CLOSE_WINDOW, &WebFrame::on_close, this);
  Bind(wxEVT_ACTIVATE, &WebFrame::on_activate, this);
  Bind(wxEVT_MENU, &WebFrame::on_menu, this);
  Bind(wxEVT_SIZE, &WebFrame::on_size, this);
}

WebFrame::~WebFrame() { shell_.forget(this); }

bool WebFrame::create_view(wxWebView* related) {
  // Every page the host shows is a document or a form: no compositing (see compat.h). The setup
  // page gains twice: no layer buffers, and a page loaded while its window was off screen is on
  // the window's first paint, where a composited one showed an empty window until its layers
  // came.
  view_ = compat::create_web_view(this, related, /*without_compositing=*/true);
  return view_ != nullptr;
}

void WebFrame::unload_view() {
  if (!view_) return;
  view_->Destroy();
  view_ = nullptr;
}

void WebFrame::set_inner_size(Size size) {
  inner_size_ = size;
  SetClientSize(FromDIP(wxSize(size.width, size.height)));
}

void WebFrame::set_min_inner_size(Size size) {
  min_inner_size_ = size;
  apply_min_inner_size(true);
}

void WebFrame::apply_min_inner_size(bool always) {
  if (min_inner_size_.width <= 0 || min_inner_size_.height <= 0) return;
  // The frame's minimum counts what the menu bar and the window manager's decorations take.
  // The toolkit learns the decorations only once the window is on screen, and turns the minimum
  // into the window manager's hints with what it knows at the time: set once at creation, a
  // window made early (a restored one) kept a minimum too small by the decorations. So it is
  // set again whenever their size has changed.
  const wxSize extra = GetSize() - GetClientSize();
  if (!always && extra == applied_extra_) return;
  applied_extra_ = extra;
  SetMinSize(FromDIP(wxSize(min_inner_size_.width, min_inner_size_.height)) + extra);
}

void WebFrame::on_size(wxSizeEvent& event) {
  event.Skip();
  // The toolkit settles the decorations after this event has been handled.
  CallAfter([this] { apply_min_inner_size(false); });
}

void WebFrame::install_menu_bar(wxMenuBar* bar) {
  wxMenuBar* old = GetMenuBar();
  SetMenuBar(bar);
  delete old;
  // The bar takes its height from the frame; give the page back the size it was asked for.
  if (inner_size_.width > 0) set_inner_size(inner_size_);
  apply_min_inner_size(true);
}

void WebFrame::on_close(wxCloseEvent& event) {
  if (shell_.exiting()) {
    Destroy();
    return;
  }
  CloseAnswer answer = shell_.window_event(label_, WindowEventKind::kCloseRequested);
  if (answer == CloseAnswer::kPrevent && event.CanVeto()) {
    event.Veto();
    return;
  }
  Destroy();
}

void WebFrame::on_activate(wxActivateEvent& event) {
  event.Skip();
  if (shell_.exiting()) return;
  shell_.window_event(label_, event.GetActive() ? WindowEventKind::kFocusGained
                                                : WindowEventKind::kFocusLost);
}

void WebFrame::on_menu(wxCommandEvent& event) { shell_.on_menu_id(*this, event.GetId()); }

}  // namespace tessaline
