"""The Python road as the tools take it: folding, quantize_keeping_float, placement and run_on_host, whose
figures are npu_eval's on the same data."""
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import threading

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DEMO = SOURCE_DIR / ".deps" / "models" / "ocr_cls.onnx"
NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"


def classifier(seed=0):
    """Gemm [1, 16] x [16, 10] and Softmax: a classifier head whose Softmax the NPU computes in integers."""
    rng = np.random.default_rng(seed)
    w = numpy_helper.from_array(rng.normal(0, 0.6, (16, 10)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.normal(0, 0.1, (10,)).astype(np.float32), "b")
    graph = helper.make_graph([helper.make_node("Gemm", ["x", "w", "b"], ["g"], name="fc"),
                               helper.make_node("Softmax", ["g"], ["y"], name="probs", axis=1)], "head",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])], initializer=[w, b])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def samples(dims, count, seed):
    rng = np.random.default_rng(seed)
    return [rng.random(dims, dtype=np.float32) for _ in range(count)]


def float_outputs(model, inputs):
    """The float model's outputs on ONNX Runtime, per sample."""
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    return [[array for array, _ in outputs] for outputs in calibrator._collect_data_and_return_outputs([[x] for x in inputs])]


def figures(references, measured):
    """npu_eval's figures of one output: each sample's sums in element order, added in sample order."""
    signal = noise = largest = 0.0
    for reference, got in zip(references, measured):
        r, m = reference.astype(np.float64).ravel().tolist(), got.astype(np.float64).ravel().tolist()
        s = n = 0.0
        for a, b in zip(r, m):
            s += a * a
            n += (b - a) * (b - a)
            largest = max(largest, abs(b - a))
        signal, noise = signal + s, noise + n
    return ("inf" if noise == 0 else "{:.2f}".format(10 * math.log10(signal / noise))), "{:.6g}".format(largest)


def quantized(model, calibration, method=q.CalibrationMethod.PERCENTILE_SYM, keep_float=None):
    calibrator = q.Calibrator(model, method)
    calibrator.collect_data([{"x": x} for x in calibration])
    ranges = calibrator.compute_range()
    return q.quantize(model, ranges) if keep_float is None else q.quantize_keeping_float(model, ranges, keep_float)


