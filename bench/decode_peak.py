#!/usr/bin/env python3
"""Peak memory of one decode, per input format, against the size of the decoded image.

Writes one large noise image per format (noise keeps the compressed files large, the worst
case for holding a file beside its pixels), decodes each with `pipeline_driver decode` and
prints the process's peak resident memory, less the program's own footprint, as a multiple
of the decoded pixels.

usage: decode_peak.py <build dir> [side] [format ...]
  side: pixels per side, default 6000; formats: jpeg png tiff webp gif bmp (default: all)
"""
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
side = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
only = set(sys.argv[3:])
driver = os.path.join(build, "bin", "pipeline_driver")


with tempfile.TemporaryDirectory() as tmp:
    noise = os.path.join(tmp, "noise.v")
    subprocess.run(["vips", "gaussnoise", os.path.join(tmp, "n.v"), str(side), str(side)], check=True)
    subprocess.run(["vips", "bandjoin", " ".join([os.path.join(tmp, "n.v")] * 3), os.path.join(tmp, "rgb.v")],
                   check=True)
    subprocess.run(["vips", "cast", os.path.join(tmp, "rgb.v"), noise, "uchar"], check=True)
    files = {
        "jpeg": ("big.jpg", ["vips", "jpegsave", noise, "{out}", "--Q", "95"]),
        "png": ("big.png", ["vips", "pngsave", noise, "{out}", "--compression", "1"]),
        "tiff": ("big.tiff", ["vips", "tiffsave", noise, "{out}"]),
        "webp": ("big.webp", ["vips", "webpsave", noise, "{out}", "--Q", "90"]),
        # Noise in 256 colours: LZW finds no runs, so the file is about as large as the
        # frame's indexes.
        "gif": ("big.gif", ["vips", "gifsave", noise, "{out}", "--dither", "0", "--effort", "1"]),
        "bmp": ("big.bmp", ["vips", "magicksave", noise, "{out}", "--format", "BMP3"]),
    }
    # The program's own footprint (libraries, a tiny image): the part of each peak that is
    # not the image's.
    tiny = os.path.join(tmp, "tiny.png")
    subprocess.run(["vips", "black", tiny, "8", "8"], check=True)
    res = subprocess.run(["/usr/bin/time", "-f", "%M", driver, "decode", tiny], capture_output=True, text=True)
    base = int(res.stderr.strip().splitlines()[-1]) / 1024
    print(f"program alone (8x8 PNG): {base:.1f} MiB peak")
    print(f"{'format':8} {'file MiB':>9} {'pixels MiB':>11} {'peak MiB':>9} {'(peak-alone)/pixels':>20}")
    for name, (fname, cmd) in files.items():
        if only and name not in only:
            continue
        out = os.path.join(tmp, fname)
        subprocess.run([c.replace("{out}", out) for c in cmd], check=True)
        res = subprocess.run(["/usr/bin/time", "-f", "%M", driver, "decode", out], capture_output=True, text=True)
        if res.returncode != 0:
            print(f"{name:8} failed: {res.stderr.strip()}")
            continue
        peak = int(res.stderr.strip().splitlines()[-1]) / 1024
        w, h = res.stdout.split()[0].split("x")
        bands = int(res.stdout.split()[1])
        pixels = int(w) * int(h) * bands / (1 << 20)
        fsize = os.path.getsize(out) / (1 << 20)
        print(f"{name:8} {fsize:9.1f} {pixels:11.1f} {peak:9.1f} {(peak - base) / pixels:20.2f}")
        os.remove(out)
