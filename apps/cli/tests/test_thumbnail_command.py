"""Whole-program tests of `tarnwickcli thumbnail`: every crop mode, the values taken from
the settings, the event lines of --verbose, and the errors with their exit status."""

import os
import re
import shutil
import subprocess

import pytest

from imagefiles import jpeg_size, read_png, sniff, webp_size, write_png


def ramp(width, height):
    """RGB picture whose red channel grows with x and green with y: crops are visible."""
    return lambda x, y: (x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), 64)


@pytest.fixture(scope="module")
def photo_master(tmp_path_factory):
    path = tmp_path_factory.mktemp("src") / "photo.png"
    write_png(path, 1024, 768, ramp(1024, 768))
    return path


@pytest.fixture
def photo(tmp_path, photo_master):
    path = tmp_path / "photo.png"
    shutil.copyfile(photo_master, path)
    return path


def result_line(out):
    lines = [l for l in out.splitlines() if l.startswith("✓ Thumbnail generated successfully: ")]
    assert len(lines) == 1, out
    return lines[0]


@pytest.mark.parametrize(
    "args, size",
    [
        (["--crop", "scale", "--size", "256"], (256, 192)),
        (["--crop", "center", "-w", "200", "-h", "100"], (200, 100)),
        (["--crop", "Center", "-w", "300", "-h", "200", "--size", "999"], (300, 200)),
        (["--crop", "smart", "-w", "100", "-h", "100"], (100, 100)),
        (["--crop", "face", "-w", "100", "-h", "100"], (100, 100)),
        (["--crop", "fill", "--size", "128"], (128, 128)),
        (["--crop", "PAD", "--size", "64"], (64, 64)),
        # --width without --height is ignored: the box comes from --size
        (["--crop", "scale", "--width", "300", "--size", "128"], (128, 96)),
    ],
)
def test_crop_modes_give_the_box(tmp_path, cli, photo, args, size):
    out = tmp_path / "out" / "thumb.png"
    r = cli("thumbnail", str(photo), str(out), "--format", "png", *args)
    assert r.returncode == 0, r.stderr
    w, h, channels, _ = read_png(out)
    assert (w, h) == size
    assert result_line(r.stdout) == "✓ Thumbnail generated successfully: %s (%dx%d)" % (out, w, h)


def test_center_smart_and_face_cut_the_same_middle(tmp_path, cli, photo):
    pixels = {}
    for mode in ("center", "smart", "face"):
        out = tmp_path / ("%s.png" % mode)
        r = cli("thumbnail", str(photo), str(out), "-c", mode, "-f", "png", "-w", "100", "-h", "100")
        assert r.returncode == 0, r.stderr
        pixels[mode] = read_png(out)[3]
    assert pixels["center"] == pixels["smart"] == pixels["face"]
    # 1024x768 covers 100x100 at 133x100: the middle columns, so red is about half-way.
    red = pixels["center"][50][50][0]
    assert 110 < red < 145, red


def test_fill_pads_with_the_colour(tmp_path, cli):
    src = tmp_path / "wide.png"
    write_png(src, 200, 100, lambda x, y: (0, 0, 255))
    out = tmp_path / "fill.png"
    r = cli("thumbnail", str(src), str(out), "--crop", "fill", "--fill-color", "##ff8000",
             "--format", "png", "--size", "64")
    assert r.returncode == 0, r.stderr
    w, h, channels, rows = read_png(out)
    assert (w, h, channels) == (64, 64, 4)
    assert rows[0][0] == (255, 128, 0, 255)        # band above the picture
    assert rows[63][63] == (255, 128, 0, 255)      # band below
    assert rows[32][32] == (0, 0, 255, 255)        # the picture itself


def test_fill_shows_the_canvas_through_transparency(tmp_path, cli):
    src = tmp_path / "clear.png"
    write_png(src, 100, 50, lambda x, y: (0, 0, 0, 0), channels=4)
    out = tmp_path / "fill.png"
    r = cli("thumbnail", str(src), str(out), "-c", "fill", "-f", "png", "-s", "32")
    assert r.returncode == 0, r.stderr
    _, _, channels, rows = read_png(out)
    assert channels == 4
    assert rows[16][16] == (255, 255, 255, 255)  # default white canvas


