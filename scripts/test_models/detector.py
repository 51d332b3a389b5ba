"""Stand-in for the YOLOX-S object detector.

Same contract as the published model: input "images" [1, 3, 640, 640] (planar B, G, R,
values 0..255), output "output" [1, 8400, 85] with rows (tx, ty, tw, th, objectness,
80 class probabilities) on the 80x80, 40x40 and 20x20 anchor grids.

It "detects" flat colour patches, so tests can predict what it reports:
  pure red   (R > 200, G < 60, B < 60)  -> class 0 "person", probability 0.9, row 8000
  pure green (R < 60, G > 200, B < 60)  -> class 2 "car",    probability 0.8, row 8020
  pure blue  (R < 60, G < 60, B > 200)  -> class 16 "dog",   probability 0.7, row 8040
For each colour present, the row's box is the canvas bounding box of that colour's pixels,
encoded for its stride-32 anchor (grid cell (0, k) for the k-th colour), objectness 1.
Every other row is zero. The planes are B, G, R: a caller that feeds R, G, B sees red
patches reported as dogs.
"""

import pathlib

import numpy as np
from onnx import TensorProto, helper

from _graph import SIDE, Graph, save

FILE_NAME = "yolox_s.onnx"
ROWS = 8400
FIRST_ROW = 8000
COLOURS = [(0, 0.9, (1, 0, 0)), (2, 0.8, (0, 1, 0)), (16, 0.7, (0, 0, 1))]


def build():
    g = Graph("images")
    g.planes()
    g.const("row_shape", np.array([1, 85], np.int64))
    blocks = []
    for k, (cls, prob, rgb) in enumerate(COLOURS):
        p = f"c{k}_"
        patch = g.patch(p, rgb)
        box = g.anchor_box(p, patch, 32, 0, k)
        obj = g.node("Unsqueeze", [patch[0], "axis0"], p + "obj")
        probs = np.zeros(80, np.float32)
        probs[cls] = prob
        g.const(p + "probs", probs)
        row = g.node("Concat", [*box, obj, p + "probs"], p + "row", axis=0)
        blocks.append(g.node("Reshape", [row, "row_shape"], p + "row2"))
        # 19 zero rows up to the next colour's cell (row 8000 + 20 k).
        if k + 1 < len(COLOURS):
            blocks.append(g.zeros(p + "gap", [19, 85]))
    used = 20 * (len(COLOURS) - 1) + 1
    table = g.node("Concat", [g.zeros("head", [FIRST_ROW, 85]), *blocks,
                              g.zeros("tail", [ROWS - FIRST_ROW - used, 85])], "table", axis=0)
    g.const("out_shape", np.array([1, ROWS, 85], np.int64))
    g.node("Reshape", [table, "out_shape"], "output")
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, ROWS, 85])
    return g.model("yolox_s_stand_in", [inp], [out])


def write(models_dir) -> pathlib.Path:
    return save(build(), models_dir, FILE_NAME)
