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


METHODS = [q.CalibrationMethod.MIN_MAX_ASYM, q.CalibrationMethod.MIN_MAX_SYM, q.CalibrationMethod.ENTROPY_ASYM,
           q.CalibrationMethod.ENTROPY_SYM, q.CalibrationMethod.PERCENTILE_ASYM, q.CalibrationMethod.PERCENTILE_SYM,
           q.CalibrationMethod.MSE_ASYM, q.CalibrationMethod.MSE_SYM, q.CalibrationMethod.SQNR_ASYM,
           q.CalibrationMethod.SQNR_SYM]


def layers_model(weights_as, width=64, rows=8, declared_constants=False):
    """x [1, rows, width] through three MatMuls by Constant weights (mixed signs), a bias of zeros and a
    non-negative one: with `declared_constants` the Constants are outputs of the graph too, so they stay
    nodes whose values each run gives out; with weights_as="initializers" they are initializers."""
    rng = np.random.default_rng(3)
    held = [numpy_helper.from_array((rng.standard_normal((width, width)) / 8).astype(np.float32), f"w{i}")
            for i in range(3)]
    held += [numpy_helper.from_array(np.zeros(width, np.float32), "zeros"),
             numpy_helper.from_array(np.abs(rng.standard_normal(width)).astype(np.float32), "bias")]
    nodes = [helper.make_node("MatMul", ["x" if i == 0 else f"m{i - 1}", f"w{i}"], [f"m{i}"], name=f"matmul{i}")
             for i in range(3)]
    nodes += [helper.make_node("Add", ["m2", "zeros"], ["a"], name="add_zeros"),
              helper.make_node("Add", ["a", "bias"], ["b"], name="add_bias"),
              helper.make_node("Relu", ["b"], ["y"], name="relu")]
    constants = weights_as == "constants"
    if constants:
        nodes = [helper.make_node("Constant", [], [t.name], name="constant_" + t.name, value=t) for t in held] + nodes
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, rows, width])]
    if declared_constants:
        outputs += [helper.make_tensor_value_info(t.name, TensorProto.FLOAT, list(t.dims)) for t in held]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, rows, width])],
                              outputs, [] if constants else held)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def layer_samples(count, width=64, rows=8):
    return [[np.random.default_rng(10 + s).uniform(-1, 1, [1, rows, width]).astype(np.float32)] for s in range(count)]


def ranges_after(m, method, samples, keep_all=False):
    c = q.Calibrator(m, method)
    if keep_all:
        c.keep_all_methods()
    c.collect_data(samples)
    return c, list(c.compute_range().items())


def test_constant_weights_calibrate_to_the_ranges_their_values_give_out(tmp_path):
    # The Constants the graph declares as outputs stay nodes whose values every run gives out: the
    # reference for those held as initializers, whose calibrators take what their values make.
    held, given_out = layers_model("constants"), layers_model("constants", declared_constants=True)
    samples = layer_samples(3)
    for method in METHODS:
        for keep_all in (False, True):
            c, ranges = ranges_after(held, method, samples, keep_all)
            reference, want = ranges_after(given_out, method, samples, keep_all)
            assert ranges == want, (method, keep_all)
            assert {"w0", "zeros", "bias"} <= dict(ranges).keys()
        # Restored from a ranges file, a further sample adds to the constants as collecting does.
        for calibrator, m, name in ((c, held, "held"), (reference, given_out, "given_out")):
            calibrator.save_ranges(str(tmp_path / f"{name}.ranges"))
        restored = []
        for m, name in ((held, "held"), (given_out, "given_out")):
            r = q.Calibrator(m, method)
            r.load_ranges(str(tmp_path / f"{name}.ranges"))
            r.collect_data(samples[:1])
            restored.append(list(r.compute_range().items()))
        assert restored[0] == restored[1], method


def test_constant_weights_count_in_the_calibration_memory_as_initializers(monkeypatch):
    # Node outputs of 256 KiB each within a budget of 600 KiB: the same groups whether the weights
    # (1 MiB) are initializers or Constants, which no run gives out; the constants' ranges are still given.
    monkeypatch.setenv("NPU_CALIBRATION_MEMORY", "600K")
    samples = layer_samples(2, width=256, rows=256)
    texts, ranges = [], []
    for weights_as in ("initializers", "constants"):
        c, r = ranges_after(layers_model(weights_as, width=256, rows=256), q.CalibrationMethod.MIN_MAX_ASYM, samples)
        texts.append(c._groups_text())
        ranges.append(dict(r))
    assert texts[0].startswith("calibration runs each sample in ") and texts[1] == texts[0]
    weights = {t.name: numpy_helper.to_array(t) for t in layers_model("initializers", width=256, rows=256).graph.initializer}
    assert ranges[1] == dict(ranges[0], **{name: (float(w.min()), float(w.max())) for name, w in weights.items()})
