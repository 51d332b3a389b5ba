#!/usr/bin/python3
"""Batch benchmark: a folder of twelve-megapixel JPEGs to WebP (quality 80) with a maximum
width of 1920 on all cores, done by `tarnwickcli batch`, by the Node image library in one
process (as many files in flight as there are cores, its own thread pool as it ships) and by
`vips thumbnail` in a shell loop (xargs -P cores), in one run.

Wall time is measured around each command; the peak resident memory is the kernel's figure
(wait4): for tarnwickcli and Node the whole process, for the xargs loop the largest single
vips process (several run side by side, so the memory in use at once is up to cores times it).

usage: batch_compare.py <build dir> [--files N] [--repeat N]
The default keeps `make bench` short (40 files, one round); --files 200 is the full run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from benchlib import fresh, noise_jpeg, run, sharp_modules

WIDTH, HEIGHT, MAX_WIDTH, QUALITY = 4000, 3000, 1920, 80

NODE_JOB = r"""
const [modules, concurrency, width, out, ...inputs] = process.argv.slice(2);
const sharp = require(require.resolve('sharp', { paths: [modules] }));
const path = require('path');
let next = 0;
async function worker() {
  while (next < inputs.length) {
    const input = inputs[next++];
    const name = path.basename(input).replace(/\.[^.]*$/, '.webp');
    await sharp(input).resize({ width: Number(width), kernel: 'lanczos3', withoutEnlargement: true })
      .webp({ quality: %d }).toFile(path.join(out, name));
  }
}
Promise.all(Array.from({ length: Number(concurrency) }, worker))
  .catch((e) => { console.error(e.message); process.exit(1); });
""" % QUALITY


def make_source(path, work):
    """A photo-like 12 MP JPEG: smooth, correlated noise in three channels."""
    noise_jpeg(path, WIDTH, HEIGHT, 2.5, 90, work, strip=False)


def make_input_folder(work, files):
    """`files` copies of one source JPEG in work/in; returns the source and the folder."""
    src = os.path.join(work, "source.jpg")
    make_source(src, work)
    folder = os.path.join(work, "in")
    os.mkdir(folder)
    for i in range(files):
        shutil.copyfile(src, os.path.join(folder, f"img{i:03d}.jpg"))
    return src, folder


def count(folder):
    return sum(1 for n in os.listdir(folder) if n.endswith(".webp"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cli = os.path.join(build, "bin", "tarnwickcli")
    if not os.path.exists(cli):
        sys.exit(f"missing {cli}: build first")
    if not shutil.which("vips"):
        sys.exit("missing vips: run scripts/setup")
    cores = os.cpu_count() or 1
    tools = {}
    try:
        modules = sharp_modules(build)
        tools["sharp"] = modules
    except (subprocess.CalledProcessError, OSError) as e:
        print(f"(the Node image library is not available: {e}; left out)")

    work = tempfile.mkdtemp(prefix="tarnwick-batch-bench-")
    try:
        src, folder = make_input_folder(work, args.files)
        inputs = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        print(f"{args.files} JPEGs of {WIDTH}x{HEIGHT} ({os.path.getsize(src) / 2**20:.1f} MiB each) -> WebP "
              f"Q{QUALITY}, max width {MAX_WIDTH}; {cores} cores; best of {args.repeat}")

        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_SESSION_LOG"}
        env["LOCALAPPDATA"] = os.path.join(work, "appdata")
        runs = {}

        def ours():
            out = fresh(os.path.join(work, "ours"))
            r = run([cli, "-q", "batch", "-i", folder, "-o", out, "-f", "webp", "-Q", str(QUALITY),
                     "--max-width", str(MAX_WIDTH)], env=env)
            assert count(out) == args.files
            return r

        def node():
            out = fresh(os.path.join(work, "node"))
            job = os.path.join(work, "job.js")
            with open(job, "w") as f:
                f.write(NODE_JOB)
            r = run(["node", job, tools["sharp"], str(cores), str(MAX_WIDTH), out, *inputs])
            assert count(out) == args.files
            return r

        def vips_loop():
            out = fresh(os.path.join(work, "vips"))
            names = "\n".join(os.path.basename(p) for p in inputs).encode()
            r = run(["xargs", "-P", str(cores), "-I{}", "sh", "-c",
                     f'vips thumbnail "{folder}/$1" "{out}/${{1%.jpg}}.webp[Q={QUALITY},strip]" {MAX_WIDTH} '
                     '--height 100000 --size down', "sh", "{}"], stdin=names)
            assert count(out) == args.files
            return r

        cases = {"tarnwickcli batch": ours}
        if "sharp" in tools:
            cases["Node image library (1 process)"] = node
        cases["vips thumbnail (xargs -P)"] = vips_loop
        for _ in range(args.repeat):
            for name, fn in cases.items():
                runs.setdefault(name, []).append(fn())

        print(f"\n  {'':34s} {'wall':>9s} {'files/s':>9s} {'peak RSS':>10s}")
        best = {}
        for name, rs in runs.items():
            t = min(r[0] for r in rs)
            m = max(r[1] for r in rs)
            best[name] = (t, m)
            print(f"  {name:34s} {t:8.2f}s {args.files / t:9.2f} {m:8.0f} MiB")
        if "Node image library (1 process)" in best:
            ot, om = best["tarnwickcli batch"]
            nt, nm = best["Node image library (1 process)"]
            print(f"\n  throughput vs the Node image library: {nt / ot:.2f}x (target 1.2x); "
                  f"peak memory {om:.0f} vs {nm:.0f} MiB (target: at most)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
