#!/usr/bin/python3
"""One conversion, whole process, as a user runs it: our command line against libvips' own
command, ImageMagick and the Node image library (sharp, installed into the build folder by
bench/install_sharp.sh), and against the codecs' own floor.

Each job resizes one image to a width of 1920 (never enlarging) and writes WebP, JPEG or PNG
(quality 80, zlib level 6), or all three from one process. The tools take turns, round after
round, in an order that changes each round, so that a change in the machine's load falls on
all of them; the figures are medians over the rounds, the ratios are ratios of medians, and
the peak is the kernel's peak resident memory of the process (wait4).

The floor of a WebP job from a JPEG is what the codecs alone need: the JPEG decoder at the
reduced scale the job can use, plus the WebP encode of the 1920-wide result (each timed inside
bench/codec_floor), plus the start-up of our program (`tarnwickcli --version`, whole process).

usage: convert_compare.py <build dir> [--rounds N] [--images a,b] [--jobs webp,jpeg,png,all]
                          [--tools ours,vips,magick,sharp] [--sharp-concurrency N]
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MAX_WIDTH = 1920
EXT = {"webp": "webp", "jpeg": "jpg", "png": "png"}


def run(cmd, env=None):
    """Runs one command; returns (seconds, peak RSS in MiB, standard output)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    elapsed = time.perf_counter() - start
    # communicate() has reaped the child; its resource use is in the children's total.
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): {err.decode(errors='replace').strip()}")
    return elapsed, out


