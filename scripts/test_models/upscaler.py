"""Stand-in for the x4 super-resolution model.

Same contract as the published upscaler: one input "pixel_values" of shape
[1, 3, H, W] (float RGB planes, 0..1), one output "reconstruction" of shape
[1, 3, 4H, 4W]. The output is the input enlarged by nearest neighbour, so every
output pixel (4y + j, 4x + i) equals input pixel (y, x): tests can predict it.

Like the real network (windows of 8 pixels), the model refuses a height or width
that is not a multiple of 8: a reshape into 8-pixel blocks fails otherwise. That
checks the caller's padding.
"""

import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from _graph import finish, save

FILE_NAME = "swin2sr-realworld-sr-x4-64-bsrgan-psnr.onnx"


def build() -> onnx.ModelProto:
    inp = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "height", "width"])
    out = helper.make_tensor_value_info(
        "reconstruction", TensorProto.FLOAT, [1, 3, "out_height", "out_width"])

    def const(name, values, dtype=np.int64):
        return numpy_helper.from_array(np.array(values, dtype=dtype), name)

    inits = [
        const("idx_h", [2]), const("idx_w", [3]), const("eight", [8]),
        const("lead", [1, 3]), const("block", [8]),
        const("scales", [1.0, 1.0, 4.0, 4.0], np.float32),
    ]
    nodes = [
        helper.make_node("Shape", ["pixel_values"], ["shape"]),
        helper.make_node("Gather", ["shape", "idx_h"], ["h"], axis=0),
        helper.make_node("Gather", ["shape", "idx_w"], ["w"], axis=0),
        helper.make_node("Div", ["h", "eight"], ["h8"]),
        helper.make_node("Div", ["w", "eight"], ["w8"]),
        # [1, 3, H/8, 8, W/8, 8]: the element count only matches for multiples of 8.
        helper.make_node("Concat", ["lead", "h8", "block", "w8", "block"], ["blocks_shape"], axis=0),
        helper.make_node("Reshape", ["pixel_values", "blocks_shape"], ["blocks"]),
        helper.make_node("Reshape", ["blocks", "shape"], ["aligned"]),
        helper.make_node("Resize", ["aligned", "", "scales"], ["reconstruction"],
                         mode="nearest", nearest_mode="floor",
                         coordinate_transformation_mode="asymmetric"),
    ]
    return finish(helper.make_graph(nodes, "upscaler_x4_stand_in", [inp], [out], initializer=inits))


def write(models_dir) -> pathlib.Path:
    return save(build(), models_dir, FILE_NAME)


if __name__ == "__main__":
    import sys
    print(write(sys.argv[1] if len(sys.argv) > 1 else "."))
