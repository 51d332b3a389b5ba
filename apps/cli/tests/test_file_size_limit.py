"""A file-size limit (ulimit -f) met by each subcommand that writes files: the output that
would pass the limit fails as on a full disk ("File too large"), leaves no hidden partial
file, and the run ends with its report and exit status 1 instead of being killed."""
import json
import os
import pathlib
import resource
import subprocess

import pytest

from conftest import binary
from imagefiles import write_flat_png

MODELS = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", "build")) / "tests" / "models"
LIMIT = 64 * 1024  # bytes; every large output below is several times this, every small one far less


def noise_png(path, width, height):
    """Random RGB pixels: a PNG that no encoder can make much smaller."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")
    pathlib.Path(path).write_bytes(data)


@pytest.fixture
def scene(cli, tmp_path):
    """in/: a picture whose BMP is 270 KB and one whose BMP is a few hundred bytes; out/ empty."""
    src = tmp_path / "in"
    src.mkdir()
    write_flat_png(src / "big.png", 300, 300, (200, 60, 30))
    write_flat_png(src / "small.png", 8, 8, (20, 60, 200))
    noise_png(tmp_path / "noise.png", 300, 300)
    write_flat_png(tmp_path / "tiny.png", 100, 100, (200, 200, 200))
    (tmp_path / "out").mkdir()
    cli.env["TARNWICK_MODELS_DIR"] = str(MODELS)
    return tmp_path


def saved_job(src, out):
    return {"id": "big", "name": "Big", "input_directory": str(src), "output_directory": str(out),
            "settings": {"target_format": "bmp", "quality": 80, "preserve_exif": False, "auto_rotate": True,
                         "overwrite_existing": True},
            "filters": {"extensions": ["png"], "include_subdirectories": False},
            "created_at": "2026-01-01T00:00:00+00:00", "last_modified": "2026-01-01T00:00:00+00:00"}


def jobs_file(src, out):
    return f"""jobs:
  - id: big
    name: Big
    input_directory: {src}
    output_directory: {out}
    settings:
      target_format: bmp
      quality: 80
    filters:
      extensions: [png]
      include_subdirectories: false
"""


# Each subcommand: its arguments (built from the scene folder), what it leaves in out/, and
# the lines of its report that must still appear.
CASES = {
    "convert": (lambda d: ["convert", d / "in" / "big.png", d / "out" / "big.bmp"], [], []),
    "thumbnail": (lambda d: ["thumbnail", d / "noise.png", d / "out" / "thumb.png", "-w", "300", "-h", "300",
                             "-f", "png"], [], []),
    "ai-upscale": (lambda d: ["ai-upscale", d / "tiny.png", d / "out" / "up.bmp", "--scale", "4"], [], []),
    "ai-blur": (lambda d: ["ai-blur", d / "in" / "big.png", d / "out" / "blur.bmp"], [], []),
    "ai-remove-background": (lambda d: ["ai-remove-background", d / "in" / "big.png", d / "out" / "cut.bmp"], [], []),
    "batch": (lambda d: ["batch", "-i", d / "in", "-o", d / "out", "-f", "bmp"], ["small.bmp"],
              ["  1 files processed successfully", "  1 files failed"]),
    "job": (lambda d: ["job", "big", "-c", d / "jobs.yaml"], ["small.bmp"],
            ["  1 files processed successfully", "  1 files failed"]),
    "job-file": (lambda d: ["job-file", d / "job.json"], ["small.bmp"],
                 ["  1 files processed successfully", "  1 files failed"]),
}


@pytest.mark.parametrize("name", CASES)
def test_output_past_the_limit_fails_that_file_and_the_run_reports(cli, scene, name):
    args, left, report = CASES[name]
    (scene / "jobs.yaml").write_text(jobs_file(scene / "in", scene / "out"))
    (scene / "job.json").write_text(json.dumps(saved_job(scene / "in", scene / "out")))

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
    r = subprocess.run([binary(), *map(str, args(scene))], capture_output=True, text=True, env=cli.env,
                       cwd=cli.workdir, timeout=120, preexec_fn=limit)
    assert r.returncode == 1, f"status {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert "File too large" in r.stderr, r.stderr
    assert sorted(os.listdir(scene / "out")) == left, "partial or unexpected files"
    lines = r.stdout.splitlines()
    for line in report:
        assert line in lines, r.stdout
    if report:
        assert r.stderr.rstrip().endswith("Error: 1 files failed to process"), r.stderr
