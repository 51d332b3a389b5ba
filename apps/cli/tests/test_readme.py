"""The guide in README.md is run as written, so that it cannot drift from the programs.

Every ```sh block runs in order, in one scratch copy of the project folder (the samples of
examples/, build/bin and the stand-in models of build/tests/models), with a fresh home folder
and nothing else set: as in one terminal session, each block starts with the variables that the
blocks before it exported, and nothing else. A comment line right above a block steers it:

    <!-- readme-test: skip (why) -->         not run (a window, a key press, an invented path)
    <!-- readme-test: file NAME -->         the block is file NAME (a sample in examples/ must
                                            match it; any other name is written)
    <!-- readme-test: creates PATH ... -->  the block makes these paths; none exists before

Each command must exit 0, unless its trailing comment says "exit status N". yaml, toml and
json blocks must be a file or be skipped, so no configuration shown goes unread.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, binary

README = SOURCE_DIR / "README.md"
DIRECTIVE = re.compile(r"^<!--\s*readme-test:\s*(skip|file|creates)\b(.*?)-->\s*$")
FENCE = re.compile(r"^```(\S*)\s*$")
EXPECTED_STATUS = re.compile(r"#.*\bexit status (\d+)")
CONFIG_LANGUAGES = {"yaml", "toml", "json"}


class Block:
    def __init__(self, language, line, heading, directives, text):
        self.language = language
        self.line = line
        self.heading = heading
        self.directives = directives
        self.text = text

    def directive(self, name):
        return next((arg for kind, arg in self.directives if kind == name), None)

    def __repr__(self):
        return f"README.md:{self.line} ({self.heading})"


def read_blocks(text):
    blocks, heading, pending = [], "top", []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        directive = DIRECTIVE.match(line)
        fence = FENCE.match(line)
        if directive:
            pending.append((directive.group(1), directive.group(2).strip()))
        elif fence:
            end = i + 1
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            assert end < len(lines), f"README.md:{i + 1}: code block never closed"
            blocks.append(Block(fence.group(1), i + 1, heading, pending, "\n".join(lines[i + 1:end]) + "\n"))
            pending = []
            i = end
        elif line.strip():
            assert not pending, f"README.md:{i + 1}: a readme-test comment must stand right above a code block"
        i += 1
    return blocks


def commands(text):
    """The block's commands, one per logical line (backslash continuations joined)."""
    out, current = [], ""
    for raw in text.splitlines():
        current += raw
        if raw.endswith("\\"):
            current += "\n"
            continue
        if current.strip() and not current.lstrip().startswith("#"):
            out.append(current)
        current = ""
    return out


def exports_before(block):
    """The `export` lines of the run blocks above `block`, in order: what a reader's shell holds
    when reaching it."""
    lines = []
    for earlier in RUN:
        if earlier is block:
            break
        if earlier.language == "sh" and not earlier.directive("file"):
            lines += [c for c in commands(earlier.text) if c.lstrip().startswith("export ")]
    return lines


def checked_script(block):
    """The block as a bash script that stops at the first command with an unexpected status."""
    lines = ["set -u", *exports_before(block)]
    for n, command in enumerate(commands(block.text)):
        assert "<<" not in command, f"{block}: heredocs cannot be checked; show the file as its own block"
        want = EXPECTED_STATUS.search(command.splitlines()[-1])
        status = int(want.group(1)) if want else 0
        shown = shlex.quote(command.splitlines()[0][:120])
        lines.append(command)
        lines.append(f'__s=$?; if [ "$__s" -ne {status} ]; then '
                     f'echo "command {n + 1} exited $__s, expected {status}: "{shown} >&2; exit 99; fi')
    return "\n".join(lines) + "\n"


BLOCKS = read_blocks(README.read_text(encoding="utf-8"))
RUN = [b for b in BLOCKS if b.directive("skip") is None and (b.language == "sh" or b.directive("file"))]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A stand-in for the project folder: the samples, and build/bin pointing at the build."""
    root = tmp_path_factory.mktemp("readme")
    shutil.copytree(SOURCE_DIR / "examples", root / "examples")
    bin_dir = pathlib.Path(binary()).resolve().parent
    (root / "build" / "tests").mkdir(parents=True)
    (root / "build" / "bin").symlink_to(bin_dir)
    build_dir = pathlib.Path(os.environ.get("TARNWICK_BINARY_DIR", str(SOURCE_DIR / "build")))
    (root / "build" / "tests" / "models").symlink_to(build_dir / "tests" / "models")
    (root / "home").mkdir()
    return root


def environment(root):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TARNWICK", "XDG_")) and k not in ("LOCALAPPDATA", "NO_COLOR", "TERM")}
    env["HOME"] = str(root / "home")
    return env


def test_every_block_is_run_or_marked():
    unread = [b for b in BLOCKS if b.language in CONFIG_LANGUAGES and not b.directive("file")
              and b.directive("skip") is None]
    assert not unread, f"configuration blocks that no test reads: {unread}"
    assert any(b.language == "sh" for b in RUN), "no runnable sh block found in README.md"


@pytest.mark.parametrize("block", RUN, ids=repr)
def test_readme_block(project, block):
    name = block.directive("file")
    if name:
        target = project / name
        if target.exists():  # a file shipped in examples/: the guide shows it as it is
            assert target.read_text() == block.text, f"{block}: differs from {name}"
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(block.text)
        return
    created = shlex.split(block.directive("creates") or "")
    already = [p for p in created if (project / p).exists()]
    assert not already, f"{block}: made before the block ran: {already}"
    r = subprocess.run(["bash", "-c", checked_script(block)], cwd=project, env=environment(project),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"{block}\n--- stdout\n{r.stdout}\n--- stderr\n{r.stderr}"
    missing = [p for p in created if not (project / p).exists()]
    assert not missing, f"{block}: not made: {missing}\n--- stdout\n{r.stdout}\n--- stderr\n{r.stderr}"


def test_main_job_converts_the_samples_folder_with_a_configuration_file(project):
    """`make run`, as the guide describes it: the samples folder through `batch -c`, then files."""
    r = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "run_main_job"), str(project / "build")],
                       cwd=project, env=environment(project), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"--- stdout\n{r.stdout}\n--- stderr\n{r.stderr}"
    made = project / "build" / "main_job"
    for name in ["web/photo.webp", "web/portrait.webp", "web/logo.webp", "photo.png", "icons/logo_16x16.ico"]:
        assert (made / name).is_file(), f"main job did not write {name}\n{r.stdout}"
