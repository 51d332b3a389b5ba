"""`batch --config`: the configuration file's settings and how they meet the options."""
import pytest

from imagefiles import gradient_folder, read_png


@pytest.fixture
def src(tmp_path):
    return gradient_folder(tmp_path)


@pytest.mark.parametrize("name, text", [
    ("c.yaml", "target_format: png\nquality: 60\nmax_width: 50\n"),
    ("c.json", '{"target_format": "png", "quality": 60, "max_width": 50}'),
    ("c.toml", 'target_format = "png"\nquality = 60\nmax_width = 50\n'),
])
def test_config_file_gives_format_and_sizes_in_every_syntax(cli, src, tmp_path, name, text):
    cfg = tmp_path / name
    cfg.write_text(text)
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", cfg, "--max-width", "20")
    assert r.returncode == 0, r.stderr
    assert read_png(tmp_path / "out" / "a.png")[:2] == (50, 25)  # the file's bound wins


def test_format_option_wins_over_the_file(cli, src, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("target_format: webp\nquality: 60\n")
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", cfg, "-f", "png")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "a.png").is_file()


def test_config_errors_leave_the_output_folder_made(cli, src, tmp_path):
    missing = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", tmp_path / "none.yaml")
    assert missing.returncode == 1 and "Error: Failed to read config file" in missing.stderr
    bad = tmp_path / "bad.json"
    bad.write_text('{"quality": 60}')
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", bad)
    assert r.returncode == 1
    assert "Error: Failed to parse JSON config" in r.stderr and "missing field `target_format`" in r.stderr
    assert (tmp_path / "out").is_dir()
    other = tmp_path / "c.ini"
    other.write_text("x")
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", other)
    assert "Error: Unsupported config file format: ini" in r.stderr
