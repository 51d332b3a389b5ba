"""Configuration files as `validate`, `batch -c` and `job -c` read them: what YAML and TOML
allow, and hostile texts answered with a message, never a crash."""
import json

import pytest

from imagefiles import gradient_folder, read_png


@pytest.fixture
def src(tmp_path):
    return gradient_folder(tmp_path)


def each_command(cli, tmp_path, cfg):
    """The three commands that read a configuration file, each on `cfg`."""
    empty = tmp_path / "empty"
    empty.mkdir(exist_ok=True)
    return {
        "validate": cli("validate", cfg, "-o", "json"),
        "batch": cli("batch", "-i", empty, "-o", tmp_path / "out", "-c", cfg),
        "job": cli("job", "-c", cfg, "--list"),
    }


DEEP_TOML = {
    "dotted key": "x" + ".x" * 40000 + " = 1\n",
    "table header": "[x" + ".x" * 40000 + "]\n",
    "array of tables header": "[[x" + ".x" * 40000 + "]]\n",
    "key below a deep header": "[x" + ".x" * 200 + "]\ny" + ".y" * 100 + " = 1\n",
    "inline tables": "a = " + "{ b = " * 300 + "1" + " }" * 300 + "\n",
}


@pytest.mark.parametrize("name", DEEP_TOML)
def test_deep_toml_is_refused_by_every_command(cli, tmp_path, name):
    cfg = tmp_path / "deep.toml"
    cfg.write_text(DEEP_TOML[name])
    for command, r in each_command(cli, tmp_path, cfg).items():
        assert r.returncode == 1, (command, r.returncode, r.stderr[-300:])
        assert "recursion limit exceeded" in r.stdout + r.stderr, command
    report = json.loads(cli("validate", cfg, "-o", "json").stdout)
    assert report["errors"][0].startswith("Invalid TOML: TOML parse error at line ")


@pytest.mark.parametrize("text, message", [
    # A header-like line inside a multi-line string opens no table.
    ('s = """\n[fake]\n"""\na = 1\na = 2\n', "duplicate key `a` in document root"),
    ("s = '''\n[fake]\n'''\n[real]\nb = 1\nb = 2\n", "duplicate key `b` in table `real`"),
    ('# [fake]\na = 1\na = 2\n', "duplicate key `a` in document root"),
    # Quoted keys are named by their text.
    ('["my key"]\na = 1\na = 2\n', "duplicate key `a` in table `my key`"),
    ('[ t . "a.b" ]\n"x y" = 1\n"x y" = 2\n', "duplicate key `x y` in table `t.a.b`"),
    # A dotted key that runs into a value names the part where it does.
    ("a = 1\na.b = 2\n", "duplicate key `a` in document root"),
    ("[t]\nx.y = 1\nx.y.z = 2\n", "duplicate key `y` in table `t.x`"),
])
def test_toml_duplicate_keys_name_their_table(cli, tmp_path, text, message):
    cfg = tmp_path / "dup.toml"
    cfg.write_text(text)
    for command, r in each_command(cli, tmp_path, cfg).items():
        assert r.returncode == 1, command
        out = r.stdout if command == "validate" else r.stderr
        lines = json.loads(out)["errors"][0].split("\n") if command == "validate" else out.strip().split("\n")
        assert lines[-1].strip() == message, (command, out)


def test_toml_syntax_error_late_in_a_long_jobs_file_outranks_an_earlier_record_error(cli, tmp_path):
    # Long enough that the jobs are parsed in several pieces; the first job is out of range,
    # the last one is not TOML.
    jobs = "".join(
        f'[[jobs]]\nid = "j{i}"\nname = "J"\ninput_directory = "in"\noutput_directory = "out"\n'
        f'settings = {{ target_format = "png", quality = {300 if i == 0 else 80} }}\n'
        f'filters = {{ extensions = ["jpg"] }}\n' for i in range(200))
    cfg = tmp_path / "late.toml"
    cfg.write_text(jobs + "[[jobs]]\nid = = 1\n")
    where = "TOML parse error at line 1402, column 6"
    for command, r in each_command(cli, tmp_path, cfg).items():
        assert r.returncode == 1, command
        if command == "validate":
            assert json.loads(r.stdout)["errors"] == [
                f"Invalid TOML: {where}\n     |\n1402 | id = = 1\n     |      ^\n"
                "Error while parsing value: could not determine value type"]
        else:
            assert where in r.stderr and "quality" not in r.stderr, (command, r.stderr)


BOM = b"\xef\xbb\xbf"


