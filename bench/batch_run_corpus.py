#!/usr/bin/env python3
"""Folder runs of the command line by two builds, compared: `batch` (options, configuration
files, collisions, output folders inside or equal to the input folder, the object filter, AI
steps, thumbnails, failures, Ctrl+C), `job` (jobs files with thumbnails, watermarks, AI
operations, filters, listings) and `job-file`, each run over the same input folders once with
each build. Compared: exit status, console text (timings and figures masked; lines of files
that finish in parallel sorted) and every file written, byte for byte.

usage: bench/batch_run_corpus.py OLD_CLI NEW_CLI MODELS WORKDIR [CASE-SUBSTRING]
Keep each program in its build's bin folder (the AI runtime is loaded from beside it);
MODELS is a models folder such as the build's stand-in models (build/tests/models).
Exit status 0 when every case matches."""
import json, os, pathlib, re, shutil, signal, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import compare_runs, report_differences, tree  # noqa: E402

if len(sys.argv) not in (5, 6):
    sys.exit(__doc__)
old_cli, new_cli, models = (str(pathlib.Path(a).resolve()) for a in sys.argv[1:4])
work = pathlib.Path(sys.argv[4]).resolve()
only = sys.argv[5] if len(sys.argv) == 6 else None
repo = pathlib.Path(__file__).resolve().parent.parent
ex = repo / "examples"
shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
home = work / "home"
home.mkdir()
env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
           XDG_CACHE_HOME=str(home / "cache"), LOCALAPPDATA=str(home / "appdata"), TARNWICK_MODELS_DIR=models,
           NO_COLOR="1")
env.pop("TARNWICK_SESSION_LOG", None)


def convert(src, dst, *extra):
    subprocess.run([old_cli, "-q", "convert", str(src), str(dst), *extra], check=True, env=env, capture_output=True)


def big_png(path, side):
    """A PNG whose WebP encoding takes a few seconds: noise compresses badly."""
    subprocess.run(["vips", "gaussnoise", str(path), str(side), str(side)], check=True, capture_output=True)


# The source folder: photos in several formats at two depths, a sideways portrait, a logo
# with alpha, names that collide once converted, a file that is no image, and a text file.
src = work / "src"
(src / "sub" / "deeper").mkdir(parents=True)
for n in ["photo.jpg", "portrait.jpg", "logo.png"]:
    shutil.copy(ex / n, src / n)
convert(ex / "photo.jpg", src / "photo.png", "-f", "png", "--max-width", "300")
convert(ex / "photo.jpg", src / "sub" / "photo.webp", "-f", "webp", "--max-width", "200")
convert(ex / "logo.png", src / "sub" / "logo.gif", "-f", "gif")
convert(ex / "photo.jpg", src / "sub" / "deeper" / "IMG_001.tiff", "-f", "tiff", "--max-width", "120")
convert(ex / "portrait.jpg", src / "sub" / "deeper" / "img_002.bmp", "-f", "bmp", "--max-width", "90")
(src / "broken.png").write_bytes(b"not an image at all")


def flat(path, rgb, w=90, h=60):
    """A flat colour: the stand-in detector reports red as a person and blue as a dog."""
    black = path.with_suffix(".v")
    subprocess.run(["vips", "black", str(black), str(w), str(h), "--bands", "3"], check=True, capture_output=True)
    subprocess.run(["vips", "linear", str(black), str(path), "1 1 1", " ".join(map(str, rgb)), "--uchar"],
                   check=True, capture_output=True)
    black.unlink()


flat(src / "red.png", (230, 20, 20))
flat(src / "sub" / "blue.jpg", (20, 20, 230))
(src / "notes.txt").write_text("not an image\n")

# An empty folder, and a folder of big pictures for Ctrl+C.
(work / "empty").mkdir()
slow = work / "slow"
slow.mkdir()
shutil.copy(ex / "logo.png", slow / "a_small.png")
for i in range(3):
    big_png(slow / f"big{i}.png", 5000)

