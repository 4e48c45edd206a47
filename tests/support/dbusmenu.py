#!/usr/bin/python3
# Reads or drives the one status-bar item on the session bus and its menu,
# as a desktop's tray host does. Prints JSON for "layout".
#   dbusmenu.py layout
#   dbusmenu.py event ID EVENT   (EVENT: clicked, opened, closed)
#   dbusmenu.py click-group ID   a click as libdbusmenu-gtk sends it (EventGroup)
#   dbusmenu.py hold HOW         (HOW: about-to-show, opened) announces the
#                                menu as a host does before showing it, prints
#                                "open" and keeps its connection until killed,
#                                never sending "closed"
#   dbusmenu.py activate X Y     a click on the item itself
#   dbusmenu.py registered       the bus names every item registered with
#                                (JSON), once each
import hashlib
import json
import signal
import sys

import dbus

bus = dbus.SessionBus()
# The item registered itself with the (mock) watcher, under its bus name.
watcher = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                         "org.freedesktop.DBus.Mock")
names = [str(args[0]) for _, method, args in watcher.GetCalls()
         if method == "RegisterStatusNotifierItem"]
if sys.argv[1] == "registered":
    print(json.dumps(sorted(set(names))))
    sys.exit(0)
if not names:
    sys.exit(3)
service = names[-1]
item = bus.get_object(service, "/StatusNotifierItem")
props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")


def event(id, name):
    menu.Event(dbus.Int32(id), name, dbus.Int32(0, variant_level=1), dbus.UInt32(0))


command = sys.argv[1]
if command == "layout":
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    tip = props.Get("org.kde.StatusNotifierItem", "ToolTip")
    icons = props.Get("org.kde.StatusNotifierItem", "IconPixmap")
    rows = []
    for child in children:
        cid, cprops, _ = child
        if not bool(cprops.get("visible", True)):
            continue
        rows.append({
            "id": int(cid),
            "type": str(cprops.get("type", "standard")),
            "label": str(cprops.get("label", "")),
            "enabled": bool(cprops.get("enabled", True)),
        })
    print(json.dumps({
        "title": str(props.Get("org.kde.StatusNotifierItem", "Title")),
        "item_is_menu": bool(props.Get("org.kde.StatusNotifierItem", "ItemIsMenu")),
        "tooltip": str(tip[2]),
        "icons": [[int(i[0]), int(i[1]), hashlib.sha256(bytes(i[2])).hexdigest()]
                  for i in icons],
        "rows": rows,
    }))
elif command == "event":
    event(int(sys.argv[2]), sys.argv[3])
elif command == "click-group":
    errors = menu.EventGroup(dbus.Array([(dbus.Int32(int(sys.argv[2])), "clicked",
                                          dbus.Int32(0, variant_level=1), dbus.UInt32(0))],
                                        signature="(isvu)"))
    sys.exit(1 if errors else 0)
elif command == "hold":
    if sys.argv[2] == "about-to-show":
        menu.AboutToShow(dbus.Int32(0))
    else:
        event(0, "opened")
    print("open", flush=True)
    while True:
        signal.pause()
elif command == "activate":
    dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(
        dbus.Int32(int(sys.argv[2])), dbus.Int32(int(sys.argv[3])))