@pytest.mark.skipif(not DEMO.exists() or not NPU_EVAL.exists(), reason="needs the demo model and npu_eval")
def test_the_quick_starts_steps_give_npu_evals_figures(tmp_path):
    # As the README's quick start: folded from its path, shapes inferred, a ModelProto to the calibrator and
    # quantize, samples by input name; npu_eval folds and infers shapes by default.
    model = onnx.shape_inference.infer_shapes(onnx.load_from_string(q.fold_onnx_constants(str(DEMO))))
    calibration, evaluation = samples((1, 3, 48, 192), 4, 0), samples((1, 3, 48, 192), 4, 1)
    graph = quantized(model, calibration)
    placement = q.placement(graph, folded=True)
    assert placement.on_host == {"HardSigmoid": {"count": 9, "reasons": {"'HardSigmoid' cannot be accelerated yet": 1 * 9}}}
    assert str(placement).splitlines() == placement.lines and placement.lines[0].startswith("on the NPU: 173 of 182")
    measured = [q.run_on_host(graph, {"x": x})[0] for x in evaluation]
    sqnr, largest = figures([outputs[0] for outputs in float_outputs(model, evaluation)], measured)
    np.save(tmp_path / "cal.npy", np.stack(calibration))
    np.save(tmp_path / "eval.npy", np.stack(evaluation))
    result = subprocess.run([str(NPU_EVAL), str(DEMO), "--methods", "PERCENTILE_SYM", "--calibration-data",
                             str(tmp_path / "cal.npy"), "--evaluation-data", str(tmp_path / "eval.npy")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    line = re.search(r"output '[^']+' \[1, 2\]: SQNR (\S+) dB, max abs error (\S+),", result.stdout)
    assert line, result.stdout
    print("Python: SQNR {} dB, max abs error {}; npu_eval: {}".format(sqnr, largest, line.group(0)))
    # The host outputs are the same code's; the float references are two ONNX Runtime sessions (the calibrator's
    # exposes every tensor, so it fuses less), whose last bits may differ: the largest error to its sixth digit.
    assert sqnr == line.group(1)
    assert float(largest) == pytest.approx(float(line.group(2)), rel=1e-5)


def test_run_on_host_takes_lists_and_dicts_and_gives_the_same_bytes_from_several_threads():
    model = classifier()
    graph = quantized(model, samples((1, 16), 8, 0))
    inputs = samples((1, 16), 6, 1)
    expected = [q.run_on_host(graph, [x])[0].tobytes() for x in inputs]
    assert [q.run_on_host(graph, {"x": x})[0].tobytes() for x in inputs] == expected
    out = q.run_on_host(graph, (inputs[0],))
    assert len(out) == 1 and out[0].dtype == np.float32 and out[0].shape == (1, 10)
    # Fortran order and views are taken by value.
    assert q.run_on_host(graph, [np.asfortranarray(inputs[0])])[0].tobytes() == expected[0]
    got, failures = {}, []

    def runs(k):
        try:
            for round in range(20):
                got[(k, round)] = q.run_on_host(graph, [inputs[(k + round) % len(inputs)]])[0].tobytes()
        except Exception as error:  # reported below with the thread that saw it
            failures.append((k, error))

    threads = [threading.Thread(target=runs, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert all(got[(k, round)] == expected[(k + round) % len(inputs)] for k, round in got) and len(got) == 80


@pytest.mark.parametrize("nodes,dtype", [
    ([helper.make_node("Cast", ["g"], ["y"], to=TensorProto.INT32)], np.int32),
    ([helper.make_node("Cast", ["g"], ["y"], to=TensorProto.INT8)], np.int8),
    ([helper.make_node("ArgMax", ["g"], ["a"], axis=1), helper.make_node("Cast", ["a"], ["y"], to=TensorProto.INT32)],
     np.int32),
    ([helper.make_node("ArgMax", ["g"], ["y"], axis=1, keepdims=0)], np.int64),
], ids=["cast_int32", "cast_int8", "argmax_int32", "argmax_int64"])
def test_an_integer_output_comes_back_in_its_own_type(nodes, dtype):
    # The graph's tensor of an integer output carries parameters as every integer tensor does: it is no quantized
    # output, and comes back as the model declares it, equal to ONNX Runtime's.
    w = numpy_helper.from_array(np.random.default_rng(0).normal(0, 0.6, (16, 10)).astype(np.float32), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["g"])] + nodes, "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                              [helper.make_tensor_value_info("y", onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)], None)],
                              initializer=[w])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    inputs = samples((1, 16), 4, 1)
    graph = quantized(model, inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    out = q.run_on_host(graph, [inputs[0]])[0]
    want = q.run_float(model, [[inputs[0]]])[0][0]
    assert out.dtype == dtype == want.dtype and out.shape == want.shape
    # The Casts read quantized MatMul outputs: a value may round to the next integer.
    assert np.abs(out.astype(np.int64) - want.astype(np.int64)).max() <= (0 if dtype == np.int64 else 1)


def test_a_bool_mask_is_fed_everywhere_holds_no_range_and_any_nonzero_byte_is_true():
    # y = Relu(Where(m == true, x, -x)): the mask and the comparison hold no float range. A mask array whose bytes
    # are not 0 or 1 (a view of other bytes) is True where NumPy reads it so; ONNX Runtime's Equal compares the byte.
    v = helper.make_tensor_value_info
    nodes = [helper.make_node("Equal", ["m", "on"], ["e"], name="eq"), helper.make_node("Neg", ["x"], ["n"], name="neg"),
             helper.make_node("Where", ["e", "x", "n"], ["w"], name="where"), helper.make_node("Relu", ["w"], ["y"])]
    graph = helper.make_graph(nodes, "m", [v("x", TensorProto.FLOAT, [1, 4]), v("m", TensorProto.BOOL, [1, 4])],
                              [v("y", TensorProto.FLOAT, [1, 4])], [numpy_helper.from_array(np.ones((1, 4), np.bool_), "on")])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    x = np.array([[1, -2, 3, -4]], np.float32)
    mask = np.array([[True, False, True, False]])
    odd = np.frombuffer(bytes([2, 0, 255, 0]), np.bool_).reshape(1, 4)
    want = np.array([[1, 2, 3, 4]], np.float32)
    c = q.Calibrator(model.SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data([[x, mask], {"x": x, "m": odd}])
    ranges = c.compute_range()
    assert sorted(ranges) == ["n", "w", "x", "y"] and ranges["w"] == (1.0, 4.0)
    for m in (mask, odd):
        assert np.array_equal(q.run_float(model, [[x, m]])[0][0], want)
    graph = q.quantize(model.SerializeToString(), ranges)
    host = [q.run_on_host(graph, [x, m])[0] for m in (mask, odd)]
    assert np.array_equal(host[0], host[1]) and np.abs(host[0] - want).max() < 0.02
    assert q.evaluate(graph, model, [[x, mask], [x, odd]])["outputs"][0]["sqnr_db"] > 40
    with pytest.raises(ValueError, match=re.escape("input 'm' expects a numpy array of bool, got int64 (convert it, "
                                                   "e.g. numpy.asarray(value, numpy.bool_))")):
        q.run_on_host(graph, [x, np.ones((1, 4), np.int64)])


def test_the_conv_after_a_loop_whose_body_states_no_shapes_runs_on_the_npu():
    # Conv -> Loop (three trips of v * scale + bias, scale a large weight of the graph outside the body) -> Conv, the
    # body stating no shape: inferred on the carried value's shape, it gives that shape back, so the second Conv is
    # placed on the NPU (it stayed on ONNX Runtime for a shape lost at the Loop) and computes what the float run does.
    rng = np.random.default_rng(3)
    v = helper.make_tensor_value_info
    body = helper.make_graph([helper.make_node("Identity", ["cin"], ["cout"]),
                              helper.make_node("Mul", ["v", "scale"], ["m"], name="body_mul"),
                              helper.make_node("Add", ["m", "bias"], ["vout"], name="body_add")], "body",
                             [v("i", TensorProto.INT64, []), v("cin", TensorProto.BOOL, []), v("v", TensorProto.FLOAT, None)],
                             [v("cout", TensorProto.BOOL, None), v("vout", TensorProto.FLOAT, None)])
    weights = [numpy_helper.from_array((rng.standard_normal((4, c, 3, 3)) * 0.3).astype(np.float32), n)
               for n, c in (("w0", 3), ("w1", 4))]
    constants = [numpy_helper.from_array(np.array(3, np.int64), "n"), numpy_helper.from_array(np.array(True), "go"),
                 numpy_helper.from_array(rng.uniform(0.5, 1.0, (1, 4, 16, 16)).astype(np.float32), "scale"),
                 numpy_helper.from_array(np.full((1, 4, 1, 1), 0.25, np.float32), "bias")]
    nodes = [helper.make_node("Conv", ["x", "w0"], ["a"], pads=[1, 1, 1, 1], name="conv0"),
             helper.make_node("Loop", ["n", "go", "a"], ["b"], body=body, name="loop"),
             helper.make_node("Conv", ["b", "w1"], ["y"], pads=[1, 1, 1, 1], name="conv1")]
    graph = helper.make_graph(nodes, "g", [v("x", TensorProto.FLOAT, [1, 3, 16, 16])], [v("y", TensorProto.FLOAT, [1, 4, 16, 16])],
                              weights + constants)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    inputs = samples((1, 3, 16, 16), 4, seed=5)
    graph = quantized(model.SerializeToString(), inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    assert q._placement(graph)["lines"][:2] == ["on ONNX Runtime (the host): 1 of 7 operators, by ONNX kind and the "
                                                "importer's reason:", "  Loop 1: 'Loop' cannot be accelerated yet"]
    want = q.run_float(model, [[inputs[0]]])[0][0]
    got = q.run_on_host(graph, [inputs[0]])[0]
    assert got.shape == want.shape == (1, 4, 16, 16)
    assert np.abs(got - want).max() < 0.05 * np.abs(want).max()


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_where_the_loss_arises_an_if_reads_what_its_branches_read(tmp_path):
    # Conv -> If (both branches convolve the Conv's output 'a', read by name) -> Conv: the If's node inputs are its
    # condition alone, and the ranking said of its output "graph inputs and weights -> ..." with the loss taken from its
    # range alone, as if nothing quantized came before it.
    rng = np.random.default_rng(4)
    v = helper.make_tensor_value_info
    conv = lambda i, o, w, name: helper.make_node("Conv", [i, w], [o], pads=[1, 1, 1, 1], name=name)
    then = helper.make_graph([conv("a", "t1", "wt", "then_conv"), helper.make_node("Relu", ["t1"], ["t"])], "then", [],
                             [v("t", TensorProto.FLOAT, None)])
    other = helper.make_graph([helper.make_node("Relu", ["a"], ["e1"]), conv("e1", "e", "we", "else_conv")], "else", [],
                              [v("e", TensorProto.FLOAT, None)])
    weights = [numpy_helper.from_array((rng.standard_normal((4, c, 3, 3)) * 0.3).astype(np.float32), n)
               for n, c in (("w0", 3), ("wt", 4), ("we", 4), ("w1", 4))]
    graph = helper.make_graph([conv("x", "a", "w0", "conv0"),
                               helper.make_node("If", ["c"], ["b"], then_branch=then, else_branch=other, name="branch"),
                               conv("b", "y", "w1", "conv1")], "g",
                              [v("x", TensorProto.FLOAT, [1, 3, 8, 8]), v("c", TensorProto.BOOL, [])],
                              [v("y", TensorProto.FLOAT, [1, 4, 8, 8])], weights)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "if.onnx")
    result = subprocess.run([str(NPU_EVAL), str(tmp_path / "if.onnx"), "--methods", "MIN_MAX_ASYM", "--calibration", "4",
                             "--evaluation", "2", "--tensors"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    figure = re.search(r"tensor 'a' \(Conv2d, [^)]*\)\): SQNR (\S+) dB", result.stdout)
    assert figure, result.stdout
    assert "      'b' (If 'branch'): {} dB in 'a' -> ".format(figure.group(1)) in result.stdout, result.stdout


def _scales_given_as_inputs(op):
    """One `op` node whose scales and zero points are model inputs, fed with its arrays (in input order)."""
    u8, f32 = TensorProto.UINT8, TensorProto.FLOAT
    v = helper.make_tensor_value_info
    if op == "DequantizeLinear":
        node = helper.make_node(op, ["x", "s", "z"], ["y"], name="dq")
        inputs, output = [v("x", u8, [4]), v("s", f32, []), v("z", u8, [])], v("y", f32, [4])
        feeds = [np.array([0, 3, 128, 255], np.uint8), np.array(2, np.float32), np.array(128, np.uint8)]
    elif op == "QuantizeLinear":
        node = helper.make_node(op, ["x", "s", "z"], ["y"], name="q")
        inputs, output = [v("x", f32, [4]), v("s", f32, []), v("z", u8, [])], v("y", u8, [4])
        feeds = [np.array([0, 2, -254, 100], np.float32), np.array(2, np.float32), np.array(128, np.uint8)]
    else:
        node = helper.make_node(op, ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"], name="qmm")
        names = ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"]
        dims = {"a": [2, 4], "b": [4, 3]}
        inputs = [v(n, f32 if n.startswith("s") else u8, dims.get(n, [])) for n in names]
        output = v("y", u8, [2, 3])
        rng = np.random.default_rng(0)
        feeds = [rng.integers(0, 256, dims[n], dtype=np.uint8) if n in dims else
                 np.array(0.01, np.float32) if n.startswith("s") else np.array(120, np.uint8) for n in names]
    graph = helper.make_graph([node], "m", inputs, [output])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), feeds


@pytest.mark.parametrize("op", ["DequantizeLinear", "QuantizeLinear", "QLinearMatMul"])
def test_a_node_whose_scales_the_model_gives_at_run_time_runs_on_onnx_runtime(op):
    # The NPU takes scales and zero points when the graph is made: with none known, it would compute with
    # scale 1 and zero point 0 (DequantizeLinear gave [0, 4, 128, 254] for [-256, -250, 0, 254]) without a word.
    model, feeds = _scales_given_as_inputs(op)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([feeds])
    graph = q.quantize(model, calibrator.compute_range(False))
    assert q.placement(graph).on_host == {op: {"count": 1, "reasons": {
        "Currently we support " + op + " only with constant scales and zero points, but those of '<tensor>' are "
        "computed by the model": 1}}}
    assert q.run_on_host(graph, feeds)[0].tobytes() == q.run_float(model, [feeds])[0][0].tobytes()


@pytest.mark.parametrize("dims,axis", [([5], 0), ([5], -1), ([3, 2], 0)], ids=["rank1", "rank1_last", "batch_axis"])
def test_a_softmax_along_the_batch_axis_runs_on_onnx_runtime(dims, axis):
    # The NPU's Softmax does not normalise along axis 0, which every Softmax of a rank-1 tensor does: quantize
    # failed on such a valid model ("cannot compute softmax over batch axis") where the node can run on the host.
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Softmax", ["r"], ["y"], name="probs", axis=axis)], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    inputs = samples(dims, 2, 3)
    graph = quantized(model, inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    assert q.placement(graph).on_host["Softmax"]["reasons"] == {
        "Softmax along the first axis cannot be accelerated: the NPU does not normalise along the batch axis": 1}
    got = q.run_on_host(graph, [inputs[0]])[0]
    np.testing.assert_allclose(got, q.run_float(model, [[inputs[0]]])[0][0], atol=0.02)


@pytest.mark.parametrize("op, attrs", [("Conv", {"pads": [1, 1, 1, 1]}), ("ConvTranspose", {}),
                                       ("MaxPool", {"kernel_shape": [2, 2]}), ("GlobalAveragePool", {})])
def test_a_window_over_a_batch_of_none_runs_on_onnx_runtime(op, attrs):
    # A batch of 0 is valid ONNX. The NPU's convolutions and pools lay out a window of rows, which a tensor of no
    # element lacks: the host run failed ("calculating operator#0 failed.: operator Conv2d 'y': output shape
    # ([0, 8, 8, 4]) should be positive"). ONNX Runtime gives the empty output; the Relu beside it stays on the NPU.
    w = [numpy_helper.from_array(np.ones((4, 4, 3, 3), np.float32), "w")] if "Conv" in op else []
    graph = helper.make_graph([helper.make_node(op, ["x"] + [i.name for i in w], ["c"], name="win", **attrs),
                               helper.make_node("Relu", ["c"], ["y"], name="relu")], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [0, 4, 6, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializer=w)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    x = np.zeros((0, 4, 6, 6), np.float32)
    graph = q.quantize(model, {})
    assert q.placement(graph).on_host[op]["reasons"] == {
        "its input '<tensor>' holds no element (a dimension of <n>), so it has no window to compute": 1}
    [got] = q.run_on_host(graph, [x])
    [[expected]] = q.run_float(model, [[x]])
    assert got.shape == expected.shape and got.size == 0


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
@pytest.mark.parametrize("kind", ["casts", "dropout"])
def test_a_value_the_simplifications_take_out_stays_for_the_loop_body_that_reads_it(tmp_path, kind):
    # MatMul 'a' -> (Cast to Double and back | Dropout) 'd' -> Loop whose body adds 'd', read by name -> Relu. The
    # simplifications left such a node as it was: the Double value then reached the Calibrator, which refused it
    # ("tensor 'ad' ... is float64"), so npu_eval and the main job failed on the valid model, and the Dropout stayed on
    # ONNX Runtime. Each now leaves an Identity that keeps the name.
    v = helper.make_tensor_value_info
    middle = ([helper.make_node("Cast", ["a"], ["ad"], to=TensorProto.DOUBLE, name="wide"),
               helper.make_node("Cast", ["ad"], ["d"], to=TensorProto.FLOAT, name="narrow")] if kind == "casts" else
              [helper.make_node("Dropout", ["a"], ["d"], name="drop")])
    body = helper.make_graph([helper.make_node("Add", ["v", "d"], ["v2"]), helper.make_node("Identity", ["c"], ["c2"])],
                             "body", [v("i", TensorProto.INT64, []), v("c", TensorProto.BOOL, []),
                                      v("v", TensorProto.FLOAT, [4, 8])],
                             [v("c2", TensorProto.BOOL, []), v("v2", TensorProto.FLOAT, [4, 8])])
    w = numpy_helper.from_array(np.random.default_rng(5).standard_normal((8, 8)).astype(np.float32) * 0.4, "w")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["a"], name="mm")] + middle +
        [helper.make_node("Loop", ["n", "", "a"], ["b"], body=body, name="loop"),
         helper.make_node("Relu", ["b"], ["y"], name="relu")], "m", [v("x", TensorProto.FLOAT, [4, 8])],
        [v("y", TensorProto.FLOAT, [4, 8])], [w, numpy_helper.from_array(np.array(2, np.int64), "n")])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    onnx.save(model, tmp_path / "m.onnx")
    result = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--methods", "MIN_MAX_ASYM", "--calibration", "4",
                             "--evaluation", "2"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    rewrite = "Cast to Double and back removed 1" if kind == "casts" else "Dropout to Identity 1"
    assert "; simplified 1 operator ({})".format(rewrite) in result.stdout, result.stdout
    assert "  on ONNX Runtime (the host): 1 of " in result.stdout and "    Loop 1: 'Loop' cannot be accelerated yet\n  data" \
        in result.stdout, result.stdout
    figure = re.search(r"output 'y' \[4, 8\]: SQNR (\S+) dB", result.stdout)
    assert figure and float(figure.group(1)) > 25, result.stdout


def test_nested_graphs_that_give_out_an_enclosing_graphs_value_run():
    # ONNX lets a branch or a body give out a value of an enclosing graph as it is; ONNX Runtime 1.13 refused the model
    # ("Subgraph output (a) is an outer scope value being returned directly"), and every call failed with it. Here an If
    # gives out the MatMul's 'a' in one branch, and a Loop body's inner If gives out the body's 'v' or the graph's
    # initializer 'k': each is given out through an Identity, the same values.
    def info(name, dims, elem=TensorProto.FLOAT):
        return helper.make_tensor_value_info(name, elem, dims)
    pick = helper.make_node("If", ["odd"], ["vk"], name="pick",
                            then_branch=helper.make_graph([], "keep", [], [info("v", [1, 4])]),
                            else_branch=helper.make_graph([], "constant", [], [info("k", [1, 4])]))
    body = helper.make_graph(
        [helper.make_node("Mod", ["i", "two"], ["m"]), helper.make_node("Equal", ["m", "one"], ["odd"]), pick,
         helper.make_node("Add", ["vk", "v"], ["v2"]), helper.make_node("Identity", ["c"], ["c2"])], "body",
        [info("i", [], TensorProto.INT64), info("c", [], TensorProto.BOOL), info("v", [1, 4])],
        [info("c2", [], TensorProto.BOOL), info("v2", [1, 4])],
        [numpy_helper.from_array(np.array(2, np.int64), "two"), numpy_helper.from_array(np.array(1, np.int64), "one")])
    constants = [numpy_helper.from_array(np.random.default_rng(2).random((4, 4), dtype=np.float32) - 0.5, "w"),
                 numpy_helper.from_array(np.full((1, 4), 0.25, np.float32), "k"),
                 numpy_helper.from_array(np.array(3, np.int64), "n"), numpy_helper.from_array(np.float32(0.5), "half")]
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["a"], name="mm"),
         helper.make_node("ReduceMean", ["x"], ["mean"], keepdims=0, name="mean"),
         helper.make_node("Greater", ["mean", "half"], ["big"], name="big"),
         helper.make_node("If", ["big"], ["b"], name="branch",
                          then_branch=helper.make_graph([], "as_is", [], [info("a", [1, 4])]),
                          else_branch=helper.make_graph([helper.make_node("Neg", ["a"], ["na"])], "negated", [],
                                                        [info("na", [1, 4])])),
         helper.make_node("Loop", ["n", "", "b"], ["l"], body=body, name="loop"),
         helper.make_node("Relu", ["l"], ["y"], name="relu")], "m", [info("x", [1, 4])], [info("y", [1, 4])], constants)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    onnx.checker.check_model(model)
    inputs = [np.full((1, 4), v, np.float32) for v in (0.2, 0.9)]  # each branch of 'branch'
    graph = quantized(model, inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    for x, [expected] in zip(inputs, q.run_float(model, [[x] for x in inputs])):
        np.testing.assert_allclose(q.run_on_host(graph, [x])[0], expected, atol=0.02)
    assert all(o["sqnr_db"] > 30 for o in q.evaluate(graph, model, [[x] for x in inputs])["outputs"])


@pytest.mark.parametrize("other", ["k", "z"])  # an initializer, a model input
def test_a_value_only_a_branch_gives_out_stays_through_folding_and_quantize(other):
    # A branch may give out an enclosing graph's value as it is, read by no node: the Relu's 'r' in one branch, the
    # initializer 'k' or the model input 'z' in the other. Folding removed them as unread (the branch then named a
    # value that no longer existed), and quantize refused 'z' as an input no operator reads.
    def info(name, dims=(1, 4)):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(dims))
    constants = [numpy_helper.from_array(np.full((1, 4), -0.25, np.float32), "k"),
                 numpy_helper.from_array(np.float32(0.5), "half"),
                 numpy_helper.from_array(np.random.default_rng(3).random((4, 4), dtype=np.float32) - 0.5, "w")]
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"),
         helper.make_node("ReduceMean", ["x"], ["mean"], keepdims=0, name="mean"),
         helper.make_node("Greater", ["mean", "half"], ["big"], name="big"),
         helper.make_node("If", ["big"], ["b"], name="branch",
                          then_branch=helper.make_graph([], "relu", [], [info("r")]),
                          else_branch=helper.make_graph([], "other", [], [info(other)])),
         helper.make_node("MatMul", ["b", "w"], ["y"], name="mm")], "m",
        [info("x"), info("z")], [info("y")], constants)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    folded = onnx.load_from_string(q.fold_onnx_constants(model.SerializeToString()))
    assert {"r", other} <= {o for n in folded.graph.node for o in n.output} | {t.name for t in folded.graph.initializer} \
        | {i.name for i in folded.graph.input}
    inputs = [[np.full((1, 4), v, np.float32), np.full((1, 4), 0.75, np.float32)] for v in (0.9, -0.3, 0.2)]
    calibrator = q.Calibrator(folded, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([{"x": x, "z": z} for x, z in inputs])
    quantized_graph = q.quantize(folded, calibrator.compute_range())
    for sample, [expected] in zip(inputs, q.run_float(model, inputs)):
        np.testing.assert_allclose(q.run_on_host(quantized_graph, sample)[0], expected, atol=0.02)


def test_a_node_that_omits_an_optional_output_calibrates_quantizes_and_runs():
    # A GRU giving only Y_h (its Y left unnamed, as exporters write it) between two NPU operators: the
    # calibration failed on the unnamed output ("failed to find information on value ''", advising shape
    # inference the model already had), and so did quantize.
    rng = np.random.default_rng(4)
    inits = [numpy_helper.from_array(rng.normal(0, 0.5, shape).astype(np.float32), name)
             for name, shape in (("W", (1, 9, 4)), ("R", (1, 9, 3)))]
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("GRU", ["r", "W", "R"], ["", "h"], name="gru", hidden_size=3),
                               helper.make_node("Sigmoid", ["h"], ["y"], name="sig")], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 3])], initializer=inits)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    inputs = samples((2, 1, 4), 3, 5)
    graph = quantized(model, inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    assert q.placement(graph).on_host["GRU"]["count"] == 1
    for x in inputs:
        np.testing.assert_allclose(q.run_on_host(graph, [x])[0], q.run_float(model, [[x]])[0][0], atol=0.03)

def flatten_axis_0():
    # An Int attribute of 0 that our messages wrote without its value read as Flatten's default 1 in ONNX's
    # inference ([2, 60] against the declared [1, 120]).
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Flatten", ["r"], ["y"], name="flat", axis=0)], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 120])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), (2, 3, 4, 5)


def scan_without_sequence_lens():
    # Scan at opset 8 takes the omitted sequence_lens as its input 0 (an empty name), which quantize looked
    # up as a tensor ("failed to find information on tensor ''").
    body = helper.make_graph([helper.make_node("Add", ["s", "n"], ["o"]), helper.make_node("Identity", ["o"], ["e"])],
                             "body", [helper.make_tensor_value_info(v, TensorProto.FLOAT, [2]) for v in ("s", "n")],
                             [helper.make_tensor_value_info(v, TensorProto.FLOAT, [2]) for v in ("o", "e")])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Scan", ["", "init", "r"], ["y", "z"], name="scan", body=body,
                                                num_scan_inputs=1)], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2]),
                               helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 3, 2])],
                              [numpy_helper.from_array(np.zeros((1, 2), np.float32), "init")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 8)]), (1, 3, 2)


