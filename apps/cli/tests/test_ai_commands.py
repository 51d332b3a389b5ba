"""Whole-program tests of the AI subcommands on the stand-in models written at build time
(upscaler: nearest-neighbour x4; segmentation: brightness is foreground; detector: pure
red, green and blue patches are a person 0.9, a car 0.8 and a dog 0.7)."""

import json
import os
import pathlib
import re
import shutil

import pytest

from imagefiles import read_png, write_flat_png, write_png

MODELS = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"


@pytest.fixture
def ai(cli):
    """The program with the stand-in models as its models folder."""
    assert (MODELS / "yolox_s.onnx").exists(), "stand-in models missing: %s" % MODELS
    cli.env["TARNWICK_MODELS_DIR"] = str(MODELS)
    return cli


def patches(width, height):
    """Grey picture with a red patch (person) at x 10..49, y 20..59 and a green one (car) at
    x 100..139, y 60..99."""
    def px(x, y):
        if 10 <= x < 50 and 20 <= y < 60:
            return (255, 0, 0)
        if 100 <= x < 140 and 60 <= y < 100:
            return (0, 255, 0)
        return (128, 128, 128)
    return px


@pytest.fixture
def scene(tmp_path):
    path = tmp_path / "scene.png"
    write_png(path, 200, 120, patches(200, 120))
    return path


BOX = re.compile(r"^    Bounding Box: x=(\d+), y=(\d+), w=(\d+), h=(\d+) \(pixels\)$")


def test_detect_text(ai, scene):
    r = ai("ai-detect", scene)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:3] == ["YOLOX-S Object Detection", "  Input:  %s" % scene, "  Format: text"]
    assert lines[3:6] == ["Loading AI models...", "Loading image...", "Detecting objects..."]
    at = lines.index("✓ Detected 2 objects")
    assert lines[at - 1] == ""
    assert re.match(r"^  Time: \d+\.\d\ds$", lines[at + 1])
    assert lines[at + 2] == ""
    blocks = lines[at + 3:]
    assert blocks[0] == "  Object 1:" and blocks[4] == "  Object 2:" and len(blocks) == 8
    found = {}
    for b in (blocks[0:4], blocks[4:8]):
        name = b[1].removeprefix("    Class:      ")
        found[name] = (b[2], tuple(int(v) for v in BOX.match(b[3]).groups()))
    assert found["person"][0] == "    Confidence: 90.0%"
    assert found["car"][0] == "    Confidence: 80.0%"
    for name, want in (("person", (10, 20, 40, 40)), ("car", (100, 60, 40, 40))):
        got = found[name][1]
        assert all(abs(g - w) <= 2 for g, w in zip(got, want)), (name, got)


def test_detect_json_quiet_is_only_json(ai, scene):
    r = ai("-q", "ai-detect", scene, "--output", "json")
    assert r.returncode == 0, r.stderr
    data = json.loads(r.stdout)
    assert r.stdout.endswith("]\n")
    assert [list(d) for d in data] == [["class_id", "class_name", "confidence", "bbox"]] * 2
    by_name = {d["class_name"]: d for d in data}
    assert by_name["person"]["class_id"] == 0 and by_name["car"]["class_id"] == 2
    assert abs(by_name["person"]["confidence"] - 0.9) < 1e-6
    bbox = by_name["person"]["bbox"]
    assert list(bbox) == ["x", "y", "width", "height"]
    assert abs(bbox["x"] - 10 / 200) < 0.01 and abs(bbox["width"] - 40 / 200) < 0.01
    assert '\n  {\n    "class_id": ' in r.stdout  # two-space indent


def test_detect_output_words(ai, tmp_path):
    empty = tmp_path / "grey.png"
    write_png(empty, 64, 64, lambda x, y: (128, 128, 128))
    r = ai("-q", "ai-detect", empty, "-o", "json")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[]\n"
    for word in ("JSON", "xml"):
        r = ai("-q", "ai-detect", empty, "-o", word)
        assert r.stdout.splitlines()[:4] == ["", "✓ Detected 0 objects", r.stdout.splitlines()[2], ""]


def test_detect_uses_the_settings_threshold(ai, scene):
    folder = ai.home / "appdata" / "Tarnwick"
    folder.mkdir(parents=True)
    (folder / "settings.json").write_text('{"ai": {"detection_confidence": 0.85}}')
    r = ai("-q", "ai-detect", scene, "-o", "json")
    assert r.returncode == 0, r.stderr
    assert [d["class_name"] for d in json.loads(r.stdout)] == ["person"]
    assert "[Settings] " in r.stderr


