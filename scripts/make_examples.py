#!/usr/bin/env python3
"""Writes the sample images of examples/ (run once; the results are committed).

photo.jpg      480x320 synthetic photo (ImageMagick plasma, fixed seed)
logo.png       256x256 RGBA badge with a transparent surround
watermark.png  96x32 RGBA stamp
portrait.jpg   240x360 portrait stored on its side (360x240) with EXIF orientation 6
"""
import os
import struct
import subprocess
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def run(*args):
    subprocess.run(args, check=True, cwd=here)


def exif_orientation_segment(orientation):
    # Little-endian TIFF header, IFD0 with one entry: Orientation (0x0112), SHORT, 1 value.
    tiff = b"II*\x00" + struct.pack("<I", 8)
    tiff += struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack("<I", 0)
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def add_orientation(path, orientation):
    data = open(path, "rb").read()
    assert data[:2] == b"\xff\xd8"
    open(path, "wb").write(data[:2] + exif_orientation_segment(orientation) + data[2:])


def main():
    os.makedirs(here, exist_ok=True)
    run("convert", "-seed", "7", "-size", "480x320", "plasma:steelblue-orange", "-blur", "0x2",
        "-quality", "85", "photo.jpg")
    run("convert", "-size", "256x256", "xc:none", "-fill", "#e4572e", "-draw",
        "circle 128,128 128,12", "-fill", "#ffffff", "-draw", "roundrectangle 84,84 172,172 12,12",
        "-fill", "#29335c", "-draw", "circle 128,128 128,108", "logo.png")
    run("convert", "-size", "96x32", "xc:none", "-fill", "rgba(255,255,255,0.85)", "-draw",
        "roundrectangle 0,0 95,31 8,8", "-fill", "#29335c", "-draw", "rectangle 10,12 86,20",
        "watermark.png")
    # A portrait scene stored on its side: rotate the pixels a quarter turn counter-clockwise
    # and record orientation 6 ("rotate 90 clockwise to display").
    run("convert", "photo.jpg", "-crop", "213x320+130+0", "+repage", "-resize", "240x360!",
        "-rotate", "-90", "-strip", "-quality", "85", "portrait.jpg")
    add_orientation(os.path.join(here, "portrait.jpg"), 6)
    return 0


if __name__ == "__main__":
    sys.exit(main())
