"""Pieces shared by the whole-process benchmarks of bench/: the photo-like test images, the
Node image library's install, and the timing of one command as a process.

Every figure is taken from outside the process: wall time around it, peak resident memory
from the kernel (wait4). The machines these run on are shared, so comparisons take turns
(`alternating`) and quote medians and ratios rather than one absolute time.
"""

import difflib
import filecmp
import os
import pathlib
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd, env=None, stdin=None):
    """Runs one command; returns (seconds, peak RSS in MiB). Fails on a non-zero exit."""
    elapsed, peak, _ = run_cpu(cmd, env, stdin)
    return elapsed, peak


def run_cpu(cmd, env=None, stdin=None):
    """Runs one command; returns (seconds, peak RSS in MiB, processor seconds: user + system of
    the process and the children it waited for). On a loaded machine the processor seconds
    say how much work a command did when its wall time says mostly how long it waited."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE if stdin else None,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if stdin:
        proc.stdin.write(stdin)
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {err.strip()[-2000:]}")
    return elapsed, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def run_output(cmd, env=None):
    """Runs one command; returns (seconds, its standard output as text)."""
    start = time.perf_counter()
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return elapsed, proc.stdout


def run_sequence(cmds, env=None):
    """Runs commands one after another; the summed time and the largest process's peak."""
    total, peak = 0.0, 0.0
    for c in cmds:
        t, m = run(c, env)
        total += t
        peak = max(peak, m)
    return total, peak


def alternating(rounds, cases):
    """Runs each case (name -> function) once per round, the order turning by one each round
    so that a change in the machine's load falls on all of them. Returns name -> list of the
    functions' results (`medians` reads them as (seconds, peak MiB))."""
    names = list(cases)
    samples = {n: [] for n in names}
    for r in range(rounds):
        k = r % len(names) if names else 0
        for n in names[k:] + names[:k]:
            samples[n].append(cases[n]())
    return samples


def medians(samples):
    """name -> (median seconds, largest peak MiB) of `alternating`'s results."""
    return {n: (statistics.median(s[0] for s in v), max(s[1] for s in v)) for n, v in samples.items()}


def load_text():
    load = os.getloadavg()
    return f"{os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}"


def noise_jpeg(path, width, height, blur, quality, work, strip=True):
    """A photo-like JPEG: gaussian noise blurred into grain, three independent channels."""
    bands = []
    for seed in range(3):
        noise, blurred = os.path.join(work, f"n{seed}.v"), os.path.join(work, f"b{seed}.v")
        subprocess.run(["vips", "gaussnoise", noise, str(width), str(height), "--sigma", "70",
                        "--mean", "128", "--seed", str(seed + 1)], check=True)
        subprocess.run(["vips", "gaussblur", noise, blurred, str(blur)], check=True)
        os.unlink(noise)
        bands.append(blurred)
    joined, cast = os.path.join(work, "rgb.v"), os.path.join(work, "rgb8.v")
    subprocess.run(["vips", "bandjoin", " ".join(bands), joined], check=True)
    subprocess.run(["vips", "cast", joined, cast, "uchar"], check=True)
    subprocess.run(["vips", "copy", cast, f"{path}[Q={quality}{',strip' if strip else ''}]"], check=True)
    for f in bands + [joined, cast]:
        os.unlink(f)


def sharp_modules(build):
    """The node_modules folder of the Node image library, installed into <build>/bench-node
    by bench/install_sharp.sh (once, under a lock)."""
    if not shutil.which("node"):
        raise OSError("node is missing")
    out = subprocess.run(["bash", os.path.join(HERE, "install_sharp.sh"), build], check=True,
                         capture_output=True, text=True)
    return os.path.join(out.stdout.strip().splitlines()[-1], "node_modules")


def fresh(path):
    """An empty folder at `path` (whatever was there is removed)."""
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path


def tree(d):
    """The names below folder `d`, relative to it and sorted; none when it does not exist."""
    d = pathlib.Path(d)
    return sorted(str(p.relative_to(d)) for p in d.rglob("*")) if d.exists() else []


def compare_runs(old_text, new_text, old_dir=None, new_dir=None, skip=lambda rel: False):
    """What differs between two programs' runs of one case: their (exit, stdout, stderr) and,
    when folders are given, the trees they wrote, byte for byte (names `skip` accepts are not
    read). Returns (differences, files compared, files identical)."""
    found = []
    for i, label in enumerate(["exit", "stdout", "stderr"]):
        if old_text[i] != new_text[i]:
            found.append(label + ":\n" + "\n".join(
                difflib.unified_diff(str(old_text[i]).splitlines(), str(new_text[i]).splitlines(), lineterm="", n=0)))
    total = same = 0
    if old_dir is not None:
        a, b = tree(old_dir), tree(new_dir)
        if a != b:
            found.append(f"trees differ: {sorted(set(a) ^ set(b))}")
        for rel in a:
            p = pathlib.Path(old_dir) / rel
            if p.is_file() and not skip(rel):
                total += 1
                if rel in b and filecmp.cmp(p, pathlib.Path(new_dir) / rel, shallow=False):
                    same += 1
                else:
                    found.append(f"file differs: {rel}")
    return found, total, same


def report_differences(diffs):
    """Prints each case's differences (name, lines) and exits: 1 when there are any."""
    for name, lines in diffs:
        print("==", name)
        for line in lines:
            print("   ", line)
    raise SystemExit(1 if diffs else 0)
