"""Ctrl+C in the long subcommands: the run stops at its next check inside the image or AI
step and ends as the failure "Cancelled" (exit status 1), writing nothing more."""
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from conftest import binary, program_copy
from imagefiles import animated_gif, fast_png, noise_bmp

MODELS = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"
NOTICE = "⚠ Cancellation requested (Ctrl+C). Stopping..."


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupt(argv, env, cwd, ready, work=None):
    """Runs the program, sends SIGINT once `ready(pid, stdout, stderr)` holds, and returns
    (sent, exit status, stdout, stderr). A dict `work` gets the processor seconds the program
    had used when the signal went ("before") and after it, to its end ("after")."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=cwd)
    out_fd, err_fd = proc.stdout.fileno(), proc.stderr.fileno()
    text = {out_fd: b"", err_fd: b""}
    open_fds = set(text)
    sent = False
    deadline = time.monotonic() + 120
    while open_fds and time.monotonic() < deadline:
        ready_fds, _, _ = select.select(list(open_fds), [], [], 0.02)
        for fd in ready_fds:
            chunk = os.read(fd, 65536)
            if chunk:
                text[fd] += chunk
            else:
                open_fds.discard(fd)
        if not sent and proc.poll() is None:
            out, err = text[out_fd].decode("utf-8", "replace"), text[err_fd].decode("utf-8", "replace")
            if ready(proc.pid, out, err):
                before = cpu_seconds(proc.pid)
                proc.send_signal(signal.SIGINT)
                sent = True
    if work is None or proc.returncode is not None:  # the latter: ended before any signal
        proc.wait(timeout=60)
    else:
        waited = time.monotonic() + 60
        while (reaped := os.wait4(proc.pid, os.WNOHANG))[0] == 0 and time.monotonic() < waited:
            time.sleep(0.01)
        assert reaped[0] == proc.pid, "the program did not end"
        proc.returncode = os.waitstatus_to_exitcode(reaped[1])
        if sent:
            work["before"] = before
            work["after"] = reaped[2].ru_utime + reaped[2].ru_stime - before
    proc.stdout.close()
    proc.stderr.close()
    return sent, proc.returncode, text[out_fd].decode("utf-8", "replace"), text[err_fd].decode("utf-8", "replace")


def after_line(line, cpu=0.0):
    """Ready once `line` is on either stream and the process has spent `cpu` seconds."""
    return lambda pid, out, err: (line in out or line in err) and cpu_seconds(pid) >= cpu


def tiles(err):
    """(tile number, tile count) of every tile the upscaler logged."""
    return [(int(a), int(b)) for a, b in re.findall(r"AI: Tile (\d+)/(\d+) at", err)]


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    d = tmp_path_factory.mktemp("pictures")
    fast_png(d / "big.png", 6000, 6000)
    fast_png(d / "mid.png", 1200, 1000)
    return d


@pytest.fixture(scope="module")
def noise(tmp_path_factory):
    """48 MP of random pixels in a file that decodes at once: the encoders' work dwarfs the
    decoding's."""
    path = tmp_path_factory.mktemp("noise") / "noise.bmp"
    noise_bmp(path, 8000, 6000)
    return path


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    """A 12-MP animated WebP: its first frame comes with a delay and loop count, which the GIF
    output keeps."""
    tool = shutil.which("vips")
    if tool is None:
        pytest.skip("vips tool not installed")
    d = tmp_path_factory.mktemp("timed")
    animated_gif(d / "timed.gif", 4000, 3000, 2)
    subprocess.run([tool, "copy", f"{d / 'timed.gif'}[n=-1]", f"{d / 'timed.webp'}[effort=0,Q=20]"], check=True)
    return d / "timed.webp"


@pytest.fixture
def placed(tmp_path):
    """A copy of the program with the stand-in models beside it (where `thumbnail` looks)."""
    return program_copy(tmp_path / "bin", models=MODELS)


