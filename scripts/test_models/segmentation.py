"""Stand-in for the U2-Net foreground segmentation model.

Same contract as the published model: one input "input.1" of shape [1, 3, 320, 320]
(float RGB planes, 0..1) and seven outputs of shape [1, 1, 320, 320]; callers read
channel 0 of the first. The foreground likelihood is the pixel's brightness, the mean
of its three channels: white is foreground, black is background, so tests can predict
the mask from the picture.
"""

import pathlib

import onnx
from onnx import TensorProto, helper

from _graph import finish, save

FILE_NAME = "u2net.onnx"
SIDE = 320
OUTPUTS = ["1959", "1960", "1961", "1962", "1963", "1964", "1965"]


def build() -> onnx.ModelProto:
    inp = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 1, SIDE, SIDE]) for n in OUTPUTS]
    nodes = [helper.make_node("ReduceMean", ["input.1"], [OUTPUTS[0]], axes=[1], keepdims=1)]
    # The side outputs of the real network; the same map here.
    nodes += [helper.make_node("Identity", [OUTPUTS[0]], [n]) for n in OUTPUTS[1:]]
    return finish(helper.make_graph(nodes, "u2net_stand_in", [inp], outs))


def write(models_dir) -> pathlib.Path:
    return save(build(), models_dir, FILE_NAME)


if __name__ == "__main__":
    import sys
    print(write(sys.argv[1] if len(sys.argv) > 1 else "."))
