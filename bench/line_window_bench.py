#!/usr/bin/env python3
"""The window on a line of meters: CPU time and resident memory with 8 meters beside the headless
logger on the same line, and how long switching the chosen meter takes.

Every run is a line of 8 simulated meters as a multi-drop RS485 line: a pseudo-terminal pair
(socat) at 19200 baud, the simulator's answers delayed as long as the wire would take them
(--wire-timing), every measurement recorded (/s 0). The runs are interleaved (headless, window
on the Meters page, on the main page, on the graph page, and again), each measured for
--seconds after --warmup seconds of start-up; the figures are medians over the repetitions.
The window runs on the offscreen platform (it paints into memory as on a desktop).

    bench/line_window_bench.py [BUILD_DIR] [--seconds N] [--repeat N] [--out bench/line_window.md] [--switch-only]

Nothing but loopback and pseudo-terminals is used. Writes a markdown table (and prints it).
"""
import argparse
import datetime
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from benchproc import cpu_seconds, pty_pair, rss_mib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
METERS = 8


class Line:
    """socat and the simulator with 8 meters; the logger's port is .b."""

    def __init__(self, build):
        self.tmp = tempfile.mkdtemp(prefix="kvtx-linewin-bench-")
        self.socat, a, self.b = pty_pair(self.tmp)
        self.sim = subprocess.Popen([os.path.join(build, "tools", "kvtx-sim"), "--rtu", a, "--baud", "19200",
                                     "--wire-timing", "--units", f"1-{METERS}", "--fixed", "--no-stdin"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        while not self.sim.stdout.readline().startswith(b"RTU "):
            pass
        self.env = dict(os.environ, HOME=self.tmp, LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen",
                        XDG_RUNTIME_DIR=self.tmp)
        self.args = ["/r", f"//port={self.b}", "/b", "19200", "/meters", f"1-{METERS}", "/s", "0"]

    def close(self):
        for p in (self.sim, self.socat):
            p.terminate()
            p.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)


def measure(build, kind, seconds, warmup):
    line = Line(build)
    if kind == "headless":
        cmd = [os.path.join(build, "src", "kvtx-logger"), "/headless"] + line.args
    else:
        cmd = [os.path.join(build, "bench", "kvtx-bench-linewindow"), "--page", kind] + line.args
    logger = subprocess.Popen(cmd, env=line.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(warmup)
    t0, c0 = time.monotonic(), cpu_seconds(logger.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_seconds(logger.pid)
    rss = rss_mib(logger.pid)
    logger.send_signal(signal.SIGTERM)
    logger.wait(60)
    line.close()
    return (c1 - c0) * 60 / (t1 - t0), rss


def switching(build, page, fill):
    line = Line(build)
    cmd = [os.path.join(build, "bench", "kvtx-bench-linewindow"), "--page", page, "--switch", "400",
           "--after", "15"] + (["--fill"] if fill else []) + line.args
    out = subprocess.run(cmd, env=line.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    line.close()
    return next((l for l in out.stdout.decode().splitlines() if l.startswith("switch ")), "switch: no figure")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--warmup", type=float, default=8)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "line_window.md"))
    ap.add_argument("--switch-only", action="store_true", help="only the switching figures, printed")
    args = ap.parse_args()
    if args.switch_only:
        for page, fill in (("main", False), ("graph", False), ("graph", True)):
            print(switching(args.build, page, fill), flush=True)
        return

    kinds = ["headless", "meters", "main", "graph"]
    results = {k: [] for k in kinds}
    load = os.getloadavg()[0]
    for _ in range(args.repeat):
        for k in kinds:
            results[k].append(measure(args.build, k, args.seconds, args.warmup))
            print(k, results[k][-1], flush=True)
    switches = [switching(args.build, "main", False), switching(args.build, "graph", False),
                switching(args.build, "graph", True)]
    for s in switches:
        print(s, flush=True)

    def med(k, i):
        return statistics.median(r[i] for r in results[k])

    base_cpu = med("headless", 0)
    names = {"headless": "headless (`/headless`)", "meters": "window, Meters page in front",
             "main": "window, chosen meter's main page in front", "graph": "window, chosen meter's graph in front"}
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        "# The window on a line of meters",
        "",
        f"Measured on {now} with `bench/line_window_bench.py` ({args.seconds:.0f} s per run after "
        f"{args.warmup:.0f} s of start-up, {args.repeat} interleaved runs of each, medians): {METERS} KVT3 meters "
        "on `kvtx-sim --rtu ... --baud 19200 --wire-timing --units 1-8` over a socat pseudo-terminal pair, every "
        f"measurement recorded (`/s 0`). The window on the offscreen platform. Machine: 2 cores, load before: {load:.2f}.",
        "",
        "| run | CPU s per minute | more than headless | resident memory |",
        "|---|---|---|---|",
    ]
    for k in kinds:
        cpu, rss = med(k, 0), med(k, 1)
        extra = "" if k == "headless" else f"{cpu - base_cpu:+.2f} s"
        lines.append(f"| {names[k]} | {cpu:.2f} | {extra} | {rss:.1f} MiB |")
    worst_extra = max(med(k, 0) - base_cpu for k in kinds if k != "headless")
    lines += [
        "",
        f"Goal: the window costs at most 0.30 s CPU a minute more with 8 meters: worst page "
        f"{worst_extra:+.2f} s, {'met' if worst_extra <= 0.30 else 'NOT met'}.",
        "",
        "Switching the chosen meter (`kvtx-bench-linewindow --switch 400`: each meter chosen in turn, 400 "
        "times, each switch followed by a synchronous repaint of the whole window; goal ≤ 50 ms):",
        "",
    ]
    lines += [f"- {s}" for s in switches]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