def a_value_listed_twice():
    # "r", which ONNX Runtime's GlobalMaxPool reads, stands in value_info and in output: the one-node model
    # made for the reader listed it twice, and ONNX Runtime refused that ("Duplicate definition-site for (r)").
    r = helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, 2, 4, 4])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("GlobalMaxPool", ["r"], ["y"], name="pool")], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 1, 1]), r], value_info=[r])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), (1, 2, 4, 4)


def layer_normalization_after_a_convolution():
    # The convolution labels what the LayerNormalization reads NCHW, and its scale and bias [8, 8] took four axes
    # ([1, 1, 8, 8]) with it, which its check refused: quantize failed on every such model ("failed to pass the
    # validity check").
    rng = np.random.default_rng(2)
    inits = [numpy_helper.from_array(v.astype(np.float32), name) for name, v in (
        ("w", rng.normal(0, 0.3, (4, 3, 3, 3))), ("s", rng.uniform(0.1, 0.3, (8, 8))), ("b", rng.uniform(-0.1, 0.1, (8, 8))))]
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
                               helper.make_node("LayerNormalization", ["c", "s", "b"], ["y"], name="norm", axis=2)], "m",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), (1, 3, 8, 8)


@pytest.mark.parametrize("make", [flatten_axis_0, scan_without_sequence_lens, a_value_listed_twice,
                                  layer_normalization_after_a_convolution],
                         ids=["flatten axis 0", "scan", "a value listed twice", "layer normalization after a convolution"])
