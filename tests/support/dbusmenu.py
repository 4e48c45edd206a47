#!/usr/bin/python3
# Reads or drives the menu of the one status-bar item on the session bus,
# as a desktop's tray host does. Prints JSON for "layout".
#   dbusmenu.py layout
#   dbusmenu.py event ID EVENT   (EVENT: clicked, opened, closed)
import json
import sys

import dbus

bus = dbus.SessionBus()
# The item registered itself with the (mock) watcher, under its bus name.
watcher = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                         "org.freedesktop.DBus.Mock")
names = [str(args[0]) for _, method, args in watcher.GetCalls()
         if method == "RegisterStatusNotifierItem"]
if not names:
    sys.exit(3)
service = names[-1]
item = bus.get_object(service, "/StatusNotifierItem")
props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")

if sys.argv[1] == "layout":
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
        "tooltip": str(tip[2]),
        "icons": [[int(i[0]), int(i[1])] for i in icons],
        "rows": rows,
    }))
else:
    # A host asks before it shows a menu, and says when it closed it.
    if sys.argv[3] == "opened":
        menu.AboutToShow(dbus.Int32(int(sys.argv[2])))
    menu.Event(dbus.Int32(int(sys.argv[2])), sys.argv[3], dbus.Int32(0, variant_level=1),
               dbus.UInt32(0))