configs = work / "configs"
configs.mkdir()
(configs / "web.yaml").write_text("target_format: webp\nquality: 60\nmax_width: 150\npreserve_exif: true\n")
(configs / "png.json").write_text(json.dumps({"target_format": "png", "quality": 90, "auto_rotate": False,
                                              "transparency_mode": "flatten-white"}))
(configs / "t.toml").write_text('target_format = "jpg"\nquality = 70\nmax_height = 100\n')
(configs / "broken.yaml").write_text("target_format: [webp\n")

out = "{out}"  # replaced per run
BATCH = {
    "webp_recursive": ["-i", src, "-o", out, "-f", "webp", "-r"],
    "png_top": ["-i", src, "-o", out, "-f", "PNG"],
    "jpg_sizes": ["-i", src, "-o", out, "-f", "jpg", "-r", "--max-width", "100", "-Q", "55"],
    "target_size": ["-i", src, "-o", out, "-f", "png", "-r", "--target-width", "64", "--target-height", "40"],
    "exif": ["-i", src, "-o", out, "-f", "jpeg", "--preserve-exif"],
    "tiff_bmp_gif_ico": ["-i", src, "-o", out, "-f", "tif", "-r", "--max-width", "60"],
    "gif": ["-i", src, "-o", out, "-f", "gif", "--max-width", "80"],
    "ico": ["-i", src, "-o", out, "-f", "ico", "--max-width", "64"],
    "bmp": ["-i", src, "-o", out, "-f", "bmp", "--max-width", "64"],
    "pattern": ["-i", src, "-o", out, "-f", "webp", "-r", "-p", "IMG_*"],
    "pattern_png": ["-i", src, "-o", out, "-f", "webp", "-r", "-p", "*.png"],
    "pattern_bad": ["-i", src, "-o", out, "-f", "webp", "-p", "[abc"],
    "threads_1": ["-i", src, "-o", out, "-f", "webp", "-r", "--threads", "1"],
    "threads_3": ["-i", src, "-o", out, "-f", "webp", "-r", "--threads", "3"],
    "threads_0": ["-i", src, "-o", out, "-f", "webp", "-r", "--threads", "0"],
    "quiet": ["-q", "-i", src, "-o", out, "-f", "webp", "-r"],
    "progress_no_tty": ["-i", src, "-o", out, "-f", "webp", "--progress"],
    "config_yaml": ["-i", src, "-o", out, "-c", configs / "web.yaml", "-r"],
    "config_json_format_flag": ["-i", src, "-o", out, "-c", configs / "png.json", "-f", "webp", "-Q", "20"],
    "config_toml": ["-i", src, "-o", out, "-c", configs / "t.toml", "--max-width", "50"],
    "config_broken": ["-i", src, "-o", out, "-c", configs / "broken.yaml"],
    "config_missing": ["-i", src, "-o", out, "-c", configs / "nope.yaml"],
    "no_format": ["-i", src, "-o", out],
    "bad_format": ["-i", src, "-o", out, "-f", "jpeg2000"],
    "missing_input": ["-i", work / "nope", "-o", out, "-f", "png"],
    "input_is_file": ["-i", src / "photo.jpg", "-o", out, "-f", "png"],
    "empty_folder": ["-i", work / "empty", "-o", out, "-f", "png"],
    "in_place": ["-i", "{in}", "-o", "{in}", "-f", "png", "-r"],
    "in_place_webp": ["-i", "{in}", "-o", "{in}", "-f", "webp"],
    "out_inside_in": ["-i", "{in}", "-o", "{in}/webp", "-f", "webp", "-r"],
    "filter_person": ["-i", src, "-o", out, "-f", "webp", "-r", "--filter-by-objects", "--object-classes", "person,dog"],
    "filter_none_matched": ["-i", src, "-o", out, "-f", "webp", "--filter-by-objects", "--object-classes", "giraffe"],
    "filter_no_classes": ["-i", src, "-o", out, "-f", "webp", "--filter-by-objects"],
    "filter_no_models": ["-i", src, "-o", out, "-f", "webp", "--filter-by-objects", "--object-classes", "person",
                         "@nomodels"],
    "filter_thumbs": ["-i", src, "-o", out, "-f", "png", "--filter-by-objects", "--object-classes", "PERSON",
                      "--generate-thumbnails", "--thumbnail-max-width", "64", "--thumbnail-max-height", "48"],
    "thumbs": ["-i", "{in}", "-o", out, "-f", "png", "-r", "--generate-thumbnails", "--thumbnail-max-width", "80"],
    "thumbs_zero": ["-i", "{in}", "-o", out, "-f", "webp", "--generate-thumbnails", "--thumbnail-max-width", "0"],
    "thumbs_failed_run": ["-i", src, "-o", out, "-f", "webp", "--generate-thumbnails"],
    "thumbs_no_models": ["-i", "{in}", "-o", out, "-f", "jpg", "--generate-thumbnails", "@nomodels"],
    "ai_upscale": ["-i", "{in}", "-o", out, "-f", "png", "--ai-upscale", "--max-width", "2000"],
    "ai_upscale_skip": ["-i", "{in}", "-o", out, "-f", "png", "--ai-upscale", "--max-width", "50"],
    "ai_upscale_3": ["-i", "{in}", "-o", out, "-f", "png", "--ai-upscale", "--ai-upscale-factor", "3"],
    "ai_blur_threads": ["-i", "{in}", "-o", out, "-f", "webp", "--ai-background-effect", "blur", "--threads", "4"],
    "ai_remove": ["-i", "{in}", "-o", out, "-f", "png", "--ai-background-effect", "remove",
                  "--ai-background-removal-threshold", "0.3"],
    "ai_None": ["-i", "{in}", "-o", out, "-f", "png", "--ai-background-effect", "None"],
    "ai_crop_privacy": ["-i", "{in}", "-o", out, "-f", "jpg", "--ai-smart-crop", "--ai-privacy-blur",
                        "--ai-face-confidence", "0.4"],
    "ai_config": ["-i", "{in}", "-o", out, "-c", configs / "web.yaml", "--ai-smart-crop", "--max-width", "90"],
    "ai_no_models": ["-i", "{in}", "-o", out, "-f", "png", "--ai-upscale", "@nomodels"],
}

