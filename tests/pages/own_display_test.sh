#!/usr/bin/env bash
# The page tests' own displays: what a test leaves is ended with its display,
# and a display that ends, fills up or loses its socket file says so.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "# no Xvfb: skipped"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
own="$here/own_display.sh"
work=$(mktemp -d /tmp/tsr-own-display-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
ok() { echo "ok - $1"; }
not_ok() { echo "not ok - $1"; failed=1; }

# A detached X client, a client that dropped the environment but for the
# display, and a detached plain process: all gone when the command returns,
# whose exit code is passed on; a display run inside it is another one.
bash "$own" bash -c '
  echo "$DISPLAY" >"$0/display"
  pgrep -x Xvfb -P $PPID >"$0/server"
  stat -c %i "/tmp/.X11-unix/X${DISPLAY#:}" >"$0/socket"
  setsid xdotool sleep 300 & echo $! >>"$0/pids"
  setsid env -i DISPLAY="$DISPLAY" xdotool sleep 300 & echo $! >>"$0/pids"
  setsid sleep 300 & echo $! >>"$0/pids"
  "$1" sh -c "echo \$DISPLAY" >"$0/inner"
  # Both X clients are on the display before the command ends.
  for pid in $(head -n 2 "$0/pids"); do
    for _ in $(seq 600); do grep -q "pid=$pid )" "$TSR_OWN_DISPLAY"/xvfb-*.log && break; sleep 0.1; done
  done
  exit 7' "$work" "$own" 2>"$work/err"
status=$?
[ "$status" = 7 ] && ok "the command's exit code is passed on" || not_ok "the command's exit code is passed on (got $status)"
left=()
for pid in $(cat "$work/pids"); do
  [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" && left+=("$pid")
done
[ ${#left[@]} -eq 0 ] && ok "what the command left is ended" || not_ok "what the command left is ended (still running: ${left[*]})"
[ "$(grep -c 'the test left pid' "$work/err")" = 3 ] && ok "each process left is named" || { not_ok "each process left is named"; cat "$work/err"; }
display=$(cat "$work/display")
# Another test may take the freed number at once: what must be gone is this
# server and the socket file it made.
server=$(cat "$work/server")
socket_now=$(stat -c %i "/tmp/.X11-unix/X${display#:}" 2>/dev/null)
if [ -n "$server" ] && ! { [ -d "/proc/$server" ] && [ "$(cat "/proc/$server/comm" 2>/dev/null)" = Xvfb ]; } &&
  [ "$socket_now" != "$(cat "$work/socket")" ]; then
  ok "the display ends with the command"
else
  not_ok "the display ends with the command (server ${server:-not found}, socket inode ${socket_now:-gone})"
fi
inner=$(cat "$work/inner")
[ -n "$inner" ] && [ "$inner" != "$display" ] && ok "a display inside is another one" || not_ok "a display inside is another one ($display, $inner)"

# The server ending under the command: its signal and its log.
bash "$own" bash -c '
  x=$(pgrep -x Xvfb -P $PPID)
  kill -SEGV "$x"
  for _ in $(seq 600); do grep -q "^State:.*Z" "/proc/$x/status" 2>/dev/null || [ ! -d "/proc/$x" ] && break; sleep 0.1; done' 2>"$work/err"
if grep -q 'ended during the run on signal ABRT' "$work/err" && grep -q 'Caught signal 11' "$work/err"; then
  ok "a server that ended says how, with its log"
else
  not_ok "a server that ended says how, with its log"; cat "$work/err"
fi

# A full display: the refused client is reported with those connected. A
# client turned away while the watcher's own probe held a place ends, and
# the display would keep a free place for the next probe: ended ones are
# replaced until the watcher reports.
bash "$own" bash -c '
  for _ in $(seq 600); do
    grep -q "refused or did not answer" "$0" && break
    running=$(jobs -pr | wc -l)
    for _ in $(seq $((260 - running))); do xdotool sleep 300 2>/dev/null & done
    sleep 0.1
  done' "$work/err" 2>"$work/err"
if grep -q 'refused or did not answer a client (Maximum number of clients reached' "$work/err" &&
  grep -qE '^ +25[0-9] pid [0-9]+: xdotool sleep 300' "$work/err"; then
  ok "a full display names its clients"
else
  not_ok "a full display names its clients"; head -n 20 "$work/err"
fi

if unshare --net true 2>/dev/null; then
  # A second server asked for the same number from another network namespace
  # (where the first one's abstract socket is not seen) finds it locked.
  bash "$own" bash -c '
    timeout 20 unshare --net Xvfb "$DISPLAY" -nolisten tcp >"$0/second.log" 2>&1
    unshare --net xdotool getmouselocation >"$0/seen"' "$work" 2>"$work/err"
  if grep -q 'already active' "$work/second.log" && grep -q 'x:960 y:540' "$work/seen"; then
    ok "another namespace's server cannot take the display"
  else
    not_ok "another namespace's server cannot take the display"; cat "$work/second.log" "$work/err"
  fi

  # One that ignores the lock takes the socket file: the display names it.
  bash "$own" bash -c '
    unshare --net Xvfb "$DISPLAY" -nolock -nolisten tcp >/dev/null 2>&1 & thief=$!
    echo "$thief" >"$0/thief"
    for _ in $(seq 600); do grep -q "no longer owns its socket file" "$0/err" && break; sleep 0.1; done
    kill "$thief"; wait "$thief"' "$work" 2>"$work/err"
  if grep -q 'no longer owns its socket file' "$work/err" && grep -q "pid $(cat "$work/thief") in another network namespace" "$work/err"; then
    ok "a taken socket file names the server that took it"
  else
    not_ok "a taken socket file names the server that took it"; cat "$work/err"
  fi
else
  echo "ok - # skipped: no rights for a private network namespace"
fi
exit $failed