def test_upscale(ai, tmp_path):
    src = tmp_path / "small.png"
    write_png(src, 24, 16, lambda x, y: (x * 10, y * 15, 100))
    out = tmp_path / "big.png"
    r = ai("ai-upscale", src, out)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == ["AI Upscale", "  Input:  %s" % src, "  Output: %s" % out, "  Scale:  2x"]
    assert "Upscaling 24x16 image by 2x..." in lines
    assert lines[-4:-1] == ["", "✓ Complete", "  Dimensions: 24x16 → 48x32"]
    assert re.match(r"^  Time: \d+\.\d\ds$", lines[-1])
    assert read_png(out)[:2] == (48, 32)
    r = ai("-q", "ai-upscale", src, out, "--scale", "4")
    assert r.returncode == 0 and r.stdout == ""
    assert read_png(out)[:2] == (96, 64)


def test_upscale_refuses_a_bomb_beyond_the_memory_budget(ai, tmp_path):
    """A 4000x3000 picture in a file of a few kilobytes: x2 needs 869 MB of buffers, which
    a 64 MB budget refuses before any tile runs."""
    src = tmp_path / "bomb.png"
    write_flat_png(src, 4000, 3000, (90, 90, 90))
    assert src.stat().st_size < 100_000
    out = tmp_path / "big.png"
    r = ai("ai-upscale", src, out, "-s", "2", env={"TARNWICK_MAX_MEMORY_MB": "64"})
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        "Error: Image too large to upscale: 4000x3000 -> 8000x6000 needs 869MB of buffers, beyond the memory limit "
        "of 64MB (set by TARNWICK_MAX_MEMORY_MB)")
    assert "Saving result..." not in r.stdout
    assert not out.exists()
    log = "".join(p.read_text() for p in ai.session_logs())
    assert "mem_limit_mb=Some(64)" in log
    assert "AI: Tiled upscale" not in log


def test_unwritable_output_fails_before_the_work(ai, tmp_path):
    src = tmp_path / "in.png"
    write_png(src, 8, 8, lambda x, y: (9, 9, 9))
    read_only = tmp_path / "read-only"
    read_only.mkdir()
    read_only.chmod(0o555)
    targets = [tmp_path / "no" / "such" / "folder" / "out.png", tmp_path / "out.xyz"]
    if not os.access(read_only, os.W_OK):  # root writes anywhere
        targets.append(read_only / "out.png")
    for command in (["ai-upscale"], ["ai-blur"], ["ai-remove-background"]):
        for target in targets:
            r = ai(*command, src, target)
            assert r.returncode == 1, (command, target)
            assert r.stdout.splitlines()[-1] == "Loading image...", (command, target, r.stdout)
            assert r.stderr.splitlines()[-1].startswith("Error: "), r.stderr
            assert not target.exists()
    assert sorted(p.name for p in read_only.iterdir()) == []
    r = ai("ai-upscale", src, tmp_path / "no" / "out.png")
    assert "Error: Failed to create temporary file in %s: " % (tmp_path / "no") in r.stderr


def test_upscale_factor_three_fails_after_loading(ai, tmp_path):
    src = tmp_path / "small.png"
    write_png(src, 16, 16, lambda x, y: (1, 2, 3))
    out = tmp_path / "big.png"
    r = ai("ai-upscale", src, out, "-s", "3")
    assert r.returncode == 1
    assert "Upscaling 16x16 image by 3x..." in r.stdout
    assert "Upscale factor must be 2 or 4, got 3" in r.stderr
    assert not out.exists()
    for bad in ("-2", "two"):
        assert ai("ai-upscale", src, out, "-s", bad).returncode == 2


def test_remove_background_makes_dark_parts_transparent(ai, tmp_path):
    src = tmp_path / "half.png"
    write_png(src, 64, 32, lambda x, y: (255, 255, 255) if x >= 32 else (0, 0, 0))
    out = tmp_path / "cut.png"
    r = ai("ai-remove-background", src, out)
    assert r.returncode == 0, r.stderr
    assert "  Output: %s (PNG with transparency)" % out in r.stdout.splitlines()
    w, h, channels, rows = read_png(out)
    assert (w, h, channels) == (64, 32, 4)
    assert rows[16][2][3] < 30      # black: background
    assert rows[16][61][3] > 225    # white: foreground


def test_blur_strength_lines_and_output(ai, tmp_path):
    src = tmp_path / "in.png"
    write_png(src, 40, 30, lambda x, y: (255, 255, 255) if x < 20 else ((x * 50) % 256, 0, 0))
    out = tmp_path / "out.png"
    r = ai("ai-blur", src, out)
    assert r.returncode == 0, r.stderr
    assert "  Strength: 20" in r.stdout.splitlines()
    assert "Processing background blur..." in r.stdout.splitlines()
    assert read_png(out)[:2] == (40, 30)
    r = ai("ai-blur", src, out, "-s", "7.5")
    assert "  Strength: 7.5" in r.stdout.splitlines()