# The small clean folder for AI and thumbnails runs (no broken file).
clean = work / "clean"
(clean / "sub").mkdir(parents=True)
for n in ["photo.jpg", "portrait.jpg", "logo.png"]:
    shutil.copy(ex / n, clean / n)
convert(ex / "photo.jpg", clean / "sub" / "small.png", "-f", "png", "--max-width", "160")
flat(clean / "red.png", (230, 20, 20), 120, 80)

jobs_yaml = f"""
jobs:
  - name: Web Export
    id: web
    description: Photos for the web
    input_directory: {src}
    output_directory: "{{out}}/web"
    settings:
      target_format: webp
      quality: 70
      max_width: 200
    filters:
      extensions: [jpg, PNG, webp, gif, tiff, bmp]
      include_subdirectories: true
  - name: thumbs
    id: thumbs
    input_directory: {clean}
    output_directory: "{{out}}/thumbs"
    settings:
      target_format: png
      quality: 75
      thumbnail:
        enabled: true
        width: 64
        height: 64
      watermark:
        image_path: {ex / "watermark.png"}
        position: Top-Left
        opacity: 60
        scale: 20
    filters:
      extensions: [jpg, png]
      include_subdirectories: true
  - name: smart
    id: smart
    input_directory: {clean}
    output_directory: "{{out}}/smart"
    settings:
      target_format: jpg
      quality: 75
      thumbnail:
        enabled: true
        output_suffix: "__thumbs"
        smart:
          enabled: true
          target_classes: [person]
          min_confidence: 0.3
          require_detection: true
    filters:
      extensions: [jpg, png]
      include_subdirectories: false
  - name: same-folder thumbs
    id: flat
    input_directory: {clean}
    output_directory: "{{out}}/flat"
    settings:
      target_format: webp
      quality: 75
      thumbnail:
        enabled: true
        output_suffix: ""
    filters:
      extensions: [jpg, png]
  - name: ai
    id: ai
    input_directory: {clean}
    output_directory: "{{out}}/ai"
    settings:
      target_format: png
      quality: 75
      ai_operations:
        upscale:
          scale: 2
        blur_background:
          strength: 5.0
        remove_background: true
    filters:
      extensions: [jpg, png]
  - name: ai3
    id: ai3
    input_directory: {clean}
    output_directory: "{{out}}/ai3"
    settings:
      target_format: png
      quality: 75
      ai_operations:
        upscale:
          scale: 3
    filters:
      extensions: [jpg, png]
  - name: sizes
    id: sizes
    input_directory: {src}
    output_directory: "{{out}}/sizes"
    settings:
      target_format: gif
      quality: 75
      max_height: 50
    filters:
      extensions: [jpg, png, gif, webp]
      include_subdirectories: true
      min_file_size_kb: 2
      max_file_size_kb: 400
  - name: avif
    id: avif
    input_directory: {src}
    output_directory: "{{out}}/avif"
    settings:
      target_format: avif
      quality: 75
    filters:
      extensions: [jpg]
"""
JOB = {
    "list": ["--list"],
    "list_quiet": ["-q", "--list"],
    "web": ["WEB EXPORT"],
    "web_dry": ["web", "--dry-run"],
    "web_quiet": ["-q", "web"],
    "thumbs": ["thumbs"],
    "smart": ["smart"],
    "smart_no_models": ["smart", "@nomodels"],
    "flat": ["flat"],
    "ai": ["ai"],
    "ai3": ["ai3"],
    "ai_no_models": ["ai", "@nomodels"],
    "sizes": ["sizes"],
    "avif": ["avif"],
    "missing": ["nope"],
}

