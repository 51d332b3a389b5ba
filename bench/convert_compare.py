#!/usr/bin/python3
"""One conversion, whole process, as a user runs it: our command line against libvips' own
command, ImageMagick and the Node image library (sharp, installed into the build folder by
bench/install_sharp.sh), and against the codecs' own floor.

Each job resizes one image to a width of 1920 (never enlarging) and writes WebP, JPEG or PNG
(quality 80, zlib level 6), or all three from one process. The tools take turns, round after
round, in an order that changes each round, so that a change in the machine's load falls on
all of them; the figures are medians over the rounds, the ratios are ratios of medians, and
the peak is the kernel's peak resident memory of the process (wait4).

The floor of a WebP or JPEG job from a JPEG is the work the job cannot avoid, done by the
libraries alone in one thread (bench/codec_floor): mapping the file, the JPEG decoder at the
reduced scale our conversion uses, turning the pixels upright by the EXIF orientation,
libvips' Lanczos-3 resample to the output size, and the encoder at the same settings; each
step timed inside that program, plus the start-up of our
program (`tarnwickcli --version`, whole process). The floor writes its output too, and the
table says whether ours is the same file byte for byte (the proof that both did the same work).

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

from benchlib import ROOT, alternating, load_text, medians, noise_jpeg, run, run_output, run_sequence, sharp_modules

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_WIDTH = 1920
EXT = {"webp": "webp", "jpeg": "jpg", "png": "png"}


# ---- test images ---------------------------------------------------------------------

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
    """The JPEG scale our conversion decodes at for a resize to MAX_WIDTH: 1/8 or 1/4 where
    the resample still reduces by 1.5 afterwards, 1/2 where the output is at most half."""
    factor = size[0] / MAX_WIDTH
    for s in (8, 4):
        if factor >= 1.5 * s:
            return s
    return 2 if factor >= 2 else 1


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
        try:
            node_modules = sharp_modules(build)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"the Node image library is left out: {e}")
            tools.remove("sharp")
    if "magick" in tools and not os.path.exists("/usr/bin/convert"):
        tools.remove("magick")

    all_images = prepare_images(os.path.join(build, "bench-data"))
    wanted = [i for i in args.images.split(",") if i in all_images]
    jobs = args.jobs.split(",")
    work = tempfile.mkdtemp(prefix="tarnwick-convert-bench-")
    print(f"{load_text()}; {args.rounds} rounds, medians; sharp with {args.sharp_concurrency} libvips thread(s)")
    rows = []
    try:
        for name in wanted:
            src = all_images[name]
            size = dimensions(src)
            is_jpeg = src.lower().endswith((".jpg", ".jpeg"))
            for job in jobs:
                cmds = tool_commands(bin_dir, node_modules, args.sharp_concurrency, src, work, job, size)
                cases = {t: (lambda c=c: run_sequence(c)) for t, c in cmds.items() if t in tools}
                floor_out = None
                if is_jpeg and job in ("webp", "jpeg"):
                    floor_out = os.path.join(work, f"floor.{EXT[job]}")
                    floor_cmd = [os.path.join(bin_dir, "codec_floor"), src, str(shrink_denominator(size)),
                                 str(MAX_WIDTH), job, "80", floor_out]

                    def floor_case(floor_cmd=floor_cmd):
                        start, _ = run([os.path.join(bin_dir, "tarnwickcli"), "--version"])
                        _, out = run_output(floor_cmd)
                        t = json.loads(out)
                        return start + t["read_s"] + t["decode_s"] + t["orient_s"] + t["resize_s"] + t["encode_s"], 0.0

                    cases["floor"] = floor_case
                samples = alternating(args.rounds, cases)
                floor = statistics.median(s[0] for s in samples.pop("floor")) if floor_out else None
                same = None
                if floor_out and "ours" in samples:
                    with open(floor_out, "rb") as f, open(os.path.join(work, f"ours.{EXT[job]}"), "rb") as g:
                        same = f.read() == g.read()
                stats = medians(samples)
                med = {t: v[0] for t, v in stats.items()}
                peak = {t: v[1] for t, v in stats.items()}
                rows.append((name, size, os.path.getsize(src), job, med, peak, floor, same))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    names = {"ours": "tarnwickcli convert", "vips": "vips resize", "magick": "ImageMagick convert",
             "sharp": "sharp (Node, start-up incl.)"}
    print()
    for name, size, nbytes, job, med, peak, floor, same in rows:
        what = "WebP+JPEG+PNG, one process" if job == "all" else job
        print(f"{name}: {size[0]}x{size[1]}, {nbytes / 1e6:.1f} MB -> {what}, width {MAX_WIDTH}")
        for t in [t for t in ("ours", "vips", "magick", "sharp") if t in med]:
            label = "pipeline_driver (core, 3 outputs)" if (t == "ours" and job == "all") else names[t]
            ratio = f"  {med[t] / med['sharp']:5.2f}x sharp" if "sharp" in med else ""
            print(f"  {label:36s} {med[t]:7.3f} s  {peak[t]:7.1f} MiB{ratio}")
        if floor is not None:
            ours = f"  ours {med['ours'] / floor:5.2f}x floor" if "ours" in med else ""
            print(f"  {'floor (codecs + resample + start-up)':36s} {floor:7.3f} s{'':13s}{ours}")
        if same is not None:
            print(f"  our output and the floor's: {'the same bytes' if same else 'DIFFERENT bytes'}")
    if any("ours" in r[4] and "sharp" in r[4] for r in rows):
        print("\nours / sharp (ratio of medians; at most 0.90 wanted):")
        for name, _, _, job, med, _, floor, _ in rows:
            if "ours" in med and "sharp" in med:
                extra = f"   ours / floor {med['ours'] / floor:5.2f} (at most 1.10 wanted)" if floor else ""
                print(f"  {name:10s} {job:5s} {med['ours'] / med['sharp']:5.2f}{extra}")


if __name__ == "__main__":
    main()
