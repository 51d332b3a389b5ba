#!/usr/bin/env python3
"""Saved jobs run by two builds, compared: every case is one job's settings, run over the same
input folder by the command line (`tarnwickcli job-file`) and by the desktop back end
(bench/saved_job_driver: `execute_batch_job`), once with each build. Compared: exit status,
console text (timings and figures masked; lines of files that finish in parallel sorted),
the desktop's answer and events, its log, and every file written, byte for byte.

usage: bench/saved_job_corpus.py OLD_CLI NEW_CLI OLD_DRIVER NEW_DRIVER MODELS WORKDIR
Keep each program in its build's bin folder (the AI runtime is loaded from beside it);
MODELS is a models folder such as the build's stand-in models (build/tests/models).
Exit status 0 when every case matches."""
import json, os, pathlib, re, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import compare_runs, report_differences, tree  # noqa: E402

if len(sys.argv) != 7:
    sys.exit(__doc__)
old_cli, new_cli, old_drv, new_drv, models = (str(pathlib.Path(a).resolve()) for a in sys.argv[1:6])
work = sys.argv[6]
repo = pathlib.Path(__file__).resolve().parent.parent
work = pathlib.Path(work).resolve()
shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
home = work / "home"
home.mkdir()
env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
           XDG_CACHE_HOME=str(home / "cache"), TARNWICK_MODELS_DIR=models,
           NO_COLOR="1")

# Inputs: the examples (a portrait with EXIF orientation 6, a 16-bit RGBA logo), the photo in
# other formats, and a file that is no image; one level of subfolder.
src = work / "in"
(src / "sub").mkdir(parents=True)
ex = repo / "examples"
for n in ["photo.jpg", "portrait.jpg", "logo.png"]:
    shutil.copy(ex / n, src / n)
for base, fmt in [("photo.jpg", "webp"), ("photo.jpg", "tiff"), ("photo.jpg", "gif"), ("photo.jpg", "bmp"),
                  ("logo.png", "webp"), ("portrait.jpg", "tiff")]:
    stem = pathlib.Path(base).stem
    subprocess.run([old_cli, "-q", "convert", str(ex / base), str(src / "sub" / f"{stem}_{fmt}.{fmt}"), "-f", fmt],
                   check=True, env=env, capture_output=True)
(src / "broken.png").write_bytes(b"not an image at all")
wm = ex / "watermark.png"

base = {"target_format": "webp", "quality": 80, "max_width": None, "max_height": None, "preserve_exif": False,
        "auto_rotate": True, "overwrite_existing": False, "transparency_mode": "preserve", "watermark_enabled": False,
        "watermark_path": "", "watermark_position": "bottom-right", "watermark_opacity": 80, "watermark_scale": 20,
        "ai_preset_mode": "none", "ai_upscale_enabled": False, "ai_upscale_factor": 2, "ai_background_effect": "none",
        "ai_blur_strength": 10.0, "ai_smart_crop": False, "ai_privacy_blur": False, "ai_privacy_blur_strength": 10.0,
        "ai_face_confidence": None, "ai_background_removal_threshold": None, "filter_by_objects": False,
        "selected_object_classes": [], "generate_thumbnails": False, "thumbnail_max_width": 400,
        "thumbnail_max_height": 400, "enable_target_resize": False}
cases = {}
for f in ["png", "jpg", "jpeg", "webp", "tiff", "bmp", "gif", "ico", "avif", "JPG", "xyz", ""]:
    cases[f"plain_{f or 'empty'}"] = {"target_format": f}
for f in ["png", "jpg", "webp", "gif"]:
    cases[f"resize_{f}"] = {"target_format": f, "quality": 70, "max_width": 100, "max_height": 90}
for q in [0, 1, 100, 255]:
    cases[f"quality_{q}"] = {"target_format": "jpg", "quality": q}
cases["target"] = {"target_format": "png", "enable_target_resize": True, "target_resize_width": 64}
cases["target_off"] = {"target_format": "png", "enable_target_resize": False, "target_resize_width": 64}
cases["exif_norot"] = {"target_format": "jpg", "preserve_exif": True, "auto_rotate": False}
cases["exif_rot"] = {"target_format": "webp", "preserve_exif": True, "auto_rotate": True}
for t in ["flatten-white", "flatten-black", "auto", {"flatten-custom": {"r": 10, "g": 200, "b": 30}}]:
    cases[f"transparency_{json.dumps(t)[:14]}"] = {"target_format": "jpg", "transparency_mode": t}
cases["wm"] = {"target_format": "png", "auto_rotate": False,
               "watermark": {"image_path": str(wm), "position": "center", "opacity": 60, "scale_percent": 25}}
cases["wm_missing"] = {"target_format": "png",
                       "watermark": {"image_path": str(work / "nope.png"), "position": "top-left", "opacity": 60,
                                     "scale_percent": 25}}
