#!/usr/bin/python3
# A status-notifier host's menu, modelled on the two libraries real panels
# use, driving the one status-bar item on the session bus:
#   menu_host.py gtk   libdbusmenu-gtk (xfce4-panel): AboutToShowGroup on
#                      every look, never "opened" or "closed"
#   menu_host.py qt    libdbusmenu-qt (lxqt-panel): AboutToShow and "opened"
#                      on every look, "closed" when the menu goes, and it
#                      closes an open menu when the layout changes
# It looks at the menu at once, then again on SIGUSR2, and closes it on
# SIGUSR1. Each look prints {"looked": ROWS} (ROWS as read by GetLayout),
# each close {"closed": "user"} or {"closed": "change"}, one JSON line each.
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
kind = sys.argv[1]
bus = dbus.SessionBus()
watcher = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                         "org.freedesktop.DBus.Mock")
names = [str(args[0]) for _, method, args in watcher.GetCalls()
         if method == "RegisterStatusNotifierItem"]
if not names:
    sys.exit(3)
service = names[-1]
item = bus.get_object(service, "/StatusNotifierItem")
menu_path = dbus.Interface(item, "org.freedesktop.DBus.Properties").Get(
    "org.kde.StatusNotifierItem", "Menu")
menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
state = {"open": False}


def say(what):
    print(json.dumps(what), flush=True)


def event(name):
    menu.Event(dbus.Int32(0), name, dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def rows():
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    return [{"id": int(c[0]), "type": str(c[1].get("type", "standard")),
             "label": str(c[1].get("label", "")), "enabled": bool(c[1].get("enabled", True))}
            for c in children if bool(c[1].get("visible", True))]


def look():
    if kind == "gtk":
        menu.AboutToShowGroup(dbus.Array([dbus.Int32(0)], signature="i"))
    else:
        menu.AboutToShow(dbus.Int32(0))
        event("opened")
        state["open"] = True
    say({"looked": rows()})
    return True


def close(why):
    if kind == "qt" and state["open"]:
        state["open"] = False
        event("closed")
    say({"closed": why})
    return True


def layout_updated(revision, parent):
    if kind == "qt" and state["open"]:
        close("change")


menu.connect_to_signal("LayoutUpdated", layout_updated)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, look)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: close("user"))
look()
GLib.MainLoop().run()