def test_defaults_write_webp_whatever_the_extension(tmp_path, cli, photo):
    out = tmp_path / "thumb.png"
    r = cli("thumbnail", str(photo), str(out))
    assert r.returncode == 0, r.stderr
    assert sniff(out) == "webp"
    assert webp_size(out) == (256, 192)
    assert result_line(r.stdout).endswith("(256x192)")


def test_jpeg_output_and_folders_created(tmp_path, cli):
    src = tmp_path / "clear.png"
    write_png(src, 300, 300, lambda x, y: (x % 256, y % 256, 0, 128), channels=4)
    out = tmp_path / "a" / "b" / "thumb.jpg"
    r = cli("thumbnail", str(src), str(out), "-f", "jpg", "-q", "0", "-s", "64")
    assert r.returncode == 0, r.stderr
    assert sniff(out) == "jpeg"
    assert jpeg_size(out) == (64, 64)


def test_output_replacing_its_input(tmp_path, cli, photo):
    r = cli("thumbnail", str(photo), str(photo), "-f", "png", "-s", "32")
    assert r.returncode == 0, r.stderr
    assert read_png(photo)[:2] == (32, 24)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--size", "100"], "Invalid size preset: 100. Use 32, 64, 128, 256, 512, or 1024, or specify custom --width and --height"),
        (["-w", "0", "-h", "100"], "Width and height must be greater than 0"),
        (["--crop", "diagonal"], "Invalid crop mode: 'diagonal'. Use: scale, center, smart, face, or fill"),
        (["--crop", "fill", "--fill-color", "#ff800"], "Fill color must be 6-digit hex (RRGGBB): ff800"),
        (["--crop", "fill", "--fill-color", "gg0000"], "Invalid red component in fill color"),
        (["--crop", "fill", "--fill-color", "00gg00"], "Invalid green component in fill color"),
        (["--format", "PNG"], "Unsupported output format: PNG"),
        (["--format", "gif"], "Unsupported output format: gif"),
        (["--ai-upscale", "3"], "AI upscale factor must be 2 or 4"),
        (["-w", "9000", "-h", "10"], "Invalid thumbnail configuration"),
        (["--watermark", "wm.png", "--wm-position", "upper-left"],
         "Invalid watermark position: 'upper-left'. Use: top-left, top-right, bottom-left, bottom-right, or center"),
    ],
)
def test_errors(tmp_path, cli, photo, args, message):
    out = tmp_path / "thumb.png"
    r = cli("thumbnail", str(photo), str(out), *args)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert message in r.stderr
    assert not out.exists()


def test_bad_fill_colour_has_its_cause_and_is_ignored_outside_fill(tmp_path, cli, photo):
    out = tmp_path / "thumb.png"
    r = cli("thumbnail", str(photo), str(out), "-c", "fill", "--fill-color", "gg0000")
    assert r.returncode == 1
    assert "invalid digit found in string" in r.stderr
    r = cli("thumbnail", str(photo), str(out), "-c", "scale", "--fill-color", "zzz", "-f", "png")
    assert r.returncode == 0, r.stderr


def test_missing_input_and_undecodable_input(tmp_path, cli):
    missing = tmp_path / "nope.png"
    r = cli("thumbnail", str(missing), str(tmp_path / "t.png"), "--ai-upscale", "3")
    assert r.returncode == 1
    assert "Input file does not exist: %s" % missing in r.stderr
    r = cli("thumbnail", str(tmp_path), str(tmp_path / "t.png"))
    assert r.returncode == 1
    assert "Failed to load image: %s" % tmp_path in r.stderr


EVENT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")


def test_verbose_event_lines(tmp_path, cli, photo):
    out = tmp_path / "t.png"
    r = cli("-v", "thumbnail", str(photo), str(out), "-f", "png", "-c", "fill", "-s", "64",
            env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1].startswith("✓ Thumbnail generated successfully")
    events = [EVENT.match(l) for l in lines[:-1]]
    assert all(events), lines
    seen = [(m.group(1).strip(), m.group(2), m.group(3)) for m in events]
    t = "tarnwickcli::commands::thumbnail"
    assert seen[:4] == [("INFO", t, "Loaded settings from file"), ("INFO", t, "Thumbnail Generation"),
                        ("INFO", t, "Input: %s" % photo), ("INFO", t, "Output: %s" % out)]
    assert ("DEBUG", t, "Original size: 1024x768") in seen
    assert ("INFO", "tarnwick_core::thumbnail", "Generating thumbnail: 64x64 from 1024x768 (mode: Fill)") in seen
    assert ("INFO", t, "Thumbnail size: 64x64") in seen
    assert "\x1b[" not in r.stdout


