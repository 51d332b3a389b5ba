"""The convert subcommand on real files."""
import os
import pty
import shutil
import subprocess

import pytest

import images
from conftest import binary

FORMATS = ["jpg", "png", "webp", "tiff", "bmp", "gif", "ico"]


@pytest.fixture
def work(cli, examples):
    for name in ("photo.jpg", "logo.png", "portrait.jpg", "watermark.png"):
        shutil.copy(examples / name, cli.workdir / name)
    return cli.workdir


def test_normal_conversion_lines_and_file(cli, work):
    r = cli("convert", "photo.jpg", "out.webp")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Converting image...\n"
                        "  Input:  photo.jpg\n"
                        "  Output: out.webp\n"
                        "  Format: webp\n"
                        "  Quality: 80\n"
                        "✓ Successfully converted: 480x320 → 480x320\n")
    assert images.kind(work / "out.webp") == "webp"


@pytest.mark.parametrize("output, extra, shown, written", [
    ("photo.JPEG", [], "jpg", "photo.jpg"),
    ("photo.tif", [], "tiff", "photo.tiff"),
    ("out.png", ["--format", "webp"], "webp", "out.webp"),
    ("out.png", ["-f", "JPG"], "jpg", "out.jpg"),
    ("sub/out.gif", [], "gif", "sub/out.gif"),
    ("single.ico", [], "ico", "single.ico"),
])
def test_format_resolution(cli, work, output, extra, shown, written):
    (work / "sub").mkdir(exist_ok=True)
    r = cli("convert", "logo.png", output, *extra)
    assert r.returncode == 0, r.stderr
    # The path printed is the path written, not the name as typed.
    assert f"  Output: {written}\n" in r.stdout
    assert f"  Format: {shown}\n" in r.stdout
    assert images.kind(work / written) == shown


def test_ico_without_icon_sizes_is_fitted_to_256(cli, work):
    r = cli("convert", "photo.jpg", "big.ico")
    assert r.returncode == 0, r.stderr
    assert images.kind(work / "big.ico") == "ico"
    (w, h), = images.ico_sizes(work / "big.ico")
    assert max(w, h) <= 256


@pytest.mark.parametrize("output", ["photo", ".png", "archive.tar.gz", "photo."])
def test_output_without_recognised_extension(cli, work, output):
    before = set(os.listdir(work))
    r = cli("convert", "photo.jpg", output)
    assert r.returncode == 1
    assert r.stderr == ("Error: Could not determine output format. Specify with --format or "
                        "use a recognized extension.\n")
    assert r.stdout.startswith("Converting image...\n  Input:  photo.jpg\n  Output: ")
    assert set(os.listdir(work)) == before


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_written_and_read_back(cli, work, fmt):
    r = cli("convert", "logo.png", f"logo_out.{fmt}", "-w", "64")
    assert r.returncode == 0, r.stderr
    assert "✓ Successfully converted: 256x256 → 64x64\n" in r.stdout
    written = work / f"logo_out.{fmt}"
    assert images.kind(written) == fmt
    # The written file is a readable input in its turn.
    back = cli("convert", written.name, f"back_{fmt}.png")
    assert back.returncode == 0, back.stderr
    assert images.png_size(work / f"back_{fmt}.png") == (64, 64)


@pytest.mark.parametrize("fmt", ["jpg", "webp", "tiff", "bmp", "gif"])
def test_every_format_as_input(cli, work, fmt):
    # Inputs made by libvips' own tool, so the decoder is not only fed our own encoder.
    src = work / f"in.{fmt}"
    tool = shutil.which("vips")
    if tool is None:
        pytest.skip("vips tool not installed")
    saver = {"bmp": "magicksave", "gif": "gifsave"}.get(fmt)
    cmd = [tool, "copy", "photo.jpg", str(src)] if saver is None else \
          [tool, saver, "photo.jpg", str(src)] + (["--format", "bmp"] if fmt == "bmp" else [])
    if subprocess.run(cmd, cwd=work, capture_output=True).returncode != 0:
        pytest.skip(f"vips cannot write {fmt} here")
    r = cli("convert", src.name, "from.png", "-H", "160")
    assert r.returncode == 0, r.stderr
    assert "480x320 → 240x160" in r.stdout
    assert images.png_size(work / "from.png") == (240, 160)


