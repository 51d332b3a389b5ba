"""Shared pieces of the stand-in models: a small graph builder and the colour-patch finder.

A colour patch is the set of canvas pixels whose R, G and B each pass a test: above 200
(wanted channel) or below 60 (unwanted one). The finder yields whether such pixels exist
and the bounding box of whole pixels around them (x0, y0, width, height, centre).
Input planes are B, G, R as the detection models expect.
"""

import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
SIDE = 640


def finish(graph) -> onnx.ModelProto:
    """The model around a graph, at the opset and IR version every stand-in uses, checked."""
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tarnwick-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def save(model, models_dir, file_name) -> pathlib.Path:
    """Writes the model as models_dir/file_name (folders created); returns the path."""
    path = pathlib.Path(models_dir) / file_name
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path


class Graph:
    def __init__(self, input_name):
        self.input = input_name
        self.nodes = []
        self.inits = []
        self.known = set()

    def const(self, name, array):
        if name not in self.known:
            self.known.add(name)
            self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [name], **attrs))
        return name

    def zeros(self, name, shape):
        shape_name = self.const(name + "_shape", np.array(shape, np.int64))
        value = numpy_helper.from_array(np.zeros(1, np.float32))
        self.nodes.append(helper.make_node("ConstantOfShape", [shape_name], [name], value=value))
        return name

    def model(self, name, inputs, outputs):
        return finish(helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.inits))

    def scalars(self):
        for name, value in [("hi", 200.0), ("lo", 60.0), ("zero", 0.0), ("one", 1.0), ("half", 0.5),
                            ("big", 1.0e6)]:
            self.const(name, np.array(value, np.float32))
        self.const("axis0", np.array([0], np.int64))

    def planes(self):
        """Splits the BGR input into planes and the per-channel tests."""
        self.scalars()
        self.const("xs", np.arange(SIDE, dtype=np.float32).reshape(1, 1, SIDE))
        self.const("ys", np.arange(SIDE, dtype=np.float32).reshape(1, SIDE, 1))
        self.const("axis1", np.array([1], np.int64))
        self.const("plane_shape", np.array([1, SIDE, SIDE], np.int64))
        for plane, name in enumerate(["b", "g", "r"]):
            start = self.const(f"start_{name}", np.array([plane], np.int64))
            end = self.const(f"end_{name}", np.array([plane + 1], np.int64))
            sl = self.node("Slice", [self.input, start, end, "axis1"], f"slice_{name}")
            p = self.node("Reshape", [sl, "plane_shape"], f"plane_{name}")
            self.node("Greater", [p, "hi"], f"{name}_hi")
            self.node("Less", [p, "lo"], f"{name}_lo")

    def patch(self, prefix, rgb):
        """Finds the patch of colour `rgb` (1 = wanted channel, 0 = unwanted).

        Returns names of: present (float 0/1 scalar), present_b (bool), cx, cy, w, h (floats,
        canvas pixels; meaningless when absent)."""
        p = prefix
        tests = [f"r_{'hi' if rgb[0] else 'lo'}", f"g_{'hi' if rgb[1] else 'lo'}",
                 f"b_{'hi' if rgb[2] else 'lo'}"]
        self.node("And", tests[:2], p + "and1")
        self.node("And", [p + "and1", tests[2]], p + "mask_b")
        mask = self.node("Cast", [p + "mask_b"], p + "mask", to=TensorProto.FLOAT)
        present = self.node("ReduceMax", [mask], p + "present", keepdims=0)
        present_b = self.node("Greater", [present, "half"], p + "present_b")
        self.node("Sub", ["one", mask], p + "inv")
        self.node("Mul", [p + "inv", "big"], p + "inv_big")
        self.node("Mul", [mask, "xs"], p + "mx")
        self.node("Mul", [mask, "ys"], p + "my")
        self.node("Add", [p + "mx", p + "inv_big"], p + "mx_min_in")
        self.node("Add", [p + "my", p + "inv_big"], p + "my_min_in")
        self.node("Sub", [p + "mx", p + "inv_big"], p + "mx_max_in")
        self.node("Sub", [p + "my", p + "inv_big"], p + "my_max_in")
        x0 = self.node("ReduceMin", [p + "mx_min_in"], p + "x0", keepdims=0)
        y0 = self.node("ReduceMin", [p + "my_min_in"], p + "y0", keepdims=0)
        x1 = self.node("ReduceMax", [p + "mx_max_in"], p + "x1", keepdims=0)
        y1 = self.node("ReduceMax", [p + "my_max_in"], p + "y1", keepdims=0)
        # Whole pixels: width = x1 - x0 + 1, centre = (x0 + x1 + 1) / 2.
        self.node("Sub", [x1, x0], p + "wm1")
        w = self.node("Add", [p + "wm1", "one"], p + "w")
        self.node("Sub", [y1, y0], p + "hm1")
        h = self.node("Add", [p + "hm1", "one"], p + "h")
        self.node("Add", [x0, x1], p + "xs2")
        self.node("Add", [p + "xs2", "one"], p + "xs2p")
        cx = self.node("Mul", [p + "xs2p", "half"], p + "cx")
        self.node("Add", [y0, y1], p + "ys2")
        self.node("Add", [p + "ys2", "one"], p + "ys2p")
        cy = self.node("Mul", [p + "ys2p", "half"], p + "cy")
        return present, present_b, cx, cy, w, h

    def anchor_box(self, prefix, patch, stride, gx, gy):
        """Encodes a patch for the anchor at grid (gx, gy): (cx/stride - gx, cy/stride - gy,
        log(w/stride), log(h/stride)), zeros when the patch is absent. Returns four
        [1]-shaped tensors."""
        p = prefix
        present, present_b, cx, cy, w, h = patch
        s = self.const(f"stride{stride}", np.array(float(stride), np.float32))
        gxn = self.const(p + "gx", np.array(float(gx), np.float32))
        gyn = self.const(p + "gy", np.array(float(gy), np.float32))
        self.node("Div", [cx, s], p + "cxs")
        self.node("Sub", [p + "cxs", gxn], p + "tx_raw")
        self.node("Div", [cy, s], p + "cys")
        self.node("Sub", [p + "cys", gyn], p + "ty_raw")
        self.node("Div", [w, s], p + "ws")
        self.node("Div", [h, s], p + "hs")
        self.node("Where", [present_b, p + "ws", "one"], p + "ws_safe")
        self.node("Where", [present_b, p + "hs", "one"], p + "hs_safe")
        self.node("Log", [p + "ws_safe"], p + "tw_raw")
        self.node("Log", [p + "hs_safe"], p + "th_raw")
        out = []
        for name in ["tx", "ty", "tw", "th"]:
            self.node("Where", [present_b, p + name + "_raw", "zero"], p + name)
            out.append(self.node("Unsqueeze", [p + name, "axis0"], p + name + "_1"))
        return out
