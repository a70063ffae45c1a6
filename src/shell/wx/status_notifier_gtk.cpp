#include "shell/wx/status_notifier.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace tessaline {
namespace {

constexpr const char* kItemIdKey = "tessaline-item-id";
constexpr const char* kOwnerKey = "tessaline-notifier";

// libayatana-appindicator falls back on its own to a GtkStatusIcon when no watcher takes the
// item, with a menu and click handling of its own. The host has its own XEmbed icon for that
// (the one the rest of the tray code drives), so the library's fallback only reports the need:
// an AppIndicator subclass whose fallback shows nothing and says so. The library calls it when
// no watcher owns the name (after 100 ms), when the watcher refuses the item and when the watcher
// goes away; "connection-changed" with TRUE says that a watcher has taken the item.
class GtkStatusNotifier;
void report_fallback(AppIndicator* indicator);

GtkStatusIcon* fallback_to_host_icon(AppIndicator* indicator) {
  report_fallback(indicator);
  return nullptr;  // nothing to undo later: the library then never calls unfallback
}

GType host_indicator_type() {
  static const GType type = [] {
    // The subclass adds nothing, so its sizes are the library's own as its type reports them
    // (the header's struct need not show all of them).
    GTypeQuery parent{};
    g_type_query(app_indicator_get_type(), &parent);
    return g_type_register_static_simple(
        app_indicator_get_type(), "TessalineHostIndicator", parent.class_size,
        [](gpointer klass, gpointer) {
          auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
          indicator_class->fallback = fallback_to_host_icon;
          indicator_class->unfallback = nullptr;
        },
        parent.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

// The icon by name in a hicolor tree beside the image (<folder>/hicolor/<n>x<n>/apps/<id>.png),
// which lets the panel pick the size it draws; the image's own path otherwise.
struct IconSource {
  std::string theme_path;
  std::string name;
};
IconSource icon_source(const std::string& id, const std::filesystem::path& icon_path) {
  const std::filesystem::path folder = icon_path.parent_path();
  std::error_code ec;
  if (std::filesystem::exists(folder / "hicolor" / "32x32" / "apps" / (id + ".png"), ec)) {
    return {folder.string(), id};
  }
  return {folder.string(), icon_path.string()};
}

// Panels that open the menu themselves on a click ask for nothing; others call the item's Activate
// method on a left click, which the library does not answer (it only warns). A filter on the bus
// connection takes those calls for this item, answers them and reports them, from the loop, as
// the icon's left click. The filter runs on GDBus's own thread and may outlive the item by a
// little, so what it shares with the item is reference-counted and `owner` is only touched on
// the main thread.
struct ActivateLink {
  std::string path;  // the item's object path; fixed once the link is made
  GtkStatusNotifier* owner = nullptr;
};
using SharedLink = std::shared_ptr<ActivateLink>;

void deliver_activate(ActivateLink& link);

GDBusMessage* take_activate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                            gpointer data) {
  const SharedLink& link = *static_cast<SharedLink*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), link->path.c_str()) != 0) {
    return message;
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer pending) -> gboolean {
        deliver_activate(**static_cast<SharedLink*>(pending));
        return G_SOURCE_REMOVE;
      },
      new SharedLink(link), [](gpointer pending) { delete static_cast<SharedLink*>(pending); });
  g_object_unref(message);  // taken: the library never sees it
  return nullptr;
}