def test_fit_within_limits(cli, work):
    r = cli("convert", "photo.jpg", "small.jpg", "-w", "240", "-H", "100", "-Q", "60")
    assert r.returncode == 0, r.stderr
    assert "  Quality: 60\n" in r.stdout
    assert "480x320 → 150x100" in r.stdout
    assert images.jpeg_size(work / "small.jpg") == (150, 100)
    # Limits never enlarge.
    r = cli("convert", "photo.jpg", "same.png", "-w", "4000")
    assert "480x320 → 480x320" in r.stdout


def test_exif_orientation_and_preservation(cli, work):
    r = cli("convert", "portrait.jpg", "upright.jpg")
    assert r.returncode == 0, r.stderr
    assert "✓ Successfully converted: 360x240 → 240x360\n" in r.stdout
    assert images.jpeg_size(work / "upright.jpg") == (240, 360)
    assert not images.jpeg_has_exif(work / "upright.jpg")
    r = cli("convert", "portrait.jpg", "kept.jpg", "--preserve-exif")
    assert r.returncode == 0, r.stderr
    # The example's EXIF holds only the orientation, which the pixels now carry: nothing is
    # left to copy, so no (empty) EXIF segment is written.
    assert not images.jpeg_has_exif(work / "kept.jpg")
    assert images.jpeg_size(work / "kept.jpg") == (240, 360)


@pytest.mark.parametrize("args, message", [
    (["-f", "avif"], "Unsupported format: avif"),
    (["-Q", "101"], "Quality must be 0-100, got: 101"),
    (["-w", "0"], "max_width must be > 0"),
    (["-H", "0"], "max_height must be > 0"),
    (["--watermark-image", "nowhere.png"], "Watermark image not found: nowhere.png"),
    (["--watermark-image", "watermark.png", "--watermark-position", "middle"],
     "Invalid watermark position: middle. Must be one of: center, top-left, top-right, "
     "bottom-left, bottom-right"),
    (["--icon-sizes", "16", "--icon-transparency", "grey"],
     "Invalid transparency mode: grey. Valid options: preserve, white, black"),
])
def test_handler_errors_have_no_causes(cli, work, args, message):
    r = cli("convert", "photo.jpg", "out.png", *args)
    assert r.returncode == 1
    assert r.stderr == f"Error: {message}\n"
    assert not (work / "out.png").exists()


def test_validation_errors_name_paths(cli, work):
    r = cli("convert", "missing.jpg", "out.png")
    assert r.returncode == 1 and r.stderr == "Error: Input path does not exist: missing.jpg\n"
    r = cli("convert", "photo.jpg", "nodir/out.png")
    assert r.returncode == 1 and r.stderr == "Error: Output directory does not exist: nodir\n"
    # The watermark is looked at before the input.
    r = cli("convert", "missing.jpg", "out.png", "--watermark-image", "gone.png")
    assert r.stderr == "Error: Watermark image not found: gone.png\n"


def test_ignored_options(cli, work):
    # Without a watermark image its position is not judged.
    r = cli("convert", "photo.jpg", "a.png", "--watermark-position", "middle")
    assert r.returncode == 0, r.stderr
    # Outside icon mode the icon transparency is not judged.
    r = cli("convert", "photo.jpg", "b.png", "--icon-transparency", "grey")
    assert r.returncode == 0, r.stderr


def test_watermark(cli, work):
    plain = cli("convert", "photo.jpg", "plain.png")
    marked = cli("convert", "photo.jpg", "marked.png", "--watermark-image", "watermark.png",
                 "--watermark-position", "Top-Right", "--watermark-scale", "20")
    assert plain.returncode == 0 and marked.returncode == 0, marked.stderr
    assert images.png_size(work / "marked.png") == (480, 320)
    assert (work / "plain.png").read_bytes() != (work / "marked.png").read_bytes()


def test_watermark_failures_in_the_core_carry_causes(cli, work):
    (work / "folder.png").mkdir()
    r = cli("convert", "photo.jpg", "out.png", "--watermark-image", "folder.png")
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == "Error: Watermark application failed"
    assert lines[1:3] == ["", "Caused by:"]
    assert lines[-1].endswith("Watermark path is not a file: folder.png")
    causes = lines[3:]
    if len(causes) == 1:
        assert causes[0].startswith("    ") and not causes[0].startswith("    0: ")
    else:
        assert [c[:7] for c in causes] == [f"{i:>5}: " for i in range(len(causes))]
    r = cli("convert", "photo.jpg", "out.png", "--watermark-image", "watermark.png",
            "--watermark-scale", "0")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Watermark application failed\n\nCaused by:\n")
    assert "Watermark scale must be 1-100%, got: 0" in r.stderr


