#!/usr/bin/env bash
# Runs a command in a network namespace of its own with loopback up, so a test
# can listen on a fixed port (the client's built-in back-end address) while
# other test runs on the machine do the same. Exits 77 (skipped) where new
# namespaces are not allowed. X, D-Bus and PulseAudio are reached through
# socket files, which stay visible inside.
set -euo pipefail
if ! unshare --net true 2>/dev/null; then
    echo "# no rights for a private network namespace: skipped" >&2
    exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
