#!/bin/bash
# Runs every benchmark and writes the table to bench/results.md (and prints it):
#   1. one Modbus TCP exchange of 70 registers: our link, libmodbus and a bare socket
#   2. instructions per exchange under callgrind
#   3. the KVT3 measurement cycle against the simulator
#   4. CPU time per minute and peak memory of polling, every client side by side on its own
#      simulator: headless at /s 0, /s 10 and /s -1, the window with the main, graph and
#      communication page in front (offscreen and under Xvfb), the program's own window, mbpoll
#      at 1 Hz; 4c. instructions per measurement cycle of the whole program (callgrind);
#      4d. resident memory after a simulated day at /s 0 (injected clock)
#   5. writing a day file of 3602 rows against one plain write of the same bytes
#   6. DrawGraph of a full history
#   7. start to window shown, Connect to first measurement
# Installs what is missing (the project's packages, libmodbus-dev, mbpoll, valgrind) and builds
# build-bench (Release) first. Only loopback addresses are used.
#
# Environment: BENCH_POLL_SECONDS (default 120) and BENCH_POLL_RUNS (default 1) for part 4,
# BENCH_CG_SECONDS (default 30) for part 4c; BENCH_BUILD_DIR=<folder> takes the build there as
# it is (any build type) instead of making build-bench; BENCH_QUICK=1 shortens everything (a smoke run;
# its figures are not for the table). Check the load average first: the CPU figures of part 4
# and the times of parts 1, 3, 5-7 are only worth keeping on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
B=${BENCH_BUILD_DIR:-$ROOT/build-bench}
RESULTS_MD=$ROOT/bench/results.md
POLL_SECONDS=${BENCH_POLL_SECONDS:-120}
POLL_RUNS=${BENCH_POLL_RUNS:-1}
CG_SECONDS=${BENCH_CG_SECONDS:-30}
QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then POLL_SECONDS=${BENCH_POLL_SECONDS:-15}; POLL_RUNS=${BENCH_POLL_RUNS:-1}; CG_SECONDS=${BENCH_CG_SECONDS:-8}; fi

# --- packages and build -----------------------------------------------------------------------
scripts/install-deps.sh
missing=""
for p in libmodbus-dev mbpoll valgrind; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
if [ -z "${BENCH_BUILD_DIR:-}" ]; then
    echo "== Building $B (Release)"
    timeout 1800 cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    timeout 3600 cmake --build "$B" --target kvtx-bench -j 2 >/dev/null
else
    echo "== Using the build in $B as it is"
    timeout 3600 cmake --build "$B" --target kvtx-bench -j 2 >/dev/null
fi

LINK=$B/bench/kvtx-bench-link
SIM=$B/tools/kvtx-sim
LOGGER=$B/src/kvtx-logger

# --- work area, processes ---------------------------------------------------------------------
TMP=$(mktemp -d /tmp/kvtx-bench.XXXXXX)
mkdir -p "$TMP/home" "$TMP/xdg"
chmod 700 "$TMP/xdg"
export XDG_RUNTIME_DIR=$TMP/xdg
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    exec 7>&- 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
RAW=$TMP/results.txt
: >"$RAW"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# Waits for "<prefix> <number>" in a file and prints the number.
wait_number() {
    local file=$1 prefix=$2 n=""
    for _ in $(seq 1 100); do
        n=$(sed -n "s/^$prefix \([0-9][0-9]*\).*/\1/p" "$file" | head -n 1)
        [ -n "$n" ] && { echo "$n"; return 0; }
        sleep 0.05
    done
    echo "no '$prefix' in $file:" >&2
    cat "$file" >&2
    return 1
}

