"""Where `tarnwickcli` looks for its models folder: the environment override, beside the
program, a bundle's Resources folder, up to six folders above, then "models" in the
working folder. Each case runs a copy of the program placed in a scratch tree and reads the
choice from the debug line of --verbose."""

import os
import shutil
import subprocess

import pytest

from conftest import binary, program_copy

CLI = binary()


@pytest.fixture
def tree(tmp_path):
    """A copy of the program (its runtime library linked beside it) in tmp/r/a1/a2/a3/a4/a5/a6/bin."""
    bin_dir = tmp_path / "r" / "a1" / "a2" / "a3" / "a4" / "a5" / "a6" / "bin"
    program_copy(bin_dir)
    return bin_dir


def choose(bin_dir, cwd, env_value=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TARNWICK_MODELS_DIR", "TARNWICK_LOG")}
    env["LOCALAPPDATA"] = str(cwd)
    env["TWK_AI_LOAD"] = "none"
    if env_value is not None:
        env["TARNWICK_MODELS_DIR"] = env_value
    r = subprocess.run([str(bin_dir / "tarnwickcli"), "-v", "ai-detect", "missing.png"], cwd=cwd,
                       env=env, capture_output=True, text=True, timeout=60)
    lines = [l for l in r.stderr.splitlines() if "Models dir (" in l or "TARNWICK_MODELS_DIR=" in l]
    return r, lines


def test_env_override_wins_and_may_be_relative_or_a_file(tree, tmp_path):
    (tree / "models").mkdir()
    (tmp_path / "mymodels").mkdir()
    r, lines = choose(tree, tmp_path, "mymodels")
    assert lines and lines[-1].endswith("Models dir (env override): mymodels"), r.stderr
    plain = tmp_path / "file.onnx"
    plain.write_text("x")
    r, lines = choose(tree, tmp_path, str(plain))
    assert lines[-1].endswith("Models dir (env override): %s" % plain)


def test_env_naming_nothing_warns_and_falls_through(tree, tmp_path):
    (tree / "models").mkdir()
    r, lines = choose(tree, tmp_path, "/no/such/dir")
    assert "[WARN]" in lines[0] and lines[0].endswith(
        "TARNWICK_MODELS_DIR='/no/such/dir' does not exist, falling through to auto-detect"), lines
    assert lines[1].endswith("Models dir (exe-adjacent): %s" % (tree / "models"))


def test_beside_the_program_before_bundle_resources(tree, tmp_path):
    (tree / "models").mkdir()
    (tree.parent / "Resources" / "models").mkdir(parents=True)
    _, lines = choose(tree, tmp_path)
    assert lines[-1].endswith("Models dir (exe-adjacent): %s" % (tree / "models"))
    shutil.rmtree(tree / "models")
    _, lines = choose(tree, tmp_path)
    canonical = os.path.realpath(tree.parent / "Resources" / "models")
    assert lines[-1].endswith("Models dir (macOS bundle Resources): %s" % canonical)


def test_walk_up_six_levels_and_no_further(tree, tmp_path):
    six_up = tree.parents[5]  # .../r/a1
    (six_up / "models").mkdir()
    (tree.parents[6] / "models").mkdir()  # seven up: .../r; the nearer one wins anyway
    _, lines = choose(tree, tmp_path)
    assert lines[-1].endswith("Models dir (walked up): %s" % (six_up / "models"))
    shutil.rmtree(six_up / "models")
    r, lines = choose(tree, tmp_path)
    assert lines[-1].endswith("Models dir (cwd fallback): models")
    # Nothing called models in the working folder: the AI subcommand reports the folder missing.
    assert r.returncode == 1
    assert "AI models directory not found" in r.stderr
