"""Whole-program tests of `batch`: collection, formats, the output folder fallback,
failures and colliding outputs, and Ctrl+C under a terminal."""
import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import time

import pytest

from conftest import binary
from imagefiles import fast_png, webp_size, write_flat_png, write_png
from images import kind, png_size


def gradient_png(path, width=64, height=48):
    write_png(path, width, height, lambda x, y: ((x * 4) % 256, (y * 5) % 256, 128))


def webp_is_whole(path):
    data = path.read_bytes()
    return data[:4] == b"RIFF" and data[8:12] == b"WEBP" and struct.unpack("<I", data[4:8])[0] + 8 == len(data)


@pytest.fixture
def folders(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    return src, out


def test_converts_every_image_below_the_folder_into_the_same_layout(cli, folders):
    src, out = folders
    (src / "sub" / "deeper").mkdir(parents=True)
    gradient_png(src / "a.png")
    gradient_png(src / "B.PNG")
    gradient_png(src / "sub" / "c.png")
    gradient_png(src / "sub" / "deeper" / "d.png")
    (src / "notes.txt").write_text("not an image")
    r = cli("batch", "-i", src, "-o", out, "-f", "WebP", "-r")
    assert r.returncode == 0, r.stderr
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert written == ["B.webp", "a.webp", "sub/c.webp", "sub/deeper/d.webp"]
    assert all(kind(out / w) == "webp" for w in written)
    assert "Found 4 files to process" in r.stdout
    assert "  4 files processed successfully" in r.stdout
    assert "Throughput:" in r.stdout and "Performance Metrics:" in r.stdout

    flat = cli("batch", "-i", src, "-o", out / "flat", "-f", "png")
    assert flat.returncode == 0, flat.stderr
    assert sorted(p.name for p in (out / "flat").iterdir()) == ["B.png", "a.png"]


def test_pattern_matches_file_names_case_sensitively(cli, folders):
    src, out = folders
    for name in ("IMG_001.png", "img_002.png", "IMG_003.PNG"):
        gradient_png(src / name)
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "-p", "IMG_*.png")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in out.iterdir()) == ["IMG_001.png"]

    bad = cli("batch", "-i", src, "-o", out, "-f", "png", "-p", "[IMG")
    assert bad.returncode == 1
    assert "Error: Pattern syntax error near position 0: invalid range pattern" in bad.stderr


@pytest.mark.parametrize("args, message", [
    (["-f", "jpeg2000"], "Error: Unsupported format: jpeg2000"),
    ([], "Error: Target format must be specified via --format or config file"),
])
def test_format_errors(cli, folders, args, message):
    src, out = folders
    gradient_png(src / "a.png")
    r = cli("batch", "-i", src, "-o", out, *args)
    assert r.returncode == 1
    assert message in r.stderr
    assert out.is_dir()  # the output folder is made before the format is looked at


def test_input_checks_and_empty_folders(cli, tmp_path):
    missing = cli("batch", "-i", tmp_path / "nope", "-o", tmp_path / "out", "-f", "png")
    assert missing.returncode == 1
    assert f"Input directory does not exist: {tmp_path / 'nope'}" in missing.stderr
    (tmp_path / "file.png").write_bytes(b"x")
    not_dir = cli("batch", "-i", tmp_path / "file.png", "-o", tmp_path / "out", "-f", "png")
    assert "Input path is not a directory" in not_dir.stderr
    (tmp_path / "empty").mkdir()
    empty = cli("batch", "-i", tmp_path / "empty", "-o", tmp_path / "out", "-f", "png", "-p", "[bad")
    assert empty.returncode == 0
    assert "No matching files found" in empty.stdout


@pytest.mark.parametrize("args", [[], ["-Q", "256"], ["-i", "x", "--threads", "-1"]])
def test_usage_errors(cli, args):
    r = cli("batch", *args)
    assert r.returncode == 2
    assert r.stdout == ""


