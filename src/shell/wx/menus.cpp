#include "shell/wx/wx_shell_impl.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/utils.h>
#include <wx/generic/notifmsg.h>
#include <wx/webview.h>

#include "shell/wx/notification.h"
#include "support/ascii.h"
#include "support/log.h"

namespace tessaline {
namespace {

// Own ids, never wx's stock ones: on GTK a stock id brings its stock accelerator and icon along
// into the menu, which the tray must not show.
constexpr int kFirstStandardId = wxID_HIGHEST + 100;
constexpr int kFirstCustomId = wxID_HIGHEST + 1000;
constexpr int kFirstTrayId = wxID_HIGHEST + 5000;
// How often a tray click waiting for its button's release looks at the buttons, in ms.
constexpr int kReleasePoll = 15;

struct StandardInfo {
  StandardItem item;
  const char* text;
};

// Texts as this platform shows them; "&" marks the access key.
constexpr StandardInfo kStandardItems[] = {
    {StandardItem::kAbout, "&About"},        {StandardItem::kServices, "Services"},
    {StandardItem::kHide, "&Hide"},          {StandardItem::kHideOthers, "Hide Others"},
    {StandardItem::kShowAll, "Show All"},    {StandardItem::kQuit, "&Exit"},
    {StandardItem::kCloseWindow, "Close"},   {StandardItem::kUndo, "Undo"},
    {StandardItem::kRedo, "Redo"},           {StandardItem::kCut, "Cu&t"},
    {StandardItem::kCopy, "&Copy"},          {StandardItem::kPaste, "&Paste"},
    {StandardItem::kSelectAll, "Select &All"}, {StandardItem::kToggleFullScreen, "Toggle Full Screen"},
    {StandardItem::kMinimize, "&Minimize"},  {StandardItem::kMaximize, "Ma&ximize"},
};

int standard_id(StandardItem item) { return kFirstStandardId + static_cast<int>(item); }

// Plain item texts go to wx, which reads "&" as an access-key marker.
wxString plain_text(const std::string& text) {
  wxString s = wxString::FromUTF8(text);
  s.Replace("&", "&&");
  return s;
}

// "CmdOrCtrl+N" -> "Ctrl+N": modifiers, then one key. Fails on an unknown modifier, a missing
// or doubled key, and on a key wx cannot read.
Result<wxString> accelerator_text(const std::string& accelerator) {
  auto fail = [&] { return make_error("Unknown accelerator: " + accelerator); };
  wxArrayString parts = wxSplit(wxString::FromUTF8(accelerator), '+', '\0');
  if (parts.empty()) return fail();
  wxString out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    wxString lower = parts[i].Lower();
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
        lower == "control" || lower == "cmd" || lower == "command") {
      out += "Ctrl+";
    } else if (lower == "alt" || lower == "option") {
      out += "Alt+";
    } else if (lower == "shift") {
      out += "Shift+";
    } else {
      return fail();
    }
  }
  wxString key = parts.back();
  if (key.empty()) return fail();
  out += key;
  wxAcceleratorEntry entry;
  if (!entry.FromString(out) || entry.GetKeyCode() == 0) return fail();
  return out;
}

Result<wxString> item_label(const MenuItem& item) {
  if (item.id.empty() || item.text.empty()) return make_error("A menu item needs an id and a text");
  wxString label = plain_text(item.text);
  if (!item.accelerator.empty()) {
    auto accel = accelerator_text(item.accelerator);
    if (!accel) return accel.take_error();
    label += "\t" + accel.value();
  }
  return label;
}

}  // namespace

// ----- application menu -----

Result<wxMenuBar*> WxShell::build_menu_bar(const std::vector<Submenu>& table) {
  auto bar = std::make_unique<wxMenuBar>();
  for (const auto& submenu : table) {
    if (submenu.title.empty()) return make_error("A submenu needs a title");
    auto menu = std::make_unique<wxMenu>();
    for (const auto& item : submenu.items) {
      switch (item.kind) {
        case MenuItem::Kind::kSeparator:
          menu->AppendSeparator();
          break;
        case MenuItem::Kind::kStandard:
          menu->Append(standard_id(item.standard),
                       kStandardItems[static_cast<int>(item.standard)].text);
          break;
        case MenuItem::Kind::kItem: {
          auto label = item_label(item);
          if (!label) return label.take_error();
          auto [it, added] = custom_ids_.try_emplace(
              item.id, kFirstCustomId + static_cast<int>(custom_ids_.size()));
          menu->Append(it->second, label.value())->Enable(item.enabled);
          break;
        }
      }
    }
    bar->Append(menu.release(), plain_text(submenu.title));
  }
  return bar.release();
}

