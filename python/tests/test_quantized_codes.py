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
    if op == "QuantizeLinear":
        assert "its zero point (input 2) is left out, which ONNX reads as 0 of type uint8; give it as input 2: " \
               "a uint8 scalar initializer holding 0" in cause
    else:
        assert "its zero point (input 2) is left out, which ONNX reads as 0 of the type of input 't'; give it as " \
               "input 2: a scalar initializer of that type holding 0" in cause


def codes_model(op, read_back):
    """x [1, 2, 2, 2] -> QuantizeLinear 'ql' (scale 0.02, Int8 zero point 0) -> t -> op 'u' -> u, the Int8 codes
    given as the output, or read back by a DequantizeLinear of the same pair into y."""
    consts = [arr(np.array(0.02, np.float32), "s"), arr(np.array(0, np.int8), "z")]
    inputs, attrs = ["t"], {}
    if op == "Reshape":
        consts.append(arr(np.array([1, 8], np.int64), "shape"))
        inputs.append("shape")
    if op == "MaxPool":
        attrs = {"kernel_shape": [1, 2]}
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["t"], name="ql"),
             helper.make_node(op, inputs, ["u"], name="u", **attrs)]
    shape = {"Reshape": [1, 8], "MaxPool": [1, 2, 2, 1]}.get(op, [1, 2, 2, 2])
    if read_back:
        nodes.append(helper.make_node("DequantizeLinear", ["u", "s", "z"], ["y"], name="dq"))
        outputs = [float_info("y", shape)]
    else:
        outputs = [helper.make_tensor_value_info("u", TensorProto.INT8, shape)]
    model = onnx.load_model_from_string(model_bytes(nodes, [float_info("x", [1, 2, 2, 2])], outputs,
                                                    initializers=consts))
    model.opset_import[0].version = 14  # Relu of Int8
    return model


@pytest.mark.parametrize("op", ["Relu", "Identity", "Reshape", "MaxPool"])
@pytest.mark.parametrize("read_back", [False, True])
def test_an_operator_reading_codes_gives_the_models_codes(op, read_back):
    # Relu of the codes calibrated as values gave 1 where the model gives 33; Identity, Reshape and MaxPool of them
    # were refused ("operator 'u' at index 2 failed to pass the validity check").
    model = codes_model(op, read_back)
    # On the model's grid, x's range that grid: the NPU's codes of x are the model's (no half to round either way).
    x = (np.array([-100, -33, -1, 0, 1, 33, 65, 100], np.float32) * np.float32(0.02)).reshape(1, 2, 2, 2)
    graph = q.quantize(model, {"x": (-128 * 0.02, 127 * 0.02)})
    [expected] = q.run_float(model, [[x]])[0]
    [got] = q.run_on_host(graph, [x])
    assert got.dtype == expected.dtype
    # Codes the model's own: equal. Read back, they stand for values on the model's grid, which the NPU keeps.
    np.testing.assert_array_equal(got, expected)
    on_host = q.placement(graph).on_host
    # Moving or picking codes read back by the same pair is the NPU's; the rest is ONNX Runtime's, said why.
    if read_back:
        assert op not in on_host
    else:
        [reason] = on_host[op]["reasons"]
        assert reason.startswith("it reads '<tensor>', codes that QuantizeLinear 'ql' writes, as numbers")
        assert reason.endswith("through a DequantizeLinear (and quantize its output again where codes are wanted)")


def test_an_input_of_codes_gives_the_values_and_the_codes_the_model_gives():
    # The host run quantized the codes as numbers (code 100 of scale 0.02 became 2.54, saturated), and a Relu of
    # them computed on their values.
    nodes = [helper.make_node("DequantizeLinear", ["t", "s", "z"], ["y"], name="dq"),
             helper.make_node("Relu", ["t"], ["u"], name="u")]
    model = onnx.load_model_from_string(model_bytes(
        nodes, [helper.make_tensor_value_info("t", TensorProto.INT8, [1, 8])],
        [float_info("y", [1, 8]), helper.make_tensor_value_info("u", TensorProto.INT8, [1, 8])],
        initializers=[arr(np.array(0.02, np.float32), "s"), arr(np.array(-3, np.int8), "z")]))
    model.opset_import[0].version = 14
    t = np.array([[-128, -100, -33, -3, 0, 33, 100, 127]], np.int8)
    graph = q.quantize(model, {})
    y, u = q.run_on_host(graph, [t])
    expected_y, expected_u = q.run_float(model, [[t]])[0]
    np.testing.assert_allclose(y, expected_y, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(u, expected_u)
