"""Weights, pads, scales and bounds given as Constant nodes (as some exporters write them) take the
NPU as the same values given as initializers do: the same placement and the same host-run outputs."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q


def weight(name, dims, seed):
    return numpy_helper.from_array((np.random.default_rng(seed).standard_normal(dims) * 0.3).astype(np.float32), name)


def values(name, v, dtype):
    return numpy_helper.from_array(np.asarray(v, dtype), name)


X4 = [1, 4, 8, 8]
# (id, input dims, nodes, constants): each operator with the constants it reads.
CASES = [
    ("MatMul", [1, 8, 16], [helper.make_node("MatMul", ["x", "w"], ["y"])], [weight("w", [16, 12], 1)]),
    ("Gemm", [8, 16], [helper.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1)],
     [weight("w", [12, 16], 1), weight("b", [12], 2)]),
    ("Conv", X4, [helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
     [weight("w", [6, 4, 3, 3], 1), weight("b", [6], 2)]),
    ("ConvTranspose", X4, [helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2])],
     [weight("w", [4, 6, 2, 2], 1), weight("b", [6], 2)]),
    ("Add", X4, [helper.make_node("Add", ["x", "w"], ["y"])], [weight("w", [1, 4, 1, 1], 1)]),
    ("BatchNormalization", X4, [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])],
     [weight("s", [4], 1), weight("b", [4], 2), weight("m", [4], 3), values("v", [1, 2, 0.5, 1.5], np.float32)]),
    ("Clip", X4, [helper.make_node("Clip", ["x", "lo", "hi"], ["y"])],
     [values("lo", -0.5, np.float32), values("hi", 0.5, np.float32)]),
    ("Pad", X4, [helper.make_node("Pad", ["x", "p"], ["y"])], [values("p", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)]),
    ("Resize", X4, [helper.make_node("Resize", ["x", "", "s"], ["y"], mode="nearest")],
     [values("s", [1, 1, 2, 2], np.float32)]),
    ("Slice", X4, [helper.make_node("Slice", ["x", "b", "e", "a"], ["y"])],
     [values("b", [1], np.int64), values("e", [7], np.int64), values("a", [2], np.int64)]),
    ("Reshape", X4, [helper.make_node("Reshape", ["x", "s"], ["y"])], [values("s", [1, 16, 16], np.int64)]),
]


def model(case, as_nodes):
    _, dims, nodes, constants = case
    held = [helper.make_node("Constant", [], [c.name], name="constant_" + c.name, value=c) for c in constants]
    graph = helper.make_graph((held if as_nodes else []) + nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [] if as_nodes else constants)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def quantized_run(m, x):
    c = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data([[x]])
    graph = q.quantize(m, c.compute_range())
    p = q.placement(graph)
    return dict(p.on_npu), {kind: dict(entry["reasons"]) for kind, entry in p.on_host.items()}, q.run_on_host(graph, [x])


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_constant_nodes_place_and_run_as_initializers(case):
    x = np.random.default_rng(5).uniform(-1, 1, case[1]).astype(np.float32)
    on_npu, on_host, outputs = quantized_run(model(case, False), x)
    assert on_host == {} and on_npu
    nodes_npu, nodes_host, node_outputs = quantized_run(model(case, True), x)
    assert (nodes_npu, nodes_host) == (on_npu, on_host)
    assert len(node_outputs) == len(outputs)
    for got, want in zip(node_outputs, outputs):
        assert got.dtype == want.dtype and np.array_equal(got, want)


def test_constants_the_graph_gives_out_or_shares_stay_nodes():
    # A Constant that is an output of the graph stays the node that computes it (the graph's outputs
    # are computed, never initializers): the model still quantizes, the MatMul beside it on the NPU.
    w = weight("w", [16, 12], 1)
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["w"], value=w), helper.make_node("MatMul", ["x", "w"], ["y"]),
         helper.make_node("Constant", [], ["k"], value=values("k", [1.5, -2.0], np.float32))],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None), helper.make_tensor_value_info("k", TensorProto.FLOAT, None)])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    x = np.random.default_rng(5).uniform(-1, 1, [1, 8, 16]).astype(np.float32)
    on_npu, on_host, outputs = quantized_run(m, x)
    assert "MatMul" not in on_host and "Conv2d" in on_npu
    np.testing.assert_allclose(outputs[1], [1.5, -2.0], atol=0.01)  # a quantized output
    np.testing.assert_allclose(outputs[0], x @ numpy_helper.to_array(w), atol=0.05)


def short_weight_model(as_node):
    """MatMul by w [16, 12] whose raw data holds 32 bytes of the 768 its dims need."""
    w = weight("w", [16, 12], 1)
    w.raw_data = w.raw_data[:32]
    m = model(CASES[0][:3] + ([w],), as_node)
    return m, ("Constant node 'constant_w'" if as_node else "initializer 'w'") + (
        " holds 32 bytes of Float data for dims [16, 12], which need 768 bytes, and ONNX Runtime refuses it: save the "
        "tensor again with onnx.numpy_helper.from_array")


ENTRY_POINTS = {
    "quantize": lambda m: q.quantize(m, {}),
    "quantize_keeping_float": lambda m: q.quantize_keeping_float(m, {}, ["MatMul"]),
    "Calibrator": lambda m: q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("as_node", [False, True], ids=["initializer", "Constant"])
@pytest.mark.parametrize("given", ["bytes", "path", "ModelProto"])
def test_a_short_weight_is_refused_in_one_text_however_the_model_is_given(entry, as_node, given, tmp_path):
    # Bytes are imported as they are, without the shape inference a path or a message goes through:
    # they get the same check of the weights, not the import's listing of the short buffer.
    m, text = short_weight_model(as_node)
    path = tmp_path / "short.onnx"
    onnx.save(m, str(path))
    argument = {"bytes": m.SerializeToString(), "path": str(path), "ModelProto": m}[given]
    with pytest.raises(RuntimeError) as caught:
        ENTRY_POINTS[entry](argument)
    assert str(caught.value) == text