def test_output_replaces_its_input(ai, tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    src = folder / "same.png"
    write_png(src, 8, 8, lambda x, y: (9, 9, 9))
    r = ai("-q", "ai-upscale", src, src)
    assert r.returncode == 0, r.stderr
    assert read_png(src)[:2] == (16, 16)
    assert sorted(p.name for p in folder.iterdir()) == ["same.png"]


def test_write_errors_create_no_file(ai, tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    src = folder / "in.png"
    write_png(src, 8, 8, lambda x, y: (9, 9, 9))
    for name in ("out", "out.xyz", "no/such/folder/out.png"):
        r = ai("-q", "ai-upscale", src, folder / name)
        assert r.returncode == 1, name
        assert r.stderr.startswith("Error: "), r.stderr
        assert not (folder / name).exists()
    assert sorted(p.name for p in folder.iterdir()) == ["in.png"]


def test_missing_input_fails_after_loading_models(ai, tmp_path):
    r = ai("ai-blur", tmp_path / "nope.png", tmp_path / "out.png")
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[-2:] == ["Loading AI models...", "Loading image..."]
    assert "Error: " in r.stderr


def test_models_folder_without_the_model(cli, tmp_path):
    empty = tmp_path / "empty-models"
    empty.mkdir()
    src = tmp_path / "in.png"
    write_png(src, 8, 8, lambda x, y: (9, 9, 9))
    r = cli("ai-blur", src, tmp_path / "out.png", env={"TARNWICK_MODELS_DIR": str(empty)})
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "Processing background blur..."
    assert "Segmentation model not loaded" in r.stderr


def test_missing_models_folder(cli, tmp_path):
    """A copy of the program in a scratch folder, with no models folder anywhere near it."""
    from conftest import program_copy
    bin_dir = pathlib.Path(program_copy(tmp_path / "x" / "bin")).parent
    src = tmp_path / "in.png"
    write_png(src, 8, 8, lambda x, y: (9, 9, 9))
    import subprocess
    env = dict(cli.env)
    env.pop("TARNWICK_MODELS_DIR", None)
    r = subprocess.run([str(bin_dir / "tarnwickcli"), "ai-upscale", str(src), "o.png"], cwd=cli.workdir,
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout.splitlines() == ["AI Upscale", "  Input:  %s" % src, "  Output: o.png", "  Scale:  2x"]
    err = r.stderr.splitlines()
    assert err[0] == "" and err[1] == "ERROR: AI Models Not Found"
    assert err[2:8] == ["AI models directory not found at: models", "", "AI models are required for this operation.",
                        "Please ensure AI models are installed in the 'models' directory next to the executable.",
                        "", "Expected location: models"]
    assert err[-1] == "Error: AI models directory not found"
    r = subprocess.run([str(bin_dir / "tarnwickcli"), "-q", "ai-upscale", str(src), "o.png"], cwd=cli.workdir,
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "Error: AI models directory not found\n"


def test_pixels_are_used_as_stored(ai, tmp_path, examples):
    """The sample portrait is stored 360x240 with EXIF orientation 6 (a quarter turn): the AI
    subcommands work on the stored pixels and never turn it upright."""
    out = tmp_path / "up.png"
    r = ai("-q", "ai-upscale", examples / "portrait.jpg", out)
    assert r.returncode == 0, r.stderr
    assert read_png(out)[:2] == (720, 480)


def test_runtime_is_loaded_only_for_ai(ai, tmp_path, scene):
    """A copy of the program with no ONNX Runtime beside it: conversions never need the
    runtime and work; an AI command reports that the runtime cannot be loaded."""
    bin_dir = tmp_path / "bare" / "bin"
    bin_dir.mkdir(parents=True)
    from conftest import binary
    shutil.copy2(binary(), bin_dir / "tarnwickcli")
    import subprocess

    def run(*args):
        return subprocess.run([str(bin_dir / "tarnwickcli"), *map(str, args)], cwd=ai.workdir, env=ai.env,
                              capture_output=True, text=True, timeout=60)

    out = tmp_path / "scene.webp"
    r = run("convert", scene, out, "-f", "webp", "-w", "100")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[8:12] == b"WEBP"
    r = run("-v", "ai-detect", scene)
    assert r.returncode == 1
    assert "cannot load ONNX Runtime (libonnxruntime.so.1)" in r.stderr, r.stderr
