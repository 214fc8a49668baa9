#!/usr/bin/env python3
"""Meters on one line: how often each meter is measured, what a silent meter costs the others,
and the logger's CPU time and memory for 1, 4 and 8 meters.

Every run is the headless logger on the simulator as a multi-drop RS485 line: a pseudo-terminal
pair (socat) at 19200 baud, the simulator's answers delayed as long as the wire would take them
(--wire-timing). The simulator prints one line per request; this script stamps each line as it
arrives and measures the pauses between two measurement reads of the same meter.

    bench/line_bench.py [BUILD_DIR] [--seconds N] [--out bench/line.md]

Nothing but loopback and pseudo-terminals is used. Writes a markdown table (and prints it).
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchproc import cpu_seconds, pty_pair, rss_mib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQ = re.compile(r"^REQ unit=(\d+) fn=4 reg=6 val=70$")
ANY = re.compile(r"^REQ unit=(\d+) ")


class Reader(threading.Thread):
    """Collects (time, line) of a process's standard output."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []

    def run(self):
        for raw in self.stream:
            self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))


def run_line(build, meters, silent, seconds, warmup, late=None):
    tmp = tempfile.mkdtemp(prefix="kvtx-line-bench-")
    socat, a, b = pty_pair(tmp)
    sim_args = [os.path.join(build, "tools", "kvtx-sim"), "--rtu", a, "--baud", "19200", "--wire-timing",
                "--units", f"1-{meters}", "--fixed", "--verbose"]
    if silent:
        sim_args += ["--silent", str(silent)]
    if not late:
        sim_args.append("--no-stdin")
    sim = subprocess.Popen(sim_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.PIPE if late else subprocess.DEVNULL)
    reader = Reader(sim.stdout)
    reader.start()
    while not any(l.startswith("RTU ") for _, l in reader.lines):
        time.sleep(0.05)
    env = dict(os.environ, HOME=tmp, LC_ALL="C.UTF-8")
    logger = subprocess.Popen([os.path.join(build, "src", "kvtx-logger"), "/headless", "/r", f"//port={b}",
                               "/b", "19200", "/meters", f"1-{meters}", "/s", "0"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(warmup)
    t0, c0 = time.monotonic(), cpu_seconds(logger.pid)
    if late:
        # (unit, ms, seconds): that meter answers late for a while, a few seconds into the run.
        time.sleep(2)
        sim.stdin.write(f"unit {late[0]} late {late[1]} {late[2]}\n".encode())
        sim.stdin.flush()
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_seconds(logger.pid)
    rss = rss_mib(logger.pid)
    logger.send_signal(signal.SIGTERM)
    logger.wait(30)
    sim.terminate()
    sim.wait(10)
    socat.terminate()
    socat.wait(10)
    shutil.rmtree(tmp, ignore_errors=True)

    on_time = next((at for at, line in reader.lines if line.startswith("UNIT ") and line.endswith(" ON TIME")), None)
    back = None
    if late and on_time is not None:
        # The late meter records again with its first measurement read answered after the late time.
        answered = [at for at, line in reader.lines
                    if at > on_time and line == f"ANSWER unit={late[0]} fn=4 reg=6"]
        back = answered[0] - on_time if answered else None
    per_unit = {}
    asked = {}
    for at, line in reader.lines:
        if not t0 <= at <= t1:
            continue
        m = REQ.match(line)
        if m:
            per_unit.setdefault(int(m.group(1)), []).append(at)
        a = ANY.match(line)
        if a:
            asked[int(a.group(1))] = asked.get(int(a.group(1)), 0) + 1
    gaps = {u: [y - x for x, y in zip(ts, ts[1:])] for u, ts in per_unit.items() if len(ts) > 1}
    return {
        "cpu_per_min": (c1 - c0) * 60 / (t1 - t0),
        "rss": rss,
        "gaps": gaps,
        "asked": asked,
        "back": back,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=8)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "line.md"))
    args = ap.parse_args()

    rows = []
    live = run_line(args.build, 8, 0, args.seconds, args.warmup)
    # Long enough for the silent meter's three failed identifications: the window shows it offline.
    silent = run_line(args.build, 8, 5, args.seconds, max(args.warmup, 20))
    late = run_line(args.build, 8, 0, args.seconds, args.warmup, late=(5, 800, 10))
    costs = {n: run_line(args.build, n, 0, args.seconds, args.warmup) for n in (1, 4)}
    costs[8] = live

    def worst(r, skip=()):
        return max(max(g) for u, g in r["gaps"].items() if u not in skip)

    def mean(r, skip=()):
        return statistics.mean(x for u, g in r["gaps"].items() if u not in skip for x in g)

    rows.append(("8 meters, all answering: mean / worst pause between two measurements of a meter",
                 f"{mean(live):.2f} s / {worst(live):.2f} s", "worst ≤ 2 s",
                 "met" if worst(live) <= 2.0 else "MISSED"))
    others = sorted(x for u, g in silent["gaps"].items() if u != 5 for x in g)
    grow = worst(silent, skip=(5,)) - others[len(others) // 2]
    rows.append(("8 meters, meter 5 silent (offline): mean / worst pause of the 7 others",
                 f"{mean(silent, (5,)):.2f} s / {worst(silent, (5,)):.2f} s", "(information)", ""))
    rows.append((f"meter 5, silent: requests to it in the {args.seconds:.0f} s (probes after 2, 4, 8, 16, 32 ... s)",
                 str(silent["asked"].get(5, 0)), "(information)", ""))
    rows.append(("8 meters, meter 5 silent: the others' worst pause minus their median pause (what a probe costs them)",
                 f"{grow:.3f} s", "≤ one time-out (0.5 s) and the probe's own frame and gap (0.012 s)",
                 "met" if grow <= 0.512 else "MISSED"))
    rows.append(("8 meters, meter 5 answering 800 ms late for 10 s: worst pause of the 7 others",
                 f"{worst(late, (5,)):.2f} s", "(information; all answering: see the first row)", ""))
    rows.append(("meter 5 after its late time: until its first measurement is answered again",
                 "not seen" if late["back"] is None else f"{late['back']:.1f} s",
                 "(information: offline meanwhile, found again by its probe)", ""))
    table = ["| meters | CPU s per minute | per meter | resident memory |", "|---|---|---|---|"]
    for n in (1, 4, 8):
        c = costs[n]
        table.append(f"| {n} | {c['cpu_per_min']:.2f} | {c['cpu_per_min'] / n:.3f} | {c['rss']:.1f} MiB |")

    now = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    out = [f"# Meters on one line", "",
           f"Measured on {now} with `bench/line_bench.py` ({args.seconds:.0f} s per run after "
           f"{args.warmup:.0f} s of start-up): the headless logger on `kvtx-sim --rtu ... --baud 19200 "
           f"--wire-timing --units 1-N` over a socat pseudo-terminal pair. Machine: {os.cpu_count()} cores, "
           f"load before: {os.getloadavg()[0]:.2f}. KVT3 meters (three reads per cycle).", "",
           "| figure | measured | goal | verdict |", "|---|---|---|---|"]
    out += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    out += ["", "CPU time and memory of the logger by the number of meters (all answering):", ""] + table + [""]
    text = "\n".join(out)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
