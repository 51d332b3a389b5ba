#!/usr/bin/env python3
"""TOML configuration files read by two builds, compared: `validate -o json`, `job -c --list`
and `batch -c` (over an empty input folder) on every file of a generated corpus, exit status,
standard output and standard error byte for byte.

The corpus: the TOML texts of the examples and of the tests (C++ string literals and Python
strings that look like TOML), hand-written jobs files, each with byte edits (bytes deleted,
inserted or replaced), value edits (a value swapped for one of another type or out of range),
lines doubled, dropped or cut; [[jobs]] files of 1 to 2000 jobs of mixed forms with the same
kinds of damage early, in the middle and late; [[jobs]] files followed by other tables (tables
and arrays of tables of other names, a sub-table of the last job after another table, jobs
reopened after another table, tables defined before the jobs and again after them, dotted keys
and inline tables met by a later header), whole and damaged; and files near the 16 MiB size cap
(clean, record errors early and in the middle, syntax errors and duplicate keys late,
truncated, CRLF, and the same with tables after the jobs).
The same seed gives the same corpus.

usage: bench/config_read_corpus.py OLD_CLI NEW_CLI WORKDIR [--seed N] [--jobs N] [--no-big]
Exit status 0 when every run matches."""

import argparse
import ast
import concurrent.futures
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)  # unknown escapes in C++ literals

REPO = pathlib.Path(__file__).resolve().parent.parent
CAP = 16 << 20


# --- seeds -------------------------------------------------------------------------------

def c_literals(source):
    """Adjacent C++ string literals joined and unescaped (raw strings left out)."""
    out = []
    for m in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', source):
        parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(0))
        raw = "".join(parts)
        try:
            text = raw.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8")
        except (UnicodeDecodeError, UnicodeEncodeError):
            continue
        out.append(text)
    return out


def python_strings(source):
    out = []
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return out
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            out.append(node.value)
        elif isinstance(node, ast.JoinedStr):
            out.append("".join(v.value if isinstance(v, ast.Constant) else "1" for v in node.values))
    return out


def looks_like_toml(text):
    return "\n" in text and (" = " in text or "[[" in text or "[" in text.split("\n", 1)[0])


def test_seeds():
    seeds = []
    for p in sorted((REPO / "examples").glob("*.toml")):
        seeds.append(p.read_text())
    for folder in ["apps/cli/tests", "core/tests"]:
        for p in sorted((REPO / folder).iterdir()):
            if p.suffix == ".cpp":
                seeds += [t for t in c_literals(p.read_text()) if looks_like_toml(t)]
            elif p.suffix == ".py":
                seeds += [t for t in python_strings(p.read_text()) if looks_like_toml(t)]
    return sorted(set(seeds))


def job(i, rng, form=None):
    form = form if form is not None else rng.randrange(5)
    head = f'[[jobs]]\nid = "job{i}"\nname = "Job number {i}"\ninput_directory = "/nonexistent/in{i}"\n' \
           f'output_directory = "out{i}"\n'
    q = rng.choice([80, 80, 80, 1, 100, 55])
    if form == 0:
        return head + f'settings = {{ target_format = "webp", quality = {q} }}\nfilters = {{ extensions = ["jpg", "png"] }}\n'
    if form == 1:
        return head + f'[jobs.settings]\ntarget_format = "png"\nquality = {q}\nmax_width = 800\n' \
                      f'[jobs.filters]\nextensions = ["jpg"]\nrecursive = true\n'
    if form == 2:
        return "# a job\n" + head.replace("[[jobs]]", "  [[ jobs ]] # spaced") + \
            f'settings.target_format = "jpg"\nsettings.quality = {q}\nfilters.extensions = []\n\n'
    if form == 3:
        return head + f"note = '''\n[[jobs]]\n[other]\n'''\nsettings = {{ target_format = \"gif\", quality = {q} }}\n" \
                      'filters = { extensions = ["gif"] }\n'
    return head.replace("[[jobs]]", '[["jobs"]]') + f'settings = {{ target_format = "tiff", quality = {q} }}\n' \
        'filters = { extensions = ["tif", "tiff"], min_size = 1 }\n'


HEADS = ["", "# jobs of the corpus\n\n", 'version = 1\n', '[defaults]\nquality = 80\n', 'title = "x"\n[meta]\nowner = "me"\n']


