#!/bin/sh
# Runs a command on the X display $DISPLAY under openbox, a real window
# manager, so windows are minimized, restored and closed the way a user's
# desktop does it. openbox gets a throw-away home of its own and its stock
# configuration; the command sees SABROOK_WM=openbox.
set -eu
home=$(mktemp -d)
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache XDG_DATA_HOME=$home/data \
    openbox --sm-disable >"$home/openbox.log" 2>&1 &
wm=$!
# Ready once it names itself on the root window (a generous limit).
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$wm" 2>/dev/null; then
        echo "openbox did not start:" >&2
        cat "$home/openbox.log" >&2
        exit 1
    fi
    sleep 0.1
done
SABROOK_WM=openbox "$@"
