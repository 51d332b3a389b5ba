"""The formats subcommand: table, detailed table, card and JSON views."""
import json

import pytest

KEYS = ["jpg", "png", "webp", "tiff", "bmp", "gif", "ico"]


def table_rows(text):
    return [line for line in text.splitlines() if line.split(" ")[0] in KEYS]


def test_table(cli):
    r = cli("formats")
    assert r.returncode == 0 and r.stderr == ""
    lines = r.stdout.split("\n")
    assert lines[0] == "" and lines[1] == "Supported Image Formats"
    assert lines[2] == "=" * 80
    assert lines[3] == "Format   Name            Read     Write    Transparency Quality "
    assert lines[4] == "-" * 80
    rows = table_rows(r.stdout)
    assert len(rows) == 7
    assert "jpg      JPEG            ✓        ✓        ✗            ✓       " in rows
    assert "png      PNG             ✓        ✓        ✓            ✗       " in rows
    assert r.stdout.endswith("=" * 80 + "\nTotal formats: 7\n\n")


@pytest.mark.parametrize("args", [["-o", "plain"], ["--output", "JSON"], ["-o", "table"],
                                  ["-v"], ["--no-color"]])
def test_other_output_values_print_the_table(cli, args):
    assert cli("formats", *args).stdout == cli("formats").stdout


def test_quiet_keeps_only_rows(cli):
    for args in (["--quiet", "formats"], ["formats", "-q"]):
        r = cli(*args)
        assert r.returncode == 0
        assert r.stdout == "".join(row + "\n" for row in table_rows(cli("formats").stdout))
        assert r.stderr == ""


def test_detailed_lists_limitations_under_each_row(cli):
    out = cli("formats", "-d").stdout
    assert "jpg      JPEG" in out
    block = out.split("bmp      BMP")[1].split("gif      GIF")[0]
    assert block.splitlines()[1:] == [
        "  Limitations:", "    - No compression", "    - Extremely large files",
        "    - No transparency", "    - No EXIF support", "    - Legacy format - not recommended", ""]


@pytest.mark.parametrize("name, title", [("JPG", "JPEG"), ("jpeg", "JPEG"), ("tif", "TIFF"),
                                         ("ICO", "ICO"), ("webp", "WebP")])
def test_card(cli, name, title):
    r = cli("formats", "-f", name, "-d")
    assert r.returncode == 0
    lines = r.stdout.split("\n")
    assert lines[0] == "" and lines[1] == title and lines[2] == "=" * 40
    assert r.stdout == cli("formats", "--format", name, "-q").stdout  # -d / -q change nothing


def test_card_fields(cli):
    assert cli("formats", "-f", "jpg").stdout == (
        "\nJPEG\n" + "=" * 40 + "\n"
        "Extension:        jpg\n"
        "MIME Type:        image/jpeg\n"
        "Can Read:         ✓\n"
        "Can Write:        ✓\n"
        "Transparency:     ✗\n"
        "Quality Control:  ✓\n"
        "Animation:        ✗\n"
        "EXIF Metadata:    ✓\n"
        "Quality Range:    1-100 (recommended: 80)\n"
        "Max Dimensions:   65535x65535\n"
        "Compression:      ~10%\n"
        "\nLimitations:\n"
        "  • No transparency support\n"
        "  • Lossy compression only\n"
        "  • Quality degrades with re-encoding\n\n")
    png = cli("formats", "-f", "png").stdout
    assert "Max Dimensions:   Unlimited\n" in png and "Quality Range" not in png
    assert "Compression:      ~8%\n" in cli("formats", "-f", "webp").stdout


def test_json_list(cli):
    r = cli("formats", "-o", "json", "-d", "-q")
    data = json.loads(r.stdout)
    assert [e["format"] for e in data] == KEYS
    for e in data:
        assert list(e.keys()) == sorted(e.keys()) == [
            "can_read", "can_write", "format", "name", "supports_quality", "supports_transparency"]
    assert r.stdout.startswith('[\n  {\n    "can_read": true,')
    assert r.stdout.endswith("}\n]\n")


def test_json_record(cli):
    r = cli("formats", "-f", "ico", "-o", "json")
    data = json.loads(r.stdout)
    assert list(data.keys()) == [
        "format", "can_read", "can_write", "supports_transparency", "supports_quality",
        "quality_range", "supports_animation", "supports_exif", "supports_lossless",
        "supports_lossy", "supports_watermark", "supports_resize", "max_dimensions",
        "typical_compression", "limitations"]
    assert data["format"] == "ico" and data["max_dimensions"] == [256, 256]
    assert data["quality_range"] is None
    assert '"typical_compression": 1.0,' in r.stdout
    png = json.loads(cli("formats", "-f", "png", "-o", "json").stdout)
    assert png["max_dimensions"] is None and png["typical_compression"] == 0.5


@pytest.mark.parametrize("name", ["heic", "avif", "", " png"])
def test_unknown_format_is_a_run_error(cli, name):
    r = cli("formats", "-f", name)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Error: Unknown format: {name}\n"


def test_usage_errors(cli):
    assert cli("formats", "extra").returncode == 2
    assert cli("formats", "-f").returncode == 2
    assert cli("formats", "-o", "json", "-o", "table").returncode == 2
    r = cli("help", "formats")
    assert r.returncode == 0
    assert "-f, --format <FORMAT>  Show specific format details" in r.stdout
    assert "[default: table]" in r.stdout
