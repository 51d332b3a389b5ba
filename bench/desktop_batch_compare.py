#!/usr/bin/python3
"""Desktop batch benchmark: the same folder of twelve-megapixel JPEGs to WebP (quality 80,
maximum width 1920) converted by `tarnwickcli batch` and by the desktop program's
`convert_files_with_progress` through a headless shell (bench/desktop_batch_driver.cpp), on
the same number of threads. Reports files per second of both, the desktop run's
"batch-progress" events per second, and the longest time the simulated event loop was kept
busy while the batch ran.

usage: desktop_batch_compare.py <build dir> [--files N] [--threads N]
The images are generated (not stored in the repository); --files 200 is the full run.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_compare import MAX_WIDTH, QUALITY, WIDTH, HEIGHT, make_input_folder  # noqa: E402
from benchlib import fresh, run  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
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
              f"{args.threads} threads")

        out = fresh(os.path.join(work, "cli"))
        cli_s, cli_mb = run([cli, "-q", "batch", "--threads", str(args.threads), "-i", folder, "-o", out,
                             "-f", "webp", "-Q", str(QUALITY), "--max-width", str(MAX_WIDTH)], env=env)
        out = fresh(os.path.join(work, "desk"))
        proc = subprocess.run([driver, folder, out, str(args.threads), str(MAX_WIDTH), str(QUALITY)], env=env,
                              capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(f"desktop batch failed: {proc.stderr.strip()}")
        desk = json.loads(proc.stdout.strip().splitlines()[-1])

        cli_fps = args.files / cli_s
        print(f"tarnwickcli batch:            {cli_fps:7.2f} files/s ({cli_s:.1f} s, peak {cli_mb:.0f} MiB)")
        print(f"desktop (headless shell):     {desk['files_per_s']:7.2f} files/s ({desk['seconds']:.1f} s)")
        print(f"  desktop / command line:     {desk['files_per_s'] / cli_fps:7.2%}")
        print(f"  batch-progress events:      {desk['events']} ({desk['events_per_s']:.1f}/s)")
        print(f"  longest event-loop stall:   {desk['longest_loop_stall_ms']:.3f} ms "
              f"(slowest short command answer {desk['slowest_short_answer_ms']:.1f} ms, "
              f"{desk['loop_calls']} calls during the run)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