Status WxShell::set_application_menu(std::vector<Submenu> menu_bar) {
  // Build one bar first so that an unusable table changes nothing.
  auto first = build_menu_bar(menu_bar);
  if (!first) return first.take_error();
  delete first.value();
  menu_table_ = std::move(menu_bar);
  for (WebFrame* frame : frames_) {
    auto bar = build_menu_bar(menu_table_);
    if (bar) frame->install_menu_bar(bar.value());
  }
  return {};
}

void WxShell::on_menu_id(WebFrame& frame, int id) {
  for (const auto& [item_id, wx_id] : custom_ids_) {
    if (wx_id == id) {
      if (menu_handler_) menu_handler_(item_id);
      return;
    }
  }
  if (id < kFirstStandardId || id >= kFirstStandardId + static_cast<int>(std::size(kStandardItems))) {
    return;
  }
  switch (static_cast<StandardItem>(id - kFirstStandardId)) {
    case StandardItem::kHide: frame.Hide(); break;
    case StandardItem::kQuit: end_loop(); break;
    case StandardItem::kCloseWindow: frame.Close(); break;
    case StandardItem::kUndo: compat::run_editing_command(frame.view(), "Undo"); break;
    case StandardItem::kRedo: compat::run_editing_command(frame.view(), "Redo"); break;
    case StandardItem::kCut: compat::run_editing_command(frame.view(), "Cut"); break;
    case StandardItem::kCopy: compat::run_editing_command(frame.view(), "Copy"); break;
    case StandardItem::kPaste: compat::run_editing_command(frame.view(), "Paste"); break;
    case StandardItem::kSelectAll: compat::run_editing_command(frame.view(), "SelectAll"); break;
    case StandardItem::kMinimize: frame.Iconize(true); break;
    case StandardItem::kMaximize: frame.Maximize(true); break;
    default: break;  // About, Services, Hide Others, Show All, Toggle Full Screen: no effect
  }
}

// ----- tray -----

TrayIcon::TrayIcon(WxShell& shell, TrayOptions options) : shell_(shell), options_(std::move(options)) {
  Bind(wxEVT_MENU, &TrayIcon::on_menu, this);
  Bind(wxEventTypeTag<wxTaskBarIconEvent>(compat::tray_left_click_event_type()),
       &TrayIcon::on_left_click, this);
  // Instead of wxTaskBarIcon's own popup on this event (the right button), which would not hold
  // the main-thread tasks back (pop_up_menu); not skipped, so that it does not run as well.
  Bind(wxEVT_TASKBAR_CLICK, &TrayIcon::on_right_click, this);
  release_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (!after_release_) return;
    if (wxGetMouseState().ButtonIsDown(wxMOUSE_BTN_ANY)) {
      release_timer_.StartOnce(kReleasePoll);
      return;
    }
    std::function<void()> click = std::move(after_release_);
    after_release_ = nullptr;
    click();
  });
}

TrayIcon::~TrayIcon() {
  // Off the bus before the handlers it calls go.
  notifier_.reset();
}

namespace {

// A PNG file as an icon; false when it cannot be read as one.
bool load_png_icon(const std::filesystem::path& path, wxIcon& icon) {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxImage image;
  wxLogNull quiet;  // the failure is reported as an error, not as a wx dialog
  if (!image.LoadFile(wxString::FromUTF8(path.string()), wxBITMAP_TYPE_PNG) || !image.IsOk()) {
    return false;
  }
  icon.CopyFromBitmap(wxBitmap(image));
  return true;
}

}  // namespace

Status TrayIcon::load_image(const std::filesystem::path& path) {
  if (!load_png_icon(path, icon_)) return make_error("Could not read the tray icon " + path.string());
  return {};
}