base_job = {"target_format": "webp", "quality": 80, "max_width": None, "max_height": None, "preserve_exif": False,
            "auto_rotate": True, "overwrite_existing": False, "transparency_mode": "preserve",
            "watermark_enabled": False, "watermark_path": "", "watermark_position": "bottom-right",
            "watermark_opacity": 80, "watermark_scale": 20, "ai_preset_mode": "none", "ai_upscale_enabled": False,
            "ai_upscale_factor": 2, "ai_background_effect": "none", "ai_blur_strength": 10.0, "ai_smart_crop": False,
            "ai_privacy_blur": False, "ai_privacy_blur_strength": 10.0, "ai_face_confidence": None,
            "ai_background_removal_threshold": None, "filter_by_objects": False, "selected_object_classes": [],
            "generate_thumbnails": False, "thumbnail_max_width": 400, "thumbnail_max_height": 400,
            "enable_target_resize": False}
JOBFILE = {
    "plain": ({"target_format": "png"}, src, True),
    "filter_thumbs": ({"target_format": "webp", "filter_by_objects": True, "selected_object_classes": ["person"],
                       "generate_thumbnails": True, "thumbnail_max_width": 50}, clean, False),
    "ai": ({"target_format": "png", "ai_background_effect": "blur", "ai_smart_crop": True}, clean, True),
    "in_place": ({"target_format": "jpg"}, "{in}", False),
}


def warmup(t):
    return re.sub(r"warmup SUCCESS \(\d+ms[^)]*\)", "warmup SUCCESS", t)


def norm(t, root, loose=False):
    t = warmup(t).replace(str(root), "<W>")
    t = re.sub(r"[0-9]+\.[0-9]+", "F", t)  # timings, throughput, processor and memory figures
    if loose:
        t = re.sub(r"[0-9]+", "N", t)
    lines = t.splitlines()
    stamp = re.compile(r"^\[\d\d:\d\d:|^\[Settings\]")
    logs = sorted({re.sub(r"[0-9]+", "N", l) for l in lines if stamp.match(l)})
    rest = [l for l in lines if not stamp.match(l)]
    rest = [re.sub(r"[0-9]+", "N", l) if l.startswith("  Memory:") or l.startswith("  Total Items") else l
            for l in rest]
    # Lines of files that run in parallel come in completion order.
    par = lambda l: l.startswith("Error: ") or l[:3] in ("  ✗", "  ✓", "  ⚠")
    return "\n".join([l for l in rest if not par(l)] + sorted(l for l in rest if par(l)) + logs)