def test_valid_node_forms_calibrate_quantize_and_run(make):
    model, dims = make()
    model = onnx.shape_inference.infer_shapes(model)
    inputs = samples(dims, 3, 6)
    graph = quantized(model, inputs, q.CalibrationMethod.MIN_MAX_ASYM)
    for x in inputs:
        for got, want in zip(q.run_on_host(graph, [x]), q.run_float(model, [[x]])[0]):
            assert got.shape == want.shape
            np.testing.assert_allclose(got, want, atol=0.05)


def test_a_model_as_bytes_a_path_or_a_modelproto_quantizes_alike(tmp_path):
    model = classifier()
    path = tmp_path / "head.onnx"
    onnx.save(model, str(path))
    calibrator = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_SYM)
    calibrator.collect_data([[x] for x in samples((1, 16), 4, 0)])
    ranges = calibrator.compute_range()
    forms = [model, model.SerializeToString(), str(path), path]
    assert len({bytes(q.quantize(m, ranges)) for m in forms}) == 1
    assert len({q.fold_onnx_constants(m) for m in forms}) == 1
    # Samples as a list or by name collect alike.
    by_name = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
    by_name.collect_data([{"x": x} for x in samples((1, 16), 4, 0)])
    assert by_name.compute_range() == ranges


def test_keep_float_leaves_the_softmax_to_onnx_runtime_and_raises_its_sqnr():
    model = classifier()
    calibration, evaluation = samples((1, 16), 16, 0), samples((1, 16), 32, 1)
    references = [outputs[0] for outputs in float_outputs(model, evaluation)]
    results = {}
    for keep in (None, ["Softmax"], ["probs"]):
        graph = quantized(model, calibration, q.CalibrationMethod.MIN_MAX_SYM, keep_float=keep)
        placement = q.placement(graph)
        results[str(keep)] = figures(references, [q.run_on_host(graph, [x])[0] for x in evaluation])[0]
        if keep is None:
            assert placement.on_host == {}
            continue
        assert placement.on_host == {"Softmax": {"count": 1, "reasons": {"kept in float as asked": 1}}}
        assert "  Softmax 1: kept in float as asked" in placement.lines
        assert (placement.to_host, placement.to_npu) == (1, 0)
    print("SQNR by keep_float:", results)
    assert results["['Softmax']"] == results["['probs']"]
    assert float(results["['Softmax']"]) > float(results["None"])


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_npu_eval_keeps_what_keep_float_names_and_ends_the_tensors_with_the_best_remedy_measured(tmp_path):
    path = tmp_path / "head.onnx"
    onnx.save(classifier(), str(path))
    common = [str(NPU_EVAL), str(path), "--methods", "MIN_MAX_SYM", "--evaluation", "32", "--tensors"]
    on_npu = subprocess.run(common + ["--min-sqnr", "99"], capture_output=True, text=True)
    assert on_npu.returncode == 1  # the guard of 99 dB fails the run
    lines = on_npu.stdout.splitlines()
    last_tensor = max(i for i, line in enumerate(lines) if line.startswith("    tensor '"))
    # The line that ends them advises only what the ranking below it measured best.
    # Chosen on the first of every three samples, its gain the other 21's. Keeping what the Softmax reads in float
    # keeps the whole head in float: the float model, which is no remedy however much it gains (it was named so).
    best = re.fullmatch(r"  some tensors are below 99\.00 dB; the best remedy measured below: (--keep-float \S+ gains "
                        r"\+\S+ dB on the 21 evaluation samples that did not choose it \(.*chosen on the other 11, the "
                        r"first of every three, where it gained \+\S+ dB\) on 'y') \(measured; 21 samples may hold none "
                        r"of what up to 13% of inputs do \(a branch seldom taken\), which this figure then leaves out\)",
                        lines[last_tensor + 1])
    assert best, lines[last_tensor + 1]
    assert not best[1].startswith("--keep-float g ") and "+inf dB" not in best[1], best[1]
    assert any("the tensor leaves no operator on the NPU (the float model) (--keep-float g)" in line
               for line in lines[last_tensor + 2:]), lines
    assert any(line.startswith("      '") and ": " + best[1] + " (" in line for line in lines[last_tensor + 2:]), lines
    kept = subprocess.run(common + ["--keep-float", "probs"], capture_output=True, text=True)
    assert kept.returncode == 0, kept.stderr
    assert "    Softmax 1: kept in float as asked" in kept.stdout.splitlines()
    # --search-time ends the search with the set found so far, and says so, after the expected trials and time.
    timed = subprocess.run(common[:-1] + ["--search-keep-float", "--search-time", "1e-9"], capture_output=True, text=True)
    assert timed.returncode == 0, timed.stderr
    lines = timed.stdout.splitlines()
    estimate = [i for i, line in enumerate(lines) if line.startswith("MIN_MAX_SYM: the search takes at least ")]
    search = lines.index(next(line for line in lines if line.startswith("MIN_MAX_SYM: search for what to keep")))
    assert len(estimate) == 1 and estimate[0] < search, lines
    assert lines[search + 1].startswith("  stopped after 0 trials: on time, at the time limit of "), lines