ai = {"up2": {"ai_upscale_enabled": True, "ai_upscale_factor": 2},
      "up4": {"ai_upscale_enabled": True, "ai_upscale_factor": 4},
      "up3": {"ai_upscale_enabled": True, "ai_upscale_factor": 3},
      "up0": {"ai_upscale_enabled": True, "ai_upscale_factor": 0},
      "up4_off": {"ai_upscale_enabled": False, "ai_upscale_factor": 4},
      "up2_limited": {"ai_upscale_enabled": True, "ai_upscale_factor": 2, "max_width": 100},
      "blur": {"ai_background_effect": "blur", "ai_blur_strength": 15.0},
      "remove": {"ai_background_effect": "remove", "ai_background_removal_threshold": 0.4},
      "remove_webp": {"target_format": "webp", "ai_background_effect": "remove"},
      "effect_Blur": {"ai_background_effect": "Blur"},
      "effect_REMOVE": {"ai_background_effect": "REMOVE"},
      "effect_replace": {"ai_background_effect": "replace"},
      "effect_empty": {"ai_background_effect": ""},
      "effect_blur_space": {"ai_background_effect": "blur "},
      "crop": {"ai_smart_crop": True},
      "privacy": {"ai_privacy_blur": True, "ai_privacy_blur_strength": 12.0, "ai_face_confidence": 0.3},
      "crop_thumbs": {"ai_smart_crop": True, "generate_thumbnails": True, "thumbnail_max_width": 64},
      "all": {"ai_upscale_enabled": True, "ai_background_effect": "blur", "ai_smart_crop": True,
              "ai_privacy_blur": True, "ai_face_confidence": 0.5},
      "all_remove": {"ai_upscale_enabled": True, "ai_upscale_factor": 4, "ai_background_effect": "remove",
                     "ai_smart_crop": True, "ai_privacy_blur": True, "max_width": 300}}
for k, v in ai.items():
    cases[f"ai_{k}"] = dict({"target_format": "png", "auto_rotate": False}, **v)
cases["ai_rotated"] = {"target_format": "png", "auto_rotate": True, "ai_background_effect": "blur"}
cases["thumbs"] = {"target_format": "png", "generate_thumbnails": True, "thumbnail_max_width": 50,
                   "thumbnail_max_height": 40}
cases["thumbs_filter"] = {"target_format": "webp", "generate_thumbnails": True, "filter_by_objects": True,
                          "selected_object_classes": ["person", "dog"]}
cases["filter_only"] = {"target_format": "jpg", "filter_by_objects": True, "selected_object_classes": ["person"]}


def warmup(t):
    # The detector's warmup line says how long it took, and whether that looks fast.
    return re.sub(r"warmup SUCCESS \(\d+ms[^)]*\)", "warmup SUCCESS", t)


def norm(t):
    t = warmup(t)
    t = re.sub(r"[0-9]+\.[0-9]+", "F", t)  # timings, throughput, processor and memory figures
    lines = t.splitlines()
    stamp = re.compile(r"^\[\d\d:\d\d:|^\[Settings\]")
    logs = sorted({re.sub(r"[0-9]+", "N", l) for l in lines if stamp.match(l)})
    rest = [l for l in lines if not stamp.match(l)]
    rest = [re.sub(r"[0-9]+", "N", l) if l.startswith("  Memory:") else l for l in rest]
    # Lines of files that run in parallel come in completion order.
    par = lambda l: l.startswith("Error: /") or l[:3] in ("  ✗", "  ✓", "  ⚠")
    return "\n".join([l for l in rest if not par(l)] + sorted(l for l in rest if par(l)) + logs)


def norm_log(t):
    # The desktop run has one batch thread: its log keeps its order; only clock times differ.
    t = re.sub(r"\d\d:\d\d:\d\d(\.\d+)?", "<T>", warmup(t))
    t = re.sub(r"\d+(\.\d+)? ?MB\b", "<MB>", t)  # memory figures of the model loading
    t = re.sub(r"\d+(\.\d+)? ?(ms|s)\b", "<D>", t)
    # The object filter looks at the files in parallel: each file's detection lines come
    # together, the files in any order.
    out, run = [], []
    for line in t.splitlines() + [""]:
        if "tarnwick_core::performance" in line:
            if "Detecting objects in" in line or not run:
                run.append([])
            run[-1].append(line)
            continue
        out += [l for chunk in sorted(run) for l in chunk]
        run = []
        out.append(line)
    return "\n".join(out)


total = same = 0
diffs = []
for name, settings in cases.items():
    for app in ["cli", "desktop"]:
        out = work / "out"
        job = {"id": name, "name": name, "input_directory": str(src), "output_directory": str(out),
               "settings": dict(base, **settings),
               "filters": {"extensions": ["jpg", "jpeg", "png", "webp", "tiff", "tif", "gif", "bmp"],
                           "include_subdirectories": app == "cli", "min_file_size_kb": None, "max_file_size_kb": None},
               "created_at": "2026-01-05T13:03:22Z", "last_modified": "2026-01-05T13:03:22Z"}
        jf = work / "job.json"
        jf.write_text(json.dumps(job, indent=2))
        res = {}
        for tag in ["old", "new"]:
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            if app == "cli":
                r = subprocess.run([old_cli if tag == "old" else new_cli, "job-file", str(jf)], capture_output=True,
                                   text=True, env=env, cwd=work)
                text = (r.returncode, norm(r.stdout), norm(r.stderr))
            else:
                st = work / f"state_{tag}"
                shutil.rmtree(st, ignore_errors=True)
                r = subprocess.run([old_drv if tag == "old" else new_drv, models, str(jf), str(st)],
                                   capture_output=True, text=True, env=env, cwd=work)
                text = (r.returncode, r.stdout, norm_log(r.stderr))
            dest = work / f"{tag}_{app}_{name}"
            if out.exists():
                out.rename(dest)
            res[tag] = (text, dest)
        (to, do), (tn, dn) = res["old"], res["new"]
        found, n, k = compare_runs(to, tn, do, dn)
        total += n
        same += k
        if found:
            diffs.append((f"{app} {name}", found))
print(f"cases {len(cases)} x 2 programs, output files {total}, identical {same}")
report_differences(diffs)
