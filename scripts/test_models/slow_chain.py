"""A deliberately slow model for the tests of cancelling a run in progress.

No published model behind it. One input "x" of shape [n, n] (any n) and one output "y" =
x multiplied by itself STEPS + 1 times, as a chain of STEPS MatMul operators. The runtime
can stop a run only between two operators, so the work is spread over many short ones: a
test picks n large enough that the whole chain takes seconds, yet any single step is brief.
An identity matrix comes out unchanged.
"""

import pathlib

from onnx import TensorProto, helper

from _graph import finish, save

FILE_NAME = "slow/slow_chain.onnx"
STEPS = 1000


def build():
    inp = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", "n"])
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "n"])
    nodes = []
    prev = "x"
    for k in range(STEPS):
        name = "y" if k == STEPS - 1 else f"p{k}"
        nodes.append(helper.make_node("MatMul", [prev, "x"], [name]))
        prev = name
    return finish(helper.make_graph(nodes, "slow_chain", [inp], [out]))


def write(models_dir) -> pathlib.Path:
    return save(build(), models_dir, FILE_NAME)


if __name__ == "__main__":
    import sys
    print(write(sys.argv[1] if len(sys.argv) > 1 else "."))
