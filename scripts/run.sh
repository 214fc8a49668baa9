#!/bin/sh
# Installs what is missing, builds, and starts the logger on the built-in meter simulator:
# kvtx-sim on a free loopback port and kvtx-logger connected to it (with a window where a
# display exists, headless otherwise). Ctrl+C, or closing the window, stops both.
# Extra arguments go to the logger (for example: scripts/run.sh /s 0).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build >/dev/null
BIN=build

# The simulator and the logger run in sessions of their own, so a Ctrl+C reaches this script
# only. The script then stops the logger with exactly one signal (a second one makes it quit at
# once, without waiting for its measurement file) and waits until it has saved and ended.
SIMOUT=$(mktemp)
setsid "$BIN/tools/kvtx-sim" --tcp-port 0 >"$SIMOUT" 2>&1 &
SIM=$!
LOGGER=""
cleanup() {
    trap - EXIT
    # Another Ctrl+C while the logger saves makes it quit at once.
    trap '[ -z "$LOGGER" ] || kill -TERM "$LOGGER" 2>/dev/null || true' INT TERM HUP
    if [ -n "$LOGGER" ] && kill -0 "$LOGGER" 2>/dev/null; then
        echo "Stopping: the logger saves the collected measurements (Ctrl+C again quits at once)." >&2
        kill -TERM "$LOGGER" 2>/dev/null || true
        while kill -0 "$LOGGER" 2>/dev/null; do wait "$LOGGER" 2>/dev/null || true; done
    fi
    kill -TERM "$SIM" 2>/dev/null || true
    wait "$SIM" 2>/dev/null || true
    rm -f "$SIMOUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

PORT=""
for _ in $(seq 1 50); do
    PORT=$(sed -n 's/^TCP port \([0-9][0-9]*\).*/\1/p' "$SIMOUT" | head -n 1)
    [ -n "$PORT" ] && break
    sleep 0.1
done
if [ -z "$PORT" ]; then echo "The simulator did not start:" >&2; cat "$SIMOUT" >&2; exit 1; fi

echo "Meter simulator listening on 127.0.0.1:$PORT"
echo "Day files go to: $HOME/Documents/Kestrimo/KVT3/127.0.0.1/ (written every ten minutes, and when the logger stops after running for at least a minute)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting the window; close it (or press Ctrl+C here) to stop."
    setsid "$BIN/src/kvtx-logger" /c /a 127.0.0.1 /p "$PORT" "$@" &
else
    echo "No display found: running headless; press Ctrl+C to stop."
    setsid "$BIN/src/kvtx-logger" /headless /a 127.0.0.1 /p "$PORT" "$@" &
fi
LOGGER=$!
# A signal interrupts the wait; the loop goes on only until the trap has run and the logger ended.
while kill -0 "$LOGGER" 2>/dev/null; do wait "$LOGGER" || true; done
LOGGER=""
