"""Valid models that ONNX Runtime 1.13 refuses as written, run in an equivalent form it takes: through the float
run, calibration, quantization, the host run and npu_eval."""
import pathlib
import subprocess

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"


def quantized(model, samples):
    """The model calibrated on `samples` by MIN_MAX_ASYM and quantized."""
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data(samples)
    return q.quantize(model, calibrator.compute_range())


def npu_eval_of(tmp_path, model_bytes):
    """npu_eval's MIN_MAX_ASYM run of the model on 2 and 2 generated samples, which must end well: its output."""
    path = tmp_path / "m.onnx"
    path.write_bytes(model_bytes)
    run = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation", "2"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def noop_reduce_sum(axes, keepdims, reduce=True):
    """x [1, 3, 4, 4] -> Conv -> c -> ReduceSum 'noop' (noop_with_empty_axes=1, the axes as given) -> r -> Relu -> y;
    without `reduce`, the Relu reads c."""
    w = numpy_helper.from_array(np.random.RandomState(0).randn(3, 3, 3, 3).astype(np.float32), "w")
    inputs, inits = ["c"], [w]
    if axes == "empty initializer":
        inputs.append("axes")
        inits.append(numpy_helper.from_array(np.zeros(0, np.int64), "axes"))
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("ReduceSum", inputs, ["r"], name="noop", noop_with_empty_axes=1, keepdims=keepdims),
             helper.make_node("Relu", ["r"], ["y"], name="relu")]
    if not reduce:
        nodes = [nodes[0], helper.make_node("Relu", ["c"], ["y"], name="relu")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


REDUCE_CASES = [(axes, keepdims) for axes in ("no axes", "empty initializer") for keepdims in (0, 1)]


@pytest.mark.parametrize("axes, keepdims", REDUCE_CASES, ids=["%s, keepdims %d" % c for c in REDUCE_CASES])
def test_a_reduce_sum_without_axes_that_reduces_nothing_runs_as_the_identity(tmp_path, axes, keepdims):
    model = noop_reduce_sum(axes, keepdims)
    given = model.SerializeToString()
    rng = np.random.default_rng(7)
    samples = [[rng.standard_normal((1, 3, 4, 4)).astype(np.float32)] for _ in range(2)]
    [reference] = q.run_float(model, [samples[0]])[0]
    # The output is the input: the same bits as the model without the node.
    np.testing.assert_array_equal(reference, q.run_float(noop_reduce_sum(axes, keepdims, False), [samples[0]])[0][0])
    graph = quantized(model, samples)
    assert model.SerializeToString() == given  # the user's model keeps its own node
    [got] = q.run_on_host(graph, samples[0])
    np.testing.assert_allclose(got, reference, atol=(reference.max() + 1e-3) / 50)
    out = npu_eval_of(tmp_path, given)
    assert not [l for l in out.splitlines() if "failed" in l], out


@pytest.mark.parametrize("keepdims", [0, 1])
def test_a_reduce_sum_of_an_empty_axes_initializer_sums_every_axis(keepdims):
    # Without noop_with_empty_axes an empty axes list means every axis: the importer made a sum over none, which
    # failed the operator's check in quantize ("failed to pass the validity check").
    w = numpy_helper.from_array(np.random.RandomState(1).randn(3, 3, 3, 3).astype(np.float32), "w")
    axes = numpy_helper.from_array(np.zeros(0, np.int64), "axes")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("ReduceSum", ["c", "axes"], ["y"], name="sum", keepdims=keepdims)]
    dims = [1, 1, 1, 1] if keepdims else []
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)], [w, axes])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    rng = np.random.default_rng(3)
    samples = [[rng.random((1, 3, 4, 4)).astype(np.float32)] for _ in range(2)]
    [reference] = q.run_float(model, [samples[0]])[0]
    assert reference.shape == tuple(dims)
    [got] = q.run_on_host(quantized(model, samples), samples[0])
    assert got.shape == reference.shape
    np.testing.assert_allclose(got, reference, rtol=0.05)


