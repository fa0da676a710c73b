#!/usr/bin/env bash
# Runs a command on a D-Bus session bus of its own with an unlocked keyring of
# its own. Every client of a page test uses the same stored-login entries, and
# each test clears them when its client starts: on the session's one keyring,
# a test running beside another would wipe or take over the other's login.
set -uo pipefail
if ! command -v dbus-launch >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
dir=$(mktemp -d /tmp/tsr-keyring.XXXXXX)
DBUS_SESSION_BUS_PID=
cleanup() {
  [ -n "$DBUS_SESSION_BUS_PID" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null
  # A daemon that had not yet joined the bus would outlive it.
  local p
  for p in $(pgrep -f gnome-keyring-daemon); do
    grep -qzx "XDG_RUNTIME_DIR=$dir/run" "/proc/$p/environ" 2>/dev/null && kill "$p" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
eval "$(dbus-launch --sh-syntax)"
mkdir -m 0700 "$dir/run" "$dir/data"
# The daemon's control socket in a runtime folder of its own, or it would hand
# the unlock to the session's daemon; an empty password would make no login
# keyring, and a write to the default collection would wait for a prompt.
eval "$(printf 'tessarin-test-keyring' | XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data" \
  gnome-keyring-daemon --unlock --components=secrets 2>/dev/null | sed 's/^/export /')" || true
"$@"