# Starts a simulator (fixed values); sets SIM_PID, SIM_PORT and SIM_OUT. Extra arguments go to it.
start_sim() {
    SIM_OUT=$(mktemp "$TMP/sim.XXXXXX")
    local fixed=--fixed
    [ "${SIM_FIXED:-1}" = 0 ] && fixed=""
    # shellcheck disable=SC2086
    "$SIM" --tcp-port 0 $fixed --no-stdin "$@" >"$SIM_OUT" 2>&1 </dev/null &
    SIM_PID=$!
    PIDS+=("$SIM_PID")
    SIM_PORT=$(wait_number "$SIM_OUT" "TCP port")
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

run() { # runs a benchmark program, keeps its RESULT lines, shows the rest
    echo "+ $*" | sed "s|$B/||g"
    local out=$TMP/run.out rc=0
    timeout 900 "$@" >"$out" || rc=$?
    grep '^RESULT' "$out" >>"$RAW" || true
    grep -v '^RESULT' "$out" || true
    [ $rc -eq 0 ] || echo "warning: $1 ended with status $rc; its figures are missing" >&2
}

# The tiny server of the link benchmark serves until its standard input closes.
mkfifo "$TMP/tiny.in"
"$LINK" serve --port 0 <"$TMP/tiny.in" >"$TMP/tiny.out" &
PIDS+=("$!")
exec 7>"$TMP/tiny.in"
TINY=$(wait_number "$TMP/tiny.out" "PORT")
start_sim
SIMPORT=$SIM_PORT

SCALE=1
[ "$QUICK" = 1 ] && SCALE=10

# --- 1. exchange timing -----------------------------------------------------------------------
echo "== 1. One exchange of 70 registers (interleaved batches)"
run "$LINK" compare --port "$TINY" --label tiny --rounds $((30000 / SCALE)) --batch 1
run "$LINK" compare --port "$SIMPORT" --label sim --rounds $((20000 / SCALE)) --batch 1

# --- 2. instructions per exchange ---------------------------------------------------------------
echo "== 2. Instructions per exchange (callgrind, difference of two run lengths)"
N1=500; N2=2500
[ "$QUICK" = 1 ] && { N1=100; N2=300; }
cg_total() { # impl n -> total instructions of the client process
    local f=$TMP/cg.$1.$2
    timeout 600 valgrind --tool=callgrind --callgrind-out-file="$f" "$LINK" count --impl "$1" --port "$TINY" --n "$2" \
        >/dev/null 2>&1
    awk '/^summary:/ {print $2; exit}' "$f"
}
impls="tcplink raw"
grep -q '^RESULT tiny.libmodbus' "$RAW" && impls="tcplink libmodbus raw"
for rep in 1 2 3; do
    for impl in $impls; do
        a=$(cg_total "$impl" $N1); b=$(cg_total "$impl" $N2)
        echo "RESULT callgrind.$impl.run$rep $(( (b - a) / (N2 - N1) )) instructions" | tee -a "$RAW"
    done
    [ "$QUICK" = 1 ] && break
done
for impl in $impls; do
    med=$(grep "^RESULT callgrind.$impl.run" "$RAW" | awk '{print $3}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    echo "RESULT callgrind.$impl.per_exchange $med instructions" | tee -a "$RAW"
done
# Where our link's instructions go (one profile kept for the notes).
valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.profile" "$LINK" count --impl tcplink --port "$TINY" --n $N2 \
    >/dev/null 2>&1 || true
callgrind_annotate --inclusive=no "$TMP/cg.profile" 2>/dev/null >"$TMP/cg.tcplink.txt" || true

# --- 3. the measurement cycle -------------------------------------------------------------------
echo "== 3. KVT3 measurement cycle against the simulator"
run "$LINK" cycle --port "$SIMPORT" --rounds $((40 / SCALE + 4))
run "$LINK" engine --port "$SIMPORT" --cycles $((20 / SCALE + 2))

# --- 4. CPU and memory of polling ---------------------------------------------------------------
# Every client polls its own simulator (drifting values) at the same time, side by side, so that
# whatever else the machine does hits them all alike: the logger headless at three save
# periods, the window program (kvtx-bench-window: the program with one page kept in front) on
# the offscreen platform and under Xvfb with each page, the logger's own window, and mbpoll.
echo "== 4. CPU per minute of polling, $POLL_RUNS run(s) of ${POLL_SECONDS} s, all clients side by side"
HZ=$(getconf CLK_TCK)
cpu_ticks() { # utime + stime of a whole process (its threads, also ended ones)
    awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
hwm_kb() {
    awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0
}
rss_kb() {
    awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0
}
WINDOW=$B/bench/kvtx-bench-window
XVFB_PID=""
XDISPLAY=""
if command -v Xvfb >/dev/null 2>&1; then
    exec 8>"$TMP/xvfb.display"
    Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp >"$TMP/xvfb.log" 2>&1 </dev/null &
    XVFB_PID=$!
    PIDS+=("$XVFB_PID")
    for _ in $(seq 1 100); do [ -s "$TMP/xvfb.display" ] && break; sleep 0.1; done
    exec 8>&-
    XDISPLAY=":$(head -n 1 "$TMP/xvfb.display")"
    [ "$XDISPLAY" = ":" ] && { echo "warning: Xvfb did not start; no Xvfb figures" >&2; XDISPLAY=""; }
fi
CLIENTS="hl_s0 hl_s10 hl_sm1 off_main off_graph off_comm logger_win mbpoll"
[ -n "$XDISPLAY" ] && CLIENTS="$CLIENTS x_main x_graph x_comm"
start_client() { # name port -> sets CPID
    local c=$1 port=$2 log=$TMP/$1.$r.log
    local conn=(/a 127.0.0.1 /p "$port")
    case $c in
    hl_s0) HOME=$TMP/home "$LOGGER" /headless "${conn[@]}" /s 0 >"$log" 2>&1 </dev/null & ;;
    hl_s10) HOME=$TMP/home "$LOGGER" /headless "${conn[@]}" /s 10 >"$log" 2>&1 </dev/null & ;;
    hl_sm1) HOME=$TMP/home "$LOGGER" /headless "${conn[@]}" /s -1 >"$log" 2>&1 </dev/null & ;;
    off_*) HOME=$TMP/home QT_QPA_PLATFORM=offscreen "$WINDOW" --page "${c#off_}" /c "${conn[@]}" >"$log" 2>&1 </dev/null & ;;
    x_*) HOME=$TMP/home DISPLAY=$XDISPLAY QT_QPA_PLATFORM=xcb "$WINDOW" --page "${c#x_}" /c "${conn[@]}" \
        >"$log" 2>&1 </dev/null & ;;
    logger_win) HOME=$TMP/home QT_QPA_PLATFORM=offscreen "$LOGGER" /c "${conn[@]}" >"$log" 2>&1 </dev/null & ;;
    mbpoll) mbpoll -m tcp -a 1 -0 -r 6 -c 70 -t 3 -l 1000 -p "$port" 127.0.0.1 >/dev/null 2>&1 </dev/null & ;;
    esac
    CPID=$!
}
WARM=8
for r in $(seq 1 "$POLL_RUNS"); do
    declare -A PID PORTOF SIMOF SIMOUT C0 S0 R0
    for c in $CLIENTS; do
        SIM_FIXED=0 start_sim --verbose
        SIMOF[$c]=$SIM_PID; PORTOF[$c]=$SIM_PORT; SIMOUT[$c]=$SIM_OUT
    done
    for c in $CLIENTS; do
        start_client "$c" "${PORTOF[$c]}"
        PID[$c]=$CPID
        PIDS+=("$CPID")
    done
    sleep $WARM
    for c in $CLIENTS; do
        C0[$c]=$(cpu_ticks "${PID[$c]}"); S0[$c]=$(cpu_ticks "${SIMOF[$c]}")
        R0[$c]=$(grep -c 'reg=6 ' "${SIMOUT[$c]}" || true)
    done
    X0=0; [ -n "$XVFB_PID" ] && X0=$(cpu_ticks "$XVFB_PID")
    T0=$(date +%s.%N)
    sleep "$POLL_SECONDS"
    T1=$(date +%s.%N)
    SECS=$(awk -v a="$T0" -v b="$T1" 'BEGIN {printf "%.3f", b - a}')
    per_min() { awk -v a="$1" -v b="$2" -v hz="$HZ" -v s="$SECS" 'BEGIN {printf "%.3f", (b - a) / hz * 60 / s}'; }
    for c in $CLIENTS; do
        c1=$(cpu_ticks "${PID[$c]}"); s1=$(cpu_ticks "${SIMOF[$c]}")
        r1=$(grep -c 'reg=6 ' "${SIMOUT[$c]}" || true)
        kill -0 "${PID[$c]}" 2>/dev/null || echo "warning: $c ended early (see its log)" >&2
        echo "RESULT poll.$c.cpu_per_min.run$r $(per_min "${C0[$c]}" "$c1") s" | tee -a "$RAW"
        echo "RESULT poll.$c.sim_cpu_per_min.run$r $(per_min "${S0[$c]}" "$s1") s" >>"$RAW"
        echo "RESULT poll.$c.reads_per_min.run$r $(awk -v a="${R0[$c]}" -v b="$r1" -v s="$SECS" \
            'BEGIN {printf "%.1f", (b - a) * 60 / s}') reads" | tee -a "$RAW"
        echo "RESULT poll.$c.hwm.run$r $(awk -v k="$(hwm_kb "${PID[$c]}")" 'BEGIN {printf "%.1f", k / 1024}') MB" | tee -a "$RAW"
        echo "RESULT poll.$c.rss.run$r $(awk -v k="$(rss_kb "${PID[$c]}")" 'BEGIN {printf "%.1f", k / 1024}') MB" >>"$RAW"
    done
    if [ -n "$XVFB_PID" ]; then
        echo "RESULT poll.xvfb.cpu_per_min.run$r $(per_min "$X0" "$(cpu_ticks "$XVFB_PID")") s" | tee -a "$RAW"
    fi
    for c in $CLIENTS; do stop_pid "${PID[$c]}"; stop_pid "${SIMOF[$c]}"; done
    unset PID PORTOF SIMOF SIMOUT C0 S0 R0
