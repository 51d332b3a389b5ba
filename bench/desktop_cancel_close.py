#!/usr/bin/python3
"""How soon the window program stops long work when the user cancels it or closes the window,
measured through the real window under a virtual display (the page's calls go through its
bridge, as its buttons' do; the window is closed as a window manager closes it). Cases:

  upscale-cancel   a batch of one 24-MP photo (6000x4000) upscaled x4, cancelled once its
                   second tile is done: seconds from request_cancel to the batch's answer;
  upscale-cancel-late  the same, cancelled once the upscaled picture is being converted;
  upscale-close    the same batch; the window is closed once the second tile is done:
                   seconds from the close to the end of the process;
  upscale-close-late   the same, closed once the upscaled picture is being converted;
  convert-png      convert_single_image of a 24000x18000 JPEG (gray: within the decode
  convert-tiff     limit) to PNG or TIFF; the window is closed once the program has worked
                   BUSY processor seconds on it: seconds from the close to the process's end.

For each case and program: medians over the rounds of those seconds, and the largest peak
resident memory of the window program (VmHWM) and of the program with WebKit's processes
together (sampled every 50 ms). The upscales run with the models given (the build's stand-ins:
build/tests/models) and the tile size the program chooses (24 MP on the CPU: 2048) unless
--tile-size sets one.

usage: desktop_cancel_close.py <tarnwick> [<tarnwick> ...] --models DIR [--rounds N]
                               [--cases upscale-cancel,upscale-cancel-late,upscale-close,...]
                               [--tile-size N]
Each <tarnwick> is a window program in a build's bin folder (tarnwickcli and tarnwick_x11_close
beside it).
Runs itself under xvfb-run.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import alternating, load_text, noise_jpeg  # noqa: E402
from desktop_window_compare import Sampler, Window, cpu_seconds, status_of  # noqa: E402

XVFB_MARK = "TARNWICK_BENCH_UNDER_XVFB"
CASES = ["upscale-cancel", "upscale-cancel-late", "upscale-close", "upscale-close-late", "convert-png",
         "convert-tiff"]
BUSY = 3.0  # processor seconds of work on the conversion before the close


def placed(binary, models, where):
    """A copy of the window program with its runtime library and the models beside it."""
    os.makedirs(where, exist_ok=True)
    shutil.copy2(binary, os.path.join(where, "tarnwick"))
    src = os.path.dirname(binary)
    for name in os.listdir(src):
        if name.startswith("libonnxruntime"):
            os.symlink(os.path.join(src, name), os.path.join(where, name))
    os.symlink(os.path.abspath(models), os.path.join(where, "models"))
    return os.path.join(where, "tarnwick")


def version_title(binary):
    """The window's title: "Tarnwick" and the version, which the command line beside it prints."""
    cli = os.path.join(os.path.dirname(os.path.abspath(binary)), "tarnwickcli")
    out = subprocess.run([cli, "--version"], capture_output=True, text=True, check=True).stdout
    return "Tarnwick " + re.search(r"Tarnwick (\S+)", out).group(1)


def make_inputs(work):
    photo, huge = os.path.join(work, "photo.jpg"), os.path.join(work, "huge.jpg")
    noise_jpeg(photo, 6000, 4000, 2, 90, work)
    tile = os.path.join(work, "tile.jpg")
    noise_jpeg(tile, 2400, 1800, 2, 90, work)
    gray = os.path.join(work, "tile.v")
    subprocess.run(["vips", "colourspace", tile, gray, "b-w"], check=True)
    subprocess.run(["vips", "replicate", gray, f"{huge}[Q=85]", "10", "10"], check=True)
    return photo, huge


