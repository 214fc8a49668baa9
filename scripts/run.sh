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

SIMOUT=$(mktemp)
"$BIN/tools/kvtx-sim" --tcp-port 0 >"$SIMOUT" 2>&1 &
SIM=$!
LOGGER=""
cleanup() {
    [ -n "$LOGGER" ] && kill "$LOGGER" 2>/dev/null && wait "$LOGGER" 2>/dev/null
    kill "$SIM" 2>/dev/null; wait "$SIM" 2>/dev/null
    rm -f "$SIMOUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=""
for _ in $(seq 1 50); do
    PORT=$(sed -n 's/^TCP port \([0-9][0-9]*\).*/\1/p' "$SIMOUT" | head -n 1)
    [ -n "$PORT" ] && break
    sleep 0.1
done
if [ -z "$PORT" ]; then echo "The simulator did not start:" >&2; cat "$SIMOUT" >&2; exit 1; fi

echo "Meter simulator listening on 127.0.0.1:$PORT"
echo "Day files go to: $HOME/Documents/Kestrimo/KVT3/127.0.0.1/ (first save about ten minutes after start, or on disconnect/close)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting the window; close it (or press Ctrl+C here) to stop."
    "$BIN/src/kvtx-logger" /c /a 127.0.0.1 /p "$PORT" "$@" &
else
    echo "No display found: running headless; press Ctrl+C to stop."
    "$BIN/src/kvtx-logger" /headless /a 127.0.0.1 /p "$PORT" "$@" &
fi
LOGGER=$!
wait "$LOGGER" || true
LOGGER=""