done
for key in cpu_per_min sim_cpu_per_min reads_per_min hwm rss; do
    for c in $CLIENTS xvfb; do
        grep -q "^RESULT poll.$c.$key.run" "$RAW" || continue
        med=$(grep "^RESULT poll.$c.$key.run" "$RAW" | awk '{print $3}' | sort -g |
            awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2] + v[NR/2+1]) / 2}')
        unit=$(grep "^RESULT poll.$c.$key.run" "$RAW" | head -n 1 | awk '{print $4}')
        echo "RESULT poll.$c.$key $med $unit" >>"$RAW"
    done
done
[ -n "$XVFB_PID" ] && { stop_pid "$XVFB_PID"; XVFB_PID=""; }

# --- 4c. instructions per measurement cycle, whole program --------------------------------------
# The program runs under callgrind against its own simulator; once it polls, the counters are
# zeroed, and after CG_SECONDS they are dumped: every thread (poll thread, GUI thread, writer)
# and every library, divided by the measurement reads the simulator saw in between.
echo "== 4c. Instructions per measurement cycle, whole program (callgrind, ${CG_SECONDS} s)"
declare -A CGPID CGSIM CGSOUT CGR0 CGR1
cg_start() { # name env... -- command... : starts the command under callgrind against its own simulator
    local name=$1; shift
    SIM_FIXED=0 start_sim --verbose
    CGSIM[$name]=$SIM_PID; CGSOUT[$name]=$SIM_OUT
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    env HOME="$TMP/home" "${envs[@]}" valgrind --tool=callgrind --callgrind-out-file="$TMP/cgc.$name" \
        "$@" /a 127.0.0.1 /p "$SIM_PORT" >"$TMP/cgc.$name.log" 2>&1 </dev/null &
    CGPID[$name]=$!
    PIDS+=("$!")
}
reads() { grep -c 'reg=6 ' "$1" || true; }
CG_RUNS="headless window_main window_graph"
cg_start headless -- "$LOGGER" /headless /s 10
cg_start window_main QT_QPA_PLATFORM=offscreen -- "$WINDOW" --page main /c
cg_start window_graph QT_QPA_PLATFORM=offscreen -- "$WINDOW" --page graph /c
# Polling and settled: a few cycles after the first one (the window has its page by then).
for _ in $(seq 1 600); do
    ready=1
    for n in $CG_RUNS; do [ "$(reads "${CGSOUT[$n]}")" -ge 5 ] || ready=0; done
    [ $ready = 1 ] && break
    sleep 0.5
