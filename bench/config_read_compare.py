#!/usr/bin/python3
"""Configuration files near the 16 MiB size cap: `tarnwickcli validate` against the parsing
library alone (bench/config_parse_driver: libyaml's events, toml++'s document, nlohmann's
JSON value) on the same file.

Files: a YAML jobs file in block style, one YAML flow sequence of small numbers (no record:
validate checks it whole as YAML), a TOML jobs file of [[jobs]] tables, the same with a syntax
error on its last line (found only once every earlier element has been read), the TOML jobs
with tables after them (valid; a duplicate key in the last table; a sub-table of the last job
after another table), a JSON jobs file.
Each command is its own process; wall time around it and the kernel's peak resident memory.
The figures to watch: validate's time as a multiple of the library's, and its peak memory.

usage: config_read_compare.py <build dir> [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import alternating, load_text, medians

CAP = 16 << 20


def fill(make_item, head, sep, tail, limit):
    parts, size, i = [head], len(head) + len(tail), 0
    while True:
        item = (sep if i else "") + make_item(i)
        if size + len(item) > limit:
            break
        parts.append(item)
        size += len(item)
        i += 1
    parts.append(tail)
    return "".join(parts)


def yaml_job(i):
    return (f"  - id: job{i}\n    name: Job number {i}\n    input_directory: /nonexistent/in{i}\n"
            f"    output_directory: out{i}\n    settings:\n      target_format: webp\n      quality: 80\n"
            f"    filters:\n      extensions: [jpg, png]\n")


def toml_job(i):
    return (f"[[jobs]]\nid = \"job{i}\"\nname = \"Job number {i}\"\ninput_directory = \"/nonexistent/in{i}\"\n"
            f"output_directory = \"out{i}\"\nsettings = {{ target_format = \"webp\", quality = 80 }}\n"
            f"filters = {{ extensions = [\"jpg\", \"png\"] }}\n")


def json_job(i):
    return json.dumps({"id": f"job{i}", "name": f"Job number {i}", "input_directory": f"/nonexistent/in{i}",
                       "output_directory": f"out{i}", "settings": {"target_format": "webp", "quality": 80},
                       "filters": {"extensions": ["jpg", "png"]}})


TAIL = "[other]\nx = 1\n[other.sub]\ny = [1, 2]\n[[more]]\nz = 1\n"

FILES = {
    "YAML jobs": ("yaml", "jobs.yaml", lambda limit: fill(yaml_job, "jobs:\n", "", "", limit)),
    "YAML flow sequence": ("yaml", "flow.yaml", lambda limit: fill(lambda i: str(i % 10), "[", ", ", "]\n", limit)),
    "TOML jobs": ("toml", "jobs.toml", lambda limit: fill(toml_job, "", "", "", limit)),
    "TOML jobs, last bad": ("toml", "late.toml", lambda limit: fill(toml_job, "", "", "", limit) + "id = = 1\n"),
    "TOML tables after": ("toml", "tail.toml", lambda limit: fill(toml_job, "[meta]\nowner = 1\n", "", TAIL, limit)),
    "TOML tail dup key": ("toml", "taildup.toml", lambda limit: fill(toml_job, "", "", TAIL + "x = 2\n", limit)),
    "TOML tail in last job": ("toml", "tailjob.toml",
                              lambda limit: fill(toml_job, "", "", TAIL + "[jobs.extra]\nq = 1\n", limit)),
    "JSON jobs": ("json", "jobs.json", lambda limit: fill(json_job, '{"jobs": [', ",\n", "]}\n", limit)),
}


def write_files(work):
    for fmt, file_name, make in FILES.values():
        with open(os.path.join(work, file_name), "w") as f:
            f.write(make(CAP - 4096))


def make_files(work):
    # Written by a process of its own: a child of this one would otherwise count the memory
    # that building the texts took here in its peak.
    subprocess.run([sys.executable, __file__, "-", "--write", work], check=True)
    return {name: (fmt, os.path.join(work, file_name)) for name, (fmt, file_name, _) in FILES.items()}


def timed(cmd, ok_codes=(0,)):
    """(seconds, peak MiB) of one process; its exit status must be one of ok_codes."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code not in ok_codes:
        raise RuntimeError(f"{' '.join(cmd)} exited {code}: {err.strip()[-500:]}")
    return elapsed, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--write", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.write:
        write_files(args.write)
        return 0
    cli = os.path.join(args.build, "bin", "tarnwickcli")
    driver = os.path.join(args.build, "bin", "config_parse_driver")
    print(f"configuration files near the 16 MiB cap ({load_text()})")
    with tempfile.TemporaryDirectory() as work:
        files = make_files(work)
        cases = {}
        for name, (fmt, path) in files.items():
            # validate fails on a file that is no configuration (the flow sequence).
            cases[f"{name}: validate"] = lambda p=path: timed([cli, "validate", p, "-q"], (0, 1))
            # The driver fails on a syntax error, as validate does.
            cases[f"{name}: library"] = lambda f=fmt, p=path: timed([driver, f, p], (0, 1))
        results = medians(alternating(args.repeat, cases))
    print(f"{'file':<22}{'validate':>12}{'library':>12}{'ratio':>8}{'validate peak':>16}{'library peak':>15}")
    for name in files:
        (vt, vm), (lt, lm) = results[f"{name}: validate"], results[f"{name}: library"]
        print(f"{name:<22}{vt:>10.2f} s{lt:>10.2f} s{vt / lt:>7.2f}x{vm:>12.0f} MiB{lm:>11.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
