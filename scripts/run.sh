#!/bin/sh
# Installs what is missing, builds, and starts the logger on the built-in meter simulator:
# kvtx-sim on a free loopback port and kvtx-logger connected to it (with a window where a
# display exists, headless otherwise). Ctrl+C, or closing the window, stops both.
# Extra arguments go to the logger (for example: scripts/run.sh /s 0).
# Builds only the two programs, in the folder "build" (or KVTX_BUILD_DIR); once built, a run
# with nothing changed starts within seconds.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BIN=${KVTX_BUILD_DIR:-build}

echo "Building the logger and the meter simulator in $BIN/ (the first build takes a few minutes; later runs start within seconds)."
if [ ! -f "$BIN/CMakeCache.txt" ] || { [ ! -f "$BIN/build.ninja" ] && [ ! -f "$BIN/Makefile" ]; }; then
    echo "Configuring the build..."
    CONFLOG=$(mktemp)
    if ! cmake -S . -B "$BIN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$CONFLOG" 2>&1; then
        cat "$CONFLOG" >&2
        rm -f "$CONFLOG"
        echo "Configuring the build failed (see above)." >&2
        exit 1
    fi
    rm -f "$CONFLOG"
fi
# Ninja shows its progress on one updating line on a terminal and as plain lines otherwise.
cmake --build "$BIN" --target kvtx-logger kvtx-sim -j "$(nproc)"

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
        # The logger's live line on a terminal has no line feed yet: start on a clean line.
        if [ -t 2 ]; then printf '\r\033[K' >&2; fi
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
echo "Day files go to: $HOME/Documents/Kestrimo/KVT3/127.0.0.1/"
echo "The values refresh about every second; the first rows reach the day file after ten minutes, or when you stop the logger after it has run for at least a minute, and until then \"result:-3\" in a status text only means \"too early to save\"."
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