def run_one(cli, argv, root, interrupt=False):
    argv = [str(a) for a in argv]
    run_env = dict(env)
    if "@nomodels" in argv:
        argv.remove("@nomodels")
        run_env["TARNWICK_MODELS_DIR"] = str(root / "no-models")
    if not interrupt:
        r = subprocess.run([cli, *argv], capture_output=True, text=True, env=run_env, cwd=root)
        return r.returncode, r.stdout, r.stderr
    # Ctrl+C once the first output is written: the file under way ends, no other starts.
    p = subprocess.Popen([cli, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=run_env,
                         cwd=root)
    deadline = time.time() + 120
    while time.time() < deadline and p.poll() is None:
        if any(f.suffix == ".webp" for f in (root / "out").rglob("*")):
            break
        time.sleep(0.02)
    p.send_signal(signal.SIGINT)
    o, e = p.communicate(timeout=300)
    return p.returncode, o, e


cases = []
for name, argv in BATCH.items():
    cases.append(("batch " + name, ["batch", *argv], False))
for name, argv in JOB.items():
    cases.append(("job " + name, ["job", "-c", "{jobs}", *argv], False))
for name in JOBFILE:
    cases.append(("job-file " + name, ["job-file", "{jobfile}"], False))
cases.append(("batch ctrl_c", ["batch", "-i", slow, "-o", out, "-f", "webp", "--threads", "1"], True))
cases.append(("job ctrl_c", ["job", "-c", "{jobs}", "slow"], True))

total = same = 0
diffs = []
for name, argv, interrupt in cases:
    if only and only not in name:
        continue
    res = {}
    for tag, cli in [("old", old_cli), ("new", new_cli)]:
        root = work / "run"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()
        inp = root / "in"
        shutil.copytree(clean, inp)
        jobs = root / "jobs.yaml"
        jobs.write_text(jobs_yaml.replace("{out}", str(root / "out")) + f"""  - name: slow
    id: slow
    input_directory: {slow}
    output_directory: "{root / 'out'}"
    settings:
      target_format: webp
      quality: 75
    filters:
      extensions: [png]
""")
        sub = {"{out}": str(root / "out"), "{in}": str(inp), "{jobs}": str(jobs), "{jobfile}": str(root / "job.json")}
        if name.startswith("job-file"):
            settings, folder, recursive = JOBFILE[name.split()[1]]
            folder = str(folder).replace("{in}", str(inp))
            job = {"id": "x", "name": "x", "input_directory": folder,
                   "output_directory": folder if name.endswith("in_place") else str(root / "out"),
                   "settings": dict(base_job, **settings),
                   "filters": {"extensions": ["png"], "include_subdirectories": recursive, "min_file_size_kb": None,
                               "max_file_size_kb": None},
                   "created_at": "2026-01-05T13:03:22Z", "last_modified": "2026-01-05T13:03:22Z"}
            (root / "job.json").write_text(json.dumps(job, indent=2))
        full = []
        for a in argv:
            a = str(a)
            for k, v in sub.items():
                a = a.replace(k, v)
            full.append(a)
        code, o, e = run_one(cli, full, root, interrupt)
        text = (code, norm(o, root, interrupt), norm(e, root, interrupt))
        dest = work / f"{tag}_{name.replace(' ', '_')}"
        shutil.rmtree(dest, ignore_errors=True)
        root.rename(dest)
        res[tag] = (text, dest)
    (to, do), (tn, dn) = res["old"], res["new"]
    written = [p for p in tree(dn / "out") if (dn / "out" / p).is_file()]
    print(f"  {name}: exit {tn[0]}, {len(written)} files written, {len(tn[1].splitlines())} + "
          f"{len(tn[2].splitlines())} lines")
    found, n, k = (compare_runs(to, tn) if interrupt
                   else compare_runs(to, tn, do, dn, skip=lambda rel: rel.startswith("home")))
    total += n
    same += k
    if found:
        diffs.append((name, found))
    else:
        shutil.rmtree(do, ignore_errors=True)
        shutil.rmtree(dn, ignore_errors=True)
print(f"cases {len(cases)}, output files {total}, identical {same}")
report_differences(diffs)
