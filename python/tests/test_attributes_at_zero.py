"""Attributes holding zero (an INT 0, a FLOAT 0.0, an empty STRING) reach ONNX and ONNX Runtime with their
value: ONNX's shape inference, ONNX Runtime's included, reads a missing value as the operator's default, which
need not be zero (Flatten's axis 1, TopK's and OneHot's axis -1), in every model the module hands them (shape
inference, the calibration session, the float reference, the sub-models left to ONNX Runtime)."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

F = TensorProto.FLOAT
X = (np.random.default_rng(0).random((3, 4), dtype=np.float32) * 4 - 2).astype(np.float32)


def attributes(model_bytes):
    """(node name, attribute name) -> the attribute, as onnx's own parser reads the bytes."""
    m = onnx.ModelProto()
    m.ParseFromString(bytes(model_bytes))
    return {(n.name, a.name): a for n in m.graph.node for a in n.attribute}


def test_a_value_at_zero_is_written_for_onnxs_parser_and_shape_inference():
    # Our encoder left a proto3 default out; onnx's proto2 reader then found no value (HasField false), and
    # its shape inference read Flatten's axis 0 as 1.
    graph = helper.make_graph(
        [helper.make_node("Flatten", ["x"], ["f"], name="flat", axis=0),
         helper.make_node("LeakyRelu", ["f"], ["l"], name="leaky", alpha=0.0),
         helper.make_node("Elu", ["l"], ["y"], name="elu", alpha=-0.0),
         helper.make_node("StringNormalizer", ["s"], ["t"], name="norm", locale="")],
        "m", [helper.make_tensor_value_info("x", F, [3, 4]), helper.make_tensor_value_info("s", TensorProto.STRING, [2])],
        [helper.make_tensor_value_info("y", F, None), helper.make_tensor_value_info("t", TensorProto.STRING, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    inferred = q._infer_shapes(model)
    got = attributes(inferred)
    for key, field, value in [(("flat", "axis"), "i", 0), (("leaky", "alpha"), "f", 0.0), (("elu", "alpha"), "f", -0.0),
                              (("norm", "locale"), "s", b"")]:
        assert got[key].HasField(field), key
        assert getattr(got[key], field) == value, key
    assert np.signbit(got["elu", "alpha"].f)
    m = onnx.ModelProto()
    m.ParseFromString(bytes(inferred))
    dims = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim] for v in list(m.graph.value_info) + list(m.graph.output)}
    assert dims["f"] == [1, 12] and dims["y"] == [1, 12]


def node_model(op, attrs, constants, out_dims, shaped):
    """x0 -> Relu, Add (so that the node reads a computed tensor) -> x -> the node 'the_node' -> y."""
    outs = ["y", "indices"] if op == "TopK" else ["y"]
    nodes = [helper.make_node("Relu", ["x0"], ["r"], name="relu"), helper.make_node("Add", ["r", "x0"], ["x"], name="pre")]
    inputs = ["x"] + [c.name for c in constants]
    if op == "OneHot":
        nodes += [helper.make_node("Cast", ["x"], ["xc"], name="cast", to=TensorProto.INT64),
                  helper.make_node("Abs", ["xc"], ["xa"], name="abs")]
        inputs[0] = "xa"
    nodes.append(helper.make_node(op, inputs, outs, name="the_node", **attrs))
    graph = helper.make_graph(nodes, "m", [helper.make_tensor_value_info("x0", F, [3, 4])],
                              [helper.make_tensor_value_info("y", F, out_dims if shaped else None)], initializer=constants)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


# Before, each case was refused ("Inferred shape and existing shape differ in dimension 0: (3) vs (1)" and the
# like) with its output declared, or came out in the default's shape (Flatten gave [3, 4], TopK "holds 32 bytes
# for its shape's 24", OneHot [3, 4, ?]) without.
CASES = {
    "flatten_axis0": ("Flatten", dict(axis=0), [], [1, 12], lambda x: x.reshape(1, 12), (True, False)),
    "topk_axis0": ("TopK", dict(axis=0), [const("k", np.array([2], np.int64))], [2, 4], lambda x: -np.sort(-x, 0)[:2],
                   (True, False)),
    # Unshaped, ONNX's inference leaves the depth open ("the shape of the 0-th output tensor 'y' is invalid: [-1, 3,
    # 4]"); the bridge takes the constant depth.
    "onehot_axis0": ("OneHot", dict(axis=0), [const("depth", np.array(3, np.int64)), const("values", np.array([0, 1], np.float32))],
                     [3, 3, 4], lambda x: np.moveaxis(np.eye(3, dtype=np.float32)[np.abs(x.astype(np.int64))], -1, 0),
                     (True, False)),
}


@pytest.mark.parametrize("case,shaped", [(c, s) for c, row in CASES.items() for s in row[5]],
                         ids=[c + ("" if s else "_unshaped") for c, row in CASES.items() for s in row[5]])
def test_a_node_with_an_attribute_at_zero_runs_on_onnx_runtime_as_onnx_defines_it(case, shaped):
    op, attrs, constants, out_dims, expected, _ = CASES[case]
    model = node_model(op, attrs, constants, out_dims, shaped)
    x0 = np.where(X > 0, X / 2, X).astype(np.float32)  # Relu(x0) + x0 == X
    want = expected(X)
    # The float reference, and the calibration session that computes the ranges.
    got = q.run_float(model, [[x0]])[0][0]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-6)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x0]])
    ranges = calibrator.compute_range()
    # The node as a sub-model of the quantized graph, left to ONNX Runtime.
    graph = q.quantize_keeping_float(model, ranges, op)
    assert q.placement(graph).on_host[op]["count"] == 1
    got = q.run_on_host(graph, [x0])[0]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=0.05)