def test_verbose_colour_follows_no_color_only(tmp_path, cli, photo):
    out = tmp_path / "t.png"
    r = cli("--no-color", "thumbnail", str(photo), str(out), "-v", "-f", "png")
    assert r.returncode == 0, r.stderr
    assert "\x1b[" in r.stdout
    r = cli("thumbnail", str(photo), str(out), "-f", "png")
    assert r.stdout.splitlines() == [result_line(r.stdout)]


def test_settings_fill_unset_options(tmp_path, cli, photo):
    folder = cli.home / "appdata" / "Tarnwick"
    folder.mkdir(parents=True)
    (folder / "settings.json").write_text(
        '{"thumbnail": {"size": 64, "crop_mode": "center"}, "output": {"format": "png", "quality": 80}}')
    out = tmp_path / "t.png"
    r = cli("thumbnail", str(photo), str(out))
    assert r.returncode == 0, r.stderr
    assert read_png(out)[:2] == (64, 64)
    # The command line wins over the settings.
    r = cli("thumbnail", str(photo), str(out), "-c", "scale")
    assert read_png(out)[:2] == (64, 48)


def test_settings_that_do_not_parse_give_the_defaults(tmp_path, cli, photo):
    folder = cli.home / "appdata" / "Tarnwick"
    folder.mkdir(parents=True)
    (folder / "settings.json").write_text("{ not json")
    out = tmp_path / "t.png"
    r = cli("thumbnail", str(photo), str(out))
    assert r.returncode == 0, r.stderr
    assert webp_size(out) == (256, 192)



def test_watermark_is_stamped_before_the_thumbnail_is_cut(tmp_path, cli):
    base = tmp_path / "base.png"
    write_png(base, 200, 200, lambda x, y: (128, 128, 128))
    mark = tmp_path / "wm.png"
    write_png(mark, 20, 20, lambda x, y: (255, 0, 0))
    out = tmp_path / "t.png"
    # 25 % of 200 = a 50x50 mark at (130, 20), a tenth of the side from the top-right corner;
    # in the 64x64 thumbnail that is about x 42..57, y 6..22.
    r = cli("thumbnail", base, out, "-f", "png", "-c", "scale", "-s", "64", "--watermark", mark,
            "--wm-position", "Top-Right", "--wm-scale", "25")
    assert r.returncode == 0, r.stderr
    rows = read_png(out)[3]
    assert rows[15][50] == (255, 0, 0)
    assert rows[15][10] == (128, 128, 128) and rows[50][50] == (128, 128, 128)
    r = cli("thumbnail", base, out, "--watermark", tmp_path / "missing.png")
    assert r.returncode == 1
    assert "Error: Failed to apply watermark" in r.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["-h"],                                  # -h is the height here: a value is needed
        ["--detect-objects", "True"],
        ["--require-focus", "yes"],
        ["--detect-objects"],
        ["--quality", "256"],
        ["--wm-opacity", "300"],
        ["--size", "64", "--size", "64"],
        ["--confidence", "abc"],
        ["extra.png"],
    ],
)
def test_usage_errors(tmp_path, cli, photo, args):
    out = tmp_path / "t.png"
    r = cli("thumbnail", photo, out, *args)
    assert r.returncode == 2, (args, r.stderr)
    assert r.stdout == "" and not out.exists()


def test_short_forms_belong_to_the_subcommand(tmp_path, cli, photo):
    out = tmp_path / "t.jpg"
    # -q is the quality and -h the height after the word thumbnail; --quiet keeps the result.
    r = cli("thumbnail", "-q", "90", "-f", "jpg", "-w", "40", "-h", "30", photo, out, "--quiet")
    assert r.returncode == 0, r.stderr
    assert jpeg_size(out) == (40, 30)
    assert r.stdout == "✓ Thumbnail generated successfully: %s (40x30)\n" % out
    r = cli("thumbnail", "--help")
    assert r.returncode == 0 and "Generate thumbnail from image" in r.stdout

# --- AI steps: they use the folder "models" beside the program, so these run a copy of the
# program whose folder links the stand-in models.

MODELS = os.path.join(os.environ.get("TARNWICK_BINARY_DIR", "build"), "tests", "models")


