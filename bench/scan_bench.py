#!/usr/bin/env python3
"""Finding the meters on a line: how long /scan takes for the 247 addresses of an RS485 bus at
19200 and 9600 baud, and behind a Modbus TCP gateway.

The serial runs are the logger on the simulator as a multi-drop line: a pseudo-terminal pair
(socat), the simulator's answers delayed as long as the wire would take them (--wire-timing),
eight meters at addresses 1-8, one of them (5) shared by two meters (--duplicate) so that its
answers collide. A pty carries bytes at once: an absent address costs exactly the logger's probe
time-out, which already counts the wire time of the request and of the probe's answer.

    bench/scan_bench.py [BUILD_DIR] [--out bench/scan.md]

Nothing but loopback and pseudo-terminals is used. Writes a markdown table (and prints it).
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchproc import pty_pair

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait_line(proc, prefix, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline().decode(errors="replace")
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError(f"no line starting with {prefix!r}")


def run_scan(build, args, env):
    t0 = time.monotonic()
    r = subprocess.run([os.path.join(build, "src", "kvtx-logger")] + args, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    took = time.monotonic() - t0
    out = r.stdout.decode(errors="replace").splitlines()
    found = [l for l in out if ": KVT" in l]
    damaged = [l for l in out if "damaged answers" in l]
    times = [float(m.group(1)) for l in found for m in [re.search(r"answer in ([0-9.]+) ms$", l)] if m]
    return {"seconds": took, "code": r.returncode, "found": len(found), "damaged": len(damaged),
            "answer_ms": sum(times) / len(times) if times else 0.0, "out": out}


def rtu_run(build, baud):
    tmp = tempfile.mkdtemp(prefix="kvtx-scan-bench-")
    socat, a, b = pty_pair(tmp)
    sim = subprocess.Popen([os.path.join(build, "tools", "kvtx-sim"), "--rtu", a, "--baud", str(baud),
                            "--wire-timing", "--units", "1-8", "--duplicate", "5", "--fixed", "--no-stdin"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        wait_line(sim, "RTU ")
        env = dict(os.environ, HOME=tmp, LC_ALL="C.UTF-8")
        return run_scan(build, ["/r", f"//port={b}", "/b", str(baud), "/scan"], env)
    finally:
        sim.terminate()
        sim.wait(10)
        socat.terminate()
        socat.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


def tcp_run(build, gateway):
    tmp = tempfile.mkdtemp(prefix="kvtx-scan-bench-")
    args = [os.path.join(build, "tools", "kvtx-sim"), "--tcp-port", "0", "--units", "1-8", "--duplicate", "5",
            "--fixed", "--no-stdin"]
    if gateway:
        args.append("--gateway")
    sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        port = wait_line(sim, "TCP port ").split()[-1]
        env = dict(os.environ, HOME=tmp, LC_ALL="C.UTF-8")
        return run_scan(build, ["/a", "127.0.0.1", "/p", port, "/scan"], env)
    finally:
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "scan.md"))
    args = ap.parse_args()
    load = os.getloadavg()[0]

    rows = []
    for baud, goal in ((19200, 30.0), (9600, 60.0)):
        r = rtu_run(args.build, baud)
        rows.append((f"RTU {baud} baud, 247 addresses: 7 meters, 1 shared address, 239 absent",
                     f"{r['seconds']:.1f} s ({r['found']} found, {r['damaged']} damaged, exit {r['code']}; "
                     f"answer {r['answer_ms']:.1f} ms)", f"≤ {goal:.0f} s",
                     "met" if r["seconds"] <= goal and r["found"] == 7 and r["damaged"] == 1 else "MISSED"))
    g = tcp_run(args.build, True)
    rows.append(("TCP gateway (exception 0x0A for an absent unit), 247 units, 7 meters, 1 shared",
                 f"{g['seconds']:.1f} s ({g['found']} found, {g['damaged']} damaged)", "(information)", ""))
    q = tcp_run(args.build, False)
    rows.append(("TCP gateway that stays quiet for an absent unit (no exceptions), 247 units",
                 f"{q['seconds']:.1f} s ({q['found']} found, {q['damaged']} damaged)",
                 "(information: 239 × 300 ms probe time-out)", ""))

    now = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    out = ["# Finding the meters on a line", "",
           f"Measured on {now} with `bench/scan_bench.py`: `kvtx-logger ... /scan` (the whole default list "
           f"1-247) on `kvtx-sim --units 1-8 --duplicate 5 --fixed`, over a socat pseudo-terminal pair with "
           f"`--wire-timing` for RTU, on loopback for TCP. Wall time of the whole program run. "
           f"Machine: {os.cpu_count()} cores, load before: {load:.2f}.", "",
           "| figure | measured | goal | verdict |", "|---|---|---|---|"]
    out += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    out += ["", "Probe time-out on RTU (what an absent address costs, before the frame gap of 3.5 characters "
            "and the 5 ms line pause): the request (8 bytes) and the probe's answer (9 bytes) on the wire at "
            "11 bits a character, 3.5 characters of silence, and 80 ms for the meter to begin its answer: "
            "92 ms at 19200 baud, 104 ms at 9600, 86 ms at 38400. On TCP: 300 ms, or at once when the "
            "gateway answers exception 0x0A or 0x0B.", ""]
    text = "\n".join(out)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
