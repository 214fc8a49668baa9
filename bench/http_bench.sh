#!/bin/bash
# The web server's costs, side by side on one machine (loopback only):
#   A. CPU per minute of two headless loggers on their own simulators, one without /http and
#      one with /http and nobody connected, over the same BENCH_HTTP_SECONDS (default 120);
#   B. the same two again, the second with 100 live pages reading the push and one client that
#      reads nothing; the simulators' measurement reads per minute of both;
#   C. CPU of one /metrics scrape: the logger's CPU over 2000 scrapes in a row, per scrape.
# Prints a markdown table (bench/results.md keeps the figures).
#   bench/http_bench.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
SECONDS_RUN=${BENCH_HTTP_SECONDS:-120}
LOGGER=$B/src/kvtx-logger
SIM=$B/tools/kvtx-sim
WORK=$(mktemp -d)
# The programs are started inside command substitutions (subshells): their ids are kept in a
# file, so that the end of the script stops every one of them.
cleanup() {
    if [ -f "$WORK/pids" ]; then while read -r p; do kill "$p" 2>/dev/null || true; done < "$WORK/pids"; fi
    sleep 1
    rm -rf "$WORK"
}
trap cleanup EXIT
HZ=$(getconf CLK_TCK)
cpu() { awk -v hz="$HZ" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_sim() { # name -> port
    "$SIM" --tcp-port 0 --no-stdin --verbose > "$WORK/$1.sim" 2>&1 &
    echo $! >> "$WORK/pids"
    until grep -q '^TCP port' "$WORK/$1.sim"; do sleep 0.1; done
    sed -n 's/^TCP port \([0-9]*\).*/\1/p' "$WORK/$1.sim" | head -1
}
start_logger() { # name simport [options...] -> pid
    local name=$1 port=$2; shift 2
    mkdir -p "$WORK/$name.home"
    HOME="$WORK/$name.home" LC_ALL=C.UTF-8 "$LOGGER" /headless /a 127.0.0.1 /p "$port" "$@" > "$WORK/$name.out" 2>&1 &
    echo $! >> "$WORK/pids"
    echo $!
}
reads() { grep -c 'reg=6 ' "$WORK/$1.sim" || true; }

# Clients of the live push: n streams read, one reads nothing (a tiny receive buffer).
clients() { # port n seconds
    /usr/bin/python3 - "$@" <<'PY'
import selectors, socket, sys, time
port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()
req = b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
silent = socket.socket(); silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
silent.connect(("127.0.0.1", port)); silent.sendall(req)
end = time.monotonic() + seconds; got = 0
while time.monotonic() < end:
    for key, _ in sel.select(0.5):
        data = key.fileobj.recv(65536); got += len(data)
        if not data: sel.unregister(key.fileobj)
print(got)
PY
}

run_pair() { # label seconds with-clients
    local label=$1 secs=$2 withClients=$3
    local pa pb la lb c0a c0b r0a r0b
    pa=$(start_sim "$label-plain"); pb=$(start_sim "$label-http")
    local hport; hport=$(free_port)
    la=$(start_logger "$label-plain" "$pa"); lb=$(start_logger "$label-http" "$pb" /http "$hport")
    sleep 10 # connected and settled
    c0a=$(cpu "$la"); c0b=$(cpu "$lb"); r0a=$(reads "$label-plain"); r0b=$(reads "$label-http")
    # 99 reading and the silent one: the server takes 100 live pages from one address.
    if [ "$withClients" = 1 ]; then clients "$hport" 99 "$secs" > "$WORK/$label.bytes"; else sleep "$secs"; fi
    local c1a c1b r1a r1b
    c1a=$(cpu "$la"); c1b=$(cpu "$lb"); r1a=$(reads "$label-plain"); r1b=$(reads "$label-http")
    echo "$(echo "($c1a - $c0a) * 60 / $secs" | bc -l) $(echo "($c1b - $c0b) * 60 / $secs" | bc -l) \
$(echo "($r1a - $r0a) * 60 / $secs" | bc -l) $(echo "($r1b - $r0b) * 60 / $secs" | bc -l) $hport $lb"
}

read -r A_PLAIN A_HTTP A_RPLAIN A_RHTTP _ _ < <(run_pair idle "$SECONDS_RUN" 0)
read -r B_PLAIN B_HTTP B_RPLAIN B_RHTTP HPORT HPID < <(run_pair busy "$SECONDS_RUN" 1)

# C: scrapes in a row against the logger of B (its clients are gone by now).
N=2000
c0=$(cpu "$HPID")
/usr/bin/python3 - "$HPORT" "$N" <<'PY'
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
for i in range(n):
    c.request("GET", "/metrics"); r = c.getresponse(); r.read()
    if r.getheader("Connection", "") == "close" or r.will_close:
        c.close(); c = http.client.HTTPConnection("127.0.0.1", port)
PY
c1=$(cpu "$HPID")
PER_SCRAPE=$(echo "($c1 - $c0) * 1000000 / $N" | bc -l)

f() { printf '%.3f' "$1"; }
echo "| figure | without /http | with /http |"
echo "|---|---|---|"
echo "| CPU per minute, headless \`/s 10\`, nobody connected (${SECONDS_RUN} s side by side) | $(f "$A_PLAIN") s | $(f "$A_HTTP") s |"
echo "| measurement reads per minute (simulator), same run | $(printf '%.1f' "$A_RPLAIN") | $(printf '%.1f' "$A_RHTTP") |"
echo "| CPU per minute with 100 live pages and one client that reads nothing | $(f "$B_PLAIN") s | $(f "$B_HTTP") s |"
echo "| measurement reads per minute (simulator), same run | $(printf '%.1f' "$B_RPLAIN") | $(printf '%.1f' "$B_RHTTP") |"
echo "| CPU of one \`/metrics\` scrape (logger process, $N in a row over one keep-alive connection where possible) | | $(printf '%.0f' "$PER_SCRAPE") µs |"