done
for n in $CG_RUNS; do
    callgrind_control -z "${CGPID[$n]}" >/dev/null 2>&1 || echo "warning: callgrind_control -z $n failed" >&2
    CGR0[$n]=$(reads "${CGSOUT[$n]}")
done
sleep "$CG_SECONDS"
for n in $CG_RUNS; do
    CGR1[$n]=$(reads "${CGSOUT[$n]}")
    callgrind_control -d "${CGPID[$n]}" >/dev/null 2>&1 || echo "warning: callgrind_control -d $n failed" >&2
done
for n in $CG_RUNS; do stop_pid "${CGPID[$n]}"; stop_pid "${CGSIM[$n]}"; done
for n in $CG_RUNS; do
    # The first dump file is the one of the measured interval; the final one (at exit) follows.
    dump=$(find "$TMP" -maxdepth 1 -name "cgc.$n.*" ! -name '*.log' ! -name '*.txt' | sort -t. -k3 -n | head -n 1)
    [ -n "$dump" ] || { echo "warning: no callgrind dump for $n" >&2; continue; }
    ir=$(awk '/^summary:/ {print $2; exit}' "$dump")
    [ -n "$ir" ] || ir=$(awk '/^totals:/ {print $2; exit}' "$dump")
    cycles=$((CGR1[$n] - CGR0[$n]))
    echo "RESULT cgcycle.$n.cycles $cycles cycles" | tee -a "$RAW"
    [ "$cycles" -gt 0 ] && [ -n "$ir" ] && echo "RESULT cgcycle.$n.per_cycle $((ir / cycles)) instructions" | tee -a "$RAW"
    callgrind_annotate --inclusive=yes --auto=no "$dump" 2>/dev/null >"$TMP/cgc.$n.txt" || true
done

# --- 4d. memory after a simulated day ---------------------------------------------------------------
echo "== 4d. Resident memory after a simulated day at /s 0 (injected clock)"
mkdir -p "$TMP/day-fail" "$TMP/day-ok"
run "$B/bench/kvtx-bench-day" --dir "$TMP/day-fail" --saves fail
run "$B/bench/kvtx-bench-day" --dir "$TMP/day-ok" --saves ok

# --- 5. day file --------------------------------------------------------------------------------
echo "== 5. Day file of 3602 rows: writer against one plain write"
run "$B/bench/kvtx-bench-writer" --runs $((30 / SCALE + 3)) --dir "$TMP"
# Instructions of one table through the formatter into a QString (as the writer takes it) and
# straight into UTF-8 bytes.
timeout 600 valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.writer" "$B/bench/kvtx-bench-writer" \
    --formatters-only 1 >/dev/null 2>&1 || echo "warning: the formatters differ or callgrind failed" >&2
