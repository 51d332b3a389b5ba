#!/usr/bin/python3
"""Writes the small stand-in ONNX models that the tests and benchmarks run.

Usage: make_test_models.py OUTPUT_DIR

Every module in scripts/test_models/ whose name does not start with "_" describes one model
(same file name, input/output names, shapes and layouts as the published model it stands
in for) and offers write(models_dir). Needs Debian's python3-onnx and python3-numpy.
"""

import importlib
import pathlib
import sys


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir = pathlib.Path(argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    modules_dir = pathlib.Path(__file__).resolve().parent / "test_models"
    sys.path.insert(0, str(modules_dir))
    for source in sorted(modules_dir.glob("*.py")):
        if source.name.startswith("_"):
            continue
        module = importlib.import_module(source.stem)
        path = module.write(out_dir)
        print(f"test model: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