def exp_log(dims=(1, 64)):
    """exp(8x) read by a logarithm: the tensor between them loses to its 8-bit grid."""
    nodes = [helper.make_node("Mul", ["x", "k"], ["s"], name="scale"), helper.make_node("Exp", ["s"], ["e"], name="exp"),
             helper.make_node("Log", ["e"], ["y"], name="log")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(dims))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(dims))],
                              [helper.make_tensor("k", TensorProto.FLOAT, [1], [8.0])])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def test_search_keep_float_keeps_the_tensor_whose_grid_loses_and_its_entries_quantize_so():
    rng = np.random.default_rng(0)
    samples = [[rng.random((1, 64), dtype=np.float32)] for _ in range(8)]
    evaluation = [[rng.random((1, 64), dtype=np.float32)] for _ in range(8)]
    found = q.search_keep_float(exp_log(), samples, evaluation=evaluation, budget=math.inf)
    assert "search_keep_float" not in q.__all__
    assert found["keep_float"] == ["e"] and found["steps"][0]["form"] == "tensor", found["lines"]
    assert found["steps"][0]["gain_db"] > 10 and found["stopped"] == "no candidate gains 0.10 dB"
    # 2 confirming samples are few: the set to reuse says so, apart from the 6 that chose.
    assert found["lines"][-1] == "  to reuse: keep_float=['e'] (chosen on 6 evaluation samples and confirmed on 2, too " \
        "few to be sure it holds on others: measure it on more)"
    # The entries, given to quantize_keeping_float, keep the tensor's writer and reader on ONNX Runtime.
    graph = quantized(exp_log(), [x for [x] in samples], q.CalibrationMethod.MIN_MAX_ASYM, keep_float=found["keep_float"])
    assert q.placement(graph).on_host == {"Exp": {"count": 1, "reasons": {"kept in float as asked": 1}},
                                          "Log": {"count": 1, "reasons": {"kept in float as asked": 1}}}
    # Each step gains on the samples that check it too, beyond their spread; the third of every three confirm.
    assert (found["choosing"], found["checking"], found["confirming"]) == ([0, 3, 6], [1, 4, 7], [2, 5]) and found["warnings"] == []
    for step in found["steps"]:
        assert step["check_gain_db"] > max(0.1, step["check_threshold"]), found["lines"]
        assert step["check_threshold"] >= step["check_spread_db"] > 0
    assert found["steps"][-1]["confirm_db"][0] > found["baseline"]["confirm_db"][0] + 10
    # A step's near flag is what its printed line says (under load either may hold; they agree).
    assert any(s["near_budget"] for s in found["steps"]) == any(
        "within the spread of the budget" in line for line in found["lines"]), found["lines"]
    assert found["timed_out"] is False and found["estimate"].startswith("MIN_MAX_ASYM: the search takes at least ")
    reached = q.search_keep_float(exp_log(), samples, target_db=-100.0)
    assert reached["steps"] == [] and reached["stopped"] == "every output reaches -100.00 dB"
    # A target the baseline meets takes no trial, and a time limit passed meanwhile is not why it stopped.
    assert reached["candidates"] == [] and "  stopped after 0 trials: every output reaches -100.00 dB; nothing gained" \
        in reached["lines"], reached["lines"]
    assert reached["estimate"] == "MIN_MAX_ASYM: the search takes no trial: every output reaches -100.00 dB already"
    late = q.search_keep_float(exp_log(), samples, target_db=-100.0, time_limit=1e-9)
    assert (late["stopped"], late["timed_out"]) == ("every output reaches -100.00 dB", False), late["lines"]
    # Without evaluation samples, the calibration samples are evaluated on, and the result says so.
    assert reached["warnings"][0].startswith("warning: 8 of the 8 evaluation samples are calibration samples"), reached
    assert "  " + reached["warnings"][0] in reached["lines"]
    with pytest.raises(ValueError, match="argument 'budget'"):
        q.search_keep_float(exp_log(), samples, budget=-3)
    with pytest.raises(TypeError, match="argument 'method'"):
        q.search_keep_float(exp_log(), samples, method="MIN_MAX_ASYM")


def shifted_loop():
    """x * 1.7 + 0.5 carried by a Loop that adds 1 until the least value reaches 2.5, each trip's value stacked: the
    trips, and so the stack's rows, are 3 where the least value is just below 0.5 and 2 just above."""
    def vi(name, dims, kind=TensorProto.FLOAT):
        return helper.make_tensor_value_info(name, kind, dims)
    body = helper.make_graph(
        [helper.make_node("Add", ["v", "one"], ["vout"]), helper.make_node("ReduceMin", ["vout"], ["low"], keepdims=0),
         helper.make_node("Less", ["low", "limit"], ["cout"]), helper.make_node("Identity", ["vout"], ["each"])], "body",
        [vi("i", [], TensorProto.INT64), vi("cin", [], TensorProto.BOOL), vi("v", [1, 16])],
        [vi("cout", [], TensorProto.BOOL), vi("vout", [1, 16]), vi("each", [1, 16])])
    constants = {"k": np.array([1.7], np.float32), "o": np.array([0.5], np.float32), "n": np.array(10, np.int64),
                 "c": np.array(True), "one": np.array(1, np.float32), "limit": np.array(2.5, np.float32)}
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "k"], ["m"], name="scale"), helper.make_node("Add", ["m", "o"], ["a"], name="shift"),
         helper.make_node("Loop", ["n", "c", "a"], ["last", "stack"], body=body, name="loop")], "g",
        [vi("x", [1, 16])], [vi("stack", None)], [numpy_helper.from_array(v, k) for k, v in constants.items()])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


@pytest.mark.parametrize("least, fails", [(-0.008, False), (0.008, True)], ids=["in one trial", "in the baseline"])
def test_search_keep_float_leaves_out_a_trial_whose_loop_runs_other_trips(least, fails):
    # On one evaluation sample the least value lands just below 0.5 (float: 3 trips). The baseline's quantized x and
    # m round it to the float side, keeping the Add 'shift' in float (its input m on its 8-bit grid) to the other:
    # that trial's stack has 2 rows where the float model's has 3. It is left out with a line saying why, and the
    # search goes on (it failed whole with the count mismatch); where the baseline's own rows differ, it fails.
    rng = np.random.default_rng(0)
    calibration = [[rng.random((1, 16), dtype=np.float32) * 8 - 4] for _ in range(8)]
    evaluation = [[rng.random((1, 16), dtype=np.float32) * 3 + 1] for _ in range(12)]
    evaluation[4][0][0, 3] = least
    search = lambda: q.search_keep_float(shifted_loop().SerializeToString(), calibration, evaluation=evaluation,
                                         budget=math.inf)
    if fails:
        with pytest.raises(RuntimeError, match=r"^output 'stack' has 48 values on the host but 32 in the float model: "
                                               r".*, and on sample 4 \(counted from 0\) the values that decide"):
            search()
        return
    found = search()
    mismatch = "output 'stack' has 32 values on the host but 48 in the float model: its dims are each run's (the " \
        "quantized run gave it [2, 1, 16]), and on sample 4 (counted from 0) the values that decide them"
    assert "failed" not in found["lines"][0], found["lines"]
    left = [w for w in found["warnings"] if " is left out, as its figures cannot be compared: " in w]
    assert [w.split(" is left out")[0] for w in left] == ["warning: the trial of operator shift",
                                                         "warning: the trial of tensor a"], found["lines"]
    assert all(mismatch in w for w in left), left
    assert {"operator scale", "tensor m"} <= set(found["candidates"]) and found["stopped"] == "no candidate gains 0.10 dB"
    assert all("  " + w in found["lines"] for w in left)