Status TrayIcon::show(const std::string& item_id, const std::string& name) {
  StatusNotifier::Callbacks callbacks;
  // Handled from the loop, as a click in the XEmbed icon's menu is: the handler may replace
  // the menu or end the shell, which takes this item with it.
  callbacks.on_item = [this](const std::string& id) {
    CallAfter([this, id] {
      if (options_.on_menu_item) options_.on_menu_item(id);
    });
  };
  callbacks.on_activate = [this] {
    CallAfter([this] {
      if (options_.on_left_click) options_.on_left_click();
    });
  };
  callbacks.on_shown = [this](bool shown) { (void)show_embedded(!shown); };
  notifier_ = make_status_notifier(item_id, name, options_.icon_path, options_.menu,
                                   options_.tooltip, std::move(callbacks));
  // With a notifier the XEmbed icon waits for its first report: no panel, or one that shows only
  // one of the two, gets the icon twice otherwise.
  if (!notifier_) return show_embedded(true);
  return {};
}

Status TrayIcon::show_embedded(bool show) {
  if (!show) {
    if (embedded_) RemoveIcon();
    embedded_ = false;
    return {};
  }
  if (!SetIcon(wxBitmapBundle(icon_), wxString::FromUTF8(options_.tooltip))) {
    return make_error("Could not create the tray icon");
  }
  embedded_ = true;
  return {};
}

void TrayIcon::set_menu(std::vector<MenuItem> menu) {
  options_.menu = std::move(menu);
  if (notifier_) notifier_->set_menu(options_.menu);
}

Status TrayIcon::set_tooltip(std::string tooltip) {
  options_.tooltip = std::move(tooltip);
  if (notifier_) notifier_->set_tooltip(options_.tooltip);
  if (embedded_ && !SetIcon(wxBitmapBundle(icon_), wxString::FromUTF8(options_.tooltip))) {
    return make_error("Could not set the tray tooltip");
  }
  return {};
}

std::string TrayIcon::presentation() const {
  if (notifier_ && notifier_->shown()) return "status-notifier";
  return embedded_ ? "embedded" : "none";
}

wxMenu* TrayIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  ids_.clear();
  for (const auto& item : options_.menu) {
    if (item.kind == MenuItem::Kind::kSeparator) {
      menu->AppendSeparator();
      continue;
    }
    int id = kFirstTrayId + static_cast<int>(ids_.size());
    ids_[id] = item.id;
    menu->Append(id, plain_text(item.text))->Enable(item.enabled);
  }
  return menu;
}

bool TrayIcon::choose(const std::string& item_id) {
  for (const auto& item : options_.menu) {
    if (item.kind == MenuItem::Kind::kItem && item.id == item_id) {
      if (options_.on_menu_item) options_.on_menu_item(item_id);
      return true;
    }
  }
  return false;
}

void TrayIcon::on_menu(wxCommandEvent& event) {
  auto it = ids_.find(event.GetId());
  if (it == ids_.end()) return;
  std::string id = it->second;  // the handler may replace the menu and its ids
  if (options_.on_menu_item) options_.on_menu_item(id);
}

void TrayIcon::on_left_click(wxTaskBarIconEvent&) {
  when_released([this] {
    if (options_.on_left_click) options_.on_left_click();
    if (options_.menu_on_left_click) {
      // After the handler's own work, so that a window it shows does not cover the menu.
      CallAfter([this] { pop_up_menu(); });
    }
  });
}

void TrayIcon::on_right_click(wxTaskBarIconEvent&) {
  when_released([this] { pop_up_menu(); });
}

// The icon reports the press of a click, not its release (GTK). A menu opened in between takes
// the pointer, and the release then goes to the menu, which reads it as a choice made by
// dragging: released over the menu's edge, where the pointer is when the menu opens, that closes
// the menu again at once. A click held as long as people hold one (a tenth of a second) always
// met this, and a quick one did when the host answered the press before the release came. So
// the click does its work once the button is up, as panels' own icons do.
void TrayIcon::when_released(std::function<void()> click) {
  if (after_release_) return;  // a click is already waiting; it gets the one release
  if (!wxGetMouseState().ButtonIsDown(wxMOUSE_BTN_ANY)) {
    click();
    return;
  }
  after_release_ = std::move(click);
  release_timer_.StartOnce(kReleasePoll);
}

