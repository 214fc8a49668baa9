#!/bin/sh
# Takes docs/web-page.png: the live page of a headless logger on the meter simulator, shown in
# headless Chromium (read through the DevTools protocol, tests/http/cdp_page.py) after
# GRAPH_SECONDS (default 60) of measuring, so that the power graph has a curve.
#   scripts/web-screenshot.sh [build-folder]
# Everything runs on loopback ports taken from the system; the temporary home folder goes away.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
LOGGER=${KVTX_LOGGER:-$BUILD/src/kvtx-logger}
SIM=${KVTX_SIM:-$BUILD/tools/kvtx-sim}
GRAPH_SECONDS=${GRAPH_SECONDS:-60}
command -v chromium >/dev/null || { echo "chromium is missing (scripts/install-deps.sh)" >&2; exit 1; }
for bin in "$LOGGER" "$SIM"; do
    [ -x "$bin" ] || { echo "$bin not found: build first (scripts/build.sh $BUILD)" >&2; exit 1; }
done
WORK=$(mktemp -d)
SIMPID=""; LOGPID=""
cleanup() {
    [ -n "$LOGPID" ] && kill "$LOGPID" 2>/dev/null && wait "$LOGPID" 2>/dev/null
    [ -n "$SIMPID" ] && kill "$SIMPID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$SIM" --tcp-port 0 --no-stdin > "$WORK/sim.out" 2>&1 &
SIMPID=$!
i=0
until grep -q '^TCP port' "$WORK/sim.out"; do i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done
SIMPORT=$(sed -n 's/^TCP port \([0-9]*\).*/\1/p' "$WORK/sim.out" | head -1)
HTTPPORT=$(free_port)
mkdir -p "$WORK/home"
HOME="$WORK/home" LC_ALL=C.UTF-8 KVTX_HTTP_TOKEN=screenshot-token-of-32-characters-at-least "$LOGGER" /headless /a 127.0.0.1 /p "$SIMPORT" \
    /http "$HTTPPORT" /httpcontrol > "$WORK/logger.out" 2>&1 &
LOGPID=$!
echo "web-screenshot: collecting $GRAPH_SECONDS seconds of measurements"
sleep "$GRAPH_SECONDS"
mkdir -p docs
printf 'wait 15 document.getElementById("updates").textContent != "updates: 0"\nshot %s 1100 1250\n' "$PWD/docs/web-page.png" |
    timeout 120 /usr/bin/python3 tests/http/cdp_page.py chromium "http://127.0.0.1:$HTTPPORT/" "$WORK/profile"
echo "web-screenshot: docs/web-page.png"
