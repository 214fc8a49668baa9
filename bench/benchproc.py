"""What the line benchmarks share: a process's CPU time and memory from /proc, and a
pseudo-terminal pair (socat) for the logger and the simulator."""

import os
import subprocess
import time

CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK  # utime + stime


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def pty_pair(folder):
    """Starts socat with two linked pseudo-terminals in folder; returns (socat, a, b) once both
    links stand."""
    a, b = os.path.join(folder, "a"), os.path.join(folder, "b")
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.05)
    return socat, a, b