def hand_seeds(rng):
    seeds = []
    for h in HEADS:
        for n in [1, 2, 4]:
            seeds.append(h + "".join(job(i, rng, i % 5) for i in range(n)))
    seeds.append('target_format = "webp"\nquality = 80\n[jobs]\n')
    seeds.append("jobs = []\n")
    seeds.append('jobs = [{ id = "a", name = "A", input_directory = "i", output_directory = "o", '
                 'settings = { target_format = "png", quality = 3 }, filters = { extensions = [] } }]\n')
    seeds.append("\ufeff" + job(0, rng, 0))
    seeds.append(job(0, rng, 1).replace("\n", "\r\n"))
    return seeds


# --- damage ------------------------------------------------------------------------------

SIGNIFICANT = list('[]="\'{},.#\n\r \t\\') + ["\r\n", "\"\"\"", "'''", "[[", "]]", "\x00", "\xff", "é"]
VALUES = ["300", "-1", "0", "1", '"x"', "true", "[]", "{}", "1979-05-27T07:32:00Z", "07:32:00", "1.5", "nan",
          "9223372036854775808", '"""a\nb"""', "[1, \"a\"]", "{ a = 1, a = 2 }", "", "= 1"]


def byte_edit(text, rng, at=None):
    if not text:
        return rng.choice(SIGNIFICANT)
    i = at if at is not None else rng.randrange(len(text))
    kind = rng.randrange(3)
    if kind == 0:
        return text[:i] + text[i + 1:]
    if kind == 1:
        return text[:i] + rng.choice(SIGNIFICANT) + text[i:]
    return text[:i] + rng.choice(SIGNIFICANT) + text[i + 1:]


def value_edit(text, rng, near=None):
    spots = [m for m in re.finditer(r"= ([^\n]*)", text)]
    if not spots:
        return None
    if near is not None:
        spots = sorted(spots, key=lambda m: abs(m.start() - near))[:3]
    m = rng.choice(spots)
    return text[:m.start(1)] + rng.choice(VALUES) + text[m.end(1):]


def line_edit(text, rng, near=None):
    lines = text.split("\n")
    if len(lines) < 2:
        return None
    if near is not None:
        k = min(len(lines) - 1, text[:near].count("\n"))
    else:
        k = rng.randrange(len(lines))
    kind = rng.randrange(4)
    if kind == 0:
        lines.insert(k, lines[k])  # a key or header twice
    elif kind == 1:
        del lines[k]
    elif kind == 2:
        lines.insert(k, rng.choice(["[jobs]", "[other]", "[[other]]", "jobs = 1", "[jobs.settings]", "x = 1",
                                    "[[jobs.settings]]", "[defaults]", "[[jobs]]"]))
    else:
        return text[:rng.randrange(len(text))]  # truncated
    return "\n".join(lines)


def damaged(text, rng, count, near=None):
    out = []
    for _ in range(count):
        kind = rng.randrange(3)
        if kind == 0:
            t = byte_edit(text, rng, None if near is None else min(len(text) - 1, max(0, near + rng.randrange(-40, 40))))
        elif kind == 1:
            t = value_edit(text, rng, near)
        else:
            t = line_edit(text, rng, near)
        if t is not None:
            out.append(t)
    return out


# --- the corpus --------------------------------------------------------------------------

# Text after the jobs: tables of other names, and tables that reach back into the jobs.
TAILS = [
    "[other]\nx = 1\n",
    "[other]\nx = 1\n[other.sub]\ny = 2\n[[more]]\nz = 1\n[[more]]\n",
    "\n# after the jobs\n  [ other ] # spaced\nx = { a = 1, b = [1, 2] }\ns = '''\n[[jobs]]\n'''\n",
    '["other"]\n"jobs" = 1\n[other.jobs]\n',
    "[other]\nx = 1\n[jobs.extra]\nq = 1\n",
    "[other]\nx = 1\n[jobs.settings]\nquality = 1\n",
    "[other]\nx = 1\n[[jobs]]\n",
    "[other]\nx = 1\n[jobs]\n",
    "[other]\nsub.a = 1\n[other.sub]\n",
    "[other]\na = 1\n[other]\n",
    "[other]\nt = { a = 1 }\n[other.t.b]\n",
    "[max_width]\nx = 1\n",
    "[transparency_mode]\npreserve = {}\n",
    "[[other]]\nx = 1\n",
]

