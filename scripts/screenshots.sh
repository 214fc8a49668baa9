#!/bin/sh
# Takes the screenshots in docs/: the logger connected to the meter simulator under a virtual X
# server, on the main page, the graph page, a module page and the communication page, and the
# history viewer on a generated week of day files, and a report page of a generated month; and the
# window on a line of eight simulated meters on a pseudo-terminal pair (one of them silent): the
# Meters page, the chosen meter's main page, and the Find Meters dialog after a scan of that bus.
#   scripts/screenshots.sh [build-folder] [all|logger|history|line]      (default: build all)
# Needs xvfb-run, xdotool, imagemagick (import), pdftoppm (poppler-utils) and socat. KVTX_LOGGER,
# KVTX_SIM, KVTX_HISTORY and KVTX_DAYGEN may name other binaries; GRAPH_SECONDS (default 60) is how long samples are collected before the graph shot.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
PART=${2:-all}
case "$PART" in all|logger|history|line) ;; *) echo "unknown part $PART (all, logger, history or line)" >&2; exit 2 ;; esac
LOGGER=${KVTX_LOGGER:-$BUILD/src/kvtx-logger}
SIM=${KVTX_SIM:-$BUILD/tools/kvtx-sim}
HISTORY=${KVTX_HISTORY:-$BUILD/src/history/kvtx-history}
DAYGEN=${KVTX_DAYGEN:-$BUILD/tools/kvtx-daygen}
GRAPH_SECONDS=${GRAPH_SECONDS:-60}
for tool in xvfb-run xdotool import pdftoppm socat; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb xdotool imagemagick poppler-utils)" >&2; exit 1; }
done
NEEDED="$LOGGER $SIM"
case "$PART" in all|history) NEEDED="$NEEDED $HISTORY $DAYGEN" ;; esac
for bin in $NEEDED; do
    [ -x "$bin" ] || { echo "$bin not found: build first (scripts/build.sh $BUILD)" >&2; exit 1; }
done
mkdir -p docs

