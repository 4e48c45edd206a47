#!/usr/bin/python3
# Reads or drives the menu of the one status-bar item on the session bus,
# as a desktop's tray host does. Prints JSON for "layout".
#   dbusmenu.py layout
#   dbusmenu.py event ID EVENT   (EVENT: clicked, opened, closed)
import json
import sys

import dbus

bus = dbus.SessionBus()
names = [str(n) for n in bus.list_names() if str(n).startswith("org.kde.StatusNotifierItem-")]
if not names:
    sys.exit(3)
item = bus.get_object(names[0], "/StatusNotifierItem")
props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
menu = dbus.Interface(bus.get_object(names[0], menu_path), "com.canonical.dbusmenu")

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
    menu.Event(dbus.Int32(int(sys.argv[2])), sys.argv[3], dbus.Int32(0, variant_level=1),
               dbus.UInt32(0))
