#!/usr/bin/python3
"""Desktop batch benchmark: the same folder of twelve-megapixel JPEGs to WebP (quality 80,
maximum width 1920) converted by `tarnwickcli batch` and by the desktop program's
`convert_files_with_progress` through a headless shell (bench/desktop_batch_driver.cpp), on
the same number of threads. The two take turns for a few rounds (the machines these run on
are shared: a change in load falls on both) and the figures are medians. Reports files per
second of both and their ratio, the desktop run's "batch-progress" events per second, and the
longest time the simulated event loop was kept busy while the batch ran.

usage: desktop_batch_compare.py <build dir> [--files N] [--threads N] [--rounds N]
The images are generated (not stored in the repository); --files 200 is the long run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_compare import MAX_WIDTH, QUALITY, WIDTH, HEIGHT, make_input_folder  # noqa: E402
from batch_compare import usable_processors  # noqa: E402
from benchlib import alternating, fresh, load_text, run  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=48)
    ap.add_argument("--threads", type=int, default=usable_processors())
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cli = os.path.join(build, "bin", "tarnwickcli")
    driver = os.path.join(build, "bin", "desktop_batch_driver")
    for tool in (cli, driver):
        if not os.path.exists(tool):
            sys.exit(f"missing {tool}: build first")

    work = tempfile.mkdtemp(prefix="tarnwick-desk-bench-")
    try:
        _, folder = make_input_folder(work, args.files)
        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_SESSION_LOG"}
        env["LOCALAPPDATA"] = os.path.join(work, "appdata")
        print(f"{args.files} JPEGs of {WIDTH}x{HEIGHT} -> WebP Q{QUALITY}, max width {MAX_WIDTH}; "
              f"{args.threads} threads; {args.rounds} rounds, medians")
        print(f"before: {load_text()}")

        def cli_run():
            out = fresh(os.path.join(work, "cli"))
            return run([cli, "-q", "batch", "--threads", str(args.threads), "-i", folder, "-o", out,
                        "-f", "webp", "-Q", str(QUALITY), "--max-width", str(MAX_WIDTH)], env=env)

        def desk_run():
            out = fresh(os.path.join(work, "desk"))
            proc = subprocess.run([driver, folder, out, str(args.threads), str(MAX_WIDTH), str(QUALITY)], env=env,
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                sys.exit(f"desktop batch failed: {proc.stderr.strip()}")
            return json.loads(proc.stdout.strip().splitlines()[-1])

        runs = alternating(args.rounds, {"cli": cli_run, "desktop": desk_run})
        cli_runs, desk_runs = runs["cli"], runs["desktop"]
        print(f"after:  {load_text()}")

        cli_s = statistics.median(t for t, _ in cli_runs)
        cli_mb = max(m for _, m in cli_runs)
        desk_s = statistics.median(d["seconds"] for d in desk_runs)
        ratio = statistics.median(d["files_per_s"] / (args.files / c[0]) for d, c in zip(desk_runs, cli_runs))
        desk = desk_runs[-1]
        print(f"tarnwickcli batch:            {args.files / cli_s:7.2f} files/s ({cli_s:.1f} s, peak {cli_mb:.0f} MiB)")
        print(f"desktop (headless shell):     {args.files / desk_s:7.2f} files/s ({desk_s:.1f} s)")
        print(f"  desktop / command line:     {ratio:7.2%} (median of the rounds' ratios; at least 90% wanted)")
        print(f"  batch-progress events:      {desk['events']} ({desk['events_per_s']:.1f}/s, last round)")
        print(f"  longest event-loop stall:   {max(d['longest_loop_stall_ms'] for d in desk_runs):.3f} ms "
              f"(slowest short command answer {max(d['slowest_short_answer_ms'] for d in desk_runs):.1f} ms, "
              f"{desk['loop_calls']} calls during the last run)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
