#!/usr/bin/python3
"""Two builds of the command line, compared file for file on what the encoders write: every
input of a small corpus (photos with and without EXIF orientation, noise, gray, alpha, 16-bit,
palette and animated pictures, BMP, TIFF and WebP inputs) converted to each of the seven
formats with a few option sets (plain, a maximum width, quality 95 with EXIF kept, icons),
plus the AI subcommands', thumbnail's and AI batches' outputs in several formats. Compared: exit status,
standard output (timings masked), and every file written, byte for byte.

usage: bench/encode_corpus.py OLD_CLI NEW_CLI MODELS WORKDIR
Keep each program in its build's bin folder (the AI runtime is loaded from beside it);
MODELS is a models folder such as the build's stand-in models (build/tests/models).
Exit status 0 when every case matches.
"""
import difflib
import filecmp
import os
import pathlib
import re
import shutil
import subprocess
import sys

if len(sys.argv) != 5:
    sys.exit(__doc__)
old_cli, new_cli, models = (str(pathlib.Path(a).resolve()) for a in sys.argv[1:4])
work = pathlib.Path(sys.argv[4]).resolve()
repo = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(repo / "bench"))
sys.path.insert(0, str(repo / "apps" / "cli" / "tests"))
from benchlib import noise_jpeg  # noqa: E402
from imagefiles import animated_gif, noise_bmp  # noqa: E402

shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
home = work / "home"
home.mkdir()
env = dict(os.environ, HOME=str(home), LOCALAPPDATA=str(home / "appdata"), XDG_DATA_HOME=str(home / "data"),
           XDG_CACHE_HOME=str(home / "cache"), TARNWICK_MODELS_DIR=models, TARNWICK_TILE_SIZE="256",
           NO_COLOR="1")


def vips(*args):
    subprocess.run(["vips", *map(str, args)], check=True, capture_output=True)


src = work / "in"
src.mkdir()
shutil.copy(repo / "examples" / "photo.jpg", src / "photo.jpg")
shutil.copy(repo / "examples" / "portrait.jpg", src / "portrait.jpg")  # EXIF orientation 6
shutil.copy(repo / "examples" / "logo.png", src / "logo.png")          # 16-bit RGBA
noise_jpeg(src / "noise.jpg", 2400, 1600, 2, 88, str(work))
noise_bmp(src / "noise.bmp", 1500, 1000)
vips("colourspace", src / "photo.jpg", src / "gray.png", "b-w")
vips("copy", src / "photo.jpg", src / "photo.webp[Q=90]")
vips("copy", src / "photo.jpg", src / "photo.tiff")
vips("copy", src / "logo.png", src / "logo8.png[bitdepth=8]")
animated_gif(src / "anim.gif", 400, 300, 3)
inputs = sorted(src.iterdir())

FORMATS = ["png", "jpg", "webp", "tiff", "bmp", "gif", "ico"]
OPTIONS = {"plain": [], "w800": ["--max-width", "800"], "q95exif": ["-Q", "95", "--preserve-exif"]}
cases = []  # (name, argv after the program, the folder it writes into)
for image in inputs:
    for fmt in FORMATS:
        for opt, extra in OPTIONS.items():
            if fmt == "ico" and opt != "plain":
                continue
            cases.append((f"{image.name}-{opt}.{fmt}", ["convert", "{src}/" + image.name,
                                                          "{out}/" + f"{image.stem}.{fmt}", *extra]))
    cases.append((f"{image.name}-icons", ["convert", "{src}/" + image.name, "{out}/app.ico",
                                          "--icon-sizes", "16,48,256", "--icon-transparency", "white"]))
for fmt in ["png", "jpg", "webp", "bmp", "tiff", "gif"]:
    cases.append((f"ai-upscale.{fmt}", ["ai-upscale", "{src}/photo.jpg", "{out}/up." + fmt, "-s", "2"]))
    cases.append((f"ai-remove-background.{fmt}", ["ai-remove-background", "{src}/logo8.png", "{out}/cut." + fmt]))
for fmt in ["jpg", "png", "webp"]:
    cases.append((f"thumbnail.{fmt}", ["thumbnail", "{src}/photo.jpg", "{out}/thumb." + fmt, "-w", "300"]))
# The AI steps of a batch, in memory, then the conversion of their pixels: tiles of 256 (set
# above) cut the pictures into several rows of tiles.
ai = work / "ai"
ai.mkdir()
for name in ["photo.jpg", "portrait.jpg", "logo8.png"]:
    shutil.copy(src / name, ai / name)
for fmt in ["png", "jpg", "webp", "tiff", "bmp"]:
    for steps in (["--ai-upscale-factor", "4"], ["--ai-upscale-factor", "2", "--ai-background-effect", "blur"]):
        cases.append((f"batch-ai{steps[1]}.{fmt}", ["batch", "-i", str(ai), "-o", "{out}", "-f", fmt, "--ai-upscale",
                                                    *steps, "--threads", "1"]))

TIME = re.compile(r"\d+(\.\d+)?\s?(files/sec|s|ms|MB|%)(?!\w)|\d+:\d+:\d+")


def run(cli, name, argv):
    out = work / name / pathlib.Path(cli).parent.parent.name
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    args = [a.replace("{src}", str(src)).replace("{out}", str(out)) for a in argv]
    p = subprocess.run([cli, *args], capture_output=True, text=True, env=env, cwd=work)
    return p.returncode, TIME.sub("<t>", p.stdout.replace(str(out), "<out>")), out


old_tag, new_tag = pathlib.Path(old_cli).parent.parent.name, pathlib.Path(new_cli).parent.parent.name
if old_tag == new_tag:
    sys.exit("the two programs must lie in build folders of different names")
differ, files = [], 0
for name, argv in cases:
    (s1, o1, d1), (s2, o2, d2) = run(old_cli, name, argv), run(new_cli, name, argv)
    names1, names2 = sorted(p.name for p in d1.iterdir()), sorted(p.name for p in d2.iterdir())
    changed = [n for n in names1 if n in names2 and not filecmp.cmp(d1 / n, d2 / n, shallow=False)]
    files += len(names1)
    if s1 != s2 or o1 != o2 or names1 != names2 or changed:
        text = "".join(difflib.unified_diff(o1.splitlines(True), o2.splitlines(True), n=0))
        differ.append(f"{name}: status {s1}/{s2}, files {names1}/{names2}, changed {changed}\n{text}")
    shutil.rmtree(work / name)
print(f"{len(cases)} cases, {files} files written by each build, {len(inputs)} inputs: "
      f"{len(cases) - len(differ)} identical, {len(differ)} differ")
for d in differ:
    print("  " + d)
sys.exit(1 if differ else 0)