def test_search_keep_float_fixes_open_dims_with_input_shapes_and_takes_its_budget_as_a_fraction():
    rng = np.random.default_rng(0)
    samples = [[rng.random((1, 64), dtype=np.float32)] for _ in range(8)]
    static = q.search_keep_float(exp_log(), samples, budget=math.inf)
    open_dims = exp_log(("n", 64))
    # The dims fixed as given, the search is the static model's.
    fixed = q.search_keep_float(open_dims, samples, budget=math.inf, input_shapes={"x": [1, 64]})
    assert fixed["keep_float"] == static["keep_float"] == ["e"], fixed["lines"]
    assert fixed["baseline"]["output_db"] == static["baseline"]["output_db"]
    assert [s["output_db"] for s in fixed["steps"]] == [s["output_db"] for s in static["steps"]]
    # Left open or fixed otherwise than the samples, the texts speak of input_shapes.
    with pytest.raises(ValueError, match="input_shapes") as error:
        q.search_keep_float(open_dims, samples)
    assert "--input-shape" not in str(error.value)
    with pytest.raises(ValueError, match=r"^sample 0 of samples: input 'x' has shape \[2, 64\], got an array of shape \[1, 64\]$"):
        q.search_keep_float(open_dims, samples, input_shapes={"x": [2, 64]})
    # A percent, as npu_eval's --search-budget takes it, is refused with what to give; 1 (double the time) is taken.
    for percent in (10, 1.5):
        with pytest.raises(ValueError, match=r"^argument 'budget': a value above 1 reads as a percent.*budget=0\.1 "
                                             r"for 10%"):
            q.search_keep_float(exp_log(), samples, budget=percent)
    assert q.search_keep_float(exp_log(), samples, budget=1, target_db=-100.0)["stopped"].startswith("every output")
    # A time limit ends it with the set found so far, and says so; none of 0 or less is taken.
    timed = q.search_keep_float(exp_log(), samples, budget=math.inf, time_limit=1e-9)
    assert (timed["timed_out"], timed["steps"], timed["keep_float"]) == (True, [], []), timed["lines"]
    assert timed["stopped"].startswith("on time, at the time limit of ") and timed["estimate"] not in timed["lines"]
    # No bound is said as such, not as a budget of "+inf%".
    assert timed["lines"][0].endswith("; no bound on host time") and "inf" not in timed["lines"][0], timed["lines"][0]
    assert static["timed_out"] is False
    for limit in (0, -1.0):
        with pytest.raises(ValueError, match=r"^argument 'time_limit': give the seconds the search may take"):
            q.search_keep_float(exp_log(), samples, time_limit=limit)


DIVIDES = r"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

# y = x * Cast(Div(7, ids)): a 0 in ids is an integer division by zero.
graph = helper.make_graph([helper.make_node("Div", ["seven", "ids"], ["q"], name="d"),
                           helper.make_node("Cast", ["q"], ["qf"], to=TensorProto.FLOAT),
                           helper.make_node("Mul", ["x", "qf"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
                           helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 4])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                          initializer=[numpy_helper.from_array(np.full((1, 4), 7, np.int64), "seven")])
model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
calibrator = q.Calibrator(model.SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)
x, ids = np.ones((1, 4), np.float32), np.array([[1, 2, 3, 4]], np.int64)
calibrator.collect_data([[x, ids]])
graph = q.quantize(model.SerializeToString(), calibrator.compute_range())
try:
    q.run_on_host(graph, {"x": x, "ids": np.array([[1, 0, 3, 4]], np.int64)})
except ValueError as error:
    print(error)
print(q.run_on_host(graph, [x, ids])[0].shape)
"""


@pytest.fixture(scope="module")
def block_classifier(tmp_path_factory):
    path = tmp_path_factory.mktemp("blocks") / "classifier.onnx"
    subprocess.run([str(NPU_EVAL.parent / "npu_block_model"), "classifier", str(path)], check=True)
    return path


def negative_mae(outputs, float_outputs):
    """Higher is better: 0 where the quantized outputs are the float model's."""
    return -float(np.mean([np.abs(o - f).mean() for got, want in zip(outputs, float_outputs) for o, f in zip(got, want)]))


def test_search_keep_float_steers_by_a_metric_of_the_callers_on_both_parts(block_classifier):
    rng = np.random.default_rng(0)
    samples = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(8)]
    evaluation = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(32)]
    seen = []

    def metric(outputs, float_outputs):
        seen.append((len(outputs), len(float_outputs), {(a.dtype.name, a.shape) for s in outputs + float_outputs for a in s}))
        return negative_mae(outputs, float_outputs)

    found = q.search_keep_float(block_classifier, samples, evaluation=evaluation, metric=metric, budget=math.inf)
    # Per sample of a part, the declared outputs as float64 arrays of their shapes: the choosing part, the checking
    # part, the confirming part, then the checking part less each of ten groups of it, for its spread.
    shapes = {("float64", (1, 10))}
    assert seen[:13] == [(11, 11, shapes)] * 2 + [(10, 10, shapes), (9, 9, shapes)] + [(10, 10, shapes)] * 9
    # Then the confirming part less each of its ten samples, for the kept set's interval there.
    assert seen[13:23] == [(9, 9, shapes)] * 10
    assert found["float_metric"] == found["float_check_metric"] == 0 and found["within_max_drop"] is None
    assert found["baseline"]["metric"] < 0 and found["steps"], found["lines"]
    for before, step in zip([found["baseline"]] + found["steps"], found["steps"]):
        assert step["check_metric_gain"] > step["check_threshold"] >= step["check_metric_spread"] > 0, found["lines"]
        assert step["metric_gain"] == pytest.approx(step["metric"] - before["metric"])
    assert found["stopped"] == "no candidate raises the metric 'metric'"
    # The kept set's metric gain on the confirming samples comes with its interval and that interval's verdict.
    gain = found["steps"][-1]["confirm_metric"] - found["baseline"]["confirm_metric"]
    spread = found["confirm_metric_spread"]
    assert spread > 0, found["lines"]
    kept = next(line for line in found["lines"] if line.startswith("  the kept set on the 10 samples that confirm"))
    assert " over 10 groups of them (jackknife, t at 9 degrees of freedom)) over the baseline's " in kept, kept
    assert ("within its interval" in kept) == (abs(gain) <= spread) and ("below its interval" in kept) == (gain < -spread)
    assert found["lines"][1].startswith("  steering by the metric '")
    # The kept set's metric is the metric of its quantized graph's outputs (the checking samples are the second of
    # every three, the confirming ones the third).
    graph = quantized(block_classifier, [x for [x] in samples], q.CalibrationMethod.MIN_MAX_ASYM,
                      keep_float=found["keep_float"])
    for part, key in ((evaluation[1::3], "check_metric"), (evaluation[2::3], "confirm_metric")):
        got = [[np.asarray(y, np.float64) for y in q.run_on_host(graph, s)] for s in part]
        want = [[np.asarray(y, np.float64) for y in ys] for ys in q.run_float(block_classifier, part)]
        assert found["steps"][-1][key] == pytest.approx(negative_mae(got, want), rel=1e-9)
    # max_drop: met by the baseline, nothing is kept; out of reach, the search says it could not get there.
    met = q.search_keep_float(block_classifier, samples, evaluation=evaluation, metric=negative_mae, max_drop=1.0)
    assert (met["steps"], met["within_max_drop"]) == ([], True)
    assert met["stopped"] == "the metric 'negative_mae' is within 1 of the float model's"
    assert met["candidates"] == [] and met["confirm_within_max_drop"] is True, met["lines"]
    unmet = q.search_keep_float(block_classifier, samples, evaluation=evaluation, metric=negative_mae, max_drop=0,
                                candidates=1)
    assert unmet["within_max_drop"] is False
    assert unmet["warnings"][-1].startswith("warning: the metric 'negative_mae' stays "), unmet["warnings"]
    assert "more than max_drop 0: the search could not keep enough in float" in unmet["warnings"][-1]
    # A metric at the float model's infinite one (a PSNR of exact outputs) is within any drop: their difference, NaN,
    # was taken as past it, with the warning 'stays -nan below the float model's inf'.
    exact = q.search_keep_float(block_classifier, samples, evaluation=evaluation[:8], metric=lambda o, f: math.inf,
                                max_drop=0)
    assert (exact["steps"], exact["within_max_drop"], exact["warnings"]) == ([], True, []), exact["lines"]