def test_icons(cli, work):
    (work / "out").mkdir()
    r = cli("convert", "logo.png", "out/app.png", "--icon-sizes", "16,32,48",
            "--watermark-image", "missing.png", "-f", "avif", "-w", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Converting image...\n"
                        "  Input:  logo.png\n"
                        "  Output: out/app_16x16.ico, out/app_32x32.ico, out/app_48x48.ico\n"
                        "  Icon sizes: [16, 32, 48]\n"
                        "  Icon transparency: preserve\n"
                        "✓ Successfully generated 3 icon size(s) from 256x256\n")
    for s in (16, 32, 48):
        assert images.ico_sizes(work / "out" / f"app_{s}x{s}.ico") == [(s, s)]
    assert not (work / "out" / "app.png").exists()


def test_icon_sizes_repeat_and_append(cli, work):
    r = cli("convert", "logo.png", "i.png", "--icon-sizes", "16,16")
    assert "✓ Successfully generated 2 icon size(s) from 256x256" in r.stdout
    r = cli("convert", "logo.png", "j.png", "--icon-sizes", "16", "--icon-sizes", "32",
            "--icon-transparency", "Black")
    assert r.returncode == 0, r.stderr
    assert "  Icon sizes: [16, 32]\n  Icon transparency: Black\n" in r.stdout
    assert (work / "j_16x16.ico").exists() and (work / "j_32x32.ico").exists()


def test_icon_size_out_of_range_fails_in_the_core(cli, work):
    r = cli("convert", "logo.png", "k.png", "--icon-sizes", "0")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: ")
    r = cli("convert", "logo.png", "k.png", "--icon-sizes", "100000")
    assert r.returncode == 1


def test_quiet(cli, work):
    for args in (["-q", "convert", "photo.jpg", "q.png"], ["convert", "photo.jpg", "q2.png", "--quiet"]):
        r = cli(*args)
        assert r.returncode == 0 and r.stdout == "" and r.stderr == ""
    r = cli("convert", "photo.jpg", "q3.png", "-q", "-Q", "101")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "Error: Quality must be 0-100, got: 101\n"


@pytest.mark.parametrize("args", [["-Q", "256"], ["-Q", "-1"], ["-Q", "0x20"], ["-w", "1.5"],
                                  ["--icon-sizes", "16,x"], ["onlyone"]])
def test_usage_errors(cli, work, args):
    base = ["convert", "photo.jpg", "out.png"] if args != ["onlyone"] else ["convert", "photo.jpg"]
    r = cli(*base, *(a for a in args if a != "onlyone"))
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("error: ")
    assert "Usage: tarnwickcli convert [OPTIONS] <INPUT> <OUTPUT>" in r.stderr


def test_output_replacing_its_input(cli, work):
    r = cli("convert", "photo.jpg", "self.png")
    assert r.returncode == 0
    r = cli("convert", "self.png", "self.png", "-w", "100")
    assert r.returncode == 0, r.stderr
    assert images.png_size(work / "self.png") == (100, 66)  # the bounds, each side truncated
    # A failure after decoding leaves the original exactly as it was.
    before = (work / "self.png").read_bytes()
    r = cli("convert", "self.png", "self.png", "--watermark-image", "watermark.png",
            "--watermark-scale", "0")
    assert r.returncode == 1
    assert (work / "self.png").read_bytes() == before
    leftovers = [n for n in os.listdir(work) if n.startswith(".") or "tmp" in n]
    assert leftovers == []


def run_on_terminal(args, env):
    """Runs the program with standard output on a pseudo-terminal; returns (status, output)."""
    master, slave = pty.openpty()
    p = subprocess.Popen([binary(), *args], stdout=slave, stderr=subprocess.PIPE, env=env,
                         cwd=env["_CWD"])
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    p.wait(timeout=60)
    os.close(master)
    return p.returncode, b"".join(chunks).decode()


def test_colour_only_on_a_terminal_and_never_when_turned_off(cli, work):
    env = dict(cli.env, _CWD=str(work), TERM="xterm")
    status, out = run_on_terminal(["convert", "photo.jpg", "c1.png"], env)
    assert status == 0
    assert "\x1b[" in out and "Converting image..." in out
    status, out = run_on_terminal(["convert", "photo.jpg", "c2.png", "--no-color"], env)
    assert status == 0 and "\x1b[" not in out and "✓ Successfully converted" in out
    status, out = run_on_terminal(["--no-color", "-q", "convert", "photo.jpg", "c3.png"], env)
    assert status == 0 and out == ""
    status, out = run_on_terminal(["convert", "photo.jpg", "c4.png"], dict(env, NO_COLOR="1"))
    assert status == 0 and "\x1b[" not in out
    # Not a terminal: plain.
    assert "\x1b[" not in cli("convert", "photo.jpg", "c5.png").stdout