# One image or AI step under way when Ctrl+C comes: each ends at once as "Cancelled" and
# never reaches the lines and files that come after its step. The signal waits for the log
# line (standard error, written at once) that the step has begun; the upscales show the
# stop best: they log each tile, and stop before their last one.
CASES = {
    # The WebP encoder of a 36-MP picture runs for seconds: after the decoding's share of
    # processor time the signal comes inside it.
    "convert": (["convert", "{big}", "{out}/big.webp"], lambda pid, out, err: cpu_seconds(pid) >= 1.0,
                "Successfully converted"),
    # Dithering a 36-MP frame to its palette takes seconds: the signal comes once the palette
    # is chosen, and the frame is never finished.
    "convert-gif": (["-v", "convert", "{big}", "{out}/big.gif"], after_line("GIF: "), "GIF: frame dithered"),
    # A frame with timing (from an animated picture) goes through the same stoppable writer:
    # the signal comes once its palette is chosen, and the program stops its work there
    # rather than dithering the frame to its end.
    "convert-gif-timed": (["-v", "convert", "{timed}", "{out}/timed.gif"], after_line("GIF: "),
                          "GIF: frame dithered"),
    # The PNG, JPEG and BMP encoders say when they begin: the signal comes inside their work
    # (the PNG one once it has compressed for a while).
    "convert-png": (["-v", "convert", "{noise}", "{out}/noise.png"], after_line("PNG: ", cpu=1.0),
                    "Successfully converted"),
    "convert-jpeg": (["-v", "convert", "{noise}", "{out}/noise.jpg", "-Q", "100"], after_line("JPEG: "),
                     "Successfully converted"),
    "convert-bmp": (["-v", "convert", "{noise}", "{out}/noise.bmp"], after_line("BMP: "),
                    "Successfully converted"),
    # Icons: each size is resampled from the whole picture; the signal comes among them, once
    # two sizes are done (a time in processor seconds could still fall in the decoding, which
    # takes longer under the sanitizers).
    "convert-icons": (["-v", "convert", "{noise}", "{out}/app.ico", "--icon-sizes", ",".join(["256"] * 8)],
                      after_line("ICO: size 3 of 8"), "Successfully generated"),
    "ai-upscale": (["-v", "ai-upscale", "{mid}", "{out}/up.png", "-s", "4"], after_line("AI: Tile 2/"),
                   "Saving result..."),
    # Blending the blurred background back runs for seconds on a picture this size.
    "ai-blur": (["-v", "ai-blur", "{big}", "{out}/blur.png"], after_line("AI: Segmentation complete"),
                "Saving result..."),
    "ai-remove-background": (["-v", "ai-remove-background", "{big}", "{out}/cut.png"],
                             after_line("AI: Segmentation complete"), "Saving result..."),
    # Shrinking the picture to the model's side is most of the pass: the signal comes as the
    # pass begins, and the pass never reports.
    "ai-detect": (["-v", "ai-detect", "{big}"], after_line("AI-OP START"), "AI: Full-image pass"),
    "thumbnail": (["-v", "thumbnail", "{mid}", "{out}/thumb.png", "--ai-upscale", "4"], after_line("AI: Tile 2/"),
                  "Thumbnail generated"),
}


# Rows whose step ends the work at its next check: the program does less work after the
# signal than it had done before it, where running the step to its end costs several times
# that.
STOPS_ITS_WORK = {"convert-gif-timed", "convert-png", "convert-jpeg", "convert-bmp", "convert-icons"}


