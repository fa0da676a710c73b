#!/usr/bin/env bash
# Runs a command on an X display of its own. On one display shared by the
# whole run, every page test's clients, web processes, renderers, helper
# windows and key presses met the others', and a display that died or filled
# up took every test on it along. Whatever the command leaves behind (a
# process started under it, or any client still on its display) is ended
# with the display.
set -uo pipefail
if ! command -v Xvfb >/dev/null; then
  exec "$@"
fi
. "$(dirname "$0")/../../scripts/x-display"
dir=$(mktemp -d /tmp/tsr-display.XXXXXX)

# Processes started under the command carry its mark in their environment,
# even once they have left its process tree. A client still on the display
# that lost the mark (a relaunch with a cleaned environment) still names the
# display: the pid it connected with is not taken for another's.
leftovers() {
  local pid
  grep -lzx "TSR_OWN_DISPLAY=$dir" /proc/[0-9]*/environ 2>/dev/null | cut -d / -f 3
  for pid in $(xdisplay_client_pids); do
    grep -qzx "DISPLAY=$DISPLAY" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
}

running() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

end_leftovers() {
  local round pid _ left reported=" "
  for round in 1 2 3; do
    local found=()
    for pid in $(leftovers | sort -u); do
      { [ "$pid" = $$ ] || [ "$pid" = "$XDISPLAY_PID" ] || ! running "$pid"; } && continue
      found+=("$pid")
      case $reported in *" $pid "*) ;; *)
        echo "own_display: the test left pid $pid running: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c 1-160)" >&2
        reported+="$pid "
      esac
      kill -KILL "$pid" 2>/dev/null
    done
    [ ${#found[@]} -eq 0 ] && return 0
    for _ in $(seq 100); do
      left=0
      for pid in "${found[@]}"; do running "$pid" && left=1; done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
  done
}

cleanup() {
  # The watcher first, or it would report the display's end as a failure.
  if [ -n "$XDISPLAY_WATCHER" ]; then
    kill "$XDISPLAY_WATCHER" 2>/dev/null
    wait "$XDISPLAY_WATCHER" 2>/dev/null
    XDISPLAY_WATCHER=
  fi
  [ -n "$XDISPLAY_PID" ] && end_leftovers
  xdisplay_stop
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

xdisplay_start "$dir" own_display || exit 1
export TSR_OWN_DISPLAY=$dir
"$@"