// The object path the library publishes the item at: its id with every character that is not a
// letter or digit made "_".
std::string item_path(const std::string& id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

class GtkStatusNotifier final : public StatusNotifier {
 public:
  // Takes over the reference to `bus`.
  GtkStatusNotifier(const std::string& id, std::string name,
                    const std::filesystem::path& icon_path, GDBusConnection* bus,
                    Callbacks callbacks)
      : callbacks_(std::move(callbacks)), name_(std::move(name)), bus_(bus) {
    const IconSource icon = icon_source(id, icon_path);
    indicator_ = static_cast<AppIndicator*>(g_object_new(
        host_indicator_type(), "id", id.c_str(), "category", "ApplicationStatus", "icon-name",
        icon.name.c_str(), "icon-theme-path", icon.theme_path.c_str(), nullptr));
    g_object_set_data(G_OBJECT(indicator_), kOwnerKey, this);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    link_ = std::make_shared<ActivateLink>(ActivateLink{item_path(id), this});
    filter_ = g_dbus_connection_add_filter(bus_, take_activate, new SharedLink(link_),
                                           [](gpointer data) { delete static_cast<SharedLink*>(data); });
  }

  ~GtkStatusNotifier() override {
    link_->owner = nullptr;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_set_data(G_OBJECT(indicator_), kOwnerKey, nullptr);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    forget_menu();
    // Taking the item off the bus is the library's part of the unref.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    g_object_unref(bus_);
  }

  GtkStatusNotifier(const GtkStatusNotifier&) = delete;
  GtkStatusNotifier& operator=(const GtkStatusNotifier&) = delete;

  void set_menu(const std::vector<MenuItem>& menu) override {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const MenuItem& item : menu) {
      GtkWidget* entry = nullptr;
      if (item.kind == MenuItem::Kind::kSeparator) {
        entry = gtk_separator_menu_item_new();
      } else if (item.kind == MenuItem::Kind::kItem) {
        // Without mnemonics: the text is shown as it stands.
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      } else {
        continue;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    }
    // The panel sees only what is visible.
    gtk_widget_show_all(gtk_menu);
    // The library keeps its own reference; this one lets the handlers be disconnected first.
    g_object_ref_sink(gtk_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
    forget_menu();
    menu_ = gtk_menu;
  }

  void set_tooltip(const std::string& tooltip) override {
    // StatusNotifierItem has a ToolTip property of its own, which this library does not publish;
    // panels show the Title in its place. An empty title is not "none" to the library: it puts
    // the program's file name there.
    app_indicator_set_title(indicator_, tooltip.empty() ? name_.c_str() : tooltip.c_str());
  }

  bool shown() const override { return shown_; }

  void report(bool shown) {
    const bool first = !reported_;
    reported_ = true;
    if (!first && shown == shown_) return;
    shown_ = shown;
    if (callbacks_.on_shown) callbacks_.on_shown(shown);
  }

 private:
  // The library may keep the old menu a while longer: its entries must not call in any more.
  void forget_menu() {
    if (!menu_) return;
    gtk_container_foreach(
        GTK_CONTAINER(menu_),
        [](GtkWidget* entry, gpointer self) { g_signal_handlers_disconnect_by_data(entry, self); },
        this);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    // A lost watcher is also reported through the fallback; report() ignores the repeat.
    static_cast<GtkStatusNotifier*>(self)->report(connected != FALSE);
  }

  static void on_activate(GtkMenuItem* entry, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (!id) return;
    auto* notifier = static_cast<GtkStatusNotifier*>(self);
    if (notifier->callbacks_.on_item) notifier->callbacks_.on_item(id);
  }

  friend void deliver_activate(ActivateLink& link);

  Callbacks callbacks_;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
  SharedLink link_;
  guint filter_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool shown_ = false;
  bool reported_ = false;
};

void deliver_activate(ActivateLink& link) {
  if (link.owner && link.owner->callbacks_.on_activate) link.owner->callbacks_.on_activate();
}

void report_fallback(AppIndicator* indicator) {
  auto* owner =
      static_cast<GtkStatusNotifier*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey));
  if (owner) owner->report(false);
}

// The session bus, or null where there is none. The library never falls back when there is no
// session bus at all: it only warns. A desktop session names its bus in the environment or puts
// it at $XDG_RUNTIME_DIR/bus; without either, GLib would start a bus of its own for the display
// (dbus-launch), which no panel listens to and which outlives the host.
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!(address && *address)) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!(runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) {
      return nullptr;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

}  // namespace

std::unique_ptr<StatusNotifier> make_status_notifier(const std::string& id,
                                                     const std::string& name,
                                                     const std::filesystem::path& icon_path,
                                                     const std::vector<MenuItem>& menu,
                                                     const std::string& tooltip,
                                                     StatusNotifier::Callbacks callbacks) {
  // The item keeps this reference for as long as it lives. The bus is a process-wide object that
  // goes when its last reference does; letting it go here, while the library is still getting
  // it on a thread of its own, can hand the library a connection that is being torn down.
  GDBusConnection* bus = session_bus();
  if (!bus) return nullptr;
  auto notifier = std::make_unique<GtkStatusNotifier>(id, name, icon_path, bus, std::move(callbacks));
  // The library publishes the item once it has a menu.
  notifier->set_tooltip(tooltip);
  notifier->set_menu(menu);
  return notifier;
}

}  // namespace tessaline
