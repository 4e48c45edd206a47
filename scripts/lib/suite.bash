# The test suite as scripts/test builds and runs it; scripts/soak runs the
# same suite many times. Sourced, from the repository's root.

# Builds the program and its tests, the unit tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer (named "asan.*"), and the
# tests of the parts that run threads (bridge, upload worker, relay) with
# ThreadSanitizer (named "tsan.*"), each in a tree of its own whose tests
# join the default tree's ctest run.
suite_build() {
  scripts/build asan
  scripts/build tsan
  cmake --preset default \
    -DSABROOK_EXTRA_TEST_TREE="$PWD/build-asan/tests;$PWD/build-tsan/tests" >/dev/null
  cmake --build --preset default -j "$(nproc)"
}

# One ctest run of the whole suite (every tree); arguments go to ctest.
# Tests that talk to the keychain or a display need a session bus; its
# services run in a throw-away home (tests/support/dbus-session). The run is
# given a home like a desktop user's, holding a locked login keyring with a
# device token in it, and fails unless it leaves that home exactly as it
# found it: no test may write the user's home, and no keyring daemon may open
# (and raise an unlock prompt for) the user's keyring. It is also given a
# desktop's installed services (suite_desktop_services) and fails when any
# test's bus started one of them.
suite_ctest() {
  local home desktop before after status=0
  home=$(mktemp -d "${TMPDIR:-/tmp}/sabrook-suite-home.XXXXXX")
  suite_locked_keyring "$home" || { rm -rf "$home"; return 1; }
  desktop=$(mktemp -d "${TMPDIR:-/tmp}/sabrook-suite-desktop.XXXXXX")
  suite_desktop_services "$desktop"
  before=$(suite_home_state "$home")
  HOME=$home XDG_DATA_DIRS=$desktop:${XDG_DATA_DIRS:-/usr/local/share:/usr/share} \
    env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    tests/support/dbus-session -- ctest --preset default -j "$(nproc)" "$@" || status=$?
  after=$(suite_home_state "$home")
  if [[ $before != "$after" ]]; then
    echo "the suite changed the home folder it was given ($home):" >&2
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
    status=1
  fi
  if [[ -s $desktop/started ]]; then
    echo "a test's bus started services of the machine's own:" >&2
    sort "$desktop/started" | uniq -c >&2
    status=1
  fi
  rm -rf "$home" "$desktop"
  return "$status"
}

# Service files in DIR/dbus-1/services, a folder of the data folders a
# desktop's session bus reads (XDG_DATA_DIRS), for the services a desktop has
# installed: a notification server, a status-notifier host, a keyring and its
# prompter. Each, when a bus starts it, writes its name to DIR/started and
# fails to start, so that a test that reached it fails too.
suite_desktop_services() {
  local dir=$1 name
  mkdir -p "$dir/dbus-1/services"
  for name in org.freedesktop.Notifications org.kde.StatusNotifierWatcher \
    org.freedesktop.secrets org.gnome.keyring org.gnome.keyring.SystemPrompter \
    org.gnome.keyring.PrivatePrompter org.kde.kwalletd5 org.kde.kwalletd6; do
    printf '[D-BUS Service]\nName=%s\nExec=/bin/sh -c "echo %s >>%s/started; exit 1"\n' \
      "$name" "$name" "$dir" >"$dir/dbus-1/services/$name.service"
  done
}

# Every entry of the folder with its type, mode, size and modification time,
# and every file's SHA-256.
suite_home_state() {
  (
    cd "$1"
    find . -printf '%p %y %m %s %T@\n' | LC_ALL=C sort
    find . -type f -exec sha256sum {} + | LC_ALL=C sort
  )
}

# A login keyring in HOME, locked: a keyring daemon of a session of its own
# creates it with a password and stores a device token in it, and is gone
# before this returns.
suite_locked_keyring() {
  local home=$1
  mkdir -m 0700 "$home/run"
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u DISPLAY \
    HOME="$home" XDG_RUNTIME_DIR="$home/run" tests/support/dbus-session --no-services -- bash -c '
      printf %s "the user'"'"'s password" |
        gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null &
      daemon=$!
      for ((i = 0; i < 600; i++)); do
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
          grep -q true && break
        sleep 0.1
      done
      printf %s "the-users-own-token" | secret-tool store --label=io.orvane.desktop \
        server io.orvane.desktop user device-token type plaintext
      status=$?
      kill "$daemon"
      wait "$daemon" || true
      exit "$status"' 2>/dev/null
  local status=$?
  rm -rf "$home/run"
  if ((status != 0)) || [[ ! -s $home/.local/share/keyrings/login.keyring ]]; then
    echo "cannot make a locked login keyring in $home" >&2
    return 1
  fi
}