@pytest.mark.parametrize("name", CASES)
def test_ctrl_c_ends_a_long_subcommand_as_cancelled(cli, pictures, placed, request, tmp_path, name):
    args, ready, later = CASES[name]
    out = tmp_path / "out"
    out.mkdir()
    timed = request.getfixturevalue("timed") if "{timed}" in args else None
    noise = request.getfixturevalue("noise") if "{noise}" in args else None
    argv = [placed if name == "thumbnail" else binary()]
    argv += [a.format(big=pictures / "big.png", mid=pictures / "mid.png", timed=timed, noise=noise, out=out)
             for a in args]
    env = dict(cli.env, TARNWICK_MODELS_DIR=str(MODELS), TARNWICK_TILE_SIZE="256")
    work = {} if name in STOPS_ITS_WORK else None
    sent, status, stdout, stderr = interrupt(argv, env, cli.workdir, ready, work)
    assert sent, stdout + stderr
    assert status == 1, stdout + stderr
    assert NOTICE in stderr
    assert stderr.rstrip("\n").endswith("Error: Cancelled"), stderr[-2000:]
    assert later not in stdout and later not in stderr
    assert list(out.iterdir()) == []  # no output, and no partial file beside where it would be
    if work is not None:
        assert work["after"] < work["before"], work
    if "Tile" in stderr:
        seen = tiles(stderr)
        assert seen and max(n for n, _ in seen) < seen[0][1], seen


def test_quiet_ctrl_c_says_only_the_error(cli, pictures, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    argv = [binary(), "--quiet", "convert", str(pictures / "big.png"), str(out / "big.webp")]
    # Nothing is printed before the conversion: the signal waits for its CPU time alone.
    sent, status, stdout, stderr = interrupt(argv, cli.env, cli.workdir, lambda pid, o, e: cpu_seconds(pid) >= 1.0)
    assert sent and status == 1
    assert stdout == "" and stderr == "Error: Cancelled\n"
    assert list(out.iterdir()) == []


def many_pictures(folder, count, width=1200, height=900):
    folder.mkdir()
    fast_png(folder / "p000.png", width, height)
    for i in range(1, count):
        os.link(folder / "p000.png", folder / f"p{i:03}.png")


# The passes of `batch` around its conversions stop too: the object filter before them ends
# the run with nothing converted; the thumbnails pass after them keeps what it wrote.
def test_ctrl_c_ends_the_object_filter_of_a_batch(cli, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    total = 300
    many_pictures(src, total)
    argv = [binary(), "batch", "-i", str(src), "-o", str(out), "-f", "png",
            "--filter-by-objects", "--object-classes", "dog"]
    env = dict(cli.env, TARNWICK_MODELS_DIR=str(MODELS))
    sent, status, stdout, stderr = interrupt(argv, env, cli.workdir, after_line(" - No target objects"))
    assert sent, stdout + stderr
    assert status == 1, stdout + stderr
    assert stderr.rstrip("\n").endswith("Error: Cancelled"), stderr[-2000:]
    looked_at = stdout.count(" - No target objects") + stdout.count(" - Found: ")
    assert 0 < looked_at < total
    assert "Matched" not in stdout and "Results:" not in stdout
    assert not out.exists() or list(out.iterdir()) == []


def test_ctrl_c_ends_the_thumbnails_pass_of_a_batch(cli, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    total = 120
    many_pictures(src, total, 1600, 1200)
    argv = [binary(), "batch", "-i", str(src), "-o", str(out), "-f", "jpg", "--generate-thumbnails"]
    env = dict(cli.env, TARNWICK_MODELS_DIR=str(MODELS))
    first_thumbnail = re.compile(r"✓ p\d+ \[")
    sent, status, stdout, stderr = interrupt(
        argv, env, cli.workdir, lambda pid, o, e: "Generating thumbnails" in o and first_thumbnail.search(o))
    assert sent, stdout + stderr
    assert status == 1, stdout + stderr
    assert stderr.rstrip("\n").endswith("Error: Cancelled"), stderr[-2000:]
    # Every file was converted before the pass began, and the results say so.
    assert f"{total} files processed successfully" in stdout
    assert len(list(out.glob("*.jpg"))) == total
    made = sorted((out / "thumbnails").iterdir())
    assert 0 < len(made) < total
    assert all(p.read_bytes()[-2:] == b"\xff\xd9" for p in made)  # whole files only
    assert "thumbnails created" not in stdout