def test_a_reduce_sum_that_reduces_nothing_runs_in_a_loop_body_and_folds_as_a_constant(tmp_path):
    # ONNX Runtime runs the Loop whole (its body with it) and folds the ReduceSum of a weight.
    noop = dict(noop_with_empty_axes=1, keepdims=0)
    body = helper.make_graph(
        [helper.make_node("Identity", ["c"], ["c_out"]), helper.make_node("ReduceSum", ["x"], ["e"], **noop)],
        "body", [helper.make_tensor_value_info("i", TensorProto.INT64, []), helper.make_tensor_value_info("c", TensorProto.BOOL, [])],
        [helper.make_tensor_value_info("c_out", TensorProto.BOOL, []), helper.make_tensor_value_info("e", TensorProto.FLOAT, [2, 3])])
    w = np.arange(6, dtype=np.float32).reshape(2, 3)
    graph = helper.make_graph(
        [helper.make_node("Loop", ["n", "t"], ["scan"], body=body, name="loop"),
         helper.make_node("ReduceSum", ["w"], ["we"], name="weight", **noop),
         helper.make_node("Squeeze", ["scan", "zero"], ["s"]), helper.make_node("Add", ["s", "we"], ["y"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor("n", TensorProto.INT64, [], [1]), helper.make_tensor("t", TensorProto.BOOL, [], [True]),
         helper.make_tensor("zero", TensorProto.INT64, [1], [0]), numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    sample = [np.random.default_rng(5).standard_normal((2, 3)).astype(np.float32)]
    [reference] = q.run_float(model, [sample])[0]
    np.testing.assert_array_equal(reference, sample[0] + w)
    graph = quantized(model, [sample])
    assert q.placement(graph).on_host["Loop"]["count"] == 1
    [got] = q.run_on_host(graph, sample)
    np.testing.assert_allclose(got, reference, atol=(np.abs(reference).max() + 1e-3) / 50)
    out = npu_eval_of(tmp_path, model.SerializeToString())
    assert "folded 1 constant operator (ReduceSum 1) into 1 initializer before the import" in out.splitlines()


GATES = {"RNN": 1, "GRU": 3, "LSTM": 4}


def recurrence(op, layout):
    """x [2, 3, 4] (batch first with layout 1, time first with 0) -> Relu -> X -> a bidirectional op of hidden size
    5 from constant initial states -> Y, Y_h (and Y_c); beside it Abs(x) -> 'X_time_major', a name the time-major
    form would otherwise take."""
    rng = np.random.RandomState(1)
    g, batch, seq = GATES[op], 2, 3
    inits = [numpy_helper.from_array(rng.randn(2, g * 5, 4).astype(np.float32) / 2, "W"),
             numpy_helper.from_array(rng.randn(2, g * 5, 5).astype(np.float32) / 2, "R"),
             numpy_helper.from_array(rng.randn(2, 2 * g * 5).astype(np.float32) / 2, "B")]
    states = ["h0", "c0"] if op == "LSTM" else ["h0"]
    for name in states:
        state = rng.randn(batch, 2, 5).astype(np.float32)
        inits.append(numpy_helper.from_array(state if layout else state.transpose(1, 0, 2).copy(), name))
    outputs = ["Y", "Y_h", "Y_c"][:len(states) + 1]
    dims = {"x": [batch, seq, 4] if layout else [seq, batch, 4],
            "Y": [batch, seq, 2, 5] if layout else [seq, 2, batch, 5],
            "Y_h": [batch, 2, 5] if layout else [2, batch, 5]}
    dims["Y_c"] = dims["Y_h"]
    nodes = [helper.make_node("Relu", ["x"], ["X"]), helper.make_node("Abs", ["x"], ["X_time_major"]),
             helper.make_node(op, ["X", "W", "R", "B", ""] + states, outputs, name="recurrence", hidden_size=5,
                              direction="bidirectional", layout=layout)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims["x"])],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, dims[n]) for n in outputs] +
                              [helper.make_tensor_value_info("X_time_major", TensorProto.FLOAT, dims["x"])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])