def test_failed_file_is_reported_and_fails_the_run_while_others_are_written(cli, folders):
    src, out = folders
    gradient_png(src / "good1.png")
    gradient_png(src / "good2.png")
    (src / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")
    r = cli("batch", "-i", src, "-o", out, "-f", "jpg")
    assert r.returncode == 1
    assert "  2 files processed successfully" in r.stdout
    assert "  1 files failed" in r.stdout
    assert f"Error: {src / 'broken.png'} - " in r.stderr
    assert r.stderr.rstrip().endswith("Error: 1 files failed to process")
    assert sorted(p.name for p in out.iterdir()) == ["good1.jpg", "good2.jpg"]


def converted(cli, target, width, height):
    """An image of another format, made by the program itself from a PNG."""
    made = target.parent.parent / f"made-{target.name}.png"
    gradient_png(made, width, height)
    r = cli("convert", made, target)
    assert r.returncode == 0, r.stderr
    made.unlink()


def test_inputs_that_share_an_output_name_get_the_next_free_names_in_listing_order(cli, folders):
    src, out = folders
    (src / "b.gif").write_bytes(b"GIF89a broken")  # fails to decode, keeps its name all the same
    gradient_png(src / "b.png", 30, 20)
    gradient_png(src / "b_2.png", 20, 10)  # its own name stays its own
    (src / "sub").mkdir()
    converted(cli, src / "sub" / "c.jpg", 12, 8)
    gradient_png(src / "sub" / "c.png", 14, 8)
    gradient_png(src / "c.png", 16, 8)  # same name in another folder: no clash
    listed = os.listdir(src)
    b_first = "b.gif" if listed.index("b.gif") < listed.index("b.png") else "b.png"
    sub_listed = os.listdir(src / "sub")
    c_first = "c.jpg" if sub_listed.index("c.jpg") < sub_listed.index("c.png") else "c.png"
    expected = {"b_2.webp": (20, 10), "c.webp": (16, 8),
                "sub/c.webp": {"c.jpg": (12, 8), "c.png": (14, 8)}[c_first],
                "sub/c_2.webp": {"c.jpg": (14, 8), "c.png": (12, 8)}[c_first]}
    if b_first == "b.png":
        expected["b.webp"] = (30, 20)
    else:
        expected["b_3.webp"] = (30, 20)

    for run in range(2):  # a second run over the same folder writes the same files again
        r = cli("batch", "-i", src, "-o", out, "-f", "webp", "-r")
        assert r.returncode == 1, r.stderr
        assert "  5 files processed successfully" in r.stdout and "  1 files failed" in r.stdout
        assert f"Error: {src / 'b.gif'} - " in r.stderr
        assert "is also the output of" not in r.stderr
        written = {str(p.relative_to(out)): webp_size(p) for p in out.rglob("*") if p.is_file()}
        assert written == expected, (run, r.stdout)
        notes = sorted(line for line in r.stdout.splitlines() if line.startswith("Note: "))
        b_second = "b.png" if b_first == "b.gif" else "b.gif"
        c_second = "c.png" if c_first == "c.jpg" else "c.jpg"
        assert notes == sorted([
            f"Note: {src / b_second} is written to {out / 'b_3.webp'} ({out / 'b.webp'} is the output of {src / b_first})",
            f"Note: {src / 'sub' / c_second} is written to {out / 'sub' / 'c_2.webp'} "
            f"({out / 'sub' / 'c.webp'} is the output of {src / 'sub' / c_first})",
        ]), r.stdout


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


# An output folder inside the input folder is never read: the second and third runs give
# the files of the first, whether it is given as its own path or through a link to it.
@pytest.mark.parametrize("through_link", [False, True])
def test_rerun_into_an_output_folder_inside_the_input_gives_the_same_files(cli, folders, tmp_path, through_link):
    src, _ = folders
    (src / "sub").mkdir()
    gradient_png(src / "a.png")
    gradient_png(src / "sub" / "b.png", 30, 20)
    out = src / "webp"
    given = out
    if through_link:
        out.mkdir()
        given = tmp_path / "link"
        given.symlink_to(out)
    runs = [cli("batch", "-i", src, "-o", given, "-f", "webp", "-r") for _ in range(3)]
    for r in runs:
        assert r.returncode == 0, r.stderr
        assert "Found 2 files to process" in r.stdout
        assert "Note:" not in r.stdout
    assert sorted(tree(out)) == ["a.webp", "sub/b.webp"]


# In place (output folder = input folder) each image already in the target format would be
# its own output: it is left out with a note, not counted as failed, and never rewritten.
# The other images' outputs never replace a file of the run: a rerun gives them new names.
def test_in_place_runs_skip_each_file_that_would_be_its_own_output(cli, folders):
    src, _ = folders
    converted(cli, src / "a.gif", 10, 10)
    gradient_png(src / "a.png", 30, 20)
    gradient_png(src / "c.png", 12, 8)
    before = {n: (src / n).read_bytes() for n in ["a.gif", "a.png", "c.png"]}
    r = cli("batch", "-i", src, "-o", src, "-f", "png")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert f"Note: {src / 'a.png'} is skipped: its output would be the file itself" in r.stdout
    assert f"Note: {src / 'c.png'} is skipped: its output would be the file itself" in r.stdout
    assert f"Note: {src / 'a.gif'} is written to {src / 'a_2.png'} ({src / 'a.png'} is an input file)" in r.stdout
    assert "Found 3 files to process" in r.stdout
    assert "  1 files processed successfully" in r.stdout and "failed" not in r.stdout
    assert {n: (src / n).read_bytes() for n in before} == before
    assert png_size(src / "a_2.png") == (10, 10)

    again = cli("batch", "-i", src, "-o", src, "-f", "png")
    assert again.returncode == 0, again.stderr
    assert f"Note: {src / 'a_2.png'} is skipped: its output would be the file itself" in again.stdout
    assert f"Note: {src / 'a.gif'} is written to {src / 'a_3.png'} ({src / 'a.png'} is an input file)" in again.stdout
    assert {n: (src / n).read_bytes() for n in before} == before


def test_control_characters_in_file_names_are_escaped_in_every_line(cli, folders, tmp_path):
    src, out = folders
    odd = "p\nq\x1b[2J"
    gradient_png(src / f"{odd}.png", 30, 20)
    converted(cli, src / f"{odd}.gif", 10, 10)
    (src / "bad\nname.png").write_bytes(b"not an image")
    shown_src = str(src)
    second = max((f"{odd}.png", f"{odd}.gif"), key=os.listdir(src).index)[len(odd):]

    failed = cli("batch", "-i", src, "-o", out / "a", "-f", "jpg")
    assert failed.returncode == 1
    escaped = "p\\nq\\u{1b}[2J"
    assert f"Note: {shown_src}/{escaped}{second} is written to {out / 'a'}/{escaped}_2.jpg " in failed.stdout
    assert any(line.startswith(f"Error: {shown_src}/bad\\nname.png - Failed to load image: ")
               for line in failed.stderr.splitlines()), failed.stderr

    (src / "bad\nname.png").unlink()
    r = cli("batch", "-i", src, "-o", out / "b", "-f", "png", "--generate-thumbnails",
            env={"TARNWICK_MODELS_DIR": str(MODELS)})
    assert r.returncode == 0, r.stderr
    assert f"  ✓ {escaped} [center]" in r.stdout.splitlines()
    assert f"  ✓ {escaped}_2 [center]" in r.stdout.splitlines()
    for text in (failed.stdout, failed.stderr, r.stdout, r.stderr):
        assert "\x1b" not in text
        assert not any(line.startswith(("q", "name.png")) for line in text.splitlines()), text


def settings_file(cli, content):
    folder = cli.home / "appdata" / "Tarnwick"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.json").write_text(content)


NO_OUTPUT = ("Error: No output directory specified. Use --output or configure a custom output "
             "folder in the desktop settings.")


@pytest.mark.parametrize("settings, ok", [
    ({"output": {"use_custom_output_dir": True, "custom_output_dir": "SAVED"}}, True),
    ({"output": {"use_custom_output_dir": False, "custom_output_dir": "SAVED"}}, False),
    ({"output": {"use_custom_output_dir": True, "custom_output_dir": None}}, False),
    (None, False),
    ("{not json", False),
])
def test_output_folder_falls_back_to_the_saved_custom_folder(cli, folders, tmp_path, settings, ok):
    src, _ = folders
    gradient_png(src / "a.png")
    saved = tmp_path / "saved"
    if isinstance(settings, dict):
        settings_file(cli, json.dumps(settings).replace("SAVED", str(saved)))
    elif isinstance(settings, str):
        settings_file(cli, settings)
    r = cli("batch", "-i", src, "-f", "png")
    if ok:
        assert r.returncode == 0, r.stderr
        assert (saved / "a.png").is_file()
    else:
        assert r.returncode == 1
        assert NO_OUTPUT in r.stderr


def test_missing_output_is_reported_before_a_missing_input(cli, tmp_path):
    r = cli("batch", "-i", tmp_path / "nope", "-f", "png")
    assert NO_OUTPUT in r.stderr


def test_quiet_prints_nothing_but_still_fails(cli, folders):
    src, out = folders
    gradient_png(src / "a.png")
    (src / "bad.png").write_bytes(b"junk")
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "--progress", "-q")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.strip() == "Error: 1 files failed to process"
    assert (out / "a.png").is_file()


