"""A stand-in StatusNotifierWatcher and panel on the session bus, for the tray's GUI test.

It owns org.kde.StatusNotifierWatcher as a panel's watcher does, takes the items that register,
and reads them as a panel would: the item's properties and its menu through the dbusmenu
interface. One JSON object a line on standard output; commands a line each on standard input:

  item              -> {"event": "item", "properties": {...}, "menu": [...]} for the last item
  click <label>     -> sends the dbusmenu "clicked" event to the item labelled so
  activate          -> calls the item's Activate, as a panel does on a left click
  quit              -> gives the name up and ends (the item's owner sees the watcher go)

It is also the desktop's notification service (org.freedesktop.Notifications): each
notification is reported as {"event": "notified", "summary", "body", "app_name", "app_icon",
"image": [width, height] of the image sent with it, or null, "image_path"}.

Needs Debian's python3 with python3-gi.
"""

import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Watcher:
    def __init__(self, bus, loop):
        self.bus = bus
        self.loop = loop
        self.items = []  # (bus name, object path)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call,
                            self.on_get, None)

    def on_call(self, bus, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may give its object path alone; its bus name is then the sender's.
            name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append((name, item_path))
            bus.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                            GLib.Variant("(s)", (name + item_path,)))
            say(event="registered", service=name, path=item_path)
        invocation.return_value(None)

    def on_get(self, bus, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    # ----- reading the item as a panel does -----

    def call(self, name, path, interface, method, args, reply):
        return self.bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def properties(self, name, path):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]

    def menu(self, name, menu_path):
        _, layout = self.call(name, menu_path, MENU_INTERFACE, "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            item_id, props, _ = child
            entries.append({
                "id": item_id,
                "type": props.get("type", "standard"),
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
            })
        return entries

    def describe(self):
        name, path = self.items[-1]
        props = self.properties(name, path)
        return props, self.menu(name, props["Menu"])

    def on_command(self, line):
        words = line.strip().split(" ", 1)
        if words[0] == "quit":
            self.loop.quit()
        elif not self.items:
            say(event="error", text="no item has registered")
        elif words[0] == "item":
            props, menu = self.describe()
            say(event="item", properties=props, menu=menu)
        elif words[0] == "activate":
            name, path = self.items[-1]
            self.call(name, path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (10, 10)), "()")
            say(event="activated")
        elif words[0] == "click" and len(words) == 2:
            props, menu = self.describe()
            matches = [entry["id"] for entry in menu if entry["label"] == words[1]]
            if not matches:
                say(event="error", text="no menu item " + words[1])
                return
            name, _ = self.items[-1]
            self.call(name, props["Menu"], MENU_INTERFACE, "Event",
                      GLib.Variant("(isvu)", (matches[0], "clicked", GLib.Variant("i", 0), 0)),
                      "()")
            say(event="clicked", id=matches[0])
        else:
            say(event="error", text="unknown command " + line.strip())


NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


class NotificationService:
    def __init__(self, bus):
        self.next_id = 1
        node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], self.on_call,
                            None, None)

    def on_call(self, bus, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "icon-static"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "Notify":
            app_name, _, app_icon, summary, body, _, hints, _ = params.unpack()
            image = None
            for key in ("image-data", "image_data", "icon_data"):
                if key in hints:
                    image = list(hints[key][:2])
                    break
            say(event="notified", app_name=app_name, app_icon=app_icon, summary=summary,
                body=body, image=image,
                image_path=hints.get("image-path", hints.get("image_path", "")))
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            self.next_id += 1


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus, loop)
    NotificationService(bus)

    def on_stdin(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        watcher.on_command(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    owned = []

    def on_owned(*_):
        owned.append(True)
        if len(owned) == 2:
            say(event="ready")

    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_owned,
                                       lambda *_: (say(event="error", text="name taken"),
                                                   loop.quit()))
    loop.run()


if __name__ == "__main__":
    main()
