"""Models that hand a QuantizeLinear's 8-bit codes on as they are: the zero point they are stated with, and the
operators that read the codes themselves rather than the values they stand for."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q

from test_calibrator import model_bytes, float_info

arr = onnx.numpy_helper.from_array


@pytest.mark.parametrize("op", ["QuantizeLinear", "DequantizeLinear"])
def test_a_left_out_zero_point_is_refused_naming_the_node_and_the_initializer_to_give(op):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s"] + (["z"] if op == "DequantizeLinear" else []), ["t"],
                              name="ql"),
             helper.make_node("DequantizeLinear", ["t", "s"] + (["z"] if op == "QuantizeLinear" else []), ["y"],
                              name="dq")]
    model = model_bytes(nodes, [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                        initializers=[arr(np.array(0.5, np.float32), "s"), arr(np.array(0, np.uint8), "z")])
    with pytest.raises(RuntimeError) as caught:
        q.quantize(model, {"x": (-1.0, 1.0)})
    node = "ql" if op == "QuantizeLinear" else "dq"
    inputs = '["x", "s"]' if op == "QuantizeLinear" else '["t", "s"]'
    assert str(caught.value) == op + ".inputs: " + inputs
    cause = str(caught.value.__cause__)
    assert f"the failing node is '{node}' (op type '{op}')" in cause
    assert "its zero point (input 2) is left out, which ONNX reads as 0 of type uint8" in cause
    assert "a uint8 scalar initializer holding 0" in cause