def test_search_keep_float_names_the_metric_and_what_it_gave_when_it_fails(block_classifier):
    samples = [[np.random.default_rng(k).random((1, 3, 16, 16), dtype=np.float32)] for k in range(4)]

    def raises(outputs, float_outputs):
        raise ValueError("no labels")

    cases = [
        (raises, RuntimeError, "the metric 'raises' raised ValueError: no labels"),
        (lambda o, f: "0.9", TypeError, "the metric '<lambda>' returned '0.9' ('str'), not a float: return one number, "
                                        "higher is better"),
        (lambda o, f: np.ones(2), TypeError, "the metric '<lambda>' returned array([1., 1.]) ('numpy.ndarray'), not a "
                                             "float"),
        (lambda o, f: True, TypeError, "the metric '<lambda>' returned True ('bool'), not a float"),
        (lambda o, f: float("nan"), ValueError, "the metric '<lambda>' returned nan: return a number, higher is better"),
    ]
    for metric, kind, text in cases:
        with pytest.raises(kind) as error:
            q.search_keep_float(block_classifier, samples, metric=metric)
        assert str(error.value).startswith(text), str(error.value)
    with pytest.raises(RuntimeError) as error:
        q.search_keep_float(block_classifier, samples, metric=raises)
    assert isinstance(error.value.__cause__, ValueError) and str(error.value.__cause__) == "no labels"
    # A metric of numpy's float32 is taken; a metric that is no callable, or max_drop without one, is refused.
    assert q.search_keep_float(block_classifier, samples, metric=lambda o, f: np.float32(1), max_drop=0)["steps"] == []
    with pytest.raises(TypeError, match=r"^argument 'metric': 'float' object is not callable"):
        q.search_keep_float(block_classifier, samples, metric=0.5)
    with pytest.raises(ValueError, match=r"^argument 'max_drop': give it with metric"):
        q.search_keep_float(block_classifier, samples, max_drop=0.1)
    with pytest.raises(ValueError, match=r"^argument 'max_drop': give a finite drop"):
        q.search_keep_float(block_classifier, samples, metric=negative_mae, max_drop=-1)


def test_a_search_with_nothing_on_the_npu_gives_the_float_models_metric_as_its_baseline():
    # LpNormalization of a batch of 3 stays on ONNX Runtime, so the quantized graph is the float model: the result said
    # within_max_drop False, a baseline metric of NaN and no host operator, though it computes the float model.
    graph = helper.make_graph([helper.make_node("LpNormalization", ["x"], ["y"], name="lp")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    found = q.search_keep_float(model, [[x] for x in samples((3, 4), 6, 8)], metric=negative_mae, max_drop=0.01)
    assert found["stopped"] == "no operator of the model runs on the NPU" and found["steps"] == []
    base = found["baseline"]
    assert (base["host_operators"], base["crossings"]) == (1, 0)
    assert (base["metric"], base["check_metric"], base["confirm_metric"]) == (
        found["float_metric"], found["float_check_metric"], found["float_confirm_metric"])
    assert found["within_max_drop"] is True


def test_search_keep_float_says_where_max_drop_holds_on_the_choosing_samples_only(block_classifier):
    # The choosing samples' drop (0.0003) is within 0.0005, the confirming ones' (0.0007) is not: within_max_drop was
    # True with nothing to say that the samples no decision saw do not bear it out.
    rng = np.random.default_rng(1)
    cal = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(4)]
    evaluation = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(6)]
    for max_drop, held in ((0.0005, False), (0.001, True)):
        found = q.search_keep_float(block_classifier, cal, evaluation=evaluation, metric=negative_mae, max_drop=max_drop)
        base = found["baseline"]
        assert found["steps"] == [] and found["float_confirm_metric"] == 0, found["lines"]
        assert found["within_max_drop"] is True and -base["metric"] <= max_drop
        assert found["confirm_within_max_drop"] is held and (-base["confirm_metric"] <= max_drop) == held
        warning = ("warning: the metric 'negative_mae' is within max_drop %g of the float model's on the choosing "
                   "samples, but %.3g below it on the 2 samples that confirm (which no step saw): the kept set may not "
                   "hold it on other inputs; measure it on more samples, or give a smaller max_drop"
                   % (max_drop, -base["confirm_metric"]))
        assert (warning in found["warnings"]) == (not held), found["warnings"]
    # Without max_drop there is nothing to hold.
    assert q.search_keep_float(block_classifier, cal, evaluation=evaluation, metric=negative_mae)[
        "confirm_within_max_drop"] is None


@pytest.mark.parametrize("count", [1, 2])
def test_a_search_metric_has_no_figure_on_a_part_without_samples(block_classifier, count):
    # 1 sample gives no checking and no confirming sample, 2 no confirming one: the metric of such a part was the
    # choosing part's, returned and printed as the checking ('the baseline's -0.08 / -0.08') and confirming figures.
    rng = np.random.default_rng(4)
    cal = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(4)]
    evaluation = [[rng.random((1, 3, 16, 16), dtype=np.float32)] for _ in range(count)]
    found = q.search_keep_float(block_classifier, cal, evaluation=evaluation, metric=negative_mae)
    base = found["baseline"]
    graph = quantized(block_classifier, [x for [x] in cal], q.CalibrationMethod.MIN_MAX_ASYM)
    got = [[np.asarray(y, np.float64) for y in q.run_on_host(graph, s)] for s in evaluation[:1]]
    want = [[np.asarray(y, np.float64) for y in ys] for ys in q.run_float(block_classifier, evaluation[:1])]
    assert base["metric"] == pytest.approx(negative_mae(got, want), rel=1e-9) and found["float_metric"] == 0
    assert np.isnan(base["confirm_metric"]) and np.isnan(found["float_confirm_metric"])
    assert np.isnan(base["check_metric"]) == np.isnan(found["float_check_metric"]) == (count == 1)
    if count == 2:
        assert base["check_metric"] == pytest.approx(negative_mae(
            [[np.asarray(y, np.float64) for y in q.run_on_host(graph, evaluation[1])]],
            [[np.asarray(y, np.float64) for y in q.run_float(block_classifier, evaluation[1:])[0]]]), rel=1e-9)
    steering = next(line for line in found["lines"] if line.startswith("  steering by the metric"))
    assert ("choosing / checking" in steering) == (count == 2) and "nan" not in steering, steering
    assert steering.endswith("on the choosing samples: the float model's 0, the baseline's %.3g" % base["metric"]) == (
        count == 1), steering


def test_a_search_by_path_holds_neither_the_files_bytes_nor_a_float_session_beside_its_trials(tmp_path, monkeypatch):
    # Two MatMuls by 1024 x 1024 weights (8 MiB); the 6 evaluation samples' outputs take 6 MiB as float64, past the
    # 4 MiB kept whatever the model, yet fewer bytes than the float session's copy of the weights: kept, they leave
    # the metric its values, where the session held beside every trial refused it ("... more than the 4 MiB the
    # search keeps"). The file's bytes, read whole by Path.read_bytes, stood beside the model to the end.
    rng = np.random.default_rng(0)
    weights = [numpy_helper.from_array((rng.standard_normal((1024, 1024)) / 32).astype(np.float32), f"w{i}")
               for i in range(2)]
    nodes = [helper.make_node("MatMul", ["x", "w0"], ["m"], name="mm0"), helper.make_node("Relu", ["m"], ["r"], name="relu"),
             helper.make_node("MatMul", ["r", "w1"], ["y"], name="mm1")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 128, 1024])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 128, 1024])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path = tmp_path / "m.onnx"
    onnx.save(model, str(path))
    held = [0]  # copies of the file's bytes read by Path.read_bytes and not yet freed

    class Read(bytes):
        def __del__(self):
            held[0] -= 1

    read_bytes = pathlib.Path.read_bytes

    def counted(self):
        held[0] += 1
        return Read(read_bytes(self))

    monkeypatch.setattr(pathlib.Path, "read_bytes", counted)
    seen = []

    def metric(outputs, float_outputs):
        seen.append(held[0])
        return negative_mae(outputs, float_outputs)

    samples = [[rng.random((1, 128, 1024), dtype=np.float32)] for _ in range(8)]
    found = q.search_keep_float(path, samples[:2], evaluation=samples[2:], metric=metric, candidates=1)
    assert found["float_metric"] == 0 and found["baseline"]["metric"] < 0, found["lines"]
    assert seen and set(seen) == {0}, seen


