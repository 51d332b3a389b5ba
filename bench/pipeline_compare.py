#!/usr/bin/python3
"""Conversion benchmark: a 24-megapixel JPEG to JPEG, PNG and WebP with a maximum width of
1920, once for one image and once for a folder of 50 such images on all cores, done by our
pipeline, by libvips' own tool and by ImageMagick, in one run.

Each command runs as its own process; wall time is measured around it and the peak resident
memory is the kernel's figure for that process (wait4). For the folder runs of the other
tools (one process per image and format, run side by side) the peak is that of the largest
single process.

usage: pipeline_compare.py <build dir> [--images N] [--repeat N] [--folder-repeat N]
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import sys
import tempfile
import time

from benchlib import alternating, noise_jpeg, run, run_sequence

WIDTH, HEIGHT, MAX_WIDTH = 6000, 4000, 1920


def make_source(path, work):
    """A photo-like 24 MP JPEG: smooth, correlated noise in three channels."""
    noise_jpeg(path, WIDTH, HEIGHT, 2.5, 90, work, strip=False)


def ours_one(driver, src, out):
    return lambda: run([driver, "one", src, os.path.join(out, "ours"), str(MAX_WIDTH)])


def vips_cmds(src, out, stem):
    base = os.path.join(out, stem)
    return [["vips", "thumbnail", src, f"{base}.jpg[Q=80,strip]", str(MAX_WIDTH), "--size", "down"],
            ["vips", "thumbnail", src, f"{base}.png[compression=6,strip]", str(MAX_WIDTH), "--size", "down"],
            ["vips", "thumbnail", src, f"{base}.webp[Q=80,strip]", str(MAX_WIDTH), "--size", "down"]]


def magick_cmd(src, out, stem):
    base = os.path.join(out, stem)
    return ["/usr/bin/convert", src, "-resize", f"{MAX_WIDTH}x>", "-quality", "80", "-strip",
            "-write", f"{base}.jpg", "-write", f"{base}.png", f"{base}.webp"]


def folder_parallel(jobs, workers, env):
    """Runs a list of command sequences side by side; wall time and largest process."""
    start = time.perf_counter()
    peak = 0.0
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for _, m in pool.map(lambda cmds: run_sequence(cmds, env), jobs):
            peak = max(peak, m)
    return time.perf_counter() - start, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--images", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--folder-repeat", type=int, default=2)
    args = ap.parse_args()
    driver = os.path.join(args.build, "bin", "pipeline_driver")
    if not os.path.exists(driver):
        sys.exit(f"missing {driver}: build first")
    for tool in ("vips", "/usr/bin/convert"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: run scripts/setup")
    cores = os.cpu_count() or 1
    work = tempfile.mkdtemp(prefix="tarnwick-bench-")
    try:
        src = os.path.join(work, "source.jpg")
        make_source(src, work)
        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        for i in range(args.images):
            os.link(src, os.path.join(folder, f"img{i:03d}.jpg"))
        out = os.path.join(work, "out")
        os.mkdir(out)
        decoded_mib = WIDTH * HEIGHT * 3 / 2**20
        print(f"source: {WIDTH}x{HEIGHT} JPEG, {os.path.getsize(src) / 2**20:.1f} MiB on disk, "
              f"{decoded_mib:.0f} MiB decoded (8-bit RGB); outputs JPEG+PNG+WebP, max width {MAX_WIDTH}; "
              f"{cores} cores")

        # The tools take turns, round after round, so that a change in the machine's load
        # falls on all of them; the best round of each is compared.
        single = {**os.environ, "VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1"}
        one_cmds = {
            "tarnwick (1 process, 3 outputs)": ours_one(driver, src, out),
            "vips thumbnail (3 processes)": lambda: run_sequence(vips_cmds(src, out, "vips")),
            "ImageMagick convert (1 process, -write)": lambda: run(magick_cmd(src, out, "im")),
        }
        one_runs = alternating(args.repeat, one_cmds)
        one = {k: (min(r[0] for r in v), statistics.median(r[0] for r in v), max(r[1] for r in v))
               for k, v in one_runs.items()}
        print("\none image (best / median of %d rounds, peak RSS):" % args.repeat)
        for name, (t, med, m) in one.items():
            print(f"  {name:42s} {t:7.3f} s  {med:7.3f} s  {m:7.1f} MiB")

        fout = os.path.join(work, "fout")
        images = sorted(os.listdir(folder))
        folder_cmds = {
            "ours": lambda: run([driver, "folder", folder, fout, str(MAX_WIDTH)]),
            "vips": lambda: folder_parallel(
                [vips_cmds(os.path.join(folder, f), fout, "v_" + f[:-4]) for f in images], cores, single),
            "magick": lambda: folder_parallel(
                [[magick_cmd(os.path.join(folder, f), fout, "m_" + f[:-4])] for f in images], cores, single),
        }
        folder_runs = {k: [] for k in folder_cmds}
        for _ in range(args.folder_repeat):
            for k, fn in folder_cmds.items():
                shutil.rmtree(fout, ignore_errors=True)
                os.mkdir(fout)
                folder_runs[k].append(fn())
                if k == "ours":
                    produced = len(os.listdir(fout))
        (ours_t, ours_m), (vips_t, vips_m), (im_t, im_m) = (
            (min(r[0] for r in folder_runs[k]), max(r[1] for r in folder_runs[k])) for k in ("ours", "vips", "magick"))
        print(f"\nfolder of {args.images} images on {cores} cores (best of {args.folder_repeat} rounds: wall time, peak RSS):")
        print(f"  {'tarnwick (1 process, oneTBB pool)':42s} {ours_t:7.3f} s  {ours_m:7.1f} MiB total "
              f"({ours_m / cores:.0f} MiB per worker; {produced} files)")
        print(f"  {'vips thumbnail (process per file)':42s} {vips_t:7.3f} s  {vips_m:7.1f} MiB largest process")
        print(f"  {'ImageMagick convert (process per image)':42s} {im_t:7.3f} s  {im_m:7.1f} MiB largest process")

        ours1 = one["tarnwick (1 process, 3 outputs)"][0]
        print("\ntargets:")
        print(f"  per image vs vips:         {one['vips thumbnail (3 processes)'][0] / ours1:5.2f}x "
              f"(>= 1 wanted)")
        print(f"  per image vs ImageMagick:  {one['ImageMagick convert (1 process, -write)'][0] / ours1:5.2f}x "
              f"(>= 3 wanted)")
        print(f"  folder vs vips:            {vips_t / ours_t:5.2f}x;  vs ImageMagick: {im_t / ours_t:5.2f}x")
        print(f"  peak memory, one image:    {one['tarnwick (1 process, 3 outputs)'][2] / decoded_mib:5.2f} "
              f"decoded images (<= 3 wanted)")
        print(f"  peak memory, folder:       {ours_m / cores / decoded_mib:5.2f} decoded images per worker "
              f"(<= 3 wanted)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
