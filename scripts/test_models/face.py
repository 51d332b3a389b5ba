"""Stand-in for the YuNet face detector (2023mar).

Same contract as the published model: input "input" [1, 3, 640, 640] (planar B, G, R,
0..255); twelve outputs in this order: cls_8, cls_16, cls_32, obj_8, obj_16, obj_32,
bbox_8, bbox_16, bbox_32, kps_8, kps_16, kps_32, each [1, rows * cols, c] with c = 1, 1,
4 and 10 and rows = cols = 640 / stride.

Faces are flat colour patches:
  magenta (R > 200, G < 60, B > 200): class score 1.0 and objectness 1.0 (score 1.0) at
                                      the stride-32 anchor (row 0, col 0)
  yellow  (R > 200, G > 200, B < 60): class score 0.5 and objectness 0.5 (score 0.5) at
                                      the stride-32 anchor (row 0, col 1)
The anchor's box regression (dx, dy, dw, dh) encodes the canvas bounding box of the patch.
Every other value is zero.
"""

import pathlib

import numpy as np
from onnx import TensorProto, helper

from _graph import SIDE, Graph, save

FILE_NAME = "face_detection_yunet_2023mar.onnx"
FACES = [("m_", (1, 0, 1), 1.0, 0), ("y_", (1, 1, 0), 0.5, 1)]


def build():
    g = Graph("input")
    g.planes()
    cls32, box32 = [], []
    for prefix, rgb, score, col in FACES:
        patch = g.patch(prefix, rgb)
        box32 += g.anchor_box(prefix, patch, 32, col, 0)
        s = g.const(prefix + "score", np.array(score, np.float32))
        g.node("Mul", [patch[0], s], prefix + "cls")
        cls32.append(g.node("Unsqueeze", [prefix + "cls", "axis0"], prefix + "cls_1"))
    anchors32 = (SIDE // 32) ** 2
    rest = anchors32 - len(FACES)
    g.const("shape_cls32", np.array([1, anchors32, 1], np.int64))
    g.const("shape_box32", np.array([1, anchors32, 4], np.int64))
    g.node("Concat", [*cls32, g.zeros("cls_rest", [rest])], "cls_flat", axis=0)
    g.node("Reshape", ["cls_flat", "shape_cls32"], "cls_32")
    g.node("Identity", ["cls_32"], "obj_32")
    g.node("Concat", [*box32, g.zeros("box_rest", [rest * 4])], "box_flat", axis=0)
    g.node("Reshape", ["box_flat", "shape_box32"], "bbox_32")
    # Scales 8 and 16 and the landmarks stay zero; each output still depends on the input's
    # batch so that the graph keeps a single input.
    outputs = []
    for kind, width in [("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)]:
        for stride in (8, 16, 32):
            name = f"{kind}_{stride}"
            n = (SIDE // stride) ** 2
            if not (stride == 32 and kind in ("cls", "obj", "bbox")):
                g.zeros(name, [1, n, width])
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, n, width]))
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    return g.model("yunet_stand_in", [inp], outputs)


def write(models_dir) -> pathlib.Path:
    return save(build(), models_dir, FILE_NAME)