def test_bar_is_not_drawn_when_standard_error_is_not_a_terminal(cli, folders):
    src, out = folders
    gradient_png(src / "a.png")
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "--progress")
    assert r.returncode == 0
    assert "1/1" not in r.stderr and "Complete" not in r.stderr


def test_max_width_shrinks_and_target_width_sets_the_size(cli, folders):
    src, out = folders
    gradient_png(src / "a.png", 200, 100)
    r = cli("batch", "-i", src, "-o", out / "max", "-f", "png", "--max-width", "50")
    assert r.returncode == 0, r.stderr
    from imagefiles import read_png
    assert read_png(out / "max" / "a.png")[:2] == (50, 25)
    r = cli("batch", "-i", src, "-o", out / "target", "-f", "png", "--target-width", "400")
    assert r.returncode == 0, r.stderr
    assert read_png(out / "target" / "a.png")[:2] == (400, 200)


MODELS = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"


# The AI route keeps its intermediate images in a private temporary folder; both routes
# write each output through a hidden file beside it.
@pytest.mark.parametrize("route", [[], ["--ai-background-effect", "blur"]], ids=["direct", "ai"])
def test_ctrl_c_under_a_terminal_finishes_running_files_and_starts_no_more(cli, folders, tmp_path, route):
    src, out = folders
    fast_png(src / "f000.png", 1600, 1200)
    total = 300
    for i in range(1, total):
        os.link(src / "f000.png", src / f"f{i:03}.png")
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    master, slave = pty.openpty()
    env = dict(cli.env)
    env["TERM"] = "xterm"
    env["TMPDIR"] = str(scratch)
    env["TARNWICK_MODELS_DIR"] = str(MODELS)
    proc = subprocess.Popen([binary(), "batch", "-i", str(src), "-o", str(out), "-f", "webp",
                             "--threads", "2", "--progress", *route],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                            env=env, cwd=cli.workdir)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    sent = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        if not sent and b"/300" in seen and any(f"] {n}/300".encode() in seen for n in range(4, 200)):
            proc.send_signal(signal.SIGINT)
            sent = True
        if sent and proc.poll() is not None:
            break
    stdout, _ = proc.communicate(timeout=60)
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                break
            chunk = os.read(master, 65536)
            if not chunk:
                break
            seen += chunk
    except OSError:
        pass
    os.close(master)
    text = seen.decode("utf-8", "replace")
    assert sent, text[-2000:]
    assert text.count("⚠ Cancellation requested (Ctrl+C). Finishing current file...") == 1
    assert "Failed to load AI models" not in text
    assert "Complete" in text
    out_text = stdout.decode()
    done = int(out_text.split(" files processed successfully")[0].split()[-1])
    # The files under way end as successes or, stopped by the flag, as failures without a line.
    failed = int(out_text.split(" files failed")[0].split()[-1]) if " files failed" in out_text else 0
    assert proc.returncode == (1 if failed else 0), text[-2000:]
    if failed:
        assert f"Error: {failed} files failed to process" in text
    assert "Error: " + str(src) not in text
    assert 0 < done and done + failed < total
    # Scripts read the results block: after Ctrl+C it has the same lines as any other run.
    block = out_text[out_text.index("\nResults:\n"):].splitlines()
    # (GPU lines appear only where a GPU is found)
    assert [re.sub(r"-?[0-9.]+", "N", line) for line in block if not line.startswith("  GPU ")] == [
        "", "Results:", "  N files processed successfully"] + (["  N files failed"] if failed else []) + [
        "  Elapsed time: Ns", "  Throughput: N files/sec", "", "Performance Metrics:", "  CPU Usage: N%",
        "  Memory: N MB (Peak: N MB)"], out_text
    written = sorted(out.iterdir())
    assert len(written) == done  # no temporary or partial file is left beside the outputs
    assert all(p.suffix == ".webp" and webp_is_whole(p) for p in written)
    assert list(scratch.iterdir()) == []