callgrind_annotate --inclusive=yes "$TMP/cg.writer" 2>/dev/null >"$TMP/cg.writer.txt" || true
for f in "MeasurementFormat::appendRows(QString&=writer.format_instr_per_row" "MeasurementFormat::appendRows(QByteArray&=writer.proposed_instr_per_row"; do
    ir=$(grep -F "${f%%=*}" "$TMP/cg.writer.txt" | head -n 1 | awk '{gsub(",", "", $1); print $1}')
    # The bytes way runs twice (on its own and inside the QString way): its inclusive cost
    # covers two tables.
    rowsn=3602; [ "${f#*=}" = writer.proposed_instr_per_row ] && rowsn=7204
    [ -n "$ir" ] && echo "RESULT ${f#*=} $((ir / rowsn)) instructions" | tee -a "$RAW"
done

# --- 6. graph -----------------------------------------------------------------------------------
echo "== 6. DrawGraph of a full history at 725 x 154"
QT_QPA_PLATFORM=offscreen run "$B/bench/kvtx-bench-graph" --draws $((3000 / SCALE))

# --- 7. start-up --------------------------------------------------------------------------------
echo "== 7. Start to window shown, Connect to first measurement (fresh processes)"
HOME=$TMP/home QT_QPA_PLATFORM=offscreen run "$B/bench/kvtx-bench-startup" --port "$SIMPORT" --runs $((15 / SCALE + 2))

# --- table --------------------------------------------------------------------------------------
val() { # value of a RESULT line, or "n/a"
    local v
    v=$(awk -v k="$1" '$1 == "RESULT" && $2 == k {print $3}' "$RAW" | tail -n 1)
    echo "${v:-n/a}"
}
fmt() { # number with the given decimals
    local v=$1 d=${2:-1}
    [ "$v" = "n/a" ] && { echo "n/a"; return; }
    awk -v v="$v" -v d="$d" 'BEGIN {printf "%." d "f", v}'
}
verdict() { # value op limit -> met / MISSED
    local v=$1 op=$2 lim=$3
    [ "$v" = "n/a" ] && { echo "n/a"; return; }
    awk -v v="$v" -v l="$lim" -v op="$op" 'BEGIN {ok = (op == "<=") ? (v <= l) : (v < l); print ok ? "met" : "MISSED"}'
}
range_verdict() { # value low high -> met / MISSED
    [ "$1" = "n/a" ] && { echo "n/a"; return; }
    awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {print (v >= lo && v <= hi) ? "met" : "MISSED"}'
}
max3() {
    local m="n/a" v
    for v in "$@"; do
        [ "$v" = "n/a" ] && continue
        if [ "$m" = "n/a" ]; then m=$v; else m=$(awk -v a="$m" -v b="$v" 'BEGIN {print (b > a) ? b : a}'); fi
    done
    echo "$m"
}
ratio() {
    [ "$1" = "n/a" ] || [ "$2" = "n/a" ] && { echo "n/a"; return; }
    awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}

t_link=$(val tiny.tcplink.median); t_mb=$(val tiny.libmodbus.median); t_raw=$(val tiny.raw.median)
s_link=$(val sim.tcplink.median); s_mb=$(val sim.libmodbus.median); s_raw=$(val sim.raw.median)
link_mb=$(ratio "$t_link" "$t_mb"); link_raw=$(ratio "$t_link" "$t_raw")
cg_link=$(val callgrind.tcplink.per_exchange); cg_mb=$(val callgrind.libmodbus.per_exchange)
cg_raw=$(val callgrind.raw.per_exchange)
w_writer=$(val writer.writer.median); w_plain=$(val writer.plain.median); w_ratio=$(val writer.writer_over_plain)
g_power=$(val graph.power.median); g_volt=$(val graph.voltage.median)
LINKCMD='kvtx-bench-link'
CPUDESC=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
NOTE_QUICK=""
[ "$QUICK" = 1 ] && NOTE_QUICK="**Smoke run (BENCH_QUICK=1): short runs, not for comparison.**"
POLLNOTE="$POLL_RUNS run(s) of $POLL_SECONDS s, scaled to one minute"

