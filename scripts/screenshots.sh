#!/bin/sh
# Takes the screenshots in docs/: the logger connected to the meter simulator under a virtual X
# server, on the main page, the graph page, a module page and the communication page.
#   scripts/screenshots.sh [build-folder]      (default: build)
# Needs xvfb-run, xdotool and imagemagick (import). KVTX_LOGGER and KVTX_SIM may name other
# binaries; GRAPH_SECONDS (default 60) is how long samples are collected before the graph shot.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
LOGGER=${KVTX_LOGGER:-$BUILD/src/kvtx-logger}
SIM=${KVTX_SIM:-$BUILD/tools/kvtx-sim}
GRAPH_SECONDS=${GRAPH_SECONDS:-60}
for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb xdotool imagemagick)" >&2; exit 1; }
done
for bin in "$LOGGER" "$SIM"; do
    [ -x "$bin" ] || { echo "$bin not found: build first (scripts/build.sh $BUILD)" >&2; exit 1; }
done
mkdir -p docs

# Everything below runs inside the virtual X server.
export LOGGER SIM GRAPH_SECONDS OUT="$PWD/docs"
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh -eu -c '
    WORK=$(mktemp -d)
    SIMPID=""; LOGPID=""
    cleanup() {
        [ -n "$LOGPID" ] && kill "$LOGPID" 2>/dev/null && wait "$LOGPID" 2>/dev/null || true
        [ -n "$SIMPID" ] && kill "$SIMPID" 2>/dev/null && wait "$SIMPID" 2>/dev/null || true
        rm -rf "$WORK"
    }
    trap cleanup EXIT

    # The simulator on a free loopback port; its values drift, so the graph has a shape.
    "$SIM" --tcp-port 0 --no-stdin >"$WORK/sim.out" 2>&1 &
    SIMPID=$!
    PORT=""
    for _ in $(seq 1 50); do
        PORT=$(sed -n "s/^TCP port \([0-9][0-9]*\).*/\1/p" "$WORK/sim.out" | head -n 1)
        [ -n "$PORT" ] && break
        sleep 0.1
    done
    [ -n "$PORT" ] || { echo "the simulator did not start:" >&2; cat "$WORK/sim.out" >&2; exit 1; }

    # A private home: measurement files of this run go there and are removed afterwards.
    HOME="$WORK" XDG_RUNTIME_DIR="$WORK" "$LOGGER" /c /a 127.0.0.1 /p "$PORT" >"$WORK/logger.out" 2>&1 &
    LOGPID=$!
    WIN=$(xdotool search --sync --onlyvisible --name "KVTx" | head -n 1)
    xdotool windowfocus --sync "$WIN" 2>/dev/null || true
    shot() {
        sleep 1.5
        import -window "$WIN" "$OUT/$1"
        echo "docs/$1"
    }
    key() { xdotool key --window "$WIN" "$@"; sleep 0.3; }

    sleep 5                       # connected; the main page shows the values
    shot main-page.png
    sleep "$GRAPH_SECONDS"        # one graph column per sample
    key ctrl+Tab                  # the graph page
    shot graph-page.png
    key ctrl+Tab                  # module 1: the temperature module
    key ctrl+Tab                  # module 2: the clock module
    key ctrl+Tab                  # module 3: the network module
    shot module-page.png
    key ctrl+Tab                  # module 4 is empty and skipped: the communication page
    shot comm-page.png
'
