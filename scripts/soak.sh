#!/bin/bash
# Soak run: the headless logger against the meter simulator for a bounded time, with a fault
# injected every few minutes, its resident memory sampled every 10 s, and at the end an account
# of every sample against the rows in the measurement files.
#
#   scripts/soak.sh [BUILD_DIR]          (default BUILD_DIR: build; it must hold a built
#                                         src/kvtx-logger and tools/kvtx-sim)
#
# Environment:
#   SOAK_MINUTES      length of the run, default 20
#   SOAK_FAULT_EVERY  seconds between two faults, default 180
#   SOAK_OUT          folder for the logs and the private HOME (default: a new temporary folder,
#                     kept afterwards so the figures can be checked)
#
# What it does:
#   - starts `kvtx-sim --verbose` on a free loopback port, its stdin a FIFO for fault commands;
#   - starts `kvtx-logger /headless /a 127.0.0.1 /p PORT /s 0` with HOME set to a private folder,
#     so its measurement files go to $SOAK_OUT/home/Documents/Kestrimo/...;
#   - every SOAK_FAULT_EVERY seconds injects the next fault of the rotation: silence (long enough
#     to trip the supervision), garbage, split, close, oversized, babble (bytes without pause on
#     the connection), wrong-tid (answers meant for another request); each is held for a while and
#     then ended with "fault none". The run is over TCP only; the babbling serial line is covered
#     by the integration tests (itst_rtupoll, itst_faults_serial);
#   - samples VmRSS of the logger every 10 s into rss.tsv;
#   - at the end sends SIGTERM to the logger (which disconnects, saves and waits for the writer)
#     and ends the simulator;
#   - accounts for the samples: rows handed to the writer (the log's "Measurements saved to
#     file: N" lines, N+1 rows each) against the data rows in the day files, any line about
#     rows that were dropped or not written, and, as an outside check, the measurement requests
#     that the simulator answered intact (fault none, or split, which the logger puts together)
#     against the rows with plausible values; a row from a damaged answer is a failure.
# Exit status 0 when the logger ended cleanly (status 0 within 40 s of SIGTERM), every row handed
# over is in the files, no row was reported dropped or unwritten, and every intact answer of the
# simulator has its row; 1 otherwise ("LOST" names rows taken after the last hand-over at
# SIGTERM that the closing save refused), 2 for a missing build or a bad setting.
set -u

BUILD=${1:-build}
MINUTES=${SOAK_MINUTES:-20}
FAULT_EVERY=${SOAK_FAULT_EVERY:-180}
cd "$(dirname "$0")/.."
ROOT=$(pwd)
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SIM_BIN="$BUILD/tools/kvtx-sim"
LOGGER_BIN="$BUILD/src/kvtx-logger"
for b in "$SIM_BIN" "$LOGGER_BIN"; do
    [ -x "$b" ] || { echo "soak: $b is missing; build first (scripts/build.sh $(basename "$BUILD"))" >&2; exit 2; }
done
case "$MINUTES" in '' | *[!0-9]*) echo "soak: SOAK_MINUTES must be a whole number" >&2; exit 2 ;; esac
case "$FAULT_EVERY" in '' | *[!0-9]* | 0) echo "soak: SOAK_FAULT_EVERY must be a positive number" >&2; exit 2 ;; esac

OUT=${SOAK_OUT:-$(mktemp -d /tmp/kvtx-soak.XXXXXX)}
mkdir -p "$OUT/home" "$OUT/xdg"
chmod 700 "$OUT/xdg"
rm -f "$OUT"/sim.in "$OUT"/*.log "$OUT"/rss.tsv "$OUT"/faults.tsv
export HOME="$OUT/home" XDG_RUNTIME_DIR="$OUT/xdg" LC_ALL=C LANG=C

SIM=""
LOGGER=""
cleanup() {
    [ -n "$LOGGER" ] && kill -KILL "$LOGGER" 2>/dev/null
    exec 3>&- 2>/dev/null
    [ -n "$SIM" ] && kill "$SIM" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT TERM

mkfifo "$OUT/sim.in"
"$SIM_BIN" --tcp-port 0 --verbose <"$OUT/sim.in" >"$OUT/sim.log" 2>&1 &
SIM=$!
exec 3>"$OUT/sim.in" # held open: the simulator ends when it is closed

PORT=""
for _ in $(seq 1 100); do
    PORT=$(sed -n 's/^TCP port \([0-9][0-9]*\).*/\1/p' "$OUT/sim.log" | head -n 1)
    [ -n "$PORT" ] && break
    sleep 0.1
done
[ -n "$PORT" ] || { echo "soak: the simulator did not start:" >&2; cat "$OUT/sim.log" >&2; exit 1; }