{
cat <<EOF
# Benchmarks

Measured on $(date '+%Y-%m-%d %H:%M %Z') with \`scripts/bench.sh\` (a Release build made by the script; the
benchmark programs named below are its \`bench\` targets).
Machine: $(nproc) cores, ${CPUDESC:-unknown CPU}, $(uname -r), Qt $(pkg-config --modversion Qt6Core 2>/dev/null || echo '?'),
libmodbus $(pkg-config --modversion libmodbus 2>/dev/null || echo '?'), $(valgrind --version 2>/dev/null || echo 'no valgrind').
$NOTE_QUICK

Load average (1, 5, 15 min) before the run: $LOAD_BEFORE; after it: $(cut -d' ' -f1-3 /proc/loadavg)
(2 cores; anything above about 1 means other work competed with the benchmarks).

Figures are medians over interleaved runs (p99 where a tail matters); nothing here is asserted
by a test. Times of single exchanges vary by 10-25 µs with CPU placement on this machine, so
compare figures of the same run only.

| # | figure | measured | goal | verdict | reproduce |
|---|---|---|---|---|---|
| 1 | TCP exchange, 70 registers, tiny server: our TcpLink, median (p99) | $(fmt "$t_link") µs ($(fmt "$(val tiny.tcplink.p99)") µs) | ≤ libmodbus | $(verdict "$t_link" "<=" "$t_mb") | \`$LINKCMD serve\`, then \`$LINKCMD compare --port P --label tiny\` |
| 1 | same, libmodbus \`modbus_read_input_registers\`, median (p99) | $(fmt "$t_mb") µs ($(fmt "$(val tiny.libmodbus.p99)") µs) | | | same run |
| 1 | same, raw socket 12-byte request / 149-byte answer (floor), median (p99) | $(fmt "$t_raw") µs ($(fmt "$(val tiny.raw.p99)") µs) | | | same run |
| 1 | TcpLink / libmodbus | $link_mb x | ≤ 1.00 | $(verdict "$link_mb" "<=" 1.0) | same run |
| 1 | TcpLink / raw floor | $link_raw x | ≤ 1.20 | $(verdict "$link_raw" "<=" 1.2) | same run |
| 1 | against kvtx-sim: TcpLink / libmodbus / raw, medians | $(fmt "$s_link") / $(fmt "$s_mb") / $(fmt "$s_raw") µs | (information) | | \`$LINKCMD compare --port <kvtx-sim port> --label sim\` |
| 2 | instructions per exchange (callgrind, user space): TcpLink | $cg_link | ≤ libmodbus (about 1,700) | $(verdict "$cg_link" "<=" "$cg_mb") | \`valgrind --tool=callgrind $LINKCMD count --impl tcplink --port P --n N\` for N = $N1 and $N2, difference / $((N2 - N1)) |
| 2 | same, libmodbus | $cg_mb | | | \`--impl libmodbus\` |
| 2 | same, raw socket | $cg_raw | | | \`--impl raw\` |
| 3 | KVT3 cycle (3 exchanges), link level: exchanges only, median (p99) | $(fmt "$(val cycle.link.exchanges.median)") µs ($(fmt "$(val cycle.link.exchanges.p99)") µs) | (information) | | \`$LINKCMD cycle --port <kvtx-sim port>\` |
| 3 | same, with the discard step before it (waits 50 ms when nothing is pending) | $(fmt "$(val cycle.link.total.median)" 0) µs | (information) | | same run |
| 3 | cycle in the poll engine (real PollEngine over a timed TcpLink): discard start to third answer, median (p99) | $(fmt "$(val cycle.engine.total.median)" 0) µs ($(fmt "$(val cycle.engine.total.p99)" 0) µs) | (information) | | \`$LINKCMD engine --port <kvtx-sim port>\` |
| 3 | same, the three exchanges with the engine's decoding and posts between them, median (p99) | $(fmt "$(val cycle.engine.exchanges.median)") µs ($(fmt "$(val cycle.engine.exchanges.p99)") µs) | (information) | | same run |
| 4 | CPU per minute, headless at the default cadence (\`kvtx-logger /headless\`, \`/s 10\`) | $(fmt "$(val poll.hl_s10.cpu_per_min)" 3) s | ≤ 0.10 s | $(verdict "$(val poll.hl_s10.cpu_per_min)" "<=" 0.10) | $POLLNOTE, all clients side by side (part 4 of the script) |
| 4 | same, \`/s 0\` (a row every cycle) / \`/s -1\` (no recording) | $(fmt "$(val poll.hl_s0.cpu_per_min)" 3) / $(fmt "$(val poll.hl_sm1.cpu_per_min)" 3) s | (cost with work) | | same run |
| 4 | CPU per minute, window offscreen, main page active (\`kvtx-bench-window --page main /c\`) | $(fmt "$(val poll.off_main.cpu_per_min)" 3) s | ≤ 0.30 s | $(verdict "$(val poll.off_main.cpu_per_min)" "<=" 0.30) | same run |
| 4 | same, the program itself (\`kvtx-logger /c\`, offscreen; its page is the main page) | $(fmt "$(val poll.logger_win.cpu_per_min)" 3) s | ≤ 0.30 s | $(verdict "$(val poll.logger_win.cpu_per_min)" "<=" 0.30) | same run |
| 4 | window offscreen, graph page / communication page active | $(fmt "$(val poll.off_graph.cpu_per_min)" 3) / $(fmt "$(val poll.off_comm.cpu_per_min)" 3) s | (cost with work) | | same run |
| 4 | window under Xvfb (xcb), main page active | $(fmt "$(val poll.x_main.cpu_per_min)" 3) s | ≤ 0.30 s | $(verdict "$(val poll.x_main.cpu_per_min)" "<=" 0.30) | same run |
| 4 | window under Xvfb, graph page / communication page active | $(fmt "$(val poll.x_graph.cpu_per_min)" 3) / $(fmt "$(val poll.x_comm.cpu_per_min)" 3) s | (cost with work) | | same run |
| 4 | the Xvfb server itself while it serves the three windows above | $(fmt "$(val poll.xvfb.cpu_per_min)" 3) s | (information) | | same run |
| 4 | CPU per minute, mbpoll polling 70 registers once a second (comparison) | $(fmt "$(val poll.mbpoll.cpu_per_min)" 3) s | (comparison) | | \`mbpoll -m tcp -a 1 -0 -r 6 -c 70 -t 3 -l 1000 -p P 127.0.0.1\`, same run |
| 4 | measurement reads per minute seen by the simulator: headless \`/s 10\` / window main page / mbpoll | $(fmt "$(val poll.hl_s10.reads_per_min)" 1) / $(fmt "$(val poll.off_main.reads_per_min)" 1) / $(fmt "$(val poll.mbpoll.reads_per_min)" 1) | about 70 (64-72; 850 ms counted from the end of the 50 ms discard step gives 66.6) | $(range_verdict "$(val poll.hl_s10.reads_per_min)" 64 72) / $(range_verdict "$(val poll.off_main.reads_per_min)" 64 72) / - | \`kvtx-sim --verbose\` lines "reg=6" |
| 4 | peak resident memory (VmHWM), headless \`/s 10\` / \`/s 0\` / \`/s -1\` | $(fmt "$(val poll.hl_s10.hwm)") / $(fmt "$(val poll.hl_s0.hwm)") / $(fmt "$(val poll.hl_sm1.hwm)") MB | ≤ 25 MB | $(verdict "$(max3 "$(val poll.hl_s10.hwm)" "$(val poll.hl_s0.hwm)" "$(val poll.hl_sm1.hwm)")" "<=" 25) | /proc/<pid>/status at the end of the run |
| 4 | peak resident memory, window: \`kvtx-logger /c\` / offscreen main / Xvfb main | $(fmt "$(val poll.logger_win.hwm)") / $(fmt "$(val poll.off_main.hwm)") / $(fmt "$(val poll.x_main.hwm)") MB | ≤ 80 MB | $(verdict "$(max3 "$(val poll.logger_win.hwm)" "$(val poll.off_main.hwm)" "$(val poll.x_main.hwm)")" "<=" 80) | same |
| 4 | peak resident memory, mbpoll | $(fmt "$(val poll.mbpoll.hwm)") MB | (comparison) | | same |
| 4c | instructions per measurement cycle, whole program (every thread and library, callgrind): headless \`/s 10\` | $(val cgcycle.headless.per_cycle) | (information) | | $CG_SECONDS s under callgrind after the counters were zeroed, $(val cgcycle.headless.cycles) cycles; part 4c of the script |
| 4c | same, window offscreen with the main page / the graph page active | $(val cgcycle.window_main.per_cycle) / $(val cgcycle.window_graph.per_cycle) | (information) | | $(val cgcycle.window_main.cycles) / $(val cgcycle.window_graph.cycles) cycles, same way |
| 4d | resident memory after a simulated day at \`/s 0\`, every save failing, kept rows at their bound ($(val day.fail.kept_rows) kept + $(val day.fail.rows_in_table) in the table): VmRSS (VmHWM) | $(fmt "$(val day.fail.rss)") MB ($(fmt "$(val day.fail.hwm)") MB) | ≤ 25 MB | $(verdict "$(val day.fail.hwm)" "<=" 25) | \`kvtx-bench-day --dir D --saves fail\` ($(val day.cycles) cycles of 851 ms on an injected clock) |
| 4d | same, saves working (day files written) | $(fmt "$(val day.ok.rss)") MB ($(fmt "$(val day.ok.hwm)") MB) | ≤ 25 MB | $(verdict "$(val day.ok.hwm)" "<=" 25) | \`kvtx-bench-day --dir D --saves ok\` |
| 5 | day file, 3602 rows through MeasurementWriter (hand-over to file closed), median (p99) | $(fmt "$w_writer" 0) µs ($(fmt "$(val writer.writer.p99)" 0) µs) | ≤ 3x plain write | $(verdict "$w_ratio" "<=" 3) | \`kvtx-bench-writer\` |
| 5 | same bytes ($(fmt "$(val writer.bytes)" 0) bytes), one plain open/write/close | $(fmt "$w_plain" 0) µs | | | same run |
| 5 | writer / plain write | $(fmt "$w_ratio" 2) x | ≤ 3.00 | $(verdict "$w_ratio" "<=" 3) | same run |
| 5 | of the writer's time: formatting the text alone / everything else / the hand-over on the GUI thread | $(fmt "$(val writer.format_only.median)" 0) / $(fmt "$(val writer.beyond_format.median)" 0) / $(fmt "$(val writer.handover.median)" 0) µs | (information) | | same run |
| 5 | rows made straight into bytes (\`MeasurementFormat::appendRows\` into a QByteArray, same bytes): snapshot copy + text + one write | $(fmt "$(val writer.proposed.median)" 0) µs = $(fmt "$(val writer.proposed_over_plain)" 1) x plain | (analysis) | | same run |
| 5 | instructions per row (callgrind): formatting into a QString (the writer's way) / straight into bytes | $(val writer.format_instr_per_row) / $(val writer.proposed_instr_per_row) | (analysis) | | \`valgrind --tool=callgrind kvtx-bench-writer --formatters-only 1\` |
| 6 | DrawGraph, full history, 725 x 154, power mode, median (p99) | $(fmt "$g_power") µs ($(fmt "$(val graph.power.p99)") µs) | < 1000 µs | $(verdict "$g_power" "<" 1000) | \`kvtx-bench-graph\` |
| 6 | same, voltage mode, median (p99) | $(fmt "$g_volt") µs ($(fmt "$(val graph.voltage.p99)") µs) | < 1000 µs | $(verdict "$g_volt" "<" 1000) | same run |
| 6 | appending one sample to the full history (before each drawing), median | $(fmt "$(val graph.append.median)") µs | (information) | | same run |
| 7 | exec of a fresh process to main window shown (first expose painted), offscreen | $(fmt "$(val startup.exec_to_shown.median)") ms | (information) | | \`kvtx-bench-startup --port <kvtx-sim port>\` |
| 7 | of which: exec to main() / QApplication / building the window | $(fmt "$(val startup.exec_to_main.median)") / $(fmt "$(val startup.main_to_application.median)") / $(fmt "$(val startup.application_to_window_built.median)") ms | | | same run |
| 7 | Connect to first measurement handled (PN_MEASURED) / painted | $(fmt "$(val startup.connect_to_measured.median)") / $(fmt "$(val startup.connect_to_painted.median)") ms | (information) | | same run |

EOF
# Self cost by function, with every file and object named by its last component only (the
# results must not carry paths of this machine).
excerpt() { # annotate-output lines
    sed -n '/^Ir/,$p' "$1" | grep -v -e 'ld-linux' -e '/elf/' |
        sed -E -e 's#\[[^]]*/([^]/]+)\]#[\1]#g' -e 's#([[:space:]])[^[:space:]]*/([^/[:space:]]+:)#\1\2#g' | awk -v n="$2" 'NR <= n'
}
for n in headless window_main window_graph; do
    [ -s "$TMP/cgc.$n.txt" ] || continue
    echo "<details><summary>callgrind profile of $CG_SECONDS s of polling, whole program ($n, $(val cgcycle.$n.cycles) cycles), inclusive cost (a function with what it calls)</summary>"
    echo
    echo '```'
    excerpt "$TMP/cgc.$n.txt" 45
    echo '```'
    echo "</details>"
    echo
done
if [ -s "$TMP/cg.tcplink.txt" ]; then
    echo "<details><summary>callgrind profile of the TcpLink client ($N2 exchanges and the process start-up, self cost; the dynamic loader left out)</summary>"
    echo
    echo '```'
    excerpt "$TMP/cg.tcplink.txt" 20
    echo '```'
    echo "</details>"
    echo
fi
[ -f bench/notes.md ] && cat bench/notes.md
} >"$RESULTS_MD.tmp"
if grep -n -E "$ROOT|$TMP|/home/|/root/|/tmp/" "$RESULTS_MD.tmp"; then
    echo "warning: the lines above carry paths of this machine; bench/results.md is left as it was" >&2
    echo "(the new table is in $RESULTS_MD.tmp)" >&2
    exit 1
fi
mv "$RESULTS_MD.tmp" "$RESULTS_MD"
echo
echo "== Written to bench/results.md"
sed -n '/^| #/,/^$/p' "$RESULTS_MD"
