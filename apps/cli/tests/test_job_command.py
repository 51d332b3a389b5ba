"""Whole-program tests of `job` (jobs files in YAML, JSON and TOML) and `validate`."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import binary
from imagefiles import read_png, write_flat_png, write_png
from test_batch import cpu_seconds, fast_png


def jobs_yaml(src, out, extra_settings="", extensions="[png]", name="Web Export", job_id="web"):
    return f"""jobs:
  - id: {job_id}
    name: {name}
    description: Photos for the site
    input_directory: {src}
    output_directory: {out}
    settings:
      target_format: png
      quality: 80
{extra_settings}
    filters:
      extensions: {extensions}
      include_subdirectories: false
"""


@pytest.fixture
def src(tmp_path):
    d = tmp_path / "in"
    d.mkdir()
    write_png(d / "a.png", 40, 20, lambda x, y: (x, y, 0))
    write_png(d / "b.PNG", 40, 20, lambda x, y: (x, y, 0))
    return d


def test_list_and_run_a_job_by_name_in_any_ascii_case(cli, src, tmp_path):
    (cli.workdir / "jobs.yaml").write_text(jobs_yaml(src, tmp_path / "out"))
    listed = cli("job", "--list")
    assert listed.returncode == 0, listed.stderr
    assert "Available Jobs:" in listed.stdout and "• Web Export" in listed.stdout
    assert "  Format: png @ 80% quality" in listed.stdout
    quiet = cli("job", "-l", "-q")
    assert "Available Jobs" not in quiet.stdout and "• Web Export" in quiet.stdout

    r = cli("job", "WEB EXPORT")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.png", "b.png"]
    assert "  2 files processed successfully" in r.stdout

    missing = cli("job", "nothing")
    assert missing.returncode == 1 and "Error: Job not found: nothing" in missing.stderr
    assert cli("job").returncode == 2


def test_dry_run_lists_ten_files_and_the_settings_even_when_quiet(cli, tmp_path):
    src = tmp_path / "many"
    src.mkdir()
    for i in range(12):
        write_png(src / f"f{i:02}.png", 4, 4, lambda x, y: (0, 0, 0))
    cfg = tmp_path / "jobs.yml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", "      max_width: 300"))
    r = cli("job", "web", "-c", cfg, "--dry-run", "-q")
    assert r.returncode == 0, r.stderr
    assert "Found 12 files to process" in r.stdout
    assert "  10: " in r.stdout and "  11: " not in r.stdout
    assert "  ... and 2 more" in r.stdout
    assert "  Max width: 300px" in r.stdout and "  Auto-rotate: true" in r.stdout
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("filters, kept", [
    # KB is the size divided by 1024, remainder dropped; both bounds are inclusive
    ("min_file_size_kb: 100", ["b100.png", "c100.png", "d101.png"]),
    ("max_file_size_kb: 100", ["a099.png", "b100.png", "c100.png"]),
    ("min_file_size_kb: 100\n      max_file_size_kb: 100", ["b100.png", "c100.png"]),
])
def test_size_filters_count_whole_kilobytes(cli, tmp_path, filters, kept):
    src = tmp_path / "sized"
    src.mkdir()
    for name, size in [("a099.png", 102399), ("b100.png", 102400), ("c100.png", 103423), ("d101.png", 103424)]:
        (src / name).write_bytes(b"\0" * size)
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", extensions="[PNG]").replace(
        "include_subdirectories: false", "include_subdirectories: false\n      " + filters))
    r = cli("job", "web", "-c", cfg, "--dry-run")
    assert r.returncode == 0, r.stderr
    listed = sorted(line.split(": ", 1)[1].rsplit("/", 1)[1] for line in r.stdout.splitlines()
                    if line.startswith("  ") and line.split(":")[0].strip().isdigit())
    assert listed == kept


def test_job_lookup_and_target_format(cli, src, tmp_path):
    cfg = tmp_path / "jobs.yaml"
    first = jobs_yaml(src, tmp_path / "first", name="First", job_id="second")
    second = jobs_yaml(src, tmp_path / "second", name="Second", job_id="other").split("jobs:\n", 1)[1]
    cfg.write_text(first + second)
    r = cli("job", "SECOND", "-c", cfg)  # the earlier job's id wins over the later job's name
    assert r.returncode == 0, r.stderr
    assert "Job: First" in r.stdout and (tmp_path / "first" / "a.png").is_file()
    assert not (tmp_path / "second").exists()
    assert cli("job", "fïrst", "-c", cfg).returncode == 1  # only ASCII letters fold

    cfg.write_text(jobs_yaml(src, tmp_path / "jpeg").replace("target_format: png", "target_format: Jpeg"))
    assert cli("job", "web", "-c", cfg).returncode == 0
    assert sorted(p.name for p in (tmp_path / "jpeg").iterdir()) == ["a.jpg", "b.jpg"]
    cfg.write_text(jobs_yaml(src, tmp_path / "avif").replace("target_format: png", "target_format: avif"))
    r = cli("job", "web", "-c", cfg)
    assert r.returncode == 1 and "Error: Unsupported format: avif" in r.stderr
    assert not (tmp_path / "avif").exists()


def test_thumbnails_and_failures(cli, src, tmp_path):
    (src / "broken.png").write_bytes(b"junk")
    settings = """      thumbnail:
        enabled: true
        width: 20
        output_suffix: __thumbs"""
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", settings))
    r = cli("job", "web", "-c", cfg)
    assert r.returncode == 1
    assert "Error: 1 files failed to process" in r.stderr
    assert f"Error: {src / 'broken.png'} - " in r.stderr
    assert read_png(tmp_path / "out" / "thumbs" / "a.png")[:2] == (20, 10)


# Thumbnails are named as the outputs are: two inputs with one stem (a.png, a.jpg), and an
# input folder whose name is the thumbnails folder's, give every file its own thumbnail.
def test_thumbnail_names_never_clash(cli, tmp_path, examples):
    src, out = tmp_path / "in", tmp_path / "out"
    (src / "thumbnails").mkdir(parents=True)
    write_png(src / "a.png", 40, 20, lambda x, y: (x, y, 0))
    shutil.copy(examples / "photo.jpg", src / "a.jpg")  # 480x320
    write_png(src / "b.png", 60, 20, lambda x, y: (x, y, 0))
    write_png(src / "thumbnails" / "b.png", 30, 30, lambda x, y: (x, y, 0))
    settings = """      thumbnail:
        enabled: true
        width: 300
        height: 300"""
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, out, settings, extensions="[png, jpg]").replace(
        "include_subdirectories: false", "include_subdirectories: true"))
    r = cli("job", "web", "-c", cfg)
    assert r.returncode == 0, r.stderr
    made = {str(p.relative_to(out)): read_png(p)[:2] for p in out.rglob("*") if p.is_file()}
    # Which file is which: a.png is 40x20, a.jpg 480x320, b.png 60x20, thumbnails/b.png 30x30.
    a_png, a_jpg = ("a.png", "a_2.png") if made["a.png"] == (40, 20) else ("a_2.png", "a.png")
    assert made[a_jpg] == (480, 320)
    assert made["b.png"] == (60, 20) and made["thumbnails/b.png"] == (30, 30)
    assert made["thumbnails/" + a_png] == (300, 150) and made["thumbnails/" + a_jpg] == (300, 200)
    assert made["thumbnails/b_2.png"] == (300, 100)  # thumbnails/b.png is an output
    assert made["thumbnails/thumbnails/b.png"] == (300, 300)
    assert len(made) == 8
    assert (f"Note: the thumbnail of {src / 'b.png'} is written to {out / 'thumbnails' / 'b_2.png'} "
            f"({out / 'thumbnails' / 'b.png'} is the output of {src / 'thumbnails' / 'b.png'})") in r.stdout


def test_jobs_file_errors(cli, tmp_path):
    r = cli("job", "x", "-c", tmp_path / "none.yaml")
    assert r.returncode == 1 and f"Config file does not exist: {tmp_path / 'none.yaml'}" in r.stderr
    (tmp_path / "jobs.txt").write_text("jobs: []")
    r = cli("job", "x", "-c", tmp_path / "jobs.txt")
    assert "Unsupported config file format: txt" in r.stderr


@pytest.mark.parametrize("name, text, valid, expected_errors, expected_warnings", [
    ("empty.json", '{"jobs": []}', True, [], ["No jobs defined in configuration"]),
    ("batch.json", '{"target_format": "webp", "quality": 0, "max_width": 0}', False,
     ["Invalid quality: 0. Must be between 1 and 100", "max_width must be greater than 0"],
     ["Low quality setting: 0. This may result in poor image quality", "Very small max_width: 0px"]),
    ("batch.yaml", "target_format: jpg2\nquality: 49\n", False,
     ["Invalid target_format: 'jpg2'. Must be one of: jpg, jpeg, png, webp, tiff, tif, bmp, gif, ico"],
     ["Low quality setting: 49. This may result in poor image quality"]),
    ("small.toml", 'target_format = "png"\nquality = 50\nmax_width = 99\nmax_height = 100\n', True, [],
     ["Very small max_width: 99px"]),
    ("number.json", "42", False, ["Valid JSON but doesn't match any known config schema"], []),
    ("word.yaml", "hello\n", False, ["Valid YAML but doesn't match any known config schema"], []),
    ("nowhere.yml", "jobs:\n  - {id: a, name: A, input_directory: /nonexistent/in, output_directory: o,\n"
     "     settings: {target_format: avif, quality: 0}, filters: {extensions: []}}\n", False,
     ["Job 'A' (#1): Invalid target_format: 'avif'", "Job 'A' (#1): Invalid quality: 0"],
     ["Job 'A' (#1): Input directory does not exist: /nonexistent/in",
      "Job 'A' (#1): No file extensions specified in filters"]),
    ("empty.toml", "", False, ["Valid TOML but doesn't match any known config schema"], []),
])
def test_validate_reports(cli, tmp_path, name, text, valid, expected_errors, expected_warnings):
    path = tmp_path / name
    path.write_text(text)
    r = cli("validate", path, "-o", "json")
    assert r.returncode == (0 if valid else 1), r.stderr
    report = json.loads(r.stdout)
    assert list(report) == ["config_type", "errors", "file", "valid", "warnings"]
    assert report["valid"] is valid
    assert report["errors"] == expected_errors
    assert report["warnings"] == expected_warnings
    assert report["file"] == str(path)


def test_validate_duplicate_ids_and_plain_report(cli, tmp_path):
    job = {"id": "same", "name": "N", "input_directory": str(tmp_path), "output_directory": "o",
           "settings": {"target_format": "PNG", "quality": 80}, "filters": {"extensions": ["png"]}}
    path = tmp_path / "jobs.json"
    path.write_text(json.dumps({"jobs": [job, dict(job, name="M")]}))
    r = cli("validate", path)
    assert r.returncode == 1
    assert "Validating JSON configuration..." in r.stdout
    assert "  1. Job 'N' (#1): Duplicate job ID: same" in r.stdout
    assert "  2. Job 'M' (#2): Duplicate job ID: same" in r.stdout
    assert "Error: Configuration validation failed" in r.stderr
    assert cli("validate", path, "-q").stdout == ""


def test_validate_early_failures(cli, tmp_path):
    r = cli("validate", tmp_path / "missing.json", "-o", "json")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"error": f"Config file does not exist: {tmp_path / 'missing.json'}",
                                    "valid": False}
    (tmp_path / "c.JSON").write_text("{}")
    r = cli("validate", tmp_path / "c.JSON")
    assert r.returncode == 1
    assert r.stderr.count("Unsupported config file format: JSON") == 2  # the line and the report
    (tmp_path / "bad.json").write_text("{")
    r = cli("validate", tmp_path / "bad.json", "-o", "json")
    assert json.loads(r.stdout)["errors"][0].startswith("Invalid JSON: ")
    assert cli("validate").returncode == 2


def results_counts(stdout):
    done = int(stdout.split(" files processed successfully")[0].split()[-1])
    failed = int(stdout.split(" files failed")[0].split()[-1]) if " files failed" in stdout else 0
    return done, failed


CANCEL_LINE = "⚠ Cancellation requested (Ctrl+C). Finishing current file..."


def test_ctrl_c_starts_no_more_files_and_prints_the_results(cli, tmp_path):
    src, out, scratch = tmp_path / "many", tmp_path / "out", tmp_path / "scratch"
    src.mkdir()
    scratch.mkdir()
    write_flat_png(src / "f000.png", 1600, 1200, (200, 120, 40))
    total = 200
    for i in range(1, total):
        os.link(src / "f000.png", src / f"f{i:03}.png")
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, out))
    env = dict(cli.env, TMPDIR=str(scratch))
    proc = subprocess.Popen([binary(), "job", "web", "-c", str(cfg)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cli.workdir)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if out.is_dir() and sum(1 for p in out.iterdir() if not p.name.startswith(".")) >= 3:
            break
        time.sleep(0.02)
    assert proc.poll() is None, "the job ended before it could be interrupted"
    proc.send_signal(signal.SIGINT)
    stdout, stderr = (b.decode() for b in proc.communicate(timeout=60))
    assert stderr.count(CANCEL_LINE) == 1, stderr
    done, failed = results_counts(stdout)
    # Files under way that the request stopped count as failures, without a line of their own.
    assert proc.returncode == (1 if failed else 0), stderr
    assert ("Error: %d files failed to process" % failed in stderr) == bool(failed)
    assert "Error: " + str(src) not in stderr
    assert 0 < done and done + failed < total
    assert "  Elapsed time: " in stdout and "  Throughput: " in stdout
    written = sorted(out.iterdir())
    assert len(written) == done  # no partial or hidden file is left beside the outputs
    assert all(read_png(p)[:2] == (1600, 1200) for p in written)
    assert list(scratch.iterdir()) == []


def test_ctrl_c_stops_a_running_conversion(cli, tmp_path):
    src, out = tmp_path / "big", tmp_path / "out"
    src.mkdir()
    fast_png(src / "big.png", 6000, 6000)
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, out).replace("target_format: png", "target_format: webp"))
    proc = subprocess.Popen([binary(), "job", "web", "-c", str(cfg)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli.env, cwd=cli.workdir)
    # Under way once the process has spent a second on it (the scan takes a fraction of that).
    deadline = time.monotonic() + 60
    while proc.poll() is None and cpu_seconds(proc.pid) < 1.0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert proc.poll() is None, "the conversion ended before it could be interrupted"
    proc.send_signal(signal.SIGINT)
    stdout, stderr = (b.decode() for b in proc.communicate(timeout=60))
    assert proc.returncode == 1, stderr
    assert CANCEL_LINE in stderr
    assert results_counts(stdout) == (0, 1)
    assert "big.png" not in stderr
    assert stderr.strip().endswith("Error: 1 files failed to process")
    assert [p for p in out.rglob("*") if p.is_file()] == []


def test_ai_step_failure_fails_each_file_before_anything_is_written(cli, src, tmp_path):
    models = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"
    settings = """      ai_operations:
        upscale:
          scale: 3
      thumbnail:
        enabled: true"""
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", settings))
    (src / "c.png").write_bytes(b"not an image")
    r = cli("job", "web", "-c", cfg, env={"TARNWICK_MODELS_DIR": str(models)})
    assert r.returncode == 1
    # Each line gives the model's or the decoder's own message, without a wrapper of ours.
    lines = sorted(line for line in r.stderr.splitlines() if line.startswith("Error: /"))
    assert lines[:2] == [f"Error: {src / n} - Upscale factor must be 2 or 4, got 3" for n in ["a.png", "b.PNG"]]
    assert lines[2].startswith(f"Error: {src / 'c.png'} - ") and "Failed to load image" not in lines[2], lines[2]
    assert "Error: 3 files failed to process" in r.stderr
    assert not any(p.is_file() for p in (tmp_path / "out").rglob("*"))


def test_preserve_exif_keeps_the_fields_through_the_ai_steps(cli, tmp_path, examples):
    from images import exif_tiff, jpeg_exif_ifd0, with_exif
    models = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"
    src = tmp_path / "in"
    src.mkdir()
    photo = (examples / "photo.jpg").read_bytes()
    (src / "photo.jpg").write_bytes(with_exif(photo, exif_tiff([(271, "Cam"), (274, 6)])))
    settings = """      preserve_exif: true
      auto_rotate: true
      ai_operations:
        upscale:
          scale: 2"""
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", settings, extensions="[jpg]").replace(
        "target_format: png", "target_format: jpg"))
    r = cli("job", "web", "-c", cfg, env={"TARNWICK_MODELS_DIR": str(models)})
    assert r.returncode == 0, r.stderr
    assert jpeg_exif_ifd0(tmp_path / "out" / "photo.jpg") == {271: "Cam"}


# A job whose output folder lies inside its input folder never reads its own outputs, so a
# rerun gives the same files.
def test_rerun_into_an_output_folder_inside_the_input_gives_the_same_files(cli, src):
    (src / "sub").mkdir()
    write_png(src / "sub" / "c.png", 10, 10, lambda x, y: (x, y, 0))
    out = src / "converted"
    (cli.workdir / "jobs.yaml").write_text(
        jobs_yaml(src, out, extensions="[png]").replace("include_subdirectories: false", "include_subdirectories: true"))
    for _ in range(3):
        r = cli("job", "web")
        assert r.returncode == 0, r.stderr
        assert "Found 3 files to process" in r.stdout
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) == ["a.png", "b.png", "sub/c.png"]


# A detection gate that cannot detect anything ends the run before any file, naming the
# missing model.
def test_detection_gate_without_its_model_ends_the_run_before_any_file(cli, src, tmp_path):
    settings = """      thumbnail:
        enabled: true
        smart:
          enabled: true
          target_classes: [person]
          min_confidence: 0.5
          require_detection: true"""
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(jobs_yaml(src, tmp_path / "out", settings))
    r = cli("job", "web", "-c", cfg, env={"TARNWICK_MODELS_DIR": str(tmp_path / "no-models")})
    assert r.returncode == 1
    assert r.stderr.endswith("Error: Failed to initialize AI processor for object detection\n\nCaused by:\n"
                             "    YOLOX-S model not loaded\n"), r.stderr
    assert "Error: /" not in r.stderr
    assert not any(p.is_file() for p in (tmp_path / "out").rglob("*"))