def test_object_filter_takes_classes_from_every_occurrence_and_drops_what_it_cannot_check(cli, folders):
    src, out = folders
    gradient_png(src / "a.png")
    (src / "b.png").write_bytes(b"not an image")
    write_flat_png(src / "red.png", 40, 30, (230, 20, 20))  # the stand-in detector's person
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "--filter-by-objects",
            "--object-classes", "cat,dog", "--object-classes", "person",
            env={"TARNWICK_MODELS_DIR": str(MODELS)})
    assert r.returncode == 0, r.stderr
    assert "Filtering by object classes: cat, dog, person" in r.stdout
    assert "✗ Failed to load b.png: " in r.stderr
    assert "✗ a.png - No target objects" in r.stdout
    assert "✓ red.png - Found: person (90%)" in r.stdout
    assert "Matched 1 files after filtering" in r.stdout
    assert sorted(p.name for p in out.iterdir()) == ["red.png"]


# A filter that cannot detect anything has failed: the run ends before any file is looked at,
# and the cause names the missing model.
def test_object_filter_without_its_model_ends_the_run_before_any_file(cli, folders, tmp_path):
    src, out = folders
    gradient_png(src / "a.png")
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "--filter-by-objects", "--object-classes", "dog",
            env={"TARNWICK_MODELS_DIR": str(tmp_path / "no-models")})
    assert r.returncode == 1
    assert r.stderr.endswith("Error: Failed to initialize AI processor for object detection\n\nCaused by:\n"
                             "    YOLOX-S model not loaded\n"), r.stderr
    assert "a.png" not in r.stdout + r.stderr
    assert "No files matched" not in r.stdout
    assert list(out.iterdir()) == []