def run_measured(cmd, env=None):
    """Runs one command and reads its own peak memory from wait4."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {err.strip()}")
    return elapsed, usage.ru_maxrss / 1024.0


# ---- test images ---------------------------------------------------------------------

def noise_jpeg(path, width, height, blur, quality, work):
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
    subprocess.run(["vips", "copy", cast, f"{path}[Q={quality},strip]"], check=True)
    for f in bands + [joined, cast]:
        os.unlink(f)


def exif_segment():
    """An APP1 block as a camera writes one: make, model, orientation, date, exposure."""
    def ascii_value(text):
        b = text.encode() + b"\0"
        return 2, len(b), b

    ifd0 = [(0x010F, *ascii_value("Tarnwick Bench Camera")), (0x0110, *ascii_value("TB-12")),
            (0x0112, 3, 1, struct.pack(">H", 1) + b"\0\0"), (0x0132, *ascii_value("2024:05:01 10:20:30"))]
    exif = [(0x829A, 5, 1, struct.pack(">II", 1, 250)), (0x829D, 5, 1, struct.pack(">II", 28, 10)),
            (0x8827, 3, 1, struct.pack(">H", 200) + b"\0\0"), (0x9003, *ascii_value("2024:05:01 10:20:30"))]

    def ifd(entries, start, extra):
        """Entries sorted by tag; values over 4 bytes go after the table."""
        entries = sorted(entries + extra, key=lambda e: e[0])
        table_end = start + 2 + 12 * len(entries) + 4
        table, data = struct.pack(">H", len(entries)), b""
        for tag, kind, count, value in entries:
            if len(value) <= 4:
                table += struct.pack(">HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                table += struct.pack(">HHII", tag, kind, count, table_end + len(data))
                data += value + (b"\0" if len(value) % 2 else b"")
        return table + struct.pack(">I", 0) + data

    # IFD0 first (at offset 8), with a pointer to the EXIF IFD placed right after it.
    probe = ifd(ifd0, 8, [(0x8769, 4, 1, b"\0\0\0\0")])
    exif_at = 8 + len(probe)
    tiff = b"MM\0\x2a" + struct.pack(">I", 8) + ifd(ifd0, 8, [(0x8769, 4, 1, struct.pack(">I", exif_at))])
    tiff += ifd(exif, exif_at, [])
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def camera_jpeg(path, work):
    """12 megapixels, smoother than the grain image (a camera's noise reduction), with EXIF."""
    plain = os.path.join(work, "camera-plain.jpg")
    noise_jpeg(plain, 4000, 3000, 2.2, 92, work)
    with open(plain, "rb") as f:
        data = f.read()
    os.unlink(plain)
    with open(path, "wb") as f:
        f.write(data[:2] + exif_segment() + data[2:])


def prepare_images(data_dir):
    """The images of the run (made once and kept in the build folder)."""
    os.makedirs(data_dir, exist_ok=True)
    images = {}
    made = [("grain24", "grain-24mp.jpg", lambda p, w: noise_jpeg(p, 6000, 4000, 1.5, 90, w)),
            ("camera12", "camera-12mp-exif.jpg", camera_jpeg)]
    for name, file, make in made:
        path = os.path.join(data_dir, file)
        if not os.path.exists(path):
            work = tempfile.mkdtemp(prefix="tarnwick-bench-", dir=data_dir)
            try:
                made_path = os.path.join(work, file)
                make(made_path, work)
                os.rename(made_path, path)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        images[name] = path
    for file in ("photo.jpg", "portrait.jpg", "logo.png"):
        path = os.path.join(ROOT, "examples", file)
        if os.path.exists(path):
            images[os.path.splitext(file)[0]] = path
    return images


def dimensions(path):
    out = subprocess.run(["vipsheader", "-f", "width", path], check=True, capture_output=True, text=True).stdout
    w = int(out)
    h = int(subprocess.run(["vipsheader", "-f", "height", path], check=True, capture_output=True, text=True).stdout)
    return w, h


# ---- the tools ------------------------------------------------------------------------

def tool_commands(bin_dir, node_modules, sharp_threads, src, out, job, size):
    """The command (or commands, run one after another) of each tool for one job."""
    w, h = size
    scale = min(1.0, MAX_WIDTH / w)
    formats = ["webp", "jpeg", "png"] if job == "all" else [job]
    outs = {f: os.path.join(out, f"{{tool}}.{EXT[f]}") for f in formats}
    vips_opts = {"webp": "[Q=80,strip]", "jpeg": "[Q=80,strip]", "png": "[compression=6,strip]"}
    cli = os.path.join(bin_dir, "tarnwickcli")
    if job == "all":
        ours = [[os.path.join(bin_dir, "pipeline_driver"), "one", src, os.path.join(out, "ours"), str(MAX_WIDTH)]]
    else:
        ours = [[cli, "-q", "convert", src, outs[job].format(tool="ours"), "-f", EXT[job], "-Q", "80",
                 "-w", str(MAX_WIDTH)]]
    cmds = {
        "ours": ours,
        "vips": [["vips", "resize", src, outs[f].format(tool="vips") + vips_opts[f], f"{scale:.6f}"] for f in formats],
        "magick": [["/usr/bin/convert", src, "-resize", f"{MAX_WIDTH}x>", "-quality", "80", "-strip"]
                   + sum((["-write", outs[f].format(tool="magick")] for f in formats[:-1]), [])
                   + [outs[formats[-1]].format(tool="magick")]],
        "sharp": [["node", os.path.join(HERE, "sharp_job.js"), node_modules, str(sharp_threads), src, str(MAX_WIDTH)]
                  + [outs[f].format(tool="sharp") for f in formats]],
    }
    return cmds


def shrink_denominator(size):
    """The JPEG scale a resize to MAX_WIDTH can decode at (a reduction of 1.5 left over)."""
    factor = size[0] / MAX_WIDTH
    for s in (8, 4, 2):
        if factor >= 1.5 * s:
            return s
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--images", default="grain24,camera12,photo,portrait,logo")
    ap.add_argument("--jobs", default="webp,jpeg,png,all")
    ap.add_argument("--tools", default="ours,vips,magick,sharp")
    ap.add_argument("--sharp-concurrency", type=int, default=1,
                    help="libvips threads inside the Node image library (1: as it is usually deployed)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    bin_dir = os.path.join(build, "bin")
    tools = args.tools.split(",")
    for prog in ("tarnwickcli", "pipeline_driver", "codec_floor"):
        if not os.path.exists(os.path.join(bin_dir, prog)):
            sys.exit(f"missing {bin_dir}/{prog}: build the benchmark programs first")
    node_modules = None
    if "sharp" in tools:
        if not shutil.which("node"):
            print("node is missing: the Node image library is left out")
            tools.remove("sharp")
        else:
            node_dir = subprocess.run(["bash", os.path.join(HERE, "install_sharp.sh"), build], check=True,
                                      capture_output=True, text=True).stdout.strip()
            node_modules = os.path.join(node_dir, "node_modules")
    if "magick" in tools and not os.path.exists("/usr/bin/convert"):
        tools.remove("magick")

    all_images = prepare_images(os.path.join(build, "bench-data"))
    wanted = [i for i in args.images.split(",") if i in all_images]
    jobs = args.jobs.split(",")
    work = tempfile.mkdtemp(prefix="tarnwick-convert-bench-")
    load = os.getloadavg()
    print(f"{os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}; "
          f"{args.rounds} rounds, medians; sharp with {args.sharp_concurrency} libvips thread(s)")
    rows = []
    try:
        for name in wanted:
            src = all_images[name]
            size = dimensions(src)
            is_jpeg = src.lower().endswith((".jpg", ".jpeg"))
            ppm = None
            if is_jpeg and "webp" in jobs:
                ppm = os.path.join(work, f"{name}-resized.ppm")
                subprocess.run(["vips", "thumbnail", src, ppm, str(MAX_WIDTH), "--size", "down"], check=True)
            for job in jobs:
                cmds = tool_commands(bin_dir, node_modules, args.sharp_concurrency, src, work, job, size)
                cmds = {t: c for t, c in cmds.items() if t in tools}
                samples = {t: [] for t in cmds}
                floor = []
                for r in range(args.rounds):
                    order = list(cmds)
                    order = order[r % len(order):] + order[:r % len(order)]
                    for t in order:
                        wall, peak = 0.0, 0.0
                        for c in cmds[t]:
                            s, m = run_measured(c)
                            wall, peak = wall + s, max(peak, m)
                        samples[t].append((wall, peak))
                    if job == "webp" and ppm:
                        start, _ = run([os.path.join(bin_dir, "tarnwickcli"), "--version"])
                        _, dec = run([os.path.join(bin_dir, "codec_floor"), "decode", src, str(shrink_denominator(size))])
                        _, enc = run([os.path.join(bin_dir, "codec_floor"), "encode", ppm, "webp", "80"])
                        floor.append(start + json.loads(dec)["decode_s"] + json.loads(enc)["encode_s"])
                med = {t: statistics.median(s[0] for s in v) for t, v in samples.items()}
                peak = {t: max(s[1] for s in v) for t, v in samples.items()}
                rows.append((name, size, os.path.getsize(src), job, med, peak,
                             statistics.median(floor) if floor else None))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    names = {"ours": "tarnwickcli convert", "vips": "vips resize", "magick": "ImageMagick convert",
             "sharp": "sharp (Node, start-up incl.)"}
    print()
    for name, size, nbytes, job, med, peak, floor in rows:
        what = "WebP+JPEG+PNG, one process" if job == "all" else job
        print(f"{name}: {size[0]}x{size[1]}, {nbytes / 1e6:.1f} MB -> {what}, width {MAX_WIDTH}")
        for t in [t for t in ("ours", "vips", "magick", "sharp") if t in med]:
            label = "pipeline_driver (core, 3 outputs)" if (t == "ours" and job == "all") else names[t]
            ratio = f"  {med[t] / med['sharp']:5.2f}x sharp" if "sharp" in med else ""
            print(f"  {label:36s} {med[t]:7.3f} s  {peak[t]:7.1f} MiB{ratio}")
        if floor is not None:
            ours = f"  ours {med['ours'] / floor:5.2f}x floor" if "ours" in med else ""
            print(f"  {'floor (decode + encode + start-up)':36s} {floor:7.3f} s{'':13s}{ours}")
    if any("ours" in r[4] and "sharp" in r[4] for r in rows):
        print("\nours / sharp (ratio of medians; at most 0.90 wanted):")
        for name, _, _, job, med, _, floor in rows:
            if "ours" in med and "sharp" in med:
                extra = f"   ours / floor {med['ours'] / floor:5.2f} (at most 1.10 wanted)" if floor else ""
                print(f"  {name:10s} {job:5s} {med['ours'] / med['sharp']:5.2f}{extra}")


if __name__ == "__main__":
    main()
