#!/usr/bin/env python3
"""The release number is written once, as CMake's project version. The desktop page takes
its own from apps/desktop/ui/package.json (and npm copies it into package-lock.json), so
those must say the same; the command line's long version text must carry it too.

usage: check_versions.py <project version> <tarnwickcli>
"""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    version, cli = sys.argv[1], sys.argv[2]
    ui = ROOT / "apps" / "desktop" / "ui"
    package = json.loads((ui / "package.json").read_text())
    lock = json.loads((ui / "package-lock.json").read_text())
    found = {
        "apps/desktop/ui/package.json": package.get("version"),
        "apps/desktop/ui/package-lock.json": lock.get("version"),
        "apps/desktop/ui/package-lock.json (root package)": lock.get("packages", {}).get("", {}).get("version"),
    }
    line = subprocess.run([cli, "--version"], capture_output=True, text=True, check=True).stdout
    found["tarnwickcli --version"] = version if f"Tarnwick {version} " in line else line.strip()
    wrong = {where: text for where, text in found.items() if text != version}
    for where, text in wrong.items():
        print(f"{where}: {text!r}, but the project version is {version!r}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
