"""Models of many weights: what a step holds beside the model it is given."""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

pytestmark = pytest.mark.skipif("LD_PRELOAD" in os.environ,
                                reason="a sanitizer's runtime holds freed memory back, which the peaks would count")

# Four MatMul by 2048 x 2048 constants: 64 MiB of weights.
WEIGHTS = 4 * 2048 * 2048 * 4

PEAK = """
import sys, onnx, numpy as np, quorvia_quantizer_impl as q
def status(key):
    return int(open("/proc/self/status").read().split(key + ":")[1].split()[0]) << 10
path, given, step = sys.argv[1:]
c = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_SYM)
c.collect_data([[np.ones((1, 8, 2048), np.float32)]])
ranges = c.compute_range()
del c
model = onnx.load(path) if given == "message" else path
open("/proc/self/clear_refs", "w").write("5")  # the peak from here
before = status("VmRSS")
if step == "quantize":
    kept = q.quantize(model, ranges)
else:
    kept = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
print(status("VmHWM") - before)
"""

@pytest.mark.parametrize("step,given,most", [("quantize", "path", 2.8), ("quantize", "message", 2.8),
                                              ("calibrator", "path", 2.3), ("calibrator", "message", 2.3)])
def test_a_model_by_path_or_message_is_read_once_and_not_encoded_again(tmp_path, step, given, most):
    # The bytes read from a path (or serialized from a message) stayed beside the decoded model, its inferred form
    # and that form's bytes: quantize's peak held 3 to 3.5 times the weights beyond what was resident before, 2.5
    # now. The Calibrator then decoded those bytes again for the model's digest and for its session, beside them:
    # 2.5 to 3 times, 1.5 to 2 now.
    rng = np.random.default_rng(0)
    nodes, weights = [], []
    for i in range(4):
        weights.append(numpy_helper.from_array((rng.standard_normal((2048, 2048)) / 64).astype(np.float32), f"w{i}"))
        nodes.append(helper.make_node("MatMul", ["x" if i == 0 else f"m{i - 1}", f"w{i}"], [f"m{i}"], name=f"matmul{i}"))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 2048])],
                              [helper.make_tensor_value_info("m3", TensorProto.FLOAT, [1, 8, 2048])], weights)
    path = tmp_path / "weights.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    result = subprocess.run([sys.executable, "-c", PEAK, str(path), given, step], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    peak = int(result.stdout.split()[-1])
    assert peak < most * WEIGHTS, f"{step} held {peak / WEIGHTS:.2f} times the weights at its peak"
