#!/usr/bin/python3
"""How soon Ctrl+C ends a long conversion: the GIF conversion of a 12-MP frame with timing
(the first frame of an animated WebP, made here), interrupted once the program has used one
processor second (its decoding long done), for each program given, in turns.

Figures per program, medians over the rounds: wall seconds from the signal to the exit, and
the processor seconds the program used after the signal (user + system, wait4).

usage: ctrl_c_exit.py <tarnwickcli> [<tarnwickcli> ...] [--rounds N]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import ROOT, alternating

sys.path.insert(0, os.path.join(ROOT, "apps", "cli", "tests"))
from imagefiles import animated_gif  # noqa: E402


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupted(binary, src, out, after_cpu=1.0):
    """(seconds from the signal to the exit, processor seconds after the signal, exit status)."""
    if os.path.exists(out):
        os.remove(out)
    proc = subprocess.Popen([binary, "convert", src, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while cpu_seconds(proc.pid) < after_cpu:
        if os.waitpid(proc.pid, os.WNOHANG)[0]:
            raise SystemExit(f"{binary} finished before the signal")
        time.sleep(0.005)
    before = cpu_seconds(proc.pid)
    sent = time.perf_counter()
    proc.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - sent, usage.ru_utime + usage.ru_stime - before, proc.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    tool = shutil.which("vips") or sys.exit("needs the vips tool (libvips-tools)")
    with tempfile.TemporaryDirectory() as work:
        gif, src = os.path.join(work, "timed.gif"), os.path.join(work, "timed.webp")
        animated_gif(gif, 4000, 3000, 2)
        subprocess.run([tool, "copy", f"{gif}[n=-1]", f"{src}[effort=0,Q=20]"], check=True)
        out = os.path.join(work, "out.gif")
        figures = alternating(args.rounds, {b: (lambda b=b: interrupted(b, src, out)) for b in args.binaries})
    print(f"{'program':<50} {'exit after signal':>18} {'cpu after signal':>17}  exit statuses")
    for binary, runs in figures.items():
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        print(f"{binary:<50} {wall:>16.2f} s {cpu:>15.2f} s  {sorted({r[2] for r in runs})}")


if __name__ == "__main__":
    main()
