#!/usr/bin/python3
"""How soon Ctrl+C ends a long conversion, for each program given, in turns. Cases:

  gif-timed  the GIF conversion of a 12-MP frame with timing (the first frame of an animated
             WebP, made here), interrupted once the program has used one processor second (its
             decoding long done);
  <fmt>      a 12000x10000 photo-like JPEG converted to png, jpg, bmp, ico, tiff, webp or gif,
             interrupted half way through the encoder's work: once the program has used
             (D + T) / 2 processor seconds, where T is the median of two whole runs of that
             conversion by that program and D the decoding's share (0.85 of a whole ICO
             conversion by the first program given, which after the decoding only resamples
             to 256 pixels). A run that ends before the signal is counted apart.

Figures per case and program, medians over the rounds: wall seconds from the signal to the
exit, and the processor seconds the program used after the signal (user + system, wait4).

usage: ctrl_c_exit.py <tarnwickcli> [<tarnwickcli> ...] [--rounds N] [--cases gif-timed,png,...]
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

from benchlib import ROOT, alternating, load_text, noise_jpeg

sys.path.insert(0, os.path.join(ROOT, "apps", "cli", "tests"))
from imagefiles import animated_gif  # noqa: E402

FORMATS = ["png", "jpg", "bmp", "ico", "tiff", "webp", "gif"]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupted(binary, src, out, after_cpu):
    """(seconds from the signal to the exit, processor seconds after the signal, exit status), or
    None when the program ended before the signal."""
    if os.path.exists(out):
        os.remove(out)
    proc = subprocess.Popen([binary, "convert", src, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while cpu_seconds(proc.pid) < after_cpu:
        if os.waitpid(proc.pid, os.WNOHANG)[0]:
            return None  # finished before the signal
        time.sleep(0.005)
    before = cpu_seconds(proc.pid)
    sent = time.perf_counter()
    # Sent straight to the process: Popen.send_signal would first reap a program that has just
    # ended, and its figures with it.
    os.kill(proc.pid, signal.SIGINT)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode == 0:
        return None  # it had finished its work as the signal came
    return time.perf_counter() - sent, usage.ru_utime + usage.ru_stime - before, proc.returncode


def cpu_of_run(binary, src, out):
    """Processor seconds (user + system) of one whole conversion."""
    proc = subprocess.Popen([binary, "-q", "convert", src, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{binary} failed to convert {src}")
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cases", default="gif-timed", help="comma-separated: gif-timed and/or " + ",".join(FORMATS))
    args = ap.parse_args()
    cases = args.cases.split(",")
    unknown = [c for c in cases if c != "gif-timed" and c not in FORMATS]
    if unknown:
        sys.exit(f"unknown cases: {', '.join(unknown)}")
    tool = shutil.which("vips") or sys.exit("needs the vips tool (libvips-tools)")
    print(f"before: {load_text()}")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        if "gif-timed" in cases:
            gif, timed = os.path.join(work, "timed.gif"), os.path.join(work, "timed.webp")
            animated_gif(gif, 4000, 3000, 2)
            subprocess.run([tool, "copy", f"{gif}[n=-1]", f"{timed}[effort=0,Q=20]"], check=True)
        decoding = 0.0
        if any(c in FORMATS for c in cases):
            photo = os.path.join(work, "photo.jpg")
            noise_jpeg(photo, 12000, 10000, 2, 85, work)
            decoding = 0.85 * statistics.median(
                cpu_of_run(args.binaries[0], photo, os.path.join(work, "calibrate.ico")) for _ in range(3))
            print(f"decoding: {decoding:.2f} processor seconds")
        for case in cases:
            out = os.path.join(work, "out." + ("gif" if case == "gif-timed" else case))
            after = {}
            for b in args.binaries:
                if case == "gif-timed":
                    after[b] = 1.0
                else:
                    whole = statistics.median(cpu_of_run(b, photo, out) for _ in range(2))
                    after[b] = (decoding + whole) / 2
                    print(f"{case}: {b}: whole run {whole:.2f} processor seconds, signal at {after[b]:.2f}")
            src = timed if case == "gif-timed" else photo
            runs = alternating(args.rounds,
                               {b: (lambda b=b: interrupted(b, src, out, after[b])) for b in args.binaries})
            for binary, results in runs.items():
                figures = [r for r in results if r is not None]
                early = len(results) - len(figures)
                if not figures:
                    rows.append((case, binary, float("nan"), float("nan"), f"all {early} ended before the signal"))
                    continue
                rows.append((case, binary, statistics.median(r[0] for r in figures),
                             statistics.median(r[1] for r in figures),
                             f"{sorted({r[2] for r in figures})}" + (f", {early} ended before the signal" if early else "")))
    print(f"after:  {load_text()}")
    print(f"{'case':<10} {'program':<50} {'exit after signal':>18} {'cpu after signal':>17}  exit statuses (medians over rounds)")
    for case, binary, wall, cpu, statuses in rows:
        print(f"{case:<10} {binary:<50} {wall:>16.2f} s {cpu:>15.2f} s  {statuses}")


if __name__ == "__main__":
    main()
