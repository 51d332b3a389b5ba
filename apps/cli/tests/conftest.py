"""Shared fixtures of the whole-program tests: the built tarnwickcli, run in a private
per-user folder so that a run never touches the real one."""
import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("TARNWICK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[3]))
EXAMPLES = SOURCE_DIR / "examples"


def binary():
    path = os.environ.get("TARNWICKCLI")
    if not path:
        path = str(SOURCE_DIR / "build" / "bin" / "tarnwickcli")
    return path


def program_copy(bin_dir, models=None):
    """A copy of the program in bin_dir with its ONNX Runtime library linked beside it (the
    program loads it from its own folder) and, when given, a models folder linked there too.
    Returns the copy's path."""
    bin_dir = pathlib.Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy2(binary(), bin_dir / "tarnwickcli")
    src = os.path.dirname(binary())
    for name in os.listdir(src):
        if name.startswith("libonnxruntime"):
            os.symlink(os.path.join(src, name), bin_dir / name)
    if models is not None:
        os.symlink(os.path.abspath(models), bin_dir / "models")
    return str(bin_dir / "tarnwickcli")


class Cli:
    def __init__(self, home, workdir):
        self.home = home
        self.workdir = workdir
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("NO_COLOR", "TARNWICK_LOG", "TARNWICK_SESSION_LOG", "TERM")}
        self.env["LOCALAPPDATA"] = str(home / "appdata")
        self.env["HOME"] = str(home)
        self.env["XDG_DATA_HOME"] = str(home / "data")
        self.env["XDG_CACHE_HOME"] = str(home / "cache")

    def __call__(self, *args, env=None, cwd=None, timeout=120):
        full_env = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run([binary(), *map(str, args)], capture_output=True, text=True,
                              env=full_env, cwd=cwd or self.workdir, timeout=timeout)

    def session_logs(self):
        logs = self.home / "appdata" / "Tarnwick" / "logs"
        return sorted(logs.glob("Tarnwick_*.log")) if logs.exists() else []


@pytest.fixture
def cli(tmp_path):
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    return Cli(home, work)


@pytest.fixture
def examples():
    return EXAMPLES
