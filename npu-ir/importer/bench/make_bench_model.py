# Writes the benchmark model: 140 blocks of Conv 1x1 (136 channels), Relu, Add, Mul, Sigmoid
# (700 nodes, about 10 MB of weights), input 1x136x8x8.
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

C, BLOCKS = 136, 140
rng = np.random.default_rng(0)
nodes, inits = [], []
x = "x"
for b in range(BLOCKS):
    w, bias, scale = f"w{b}", f"b{b}", f"s{b}"
    inits += [numpy_helper.from_array(rng.standard_normal((C, C, 1, 1), dtype=np.float32), w),
              numpy_helper.from_array(rng.standard_normal(C, dtype=np.float32), bias),
              numpy_helper.from_array(rng.standard_normal((1, C, 1, 1), dtype=np.float32), scale)]
    nodes += [helper.make_node("Conv", [x, w, bias], [f"c{b}"], kernel_shape=[1, 1]),
              helper.make_node("Relu", [f"c{b}"], [f"r{b}"]),
              helper.make_node("Add", [f"r{b}", x], [f"a{b}"]),
              helper.make_node("Mul", [f"a{b}", scale], [f"m{b}"]),
              helper.make_node("Sigmoid", [f"m{b}"], [f"y{b}"])]
    x = f"y{b}"
graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, C, 8, 8])],
                          [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, C, 8, 8])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 7
onnx.save(model, sys.argv[1])