"$LOGGER_BIN" /headless /a 127.0.0.1 /p "$PORT" /s 0 >"$OUT/logger.log" 2>"$OUT/logger.err" &
LOGGER=$!
START=$(date +%s)
END=$((START + MINUTES * 60))
echo "soak: $MINUTES min, fault every $FAULT_EVERY s, simulator port $PORT, logger pid $LOGGER, output in $OUT"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# Fault rotation: mode and seconds held. silence and close trip the supervision (ten counted
# errors), which then counts down for about a minute and reconnects; so do the damaged answers
# (garbage, oversized, babble, wrong-tid: each read counts as a bad answer) when held that long.
FAULTS=(silence:20 garbage:30 split:30 close:15 oversized:30 babble:20 wrong-tid:20)
next_fault=$((START + FAULT_EVERY))
fault_index=0
fault_until=0
next_rss=$START
printf 'seconds\trss_kb\n' >"$OUT/rss.tsv"
printf 'seconds\tfault\n' >"$OUT/faults.tsv"

while :; do
    now=$(date +%s)
    [ "$now" -ge "$END" ] && break
    if ! kill -0 "$LOGGER" 2>/dev/null; then
        echo "soak: the logger ended on its own after $((now - START)) s" >&2
        break
    fi
    if [ "$now" -ge "$next_rss" ]; then
        printf '%d\t%s\n' $((now - START)) "$(rss_kb "$LOGGER")" >>"$OUT/rss.tsv"
        next_rss=$((next_rss + 10))
    fi
    if [ "$fault_until" -ne 0 ] && [ "$now" -ge "$fault_until" ]; then
        echo "fault none" >&3
        printf '%d\tnone\n' $((now - START)) >>"$OUT/faults.tsv"
        fault_until=0
    fi
    if [ "$now" -ge "$next_fault" ] && [ "$fault_until" -eq 0 ]; then
        f=${FAULTS[$((fault_index % ${#FAULTS[@]}))]}
        mode=${f%%:*}
        hold=${f##*:}
        echo "fault $mode" >&3
        printf '%d\t%s\n' $((now - START)) "$mode" >>"$OUT/faults.tsv"
        echo "soak: $((now - START)) s: fault $mode for $hold s"
        fault_until=$((now + hold))
        fault_index=$((fault_index + 1))
        next_fault=$((next_fault + FAULT_EVERY))
    fi
    sleep 1
done
[ "$fault_until" -ne 0 ] && echo "fault none" >&3

# The end: SIGTERM, as a service manager or the session end would send it.
logger_status="running"
if kill -0 "$LOGGER" 2>/dev/null; then
    printf '%d\t%s\n' $(($(date +%s) - START)) "$(rss_kb "$LOGGER")" >>"$OUT/rss.tsv"
    term_at=$(date +%s%N)
    kill -TERM "$LOGGER"
    for _ in $(seq 1 400); do
        kill -0 "$LOGGER" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$LOGGER" 2>/dev/null; then
        logger_status="hung after SIGTERM (killed)"
        kill -KILL "$LOGGER"
        wait "$LOGGER" 2>/dev/null
    else
        wait "$LOGGER"
        rc=$?
        logger_status="exit status $rc, $((($(date +%s%N) - term_at) / 1000000)) ms after SIGTERM"
    fi
else
    wait "$LOGGER"
    logger_status="ended by itself, exit status $?"
fi
LOGGER=""
exec 3>&-
for _ in $(seq 1 50); do kill -0 "$SIM" 2>/dev/null || break; sleep 0.1; done
kill "$SIM" 2>/dev/null
wait "$SIM" 2>/dev/null
SIM=""

# ---- Memory ----
WARMUP=$((MINUTES * 60 / 10))
[ "$WARMUP" -gt 120 ] && WARMUP=120
read -r rss_warm rss_end rss_max slope <<EOF
$(awk -v w="$WARMUP" 'NR > 1 && $2 != "" {
        if (!have && $1 >= w) { warm = $2; have = 1 }
        if (have) { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
        if ($2 > max) max = $2; last = $2 }
    END { s = (n > 1 && (n * sxx - sx * sx) != 0) ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 3600 : 0
          printf "%s %s %s %.0f\n", warm, last, max, s }' "$OUT/rss.tsv")
EOF

# ---- Accounting ----
handed=$(sed -n 's/.*Measurements saved to file: \([0-9][0-9]*\)$/\1/p' "$OUT/logger.log" | awk '{s += $1 + 1} END {print s + 0}')
saves=$(grep -c 'Measurements saved to file: ' "$OUT/logger.log")
conflicts=$(grep -c 'Measurements to file Error: thread conflict' "$OUT/logger.log")
dropped_lines=$(grep -h -e 'rows dropped' -e 'sample table full' -e 'Error in file operation' "$OUT/logger.log" "$OUT/logger.err" | wc -l)
close_status=$(grep ' Writing data to measurement file ' "$OUT/logger.err" | grep -v 'result:' | tail -n 1)
refused=$(grep -c ' Writing data to measurement file, result:' "$OUT/logger.err")
files=$(find "$HOME" -name '*.txt' | wc -l)
# Data rows, split into plausible values (an intact answer) and others (damaged answers, which
# must never become rows).
read -r rows rows_ok rows_bad bad_fields <<EOF
$(find "$HOME" -name '*.txt' -print0 | xargs -0 -r cat | tr -d '\r' | awk -F '\t' '
    /^#/ || NF == 0 { next }
    { n++; if (NF != 28) bf++
      if ($3 + 0 > 200 && $3 + 0 < 260 && $18 + 0 > 49 && $18 + 0 < 51) ok++; else bad++ }
    END { printf "%d %d %d %d\n", n, ok, bad, bf }')
EOF
# Measurement reads (function 4, register 6, 70 registers) that the simulator answered intact:
# those that arrived while its fault mode was none or split.
sim_ok=$(awk '/^FAULT / { mode = $2 }
    /^REQ / && / fn=4 reg=6 val=70/ { if (mode == "" || mode == "none" || mode == "split") n++; else f++ }
    END { print n + 0 }' "$OUT/sim.log")
sim_fault=$(awk '/^FAULT / { mode = $2 } /^REQ / && / fn=4 reg=6 val=70/ && mode != "" && mode != "none" && mode != "split" { f++ } END { print f + 0 }' "$OUT/sim.log")
trips=$(grep -E -c '(Recv|Send) Err: -?[0-9]+ \.\.\. 9$' "$OUT/logger.log")
restore_lines=$(grep -c 'Try to restore communication...' "$OUT/logger.log")
reconnects=$(grep -c 'Re-Connecting.' "$OUT/logger.log")
close_code=$(printf '%s\n' "$close_status" | sed -n 's/.* \(-\{0,1\}[0-9][0-9]*\)$/\1/p')

echo
echo "== Soak: $MINUTES min, faults: $(awk 'NR > 1 {printf "%s%s@%ss", sep, $2, $1; sep = " "}' "$OUT/faults.tsv")"
echo "logger: $logger_status"
echo "memory (VmRSS): after warm-up (${WARMUP} s) ${rss_warm:-?} kB, at the end ${rss_end:-?} kB, peak ${rss_max:-?} kB, trend after warm-up ${slope:-?} kB/h"
echo "supervision: $trips trips (tenth counted error), $restore_lines \"Try to restore communication...\" lines, $reconnects reconnects"
echo "saves: $saves hand-overs, $conflicts refused as busy, $refused refusals shown on the status line"
echo "closing save: ${close_status:-none}"
echo "rows handed to the writer: $handed"
echo "data rows in $files day file(s): $rows ($rows_ok with plausible values, $rows_bad from damaged answers, $bad_fields with a wrong field count)"
echo "lines about dropped or unwritten rows: $dropped_lines"
echo "simulator: $sim_ok measurement reads answered intact, $sim_fault under a fault"
unsaved=$((sim_ok - rows_ok))
echo "intact answers without a row in the files: $unsaved"
[ -n "$rss_warm" ] && [ -n "$rss_end" ] && echo "memory growth after warm-up: $((rss_end - rss_warm)) kB"

ok=0
[ "$rows" -eq "$handed" ] || { echo "FAIL: rows in the files ($rows) differ from rows handed over ($handed)"; ok=1; }
[ "$dropped_lines" -eq 0 ] || { echo "FAIL: rows were dropped or not written:"; grep -h -e 'rows dropped' -e 'sample table full' -e 'Error in file operation' "$OUT/logger.log" "$OUT/logger.err"; ok=1; }
[ "$bad_fields" -eq 0 ] || { echo "FAIL: rows with a wrong field count"; ok=1; }
[ "$rows_bad" -eq 0 ] || { echo "FAIL: $rows_bad rows from damaged answers"; ok=1; }
if [ "$unsaved" -ne 0 ]; then
    # -4 at the close is normal when the Disconnect before it took every row; with intact
    # answers missing it means the rows of the last cycles (at most 2) were never written.
    if [ "$close_code" = -4 ] && [ "$unsaved" -gt 0 ] && [ "$unsaved" -le 2 ]; then
        echo "LOST: $unsaved sample(s) taken after the Disconnect's save at SIGTERM; the closing save refused them (-4)"
    else
        echo "FAIL: $unsaved intact answers of the simulator are not in the files"
    fi
    ok=1
fi
case "$logger_status" in "exit status 0"*) ;; *) echo "FAIL: logger $logger_status"; ok=1 ;; esac
echo "output kept in $OUT"
exit $ok