# A table defined before the jobs and met again after them.
ACROSS = [
    ("[other]\na = 1\n", "[other]\nb = 2\n"),
    ("[other.sub]\na = 1\n", "[other]\nb = 2\n"),
    ("[other]\na = 1\n", "[other.a]\n"),
    ("[other]\na = 1\n", "[other.b]\nc = 1\n"),
    ("other.a = 1\n", "[other]\nb = 1\n"),
    ("other.a = 1\n", "[other.b]\n"),
    ("other = { a = 1 }\n", "[other.b]\n"),
    ("[[other]]\na = 1\n", "[[other]]\na = 2\n"),
    ("[[other]]\na = 1\n", "[other]\n"),
    ('target_format = "webp"\nquality = 80\n', "[max_width]\n"),
    ("quality = 300\n", "[transparency_mode]\nbad = 1\n"),
    ("[defaults]\nquality = 80\n", "[defaults.more]\nq = 1\n"),
]


def tail_files(rng):
    files = []
    pairs = [(h, t) for t in TAILS for h in ["", 'version = 1\n[meta]\nowner = "me"\n']] + ACROSS
    for n in [1, 2, 5, 50, 500, 2000]:
        for head, tail in pairs:
            jobs = "".join(job(i, rng) for i in range(n))
            if tail.endswith("[[jobs]]\n"):
                tail += job(n, rng, 0)[len("[[jobs]]\n"):] + job(n + 1, rng, 1)
            text = head + jobs + tail
            files.append(text)
            files += damaged(text, rng, 2, near=len(head) + len(jobs) + len(tail) // 2)
            files += damaged(text, rng, 1, near=int(len(text) * 0.5))
    return files


def small_corpus(rng):
    files = []
    for s in test_seeds() + hand_seeds(rng):
        files.append(s)
        files += damaged(s, rng, 6)
    for n in [1, 2, 3, 5, 10, 50, 100, 200, 500, 1000, 2000]:
        for h in HEADS:
            text = h + "".join(job(i, rng) for i in range(n))
            files.append(text)
            for where in [0.05, 0.5, 0.97]:
                files += damaged(text, rng, 3, near=int(len(text) * where))
        files.append("".join(job(i, rng, 0) for i in range(n)).replace("\n", "\r\n"))
        files.append("".join(job(i, rng, 0) for i in range(n)) + "[other]\nx = 1\n")
        files.append("".join(job(i, rng, 0) for i in range(n)) + "[jobs]\nx = 1\n")
    return files + tail_files(rng)


def big_job(i):
    return (f'[[jobs]]\nid = "job{i}"\nname = "Job number {i}"\ninput_directory = "/nonexistent/in{i}"\n'
            f'output_directory = "out{i}"\nsettings = {{ target_format = "webp", quality = 80 }}\n'
            f'filters = {{ extensions = ["jpg", "png"] }}\n')


def big_text(head="", limit=CAP - 4096):
    parts, size, i = [head], len(head), 0
    while True:
        j = big_job(i)
        if size + len(j) > limit:
            return "".join(parts)
        parts.append(j)
        size += len(j)
        i += 1


def spoil(text, where, old, new):
    i = text.find(old, int(len(text) * where))
    return text[:i] + new + text[i + len(old):]


def big_corpus():
    clean = big_text()
    with_head = big_text('version = 1\n[defaults]\nquality = 80\n')
    return {
        "big_clean": clean,
        "big_early_record_error": spoil(clean, 0.01, "quality = 80", "quality = 300"),
        "big_middle_record_error": spoil(clean, 0.5, 'id = "', 'id = 7 #"'),
        "big_middle_record_then_late_syntax": spoil(clean, 0.5, "quality = 80", "quality = 300") + "id = = 1\n",
        "big_late_syntax": clean + "oops = = 1\n",
        "big_late_syntax_in_element": spoil(clean, 0.999, 'name = "', 'name = = "'),
        "big_head_late_syntax": with_head + "[[jobs]]\nid = \"x\" y\n",
        "big_middle_syntax": spoil(clean, 0.5, "[[jobs]]", "[[jobs]"),
        "big_late_duplicate_key": spoil(clean, 0.999, "quality = 80 }", "quality = 80, quality = 81 }"),
        "big_late_duplicate_line": spoil(clean, 0.999, 'name = "', 'id = "dup"\nname = "'),
        "big_late_plain_table": clean + "[jobs]\nx = 1\n",
        "big_late_other_table": clean[:-200000] + "[other]\nx = 1\n",
        "big_truncated": clean[:-37],
        "big_crlf": clean.replace("\n", "\r\n")[:CAP - 4096].rsplit("[[jobs]]", 1)[0],
        "big_crlf_late_syntax": clean.replace("\n", "\r\n")[:CAP - 4096].rsplit("[[jobs]]", 1)[0] + "x = \r\n",
        # Tables after the jobs.
        "big_tail": clean + "[other]\nx = 1\n[other.sub]\ny = [1, 2]\n",
        "big_head_tail": with_head + "[defaults.more]\nq = 1\n[[more]]\nz = 1\n",
        "big_tail_crlf": clean.replace("\n", "\r\n")[:CAP - 4096].rsplit("[[jobs]]", 1)[0] + "[other]\r\nx = 1\r\n",
        "big_tail_record_error": spoil(clean, 0.5, "quality = 80", "quality = 300") + "[other]\nx = 1\n",
        "big_tail_duplicate_key": clean + "[other]\nx = 1\nx = 2\n",
        "big_tail_syntax": clean + "[other]\nx = = 1\n",
        "big_tail_redefines_head": with_head + "[defaults]\nq = 1\n",
        "big_tail_after_late_syntax": spoil(clean, 0.999, 'name = "', 'name = = "') + "[other]\nx = 1\n",
        "big_tail_after_middle_syntax": spoil(clean, 0.5, "[[jobs]]", "[[jobs]") + "[other]\nx = 1\n",
        "big_tail_job_subtable": clean + "[other]\nx = 1\n[jobs.extra]\nq = 1\n",
        "big_tail_job_subtable_duplicate": clean + "[other]\nx = 1\n[jobs.settings]\n",
        "big_tail_reopened": clean[:-300000] + "[other]\nx = 1\n" + big_job(10 ** 6),
        "big_tail_plain_jobs": clean + "[other]\nx = 1\n[jobs]\n",
    }


# --- running -----------------------------------------------------------------------------

def commands(cli, path, work):
    return [
        [cli, "validate", "-o", "json", path],
        [cli, "job", "-c", path, "--list"],
        [cli, "batch", "-c", path, "-i", str(work / "empty_in"), "-o", str(work / "out")],
    ]


def run(cmd, work, env):
    p = subprocess.run(cmd, cwd=work, env=env, capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def compare(old, new, path, work, env):
    """The runs that differ, and the new build's outcome of validate."""
    diffs, outcome = [], None
    for a, b in zip(commands(old, path, work), commands(new, path, work)):
        ra, rb = run(a, work, env), run(b, work, env)
        if ra != rb:
            diffs.append((" ".join(b[1:]), ra, rb))
        if outcome is None:
            outcome = "syntax error" if b"Invalid TOML: TOML parse error" in rb[1] else \
                "other error" if rb[0] else "valid"
    return diffs, outcome


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("work")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--no-big", action="store_true")
    args = ap.parse_args()
    old, new = (str(pathlib.Path(p).resolve()) for p in (args.old, args.new))
    work = pathlib.Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    (work / "files").mkdir(parents=True)
    (work / "empty_in").mkdir()
    home = work / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
               XDG_CACHE_HOME=str(home / "cache"), NO_COLOR="1")

    rng = random.Random(args.seed)
    files = {}
    for k, text in enumerate(small_corpus(rng)):
        files[f"c{k:05d}.toml"] = text
    if not args.no_big:
        for name, text in big_corpus().items():
            files[name + ".toml"] = text
    paths = []
    for name, text in files.items():
        p = work / "files" / name
        p.write_bytes(text.encode("utf-8", "surrogateescape"))
        paths.append(str(p))
    big = sum(1 for n in files if n.startswith("big_"))
    print(f"{len(paths)} files ({big} near 16 MiB), {3 * len(paths)} runs per build", flush=True)

    failures = 0
    outcomes = {}  # (validate's outcome, larger than one piece of elements) -> files
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for path, (diffs, outcome) in zip(paths, pool.map(lambda p: compare(old, new, p, work, env), paths)):
            key = (outcome, os.path.getsize(path) > (16 << 10))
            outcomes[key] = outcomes.get(key, 0) + 1
            for cmd, a, b in diffs:
                failures += 1
                print(f"DIFFERENT {path}: {cmd}\n  old: {a[0]} {a[1][:300]!r} {a[2][:300]!r}\n"
                      f"  new: {b[0]} {b[1][:300]!r} {b[2][:300]!r}")
    for (outcome, large), n in sorted(outcomes.items()):
        print(f"  validate {outcome:<13} {'over 16 KiB' if large else 'small':<12} {n:>6} files")
    print(f"{failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