@pytest.fixture
def placed(cli, tmp_path):
    """Runs a copy of the program; `with_models` decides whether models lie beside it."""
    from conftest import program_copy

    def make(with_models):
        bin_dir = tmp_path / ("bin-models" if with_models else "bin-bare")
        if not bin_dir.exists():
            if with_models:
                assert os.path.exists(os.path.join(MODELS, "yolox_s.onnx")), MODELS
            program_copy(bin_dir, models=MODELS if with_models else None)

        def run(*args):
            return subprocess.run([str(bin_dir / "tarnwickcli"), *map(str, args)], cwd=cli.workdir,
                                  env=cli.env, capture_output=True, text=True, timeout=120)
        return run
    return make


@pytest.fixture
def dog_on_the_right(tmp_path):
    """300x100 grey picture with a blue patch (the stand-in detector's dog) at x 250..289."""
    path = tmp_path / "dog.png"
    write_png(path, 300, 100, lambda x, y: (0, 0, 255) if 250 <= x < 290 and 30 <= y < 70 else (128, 128, 128))
    return path


def test_smart_crop_follows_the_detection(placed, tmp_path, dog_on_the_right):
    run = placed(True)
    out = tmp_path / "smart.png"
    r = run("thumbnail", dog_on_the_right, out, "-c", "smart", "--detect-objects", "true",
            "-w", "100", "-h", "100", "-f", "png")
    assert r.returncode == 0, r.stderr
    rows = read_png(out)[3]
    # The window is pushed against the right edge (x 200..299): the dog is inside it.
    assert rows[50][70][:3] == (0, 0, 255)
    # Without detection the same mode is the centre crop (x 100..199): no dog.
    r = run("thumbnail", dog_on_the_right, out, "-c", "smart", "-w", "100", "-h", "100", "-f", "png")
    assert r.returncode == 0, r.stderr
    assert all(px[:3] != (0, 0, 255) for row in read_png(out)[3] for px in row)


def test_smart_crop_focus_and_require_focus(placed, tmp_path, dog_on_the_right):
    run = placed(True)
    out = tmp_path / "smart.png"
    r = run("thumbnail", dog_on_the_right, out, "-c", "smart", "--detect-objects", "true",
            "--focus-on", " Person ,CAR", "-s", "64", "-f", "png")
    assert r.returncode == 0, r.stderr
    assert '⚠ No objects matching ["person", "car"] detected, using center crop' in r.stdout.splitlines()
    r = run("thumbnail", dog_on_the_right, out, "-c", "smart", "--detect-objects", "true",
            "--focus-on", "person", "--require-focus", "true", "-s", "64", "-f", "png")
    assert r.returncode == 1
    assert ('No objects matching ["person"] detected and --require-focus is enabled. '
            'Skipping thumbnail generation.') in r.stderr
    r = run("thumbnail", dog_on_the_right, out, "-c", "smart", "--detect-objects", "true",
            "--focus-on", "dog", "--require-focus", "true", "-w", "100", "-h", "100", "-f", "png", "-v")
    assert r.returncode == 0, r.stderr
    assert "Filtered to 1 objects matching [\"dog\"]" in r.stdout
    assert read_png(out)[3][50][70][:3] == (0, 0, 255)


def test_ai_upscale_before_the_thumbnail(placed, tmp_path):
    src = tmp_path / "small.png"
    write_png(src, 40, 20, lambda x, y: (200, 10, 10))
    out = tmp_path / "t.png"
    r = placed(True)("thumbnail", src, out, "--ai-upscale", "2", "-c", "fill", "-s", "128", "-f", "png", "-v")
    assert r.returncode == 0, r.stderr
    assert "Upscaled from 40x20 to 80x40" in r.stdout
    assert read_png(out)[:2] == (128, 128)
    # No models beside the program: the upscale step fails and says why.
    r = placed(False)("thumbnail", src, out, "--ai-upscale", "2")
    assert r.returncode == 1
    assert "Error: AI upscaling failed" in r.stderr
    assert "Upscale model not loaded" in r.stderr
    # --ai-preprocess alone loads nothing and changes nothing.
    r = placed(False)("thumbnail", src, out, "--ai-preprocess", "-f", "png", "-c", "scale", "-s", "32")
    assert r.returncode == 0, r.stderr
    assert read_png(out)[:2] == (32, 16)
