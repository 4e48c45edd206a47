#!/usr/bin/env bash
# tests/support/dbus-session starts on demand only the services of its own
# folder (the keyring), never those the machine has installed: here a
# notification server, a status-notifier host and a keyring installed in the
# caller's data folders, each of which leaves a mark when started.
set -uo pipefail
support=$(cd "$(dirname "$0")/support" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sabrook-bus-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

for folder in system user; do
  mkdir -p "$work/$folder/dbus-1/services"
  for name in org.freedesktop.Notifications org.kde.StatusNotifierWatcher org.freedesktop.secrets; do
    printf '[D-BUS Service]\nName=%s\nExec=/bin/sh -c "echo %s >>%s/started; exit 1"\n' \
      "$name" "$name" "$work" >"$work/$folder/dbus-1/services/$name.service"
  done
done

failed=0
# WHAT WANT OPTIONS NAME OBJECT METHOD [ARG...]: the call's answer holds WANT.
call() {
  local what=$1 want=$2 options=$3 name=$4 object=$5 method=$6
  shift 6
  local out
  # shellcheck disable=SC2086
  out=$(XDG_DATA_DIRS="$work/system" XDG_DATA_HOME="$work/user" HOME="$work" \
    "$support/dbus-session" $options -- \
    gdbus call --session --timeout 100 --dest "$name" --object-path "$object" --method "$method" "$@" 2>&1)
  if [[ $out != *"$want"* ]]; then
    echo "FAIL $what: wanted \"$want\", got: $out"
    failed=1
  else
    echo "ok   $what"
  fi
}

call "no notification server is started" "ServiceUnknown" "" \
  org.freedesktop.Notifications /org/freedesktop/Notifications \
  org.freedesktop.Notifications.GetServerInformation
call "no status-notifier host is started" "ServiceUnknown" "" \
  org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping
call "the keyring is started from the bus's own folder" "/org/freedesktop/secrets/collection" "" \
  org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Properties.Get \
  org.freedesktop.Secret.Service Collections
call "with --no-services not even the keyring" "ServiceUnknown" "--no-services" \
  org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping

if [[ -s $work/started ]]; then
  echo "FAIL the machine's own services were started: $(tr '\n' ' ' <"$work/started")"
  failed=1
fi
exit "$failed"