def test_yaml_may_start_with_a_byte_order_mark(cli, src, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_bytes(BOM + b"target_format: png\nquality: 60\nmax_width: 50\n")
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", cfg)
    assert r.returncode == 0, r.stderr
    assert read_png(tmp_path / "out" / "a.png")[:2] == (50, 25)
    assert json.loads(cli("validate", cfg, "-o", "json").stdout)["valid"] is True

    jobs = tmp_path / "jobs.yml"
    jobs.write_bytes(BOM + f"jobs:\n  - {{id: a, name: Alpha, input_directory: {src}, output_directory: o,\n"
                           f"      settings: {{target_format: png, quality: 80}}, filters: {{extensions: [png]}}}}\n"
                     .encode())
    listed = cli("job", "-c", jobs, "--list")
    assert listed.returncode == 0, listed.stderr
    assert "• Alpha" in listed.stdout

    # Positions count from the first line's first character, the mark not included.
    for text, message in [
        (b"target_format: png\n", "missing field `quality` at line 1 column 1"),
        (b"target_format: png\nquality: 300\n", "quality: invalid value: integer `300`, expected u8 at line 2 column 10"),
        (b"target_format: png\nquality: 80\x01\n", "control characters are not allowed at line 2 column 12"),
    ]:
        cfg.write_bytes(BOM + text)
        r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", cfg)
        assert r.returncode == 1
        assert r.stderr.rstrip().endswith(message), r.stderr


def test_yaml_aliases_count_their_expansions(cli, tmp_path):
    # One anchored job with 300 extensions, then 300 aliases of it: 300 expansions, far fewer
    # than 100 per event of the document, though each brings the whole job again.
    extensions = ", ".join(f"e{i}" for i in range(300))
    text = ("jobs:\n"
            f"  - &j {{id: a, name: Alpha, input_directory: in, output_directory: out,\n"
            f"       settings: {{target_format: png, quality: 80}}, filters: {{extensions: [{extensions}]}}}}\n")
    text += "  - *j\n" * 300
    cfg = tmp_path / "jobs.yaml"
    cfg.write_text(text)
    listed = cli("job", "-c", cfg, "--list")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.count("• Alpha") == 301
    report = json.loads(cli("validate", cfg, "-o", "json").stdout)
    assert "Job 'Alpha' (#301): Duplicate job ID: a" in report["errors"]

    # Nine aliases of nine aliases, nine levels deep, stays refused, and at once.
    bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n"
    for i in range(1, 10):
        bomb += f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]\n"
    cfg.write_text(bomb + "jobs: *a9\n")
    for command, r in each_command(cli, tmp_path, cfg).items():
        assert r.returncode == 1, command
        assert "repetition limit exceeded" in r.stdout + r.stderr, command


def nested(n):
    return "[" * n + "]" * n


@pytest.mark.parametrize("text, valid", [
    # The root mapping is one of the 128 open collections.
    ("target_format: png\nquality: 80\nother: " + nested(127) + "\n", True),
    ("target_format: png\nquality: 80\nother: " + nested(128) + "\n", False),
    ("target_format: png\nquality: 80\nother: {a: {b: " + nested(126) + "}}\n", False),
    # An alias nests its node where it stands.
    ("a: &a " + nested(120) + "\ntarget_format: png\nquality: 80\nother: " + "[" * 7 + "*a" + "]" * 7 + "\n", True),
    ("a: &a " + nested(120) + "\ntarget_format: png\nquality: 80\nother: " + "[" * 8 + "*a" + "]" * 8 + "\n", False),
])
def test_yaml_nesting_counts_skipped_values(cli, tmp_path, text, valid):
    cfg = tmp_path / "c.yaml"
    cfg.write_text(text)
    report = json.loads(cli("validate", cfg, "-o", "json").stdout)
    if valid:
        assert report["valid"] is True, report
    else:
        assert report["valid"] is False
        assert "recursion limit exceeded" in report["errors"][0], report


@pytest.mark.parametrize("text, quality", [
    ("target_format: png\nquality: 080\n", 80),
    ("target_format: png\nquality: 00\n", 0),
])
def test_yaml_digits_with_leading_zeros_are_numbers(cli, src, tmp_path, text, quality):
    cfg = tmp_path / "c.yaml"
    cfg.write_text(text)
    report = json.loads(cli("validate", cfg, "-o", "json").stdout)
    if quality:
        assert report["valid"] is True, report
    else:
        assert report["errors"] == ["Invalid quality: 0. Must be between 1 and 100"]
    r = cli("batch", "-i", src, "-o", tmp_path / "out", "-c", cfg)
    assert r.returncode == 0, r.stderr