# The divisor ids times ids: no check before the run sees its 0, so the host run's call to ONNX Runtime
# looks first (its kernel would trap and end the interpreter).
COMPUTED_DIVISOR = DIVIDES.replace(
    'helper.make_node("Div", ["seven", "ids"], ["q"], name="d")',
    'helper.make_node("Mul", ["ids", "ids"], ["b"], name="m"), helper.make_node("Div", ["seven", "b"], ["q"], name="d")')


@pytest.mark.parametrize("script, refusal", [
    (DIVIDES, "node 'd' (Div) divides by zero: its divisor comes from input 'ids', which holds 0 at element 1, and an "
              "integer division by zero has no result: give that input no 0 where it divides"),
    (COMPUTED_DIVISOR, "node 'd' (Div) divides by zero at element 1 of its divisor during the host run of the quantized "
                       "model, and an integer division by zero has no result: give data for which no divisor is 0"),
], ids=["from an input", "computed from an input"])
def test_a_zero_divisor_is_a_python_error_and_the_interpreter_goes_on(script, refusal):
    assert COMPUTED_DIVISOR != DIVIDES
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [refusal, "(1, 4)"], result.stdout + result.stderr


PERMUTED = r"""
import json, sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

# A 3x3 Conv of an input of the dims given: the compiler configuration's permute_input gives the graph
# the input in another order.
dims = json.loads(sys.argv[2])
w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, dims[1], 3, 3)).astype(np.float32), "w")
graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4] + dims[2:])],
                          initializer=[w])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
x = np.random.default_rng(1).random(dims, dtype=np.float32)
calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
calibrator.collect_data([[x]])
ranges = calibrator.compute_range()
quantized = q.quantize(model, ranges)
out = [q.run_on_host(quantized, [x])[0], q.run_on_host(q.quantize(model, ranges, False), [x])[0]]
out.append(np.array([q.evaluate(quantized, model, [[x]])["outputs"][0]["sqnr_db"]]))
np.save(sys.argv[1], np.concatenate([o.ravel() for o in out]))
print(quantized._to_dot().count("Permute"))
"""


# The graph's input permuted took the sample's bytes in the model's order: the host run, evaluate and
# npu_eval measured a scrambled input (5 dB where the model gives 30). Where the permutation keeps the
# sizes (a 1x4x4x4 input to NHWC, any of a 1x3x3x3), the shape alone did not tell that it was permuted.
@pytest.mark.parametrize("dims,permutation", [
    ([1, 3, 5, 6], [0, 2, 3, 1]),
    ([1, 4, 4, 4], [0, 2, 3, 1]),
    ([1, 3, 3, 3], [0, 3, 1, 2]),
], ids=["nhwc", "nhwc-equal-sizes", "cube"])
def test_an_input_the_compile_step_permutes_takes_the_sample_permuted_alike(tmp_path, dims, permutation):
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [{}]\n".format(permutation))
    results = {}
    for name, env in (("given", {}), ("permuted", {"NPU_COMPILER_CONFIG_PATH": str(config)})):
        run = subprocess.run([sys.executable, "-c", PERMUTED, str(tmp_path / name), json.dumps(dims)],
                             capture_output=True, text=True, env=dict(os.environ, **env), timeout=300)
        assert run.returncode == 0, run.stderr
        results[name] = (run.stdout.strip(), np.load(tmp_path / (name + ".npy")))
    assert results["given"][0] != results["permuted"][0], results  # the permuted graph has a Permute more
    assert np.array_equal(results["permuted"][1], results["given"][1])


PERMUTED_TWO = r"""
import os
import numpy as np
from onnx import TensorProto, helper
import quorvia_quantizer_impl as q

inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 4]) for n in ("a", "b")]
graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "g", inputs,
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
for moved in (False, True):
    # The configuration is read once: the file named is that one, whatever the variable says later.
    if moved:
        os.environ["NPU_COMPILER_CONFIG_PATH"] = "elsewhere.yaml"
    try:
        q.quantize(model, {"a": (0.0, 1.0), "b": (0.0, 1.0), "y": (0.0, 2.0)})
    except RuntimeError as error:
        print(error)
        print(error.__cause__)
"""


def test_permute_input_refused_names_the_inputs_and_the_configuration_file(tmp_path):
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [[0, 2, 1]]\n")
    run = subprocess.run([sys.executable, "-c", PERMUTED_TWO], capture_output=True, text=True,
                         env=dict(os.environ, NPU_COMPILER_CONFIG_PATH=str(config)), timeout=300)
    assert run.stdout.splitlines() == 2 * [
        "The number of arguments of permute_input, 1, does not match that of inputs of the model, 2.",
        "the compiler configuration's permute_input (NPU_COMPILER_CONFIG_PATH={}) gives 1 permutation for the "
        "model's 2 inputs (input 'a', input 'b'): give one per input, in the model's input order".format(config)], \
        run.stdout + run.stderr


UNREAD_INPUT = r"""
import sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

def info(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, 4])
if sys.argv[1] == "plain":
    nodes, initializers = [helper.make_node("Relu", ["a"], ["y"])], []
else:  # an If's branch holds a 'b' of its own
    own = numpy_helper.from_array(np.full((1, 3, 4), 0.25, np.float32), "b")
    nodes = [helper.make_node("Relu", ["a"], ["r"]), helper.make_node("ReduceMean", ["a"], ["mean"], keepdims=0),
             helper.make_node("Greater", ["mean", "half"], ["big"]),
             helper.make_node("If", ["big"], ["y"],
                              then_branch=helper.make_graph([helper.make_node("Add", ["r", "b"], ["t"])], "t", [],
                                                            [info("t")], [own]),
                              else_branch=helper.make_graph([], "e", [], [info("r")]))]
    initializers = [numpy_helper.from_array(np.float32(0.5), "half")]
model = helper.make_model(helper.make_graph(nodes, "g", [info("a"), info("b")], [info("y")], initializers),
                          opset_imports=[helper.make_opsetid("", 13)])
# Before any calibration, and again by the quantization's pass.
for step in (lambda: q._check_settings(model), lambda: q.quantize(model, {"a": (0.0, 1.0), "y": (0.0, 1.0)})):
    try:
        step()
        print("not refused")
    except RuntimeError as error:
        print(error)
"""


# It advised 'keep none of its readers float', of an input without readers. A branch's own initializer named like the
# input hid it from the check before the calibration: it was refused only by the quantization, after the float run.
@pytest.mark.parametrize("graph", ["plain", "shadowed by a branch's own initializer"])
def test_permute_input_of_an_input_nothing_reads_says_so(tmp_path, graph):
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [[0, 2, 1], [0, 2, 1]]\n")
    run = subprocess.run([sys.executable, "-c", UNREAD_INPUT, graph], capture_output=True, text=True,
                         env=dict(os.environ, NPU_COMPILER_CONFIG_PATH=str(config)), timeout=300)
    assert run.stdout == 2 * ("input 'b' (f32) is read by no operator, so nothing quantizes it to i8 and the compiler "
        "configuration's permute_input (NPU_COMPILER_CONFIG_PATH={}) cannot permute it: remove the input from the "
        "model, or quantize without permute_input\n".format(config)), run.stdout + run.stderr


BRANCH_INPUT = r"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

def info(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, 4])
graph = helper.make_graph(
    [helper.make_node("Relu", ["a"], ["r"]), helper.make_node("ReduceMean", ["a"], ["mean"], keepdims=0),
     helper.make_node("Greater", ["mean", "half"], ["big"]),
     helper.make_node("If", ["big"], ["y"], then_branch=helper.make_graph([], "t", [], [info("r")]),
                      else_branch=helper.make_graph([], "e", [], [info("b")]))],
    "g", [info("a"), info("b")], [info("y")], [numpy_helper.from_array(np.float32(0.5), "half")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
q._check_settings(model)
samples = [[np.full((1, 3, 4), v, np.float32), np.full((1, 3, 4), 0.25, np.float32)] for v in (0.9, 0.2)]
calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
calibrator.collect_data(samples)
quantized = q.quantize(model, calibrator.compute_range())
for sample, [expected] in zip(samples, q.run_float(model, samples)):
    np.testing.assert_allclose(q.run_on_host(quantized, sample)[0], expected, atol=0.01)
"""


def test_permute_input_of_an_input_only_a_branch_gives_out_permutes_it(tmp_path):
    # An If's branch giving out the input 'b' as it is reads it: it was refused as read by no operator.
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [[0, 2, 1], [0, 2, 1]]\n")
    run = subprocess.run([sys.executable, "-c", BRANCH_INPUT], capture_output=True, text=True,
                         env=dict(os.environ, NPU_COMPILER_CONFIG_PATH=str(config)), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