@pytest.mark.parametrize("op", list(GATES))
def test_a_batch_first_recurrence_runs_as_its_time_major_form_runs(tmp_path, op):
    model = recurrence(op, 1)
    rng = np.random.default_rng(2)
    samples = [[rng.standard_normal((2, 3, 4)).astype(np.float32)] for _ in range(2)]
    got = q.run_float(model, [samples[0]])[0]
    want = q.run_float(recurrence(op, 0), [[samples[0][0].transpose(1, 0, 2)]])[0]
    np.testing.assert_array_equal(got[0], want[0].transpose(2, 0, 1, 3))
    for state, want_state in zip(got[1:-1], want[1:-1]):
        np.testing.assert_array_equal(state, want_state.transpose(1, 0, 2))
    np.testing.assert_array_equal(got[-1], np.abs(samples[0][0]))
    graph = quantized(model, samples)
    assert q.placement(graph).on_host[op]["count"] == 1
    for host, reference in zip(q.run_on_host(graph, samples[0]), got):
        assert host.shape == reference.shape
        np.testing.assert_allclose(host, reference, atol=(np.abs(reference).max() + 1e-3) / 50)
    out = npu_eval_of(tmp_path, model.SerializeToString())
    assert not [l for l in out.splitlines() if "failed" in l], out


def test_a_batch_first_recurrence_of_constants_folds():
    model = recurrence("GRU", 1)
    x = np.random.RandomState(3).randn(2, 3, 4).astype(np.float32)
    want = q.run_float(model, [[x]])[0][0]
    # x becomes a weight, so that the GRU is folded: y = Y + z for an input z.
    del model.graph.input[:]
    del model.graph.output[:]
    model.graph.initializer.append(numpy_helper.from_array(x, "x"))
    model.graph.input.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, [2, 3, 2, 5]))
    model.graph.node.append(helper.make_node("Add", ["Y", "z"], ["y"]))
    model.graph.output.append(helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3, 2, 5]))
    folded = onnx.load_from_string(q.fold_onnx_constants(model.SerializeToString()))
    assert [n.op_type for n in folded.graph.node] == ["Add"]
    np.testing.assert_array_equal(numpy_helper.to_array([t for t in folded.graph.initializer if t.name == "Y"][0]), want)


@pytest.mark.parametrize("condition, trips", [("", 5), ("yes", 3)], ids=["trip count alone", "trip count and condition"])
def test_a_loop_of_a_trip_count_alone_runs_every_trip_whatever_its_body_says(condition, trips):
    # ONNX ignores the condition a body gives out when the Loop takes none (a for loop); ONNX Runtime 1.13 ended the
    # loop where it was false (after 3 of 5 trips here). Given a condition, the loop ends there, as ONNX has it.
    v = helper.make_tensor_value_info
    body = helper.make_graph(
        [helper.make_node("Add", ["v", "one"], ["v2"]), helper.make_node("Less", ["i", "two"], ["c2"])], "body",
        [v("i", TensorProto.INT64, []), v("c", TensorProto.BOOL, []), v("v", TensorProto.FLOAT, [1, 4])],
        [v("c2", TensorProto.BOOL, []), v("v2", TensorProto.FLOAT, [1, 4])],
        [numpy_helper.from_array(np.ones((1, 4), np.float32), "one"), numpy_helper.from_array(np.int64(2), "two")])
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"),
         helper.make_node("Loop", ["n", condition, "r"], ["l"], body=body, name="loop"),
         helper.make_node("Mul", ["l", "half"], ["y"], name="mul")],
        "g", [v("x", TensorProto.FLOAT, [1, 4])], [v("y", TensorProto.FLOAT, [1, 4])],
        [numpy_helper.from_array(np.int64(5), "n"), numpy_helper.from_array(np.bool_(True), "yes"),
         numpy_helper.from_array(np.full((1, 4), 0.5, np.float32), "half")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    sample = [np.array([[0.5, -1.0, 2.0, 0.25]], np.float32)]
    expected = (np.maximum(sample[0], 0) + trips) * 0.5
    [reference] = q.run_float(model, [sample])[0]
    np.testing.assert_array_equal(reference, expected)
    graph = quantized(model, [sample])
    [got] = q.run_on_host(graph, sample)
    np.testing.assert_allclose(got, expected, atol=expected.max() / 50)