void TrayIcon::pop_up_menu() {
  std::unique_ptr<wxMenu> menu(CreatePopupMenu());
  // The popup runs a loop of its own until the menu closes, and that loop would also run the
  // tasks other threads queue for the main thread: a window restore or a server launch then
  // opens, raises and focuses dashboard windows over the open menu, which closes it or leaves it
  // on screen without the keyboard, and a "Quit" chosen there never arrives. Those tasks wait
  // until the menu has closed; the item chosen is handled at once. (The toolkit's own way to
  // hold events back keeps its idle handler running and the main thread busy all the while the
  // menu is open.)
  shell_.hold_main_thread_tasks();
  PopupMenu(menu.get());
  shell_.release_main_thread_tasks();
}

// The name the tray goes by on the session bus: the product's, and the tray's id beside it for
// any tray but the main one. It also names the icon in the resources' hicolor tree.
std::string WxShell::tray_item_id(const std::string& tray_id) const {
  const std::string name = ascii_lowercase(config_.identity.product_name);
  return tray_id == "main" ? name : name + "-" + tray_id;
}

Status WxShell::create_tray(TrayOptions options) {
  if (has_tray(options.id)) return make_error("A tray icon with id " + options.id + " exists");
  for (const auto& item : options.menu) {
    if (item.kind == MenuItem::Kind::kStandard) return make_error("The tray menu takes no standard items");
    if (item.kind == MenuItem::Kind::kItem && (item.id.empty() || item.text.empty())) {
      return make_error("A menu item needs an id and a text");
    }
  }
  std::filesystem::path icon = options.icon_path;
  auto tray = std::make_unique<TrayIcon>(*this, std::move(options));
  if (Status s = tray->load_image(icon); !s) return s;
  if (Status s = tray->show(tray_item_id(tray->options().id), config_.identity.product_name); !s) return s;
  trays_.push_back(std::move(tray));
  return {};
}

TrayIcon* WxShell::tray(std::string_view id) const {
  for (const auto& t : trays_) {
    if (t->options().id == id) return t.get();
  }
  return nullptr;
}

bool WxShell::has_tray(std::string_view id) const { return tray(id) != nullptr; }

Status WxShell::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  TrayIcon* t = tray(id);
  if (!t) return make_error("No tray icon with id " + std::string(id));
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::kStandard ||
        (item.kind == MenuItem::Kind::kItem && (item.id.empty() || item.text.empty()))) {
      return make_error("A tray menu item needs an id and a text");
    }
  }
  t->set_menu(std::move(menu));
  return {};
}

Status WxShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  TrayIcon* t = tray(id);
  if (!t) return make_error("No tray icon with id " + std::string(id));
  return t->set_tooltip(std::move(tooltip));
}

Status WxShell::set_program_icon(const std::filesystem::path& png) {
  wxIcon icon;
  if (!load_png_icon(png, icon)) return make_error("Could not read the program icon " + png.string());
  program_icon_ = icon;
  return {};
}

void WxShell::notify(std::string body) {
  const wxString title = wxString::FromUTF8(identity().product_name);
  const wxString text = wxString::FromUTF8(body);
  wxTaskBarIcon* tray = trays_.empty() ? nullptr : trays_.front().get();
  // The desktop's notification service; a desktop without one gets the toolkit's own popup.
  {
    // The toolkit reports a missing service in a message box of its own; that is not wanted here.
    wxLogNull quiet;
    wxNotificationMessage message(title, text);
    attach_program_icon(message, program_icon_, tray);
    if (message.Show(wxNotificationMessage::Timeout_Auto)) return;
  }
  // The generic popup closes itself after a few seconds; its small object is kept for the rest of
  // the process (a run shows only a few).
  auto* popup = new wxGenericNotificationMessage(title, text);
  if (program_icon_.IsOk()) popup->SetIcon(program_icon_);
  if (!popup->Show(wxNotificationMessage::Timeout_Auto)) {
    log_line(LogTag::kShell, "couldn't show a notification");
  }
}

}  // namespace tessaline
