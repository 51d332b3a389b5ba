#!/usr/bin/python3
"""Batch benchmark: a folder of twelve-megapixel JPEGs to WebP (quality 80) with a maximum
width of 1920 on all the processors this process may use, done by `tarnwickcli batch`, by the
Node image library in one process and by `vips thumbnail` in a shell loop (xargs -P cores).

The Node library runs as many files in flight as there are processors, twice: with its thread
pool sized to the processors (UV_THREADPOOL_SIZE), as a user who tunes it runs it and the
figure the targets are read against, and with the pool of four it ships with.

The commands take turns, round after round, in an order that changes each round, so that a
change in the machine's load falls on all of them; the figures are medians over the rounds.
Wall time is measured around each command; the peak resident memory is the kernel's figure
(wait4): for tarnwickcli and Node the whole process, for the xargs loop the largest single
vips process (several run side by side, so the memory in use at once is up to cores times it).

usage: batch_compare.py <build dir> [--files N] [--rounds N]
The default is the 48-file job in three rounds; --files 200 is the long run.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import alternating, fresh, load_text, noise_jpeg, run_cpu, sharp_modules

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


def usable_processors():
    """The processors this process may run on (a `taskset` or a container limit included)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def node_threads_per_image(modules):
    """libvips threads the Node library gives each image as it ships on this system."""
    out = subprocess.run(["node", "-e", f"console.log(require(require.resolve('sharp', {{ paths: [{modules!r}] }}))"
                                        ".concurrency())"], capture_output=True, text=True)
    return out.stdout.strip() or "?"


TUNED = "Node image library, pool = cores"
SHIPPED = "Node image library, pool of 4"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=48)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cli = os.path.join(build, "bin", "tarnwickcli")
    if not os.path.exists(cli):
        sys.exit(f"missing {cli}: build first")
    if not shutil.which("vips"):
        sys.exit("missing vips: run scripts/setup")
    cores = usable_processors()
    modules = None
    try:
        modules = sharp_modules(build)
    except (subprocess.CalledProcessError, OSError) as e:
        print(f"(the Node image library is not available: {e}; left out)")

    work = tempfile.mkdtemp(prefix="tarnwick-batch-bench-")
    try:
        src, folder = make_input_folder(work, args.files)
        inputs = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        job = os.path.join(work, "job.js")
        with open(job, "w") as f:
            f.write(NODE_JOB)
        print(f"{args.files} JPEGs of {WIDTH}x{HEIGHT} ({os.path.getsize(src) / 2**20:.1f} MiB each) -> WebP "
              f"Q{QUALITY}, max width {MAX_WIDTH}; {cores} usable processors; {args.rounds} rounds, medians")
        if modules:
            print(f"Node image library: {cores} files in flight, "
                  f"{node_threads_per_image(modules)} libvips thread(s) per image")
        print(f"before: {load_text()}")

        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_SESSION_LOG"}
        env["LOCALAPPDATA"] = os.path.join(work, "appdata")

        def ours():
            out = fresh(os.path.join(work, "ours"))
            r = run_cpu([cli, "-q", "batch", "-i", folder, "-o", out, "-f", "webp", "-Q", str(QUALITY),
                         "--max-width", str(MAX_WIDTH)], env=env)
            assert count(out) == args.files
            return r

        def node(pool):
            node_env = {k: v for k, v in os.environ.items() if k != "UV_THREADPOOL_SIZE"}
            if pool:
                node_env["UV_THREADPOOL_SIZE"] = str(pool)

            def case():
                out = fresh(os.path.join(work, "node"))
                r = run_cpu(["node", job, modules, str(cores), str(MAX_WIDTH), out, *inputs], env=node_env)
                assert count(out) == args.files
                return r
            return case

        def vips_loop():
            out = fresh(os.path.join(work, "vips"))
            names = "\n".join(os.path.basename(p) for p in inputs).encode()
            r = run_cpu(["xargs", "-P", str(cores), "-I{}", "sh", "-c",
                         f'vips thumbnail "{folder}/$1" "{out}/${{1%.jpg}}.webp[Q={QUALITY},strip]" {MAX_WIDTH} '
                         '--height 100000 --size down', "sh", "{}"], stdin=names)
            assert count(out) == args.files
            return r

        cases = {"tarnwickcli batch": ours}
        if modules:
            cases[TUNED] = node(cores)
            cases[SHIPPED] = node(None)
        cases["vips thumbnail (xargs -P)"] = vips_loop
        samples = alternating(args.rounds, cases)
        print(f"after:  {load_text()}")
        # name -> (median wall, largest peak, median processor seconds)
        stats = {n: (statistics.median(s[0] for s in v), max(s[1] for s in v), statistics.median(s[2] for s in v))
                 for n, v in samples.items()}

        print(f"\n  {'':34s} {'wall':>9s} {'files/s':>9s} {'peak RSS':>10s} {'cpu':>9s}")
        for name, (t, m, cpu) in stats.items():
            print(f"  {name:34s} {t:8.2f}s {args.files / t:9.2f} {m:6.0f} MiB {cpu:8.2f}s")
        ot, om, oc = stats["tarnwickcli batch"]
        for peer in (TUNED, SHIPPED):
            if peer in stats:
                nt, nm, nc = stats[peer]
                print(f"\n  against the {peer}: throughput {nt / ot:.2f}x (target at least 1.2x), "
                      f"peak memory {om / nm:.2f}x (target at most 0.6x), processor time {oc / nc:.2f}x")
        print("  (the processor time of the xargs loop counts every vips process; on a loaded machine the wall "
              "times say as much about the load as about the programs)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