def one_round(program, closer, title, env, work, case, photo, huge):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    mode = "upscale-cancel" if "cancel" in case else "upscale-close" if case.startswith("upscale") else "convert-close"
    bench = {"mode": mode, "factor": 4, "tile": 0 if case.endswith("-late") else 2,
             "input": photo if case.startswith("upscale") else huge, "outdir": out,
             "output": os.path.join(out, "huge.png"), "format": "png"}
    if case == "convert-tiff":
        bench.update(output=os.path.join(out, "huge.tiff"), format="tiff")
    script = os.path.join(work, "page.js")
    with open(os.path.join(HERE, "desktop_cancel_close.js")) as f:
        body = f.read()
    with open(script, "w") as f:
        f.write("const BENCH = " + json.dumps(bench) + ";\n" + body)
    w = Window(program, dict(env, TARNWICK_TEST_SCRIPT=script))
    sampler = Sampler(w.proc.pid)
    figures = {}
    first = w.report()
    if mode == "upscale-cancel":
        figures["seconds"] = first["cancel_ms"] / 1000.0
        figures["answer"] = first.get("answer")
        hwm = (status_of(w.proc.pid) or {"hwm": 0})["hwm"]
        sampler.finish()
        w.close(closer, title)
    else:
        if case.startswith("convert"):
            start = cpu_seconds(w.proc.pid)
            while cpu_seconds(w.proc.pid) - start < BUSY and w.proc.poll() is None:
                time.sleep(0.02)
        hwm = (status_of(w.proc.pid) or {"hwm": 0})["hwm"]
        closed = time.perf_counter()
        subprocess.run([closer, title], capture_output=True)
        try:
            w.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            w.kill()
            sys.exit("the window program did not end after its window was closed")
        figures["seconds"] = time.perf_counter() - closed
        sampler.finish()
    figures.update(peak=hwm, peak_sum=sampler.peak_sum, files=sorted(os.listdir(out)))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--models", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--tile-size", type=int, help="TARNWICK_TILE_SIZE for the upscales (default: the program's choice)")
    args = ap.parse_args()
    cases = args.cases.split(",")
    if any(c not in CASES for c in cases):
        sys.exit(f"cases are {', '.join(CASES)}")
    if not shutil.which("xvfb-run"):
        print("skipped: needs xvfb-run")
        return
    if os.environ.get(XVFB_MARK) != "1":
        env = dict(os.environ, **{XVFB_MARK: "1"})
        sys.exit(subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable,
                                 os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode)
    work = tempfile.mkdtemp(prefix="tarnwick-cancel-bench-")
    try:
        home = os.path.join(work, "home")
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARNWICK_SESSION_LOG", "TARNWICK_TEST_SCRIPT", "TARNWICK_TEST_DIALOG_ANSWERS",
                            "TARNWICK_AUTOMATION", "TARNWICK_TEST_FOREIGN_PAGE")}
        env.update({"LOCALAPPDATA": os.path.join(home, "appdata"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
                    "HOME": home, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
                    "TARNWICK_SOFTWARE_RENDERING": "1", "LANG": "C.UTF-8", "LANGUAGE": "en"})
        if args.tile_size:
            env["TARNWICK_TILE_SIZE"] = str(args.tile_size)
        else:
            env.pop("TARNWICK_TILE_SIZE", None)
        for d in ("appdata", "cache", "config", "data"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        photo, huge = make_inputs(work)
        programs = {}
        for i, p in enumerate(args.programs):
            closer = os.path.join(os.path.dirname(os.path.abspath(p)), "tarnwick_x11_close")
            programs[p] = (placed(os.path.abspath(p), args.models, os.path.join(work, f"bin{i}")), closer,
                           version_title(p))
        print(f"before: {load_text()}; tile size {env.get('TARNWICK_TILE_SIZE', 'chosen by the program')}")
        rows = []
        for case in cases:
            runs = alternating(args.rounds, {
                p: (lambda p=p: one_round(programs[p][0], programs[p][1], programs[p][2], env, work, case,
                                          photo, huge)) for p in args.programs})
            for p, figures in runs.items():
                rows.append((case, p, statistics.median(f["seconds"] for f in figures),
                             max(f["peak"] for f in figures), max(f["peak_sum"] for f in figures),
                             figures[-1]["files"], figures[-1].get("answer")))
        print(f"after:  {load_text()}")
        print(f"{'case':<15} {'program':<45} {'to stop':>9} {'peak':>9} {'with WebKit':>12}  files left")
        for case, p, seconds, peak, peak_sum, files, answer in rows:
            print(f"{case:<15} {p:<45} {seconds:>7.2f} s {peak:>6.0f} MiB {peak_sum:>8.0f} MiB  {files}")
            if answer:
                print(f"{'':<15} answer: {json.dumps(answer)[:200]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