def test_undecodable_input_reports_the_chain(cli, work):
    (work / "bad.png").write_bytes(b"not an image at all")
    r = cli("convert", "bad.png", "out.jpg")
    assert r.returncode == 1
    lines = r.stderr.split("\n")
    assert lines[0].startswith("Error: ")
    assert lines[1:3] == ["", "Caused by:"]
    causes = lines[3:-1]
    assert lines[-1] == ""
    assert len(causes) >= 2
    assert [c[:7] for c in causes] == [f"{i:>5}: " for i in range(len(causes))]
    assert "Could not decode image at: bad.png" in r.stderr
    assert not (work / "out.jpg").exists()


def test_help_texts(cli):
    r = cli("help", "convert")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith("Convert a single image\n\n"
                               "Usage: tarnwickcli convert [OPTIONS] <INPUT> <OUTPUT>\n")
    for text in ["<INPUT>", "Input image path", "-Q, --quality <QUALITY>",
                 "Quality setting (1-100) [default: 80]", "-H, --max-height <MAX_HEIGHT>",
                 "--preserve-exif", "Watermark scale percentage (5-100) [default: 10]",
                 'comma-separated sizes, e.g. "16,32,64,128,256")',
                 "[default: bottom-right]", "[default: preserve]", "-q, --quiet", "-h, --help"]:
        assert text in r.stdout, text
    assert cli("convert", "--help").stdout == r.stdout


def test_failed_write_leaves_no_partial_file(cli, work):
    (work / "taken.png").mkdir()
    before = sorted(os.listdir(work))
    r = cli("convert", "photo.jpg", "taken.png")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: ")
    assert "Caused by:" in r.stderr
    assert sorted(os.listdir(work)) == before
    assert (work / "taken.png").is_dir() and os.listdir(work / "taken.png") == []


@pytest.mark.parametrize("source, output, extra", [
    ("multi.tiff", "multi.tif", []),
    ("anim.gif", "anim.GIF", []),
    ("cam.jpg", "cam.JPG", []),
    ("c2.jpg", "c2.png", ["-f", "jpg"]),
    ("cam.jpg", "./cam.jpeg", []),
    ("logo.png", "sub/../logo.PNG", []),
])
def test_output_that_becomes_the_input_is_refused(cli, work, source, output, extra):
    (work / "sub").mkdir(exist_ok=True)
    if not (work / source).exists():
        made = cli("convert", "logo.png", source)
        assert made.returncode == 0, made.stderr
    before = {name: (work / name).read_bytes() for name in os.listdir(work) if (work / name).is_file()}
    r = cli("convert", source, output, *extra)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: The output ")
    assert "is the input file" in r.stderr
    after = {name: (work / name).read_bytes() for name in os.listdir(work) if (work / name).is_file()}
    assert after == before


def test_output_named_exactly_as_the_input_replaces_it(cli, work):
    r = cli("convert", "logo.png", "logo.png", "-w", "32")
    assert r.returncode == 0, r.stderr
    assert "  Output: logo.png\n" in r.stdout
    assert images.png_size(work / "logo.png") == (32, 32)


def test_control_characters_in_printed_paths_are_escaped(cli, work):
    name = "a\x1b[31mb\nc.png"
    r = cli("convert", "logo.png", name, "-w", "16")
    assert r.returncode == 0, r.stderr
    assert "\x1b" not in r.stdout
    assert "  Output: a\\u{1b}[31mb\\nc.png\n" in r.stdout
    assert images.png_size(work / name) == (16, 16)
    missing = cli("convert", "no\x1b[2Jthing\a\nx.png", "x.png")
    assert missing.returncode == 1
    assert "\x1b" not in missing.stdout + missing.stderr
    assert "  Input:  no\\u{1b}[2Jthing\\u{7}\\nx.png\n" in missing.stdout
    # The error report escapes the name as the Input line does: the line feed in it does not
    # start a line of its own.
    assert missing.stderr == "Error: Input path does not exist: no\\u{1b}[2Jthing\\u{7}\\nx.png\n"