# Each program words a failed AI step as its own users read it: `batch` says "AI upscaling
# failed", with the model's message after it.
def test_ai_step_failure_line_carries_the_batch_text(cli, folders, tmp_path):
    src, out = folders
    gradient_png(src / "a.png")
    r = cli("batch", "-i", src, "-o", out, "-f", "png", "--ai-upscale",
            env={"TARNWICK_MODELS_DIR": str(tmp_path / "no-models")})
    assert r.returncode == 1
    assert f"Error: {src / 'a.png'} - AI upscaling failed: Upscale model not loaded" in r.stderr.splitlines()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Ctrl+C reaches a conversion under way: a large photo whose WebP encoding takes many seconds
# ends as a failure that prints no line, instead of running to its end.
def test_ctrl_c_stops_a_running_conversion(cli, folders):
    src, out = folders
    fast_png(src / "big.png", 6000, 6000)
    proc = subprocess.Popen([binary(), "batch", "-i", str(src), "-o", str(out), "-f", "webp"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=cli.env, cwd=cli.workdir)
    # The conversion is under way once the process has spent a second on it (start-up and
    # the file collection take a fraction of that).
    deadline = time.monotonic() + 60
    while proc.poll() is None and cpu_seconds(proc.pid) < 1.0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert proc.poll() is None, "the conversion ended before it could be interrupted"
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    text = stdout.decode()
    assert proc.returncode == 1, stderr.decode()
    assert "⚠ Cancellation requested (Ctrl+C). Finishing current file..." in stderr.decode()
    assert "0 files processed successfully" in text
    assert "1 files failed" in text
    assert "big.png" not in stderr.decode()  # a cancelled file prints no error line
    assert stderr.decode().strip().endswith("Error: 1 files failed to process")
    assert list(out.iterdir()) == []


# A photo stored sideways with its EXIF orientation comes out upright on every route, the AI
# steps included.
@pytest.mark.parametrize("route,size", [([], (240, 360)), (["--ai-upscale"], (480, 720)),
                                        (["--ai-background-effect", "remove"], (240, 360))],
                         ids=["plain", "upscale", "background"])
def test_sideways_photo_comes_out_upright(cli, folders, examples, route, size):
    src, out = folders
    shutil.copy(examples / "portrait.jpg", src / "portrait.jpg")
    r = cli("batch", "-i", src, "-o", out, "-f", "png", *route, env={"TARNWICK_MODELS_DIR": str(MODELS)})
    assert r.returncode == 0, r.stderr
    assert "Failed to load AI models" not in r.stderr
    from images import png_size
    assert png_size(out / "portrait.png") == size


# "--preserve-exif" keeps the photo's EXIF fields on every route, the AI steps included, and
# leaves out the orientation that the upright pixels now carry.
@pytest.mark.parametrize("route", [[], ["--ai-upscale"], ["--ai-background-effect", "blur"]],
                         ids=["plain", "upscale", "background"])
def test_preserve_exif_keeps_the_fields_on_every_route(cli, folders, examples, route):
    from images import exif_tiff, jpeg_exif_ifd0, with_exif
    src, out = folders
    photo = (examples / "photo.jpg").read_bytes()
    (src / "photo.jpg").write_bytes(with_exif(photo, exif_tiff([(271, "Cam"), (274, 6)])))
    r = cli("batch", "-i", src, "-o", out, "-f", "jpg", "--preserve-exif", *route,
            env={"TARNWICK_MODELS_DIR": str(MODELS)})
    assert r.returncode == 0, r.stderr
    assert "Failed to load AI models" not in r.stderr
    assert jpeg_exif_ifd0(out / "photo.jpg") == {271: "Cam"}


def ai_batch(src, out, scratch, cli):
    env = dict(cli.env)
    env["TMPDIR"] = str(scratch)
    env["TARNWICK_MODELS_DIR"] = str(MODELS)
    return subprocess.Popen([binary(), "-q", "batch", "-i", str(src), "-o", str(out), "-f", "webp",
                             "--ai-background-effect", "blur"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=cli.workdir)


def run_folders(tmp_path, *names):
    """Folders below tmp_path; all but the output folder ("out") made here."""
    folders = [tmp_path / n for n in names]
    for d in folders:
        if d.name != "out":
            d.mkdir()
    return folders


def photos(folder, stem, count):
    """`count` large photos that take the AI route a while each (links to one file)."""
    fast_png(folder / f"{stem}00.png", 1600, 1200)
    for i in range(1, count):
        os.link(folder / f"{stem}00.png", folder / f"{stem}{i:02}.png")


def wait_for(condition, proc, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert proc.poll() is None, f"the run ended before {what}"
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


# A run killed with SIGKILL cleans nothing up; the next run that writes into the same output
# folder removes what it left, but never what a live run holds, nor a user's file that only
# looks like ours. (The AI steps keep their pixels in memory: a batch makes no private folder.)
def test_leftovers_of_a_killed_run_are_removed_by_the_next_run_and_live_ones_stay(cli, tmp_path):
    import fcntl
    big, small, out, scratch = run_folders(tmp_path, "big", "small", "out", "scratch")
    photos(big, "f", 40)
    gradient_png(small / "s.png")

    killed = ai_batch(big, out, scratch, cli)
    wait_for(lambda: out.is_dir() and any(p.suffix == ".webp" for p in out.iterdir()), killed, "an output")
    killed.kill()
    killed.wait()
    assert not any(p.name.startswith("tarnwick-batch-") for p in scratch.iterdir())

    # What a killed writer leaves beside its outputs, a file a live writer holds, and a user's
    # files with similar names.
    (out / ".f07.webp.tarnwick-Qx81Lm.tmp").write_bytes(b"half")
    held = open(out / ".f08.webp.tarnwick-Hd62Pz.tmp", "wb")
    fcntl.flock(held, fcntl.LOCK_EX)
    user_files = [out / ".f09.webp.Qx81Lm.tmp", out / "f09.webp.tarnwick-Qx81Lm.tmp", scratch / "tarnwick-batch-notes"]
    for p in user_files:
        p.write_text("mine")
    try:
        r = ai_batch(small, out, scratch, cli)
        _, err = r.communicate(timeout=120)
        assert r.returncode == 0, err
        names = {p.name for p in out.iterdir()}
        assert ".f07.webp.tarnwick-Qx81Lm.tmp" not in names
        assert ".f08.webp.tarnwick-Hd62Pz.tmp" in names
        assert all(p.read_text() == "mine" for p in user_files)
        assert webp_is_whole(out / "s.webp")
    finally:
        held.close()


def test_two_runs_into_one_folder_leave_each_other_alone(cli, tmp_path):
    first, second, out, scratch = run_folders(tmp_path, "first", "second", "out", "scratch")
    photos(first, "a", 6)
    for i in range(3):
        gradient_png(second / f"b{i}.png")

    a = ai_batch(first, out, scratch, cli)
    wait_for(lambda: out.is_dir() and any(p.suffix == ".webp" for p in out.iterdir()), a, "an output")
    b = ai_batch(second, out, scratch, cli)  # sweeps the output folder while the first run works in it
    _, b_err = b.communicate(timeout=120)
    _, a_err = a.communicate(timeout=120)
    assert (a.returncode, b.returncode) == (0, 0), a_err + b_err
    written = sorted(p.name for p in out.iterdir())
    assert written == [f"a{i:02}.webp" for i in range(6)] + [f"b{i}.webp" for i in range(3)]
    assert all(webp_is_whole(out / n) for n in written)
    assert list(scratch.iterdir()) == []


# Every default thread count comes from the processors the process may use, not from the
# processors the machine has: under taskset the pool and the model sessions shrink with it.
def test_default_thread_counts_follow_the_processors_the_run_may_use(cli, folders):
    src, out = folders
    gradient_png(src / "a.png")
    gradient_png(src / "b.png")
    cpus = sorted(os.sched_getaffinity(0))[:2]
    pinned = ["taskset", "-c", ",".join(map(str, cpus)), binary(), "--verbose", "batch", "-i", str(src)]
    env = dict(cli.env, TARNWICK_MODELS_DIR=str(MODELS))
    direct = subprocess.run(pinned + ["-o", str(out / "direct"), "-f", "png"],
                            capture_output=True, text=True, env=env, cwd=cli.workdir, timeout=120)
    assert direct.returncode == 0, direct.stderr
    assert f"Batch: {len(cpus)} worker threads" in direct.stderr
    ai = subprocess.run(pinned + ["-o", str(out / "ai"), "-f", "png", "--ai-background-effect", "blur"],
                        capture_output=True, text=True, env=env, cwd=cli.workdir, timeout=120)
    assert ai.returncode == 0, ai.stderr
    assert f"AI: ORT session intra-op threads: {len(cpus)}" in ai.stderr