# Everything below runs inside the virtual X server.
export LOGGER SIM HISTORY DAYGEN GRAPH_SECONDS PART OUT="$PWD/docs"
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" sh -eu -c '
    WORK=$(mktemp -d)
    SIMPID=""; LOGPID=""; HISTPID=""; SOCATPID=""
    cleanup() {
        [ -n "$SOCATPID" ] && kill "$SOCATPID" 2>/dev/null && wait "$SOCATPID" 2>/dev/null || true
        [ -n "$HISTPID" ] && kill "$HISTPID" 2>/dev/null && wait "$HISTPID" 2>/dev/null || true
        [ -n "$LOGPID" ] && kill "$LOGPID" 2>/dev/null && wait "$LOGPID" 2>/dev/null || true
        [ -n "$SIMPID" ] && kill "$SIMPID" 2>/dev/null && wait "$SIMPID" 2>/dev/null || true
        rm -rf "$WORK"
    }
    trap cleanup EXIT

    shot() {
        sleep 1.5
        import -window "$WIN" "$OUT/$1"
        echo "docs/$1"
    }
    key() { xdotool key --window "$WIN" "$@"; sleep 0.3; }

    if [ "$PART" = all ] || [ "$PART" = logger ]; then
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
    fi

    if [ "$PART" = all ] || [ "$PART" = line ]; then
        # Eight meters on one RS485 line at 19200 baud, meter 6 silent from the start: offline
        # after three failed cycles, then probed.
        socat pty,raw,echo=0,link="$WORK/bus" pty,raw,echo=0,link="$WORK/ttyUSB0" 2>/dev/null &
        SOCATPID=$!
        for _ in $(seq 1 50); do [ -e "$WORK/bus" ] && [ -e "$WORK/ttyUSB0" ] && break; sleep 0.1; done
        "$SIM" --rtu "$WORK/bus" --baud 19200 --wire-timing --units 1-8 --silent 6 --no-stdin \
            >"$WORK/linesim.out" 2>&1 &
        LINESIMPID=$!
        for _ in $(seq 1 50); do grep -q "^RTU " "$WORK/linesim.out" && break; sleep 0.1; done
        HOME="$WORK" XDG_RUNTIME_DIR="$WORK" "$LOGGER" /r //port="$WORK/ttyUSB0" /b 19200 /meters 1-8 \
            >"$WORK/line.out" 2>&1 &
        LINEPID=$!
        WIN=$(xdotool search --sync --onlyvisible --name "KVTx" | head -n 1)
        xdotool windowfocus --sync "$WIN" 2>/dev/null || true
        sleep 12                      # every meter identified, meter 6 offline
        shot line-meters.png
        # Meter 3 chosen by a click on its row (the fourth line of the table, below its header).
        eval "$(xdotool getwindowgeometry --shell "$WIN")"
        ROWY=$(( HEIGHT - 185 + 4 + 16 + 2 * 14 + 7 ))
        xdotool mousemove --window "$WIN" 60 "$ROWY" click 1
        xdotool mousemove 1000 700    # off the window: no hint in the status bar
        sleep "${LINE_GRAPH_SECONDS:-3}"
        shot line-chosen.png
        kill "$LINEPID" 2>/dev/null && wait "$LINEPID" 2>/dev/null || true

        # The same bus in a window without a line: File > Find Meters..., a scan of addresses 1 to
        # 16 (meter 6 stays silent), the dialog once the scan is done.
        # From the work folder, so that the dialog shows the port as ./ttyUSB0.
        LOGGER_PATH=$(cd "$(dirname "$LOGGER")" && pwd)/$(basename "$LOGGER")
        (cd "$WORK" && HOME="$WORK" XDG_RUNTIME_DIR="$WORK" exec "$LOGGER_PATH" /r //port=./ttyUSB0 /b 19200 \
            >"$WORK/find.out" 2>&1) &
        LOGPID=$!
        WIN=$(xdotool search --sync --all --onlyvisible --pid "$LOGPID" --name "KVTx" | head -n 1)
        xdotool windowfocus --sync "$WIN" 2>/dev/null || true
        sleep 1
        xdotool key alt+f; sleep 0.3
        xdotool key f
        WIN=$(xdotool search --sync --all --onlyvisible --pid "$LOGPID" --name "^Find Meters$" | head -n 1)
        xdotool windowfocus --sync "$WIN" 2>/dev/null || true
        sleep 0.5
        xdotool key ctrl+a
        xdotool type "1-16"
        xdotool key Return           # Scan is the default button
        sleep "${FIND_SECONDS:-4}"
        xdotool mousemove 1000 700
        shot find-meters.png
        kill "$LOGPID" 2>/dev/null && wait "$LOGPID" 2>/dev/null || true
        LOGPID=""
        kill "$LINESIMPID" 2>/dev/null && wait "$LINESIMPID" 2>/dev/null || true
    fi

    if [ "$PART" = all ] || [ "$PART" = history ]; then
        # The history viewer on a week of a workshop, with an afternoon not recorded, the pointer
        # over Wednesday morning for the readout.
        "$DAYGEN" "$WORK/week/KVT3/192.168.7.1" --from 2026-12-07 --days 7 --gap 2026-12-09T13:30,95 \
            --locale de_DE >/dev/null
        HOME="$WORK" XDG_RUNTIME_DIR="$WORK" "$HISTORY" "$WORK/week" >"$WORK/history.out" 2>&1 &
        HISTPID=$!
        WIN=$(xdotool search --sync --onlyvisible --name "KVTx History" | head -n 1)
        xdotool windowsize --sync "$WIN" 1000 660 2>/dev/null || true
        sleep 2
        eval "$(xdotool getwindowgeometry --shell "$WIN")"
        xdotool mousemove --window "$WIN" $((WIDTH * 52 / 100)) $((HEIGHT / 3))
        shot history.png

        # The report page of a month of the same workshop with two hours not recorded, as the
        # program writes it (no window needed), with the German HT/NT tariff file.
        "$DAYGEN" "$WORK/month/KVT3/192.168.7.1" --from 2026-11-01 --days 30 --gap 2026-11-20T08:00,120 >/dev/null
        XDG_RUNTIME_DIR="$WORK" "$HISTORY" --report 2026-11 --tariffs "$OUT/tariffs/ht-nt.ini" --pdf "$WORK/report.pdf" \
            "$WORK/month" >/dev/null
        pdftoppm -r 80 -png -singlefile "$WORK/report.pdf" "$OUT/report"
        echo docs/report.png
    fi
'
