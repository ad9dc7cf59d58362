"""Models that are not float32 of fixed dims, through every road a user takes: float16, bfloat16 and float64 values
inside a float32 model, integer and bool inputs (indices, an image, masks), open dims fixed at other sizes, dims of 0,
ranks past four, inputs and outputs that are one tensor, an output that is a constant. Each is either taken (the host
run agrees with the float model on every road) or refused with a text that names the tensor and says what to do."""
import os
import sys
import subprocess
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR

F, H, BF, D, I64, I32, I16, I8, U8, B = (T.FLOAT, T.FLOAT16, T.BFLOAT16, T.DOUBLE, T.INT64, T.INT32, T.INT16, T.INT8,
                                          T.UINT8, T.BOOL)
NUMPY = {F: np.float32, D: np.float64, I64: np.int64, I32: np.int32, I16: np.int16, I8: np.int8, U8: np.uint8,
         B: np.bool_}
MIN_MAX = q.CalibrationMethod.MIN_MAX_ASYM


def info(name, kind, dims):
    return helper.make_tensor_value_info(name, kind, dims)


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, name=op.lower() + "_" + outputs[0], **attributes)


def made(nodes, inputs, outputs, constants=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(constants))
    return onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])).SerializeToString()


def ir3_with_initializer_inputs(model):
    """The model at IR version 3, its initializers also listed among its inputs, as exporters of then wrote them."""
    m = onnx.load_from_string(model)
    m.ir_version = 3
    listed = {i.name for i in m.graph.input}
    for t in m.graph.initializer:
        if t.name not in listed:
            m.graph.input.append(helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)))
    return m.SerializeToString()


RNG = np.random.default_rng(7)
TABLE = RNG.random((5, 4)).astype(np.float32)
FILTER = (RNG.random((2, 3, 3, 3)) - 0.5).astype(np.float32)


def sample_of(kinds, rng):
    """One sample: per input (kind, dims), values the model takes (indices below the table's 5 rows, image bytes)."""
    out = []
    for kind, dims in kinds:
        if kind == B:
            out.append(rng.random(dims) > 0.5)
        elif kind == U8:
            out.append(rng.integers(0, 256, dims).astype(np.uint8))
        elif kind in (I64, I32, I16, I8):
            out.append(rng.integers(0, 5, dims).astype(NUMPY[kind]))
        else:
            out.append(rng.random(dims).astype(NUMPY[kind]))
    return out


def refused(stage, kind, start, remedy):
    return {"stage": stage, "kind": kind, "start": start, "remedy": remedy}


FLOAT16_BETWEEN = ("the calibrator reads no float16 values (it reads float32, int8, uint8, int32, int64 and bool): "
                   "calibrate the model in float32 instead (export it without mixed precision, so that no float16 value "
                   "is left between its nodes)")


# Each: the model, per input its (kind, dims), and the ranges compute_range gives (every float tensor that holds
# values: a missing one is a tensor the graph leaves in float unasked), or where and how it is refused.
def cases():
    relu = [node("Relu", ["x"], ["r"])]
    x14 = [info("x", F, [1, 4])]
    # The import refused the float64 constant, told to export the model without float64 values between its nodes;
    # folding the constants, as npu_eval and the main job do, takes it.
    double_constant = made([node("Cast", ["w"], ["wf"], to=F), node("Mul", ["x", "wf"], ["y"])], x14,
                           [info("y", F, [1, 4])], [const("w", [1, 2, 3, 4], np.float64)])
    made_half = made([node("ConstantOfShape", ["s"], ["h"], value=helper.make_tensor("v", H, [1], [1.5])),
                      node("Cast", ["h"], ["hf"], to=F), node("Add", ["x", "hf"], ["y"])], x14, [info("y", F, [1, 4])],
                     [const("s", [1, 4], np.int64)])
    return {
        "a Cast to float16 and back": (
            made(relu + [node("Cast", ["r"], ["h"], to=H), node("Cast", ["h"], ["y"], to=F)], x14, [info("y", F, [1, 4])]),
            [(F, [1, 4])], refused("collect", RuntimeError, "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: "
                                   "tensor 'h' (the output of node 'cast_h' (Cast)) is float16, and ", FLOAT16_BETWEEN)),
        "a Cast to bfloat16 and back": (
            made(relu + [node("Cast", ["r"], ["h"], to=BF), node("Cast", ["h"], ["y"], to=F)], x14,
                 [info("y", F, [1, 4])]),
            [(F, [1, 4])], refused("collect", RuntimeError, "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: "
                                   "tensor 'h' (the output of node 'cast_h' (Cast)) is bfloat16", "calibrate the model "
                                   "in float32 instead (export it without mixed precision")),
        "a float16 constant cast to float32": (
            made([node("Cast", ["w"], ["wf"], to=F), node("Add", ["x", "wf"], ["y"])], x14, [info("y", F, [1, 4])],
                 [const("w", [1, 2, 3, 4], np.float16)]),
            [(F, [1, 4])], {"x", "wf", "y"}),
        "a float64 constant cast to float32": (
            double_constant, [(F, [1, 4])], refused("quantize", RuntimeError, "unsupported type Double: the quantized "
                                                    "graph holds no float64 values", "fold the model's constants first "
                                                    "(fold_onnx_constants in the module, as npu_eval and the main job "
                                                    "do)")),
        "a float64 constant cast to float32, folded": (q.fold_onnx_constants(double_constant), [(F, [1, 4])],
                                                       {"x", "y"}),
        # Made from constants alone, it was told to export the model without mixed precision: folding makes it one.
        "a float16 value made from a constant shape": (
            made_half, [(F, [1, 4])], refused("collect", RuntimeError, "not implemented: "
                                              "ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: tensor 'h' (the output of node "
                                              "'constantofshape_h' (ConstantOfShape)) is float16", "calibrate the model "
                                              "in float32 instead (fold the model's constants first (fold_onnx_constants "
                                              "in the module, as npu_eval and the main job do)")),
        "a float16 value made from a constant shape, folded": (q.fold_onnx_constants(made_half), [(F, [1, 4])],
                                                                {"x", "y"}),
        # Before IR version 4 an initializer listed among the inputs is still a constant: the calibrator took none
        # such for one, and told to export the model without mixed precision where folding computes the value.
        "a float16 value made from a constant shape, IR version 3": (
            ir3_with_initializer_inputs(made_half), [(F, [1, 4])],
            refused("collect", RuntimeError, "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: tensor 'h'",
                    "calibrate the model in float32 instead (fold the model's constants first")),
        "a float64 output": (
            made(relu + [node("Cast", ["r"], ["y"], to=D)], x14, [info("y", D, [1, 4])]), [(F, [1, 4])],
            refused("calibrator", RuntimeError, "not implemented: Double: tensor 'y' (the output of node 'cast_y' "
                    "(Cast)) is float64", "export it with a float32 output in place of the float64 one, and cast that "
                    "output to float64 after the run")),
        "int64 indices into a Gather": (
            made([node("Gather", ["w", "i"], ["g"], axis=0), node("Relu", ["g"], ["y"])], [info("i", I64, [2, 3])],
                 [info("y", F, [2, 3, 4])], [const("w", TABLE)]), [(I64, [2, 3])], {"g", "y"}),
        "int32 indices into a Gather": (
            made([node("Gather", ["w", "i"], ["g"], axis=0), node("Relu", ["g"], ["y"])], [info("i", I32, [3])],
                 [info("y", F, [3, 4])], [const("w", TABLE)]), [(I32, [3])], {"g", "y"}),
        "a uint8 image cast, scaled and convolved": (
            made([node("Cast", ["u"], ["f"], to=F), node("Div", ["f", "s"], ["d"]),
                  node("Conv", ["d", "w"], ["y"], pads=[1, 1, 1, 1])], [info("u", U8, [1, 3, 4, 4])],
                 [info("y", F, [1, 2, 4, 4])], [const("s", 255.0), const("w", FILTER)]),
            [(U8, [1, 3, 4, 4])], {"f", "d", "y"}),
        "an int8 input cast": (
            made([node("Cast", ["i"], ["f"], to=F), node("Sigmoid", ["f"], ["y"])], [info("i", I8, [1, 4])],
                 [info("y", F, [1, 4])]), [(I8, [1, 4])], {"f", "y"}),
        # The Identities go, and the outputs came back as float64 values: the host run named their types by the tensors
        # that are left, the inputs, where the model declares the outputs' own.
        "8-bit and int32 inputs given back through Identities": (
            made([node("Identity", ["i"], ["a"]), node("Identity", ["u"], ["b"]), node("Identity", ["j"], ["c"]),
                  node("Sigmoid", ["x"], ["y"])], [info("i", I8, [1, 4]), info("u", U8, [1, 4]), info("j", I32, [1, 4])]
                 + x14, [info("a", I8, [1, 4]), info("b", U8, [1, 4]), info("c", I32, [1, 4]), info("y", F, [1, 4])]),
            [(I8, [1, 4]), (U8, [1, 4]), (I32, [1, 4]), (F, [1, 4])], {"x", "y"}),
        "an int16 input cast": (
            made([node("Cast", ["i"], ["f"], to=F), node("Sigmoid", ["f"], ["y"])], [info("i", I16, [1, 4])],
                 [info("y", F, [1, 4])]), [(I16, [1, 4])],
            refused("calibrator", RuntimeError, "not implemented: Int16: input 'i' is int16", "give it int32 or int64 "
                    "values instead (export it with an int32 or int64 input in place of the int16 one")),
        "a bool mask Not and cast": (
            made([node("Not", ["b"], ["n"]), node("Cast", ["n"], ["f"], to=F), node("Mul", ["f", "x"], ["y"])],
                 [info("b", B, [1, 4])] + x14, [info("y", F, [1, 4])]), [(B, [1, 4]), (F, [1, 4])], {"f", "x", "y"}),
        "rank 5": (
            made([node("Transpose", ["x"], ["t"], perm=[0, 4, 1, 3, 2]), node("Sigmoid", ["t"], ["y"])],
                 [info("x", F, [1, 2, 3, 2, 4])], [info("y", F, [1, 4, 2, 2, 3])]), [(F, [1, 2, 3, 2, 4])],
            {"x", "t", "y"}),
        "rank 6": (
            made(relu + [node("Add", ["r", "k"], ["y"])], [info("x", F, [1, 2, 1, 2, 1, 2])],
                 [info("y", F, [1, 2, 1, 2, 1, 2])], [const("k", 0.5)]), [(F, [1, 2, 1, 2, 1, 2])], {"x", "r", "y"}),
        "a dim of 0 between others": (
            made([node("Sigmoid", ["x"], ["y"])], [info("x", F, [2, 0, 3])], [info("y", F, [2, 0, 3])]),
            [(F, [2, 0, 3])], set()),
        # ONNX Runtime 1.13.1 gives the sum over an empty axis no elements where the model declares [2, 1] (the host
        # run read past the empty result, "shape range exceeds the buffer"); it is given the axis padded by a 0.
        "a sum over an empty axis": (
            made([node("ReduceSum", ["x"], ["y"], keepdims=1, axes=[1])], [info("x", F, [2, 0])],
                 [info("y", F, [2, 1])], opset=11), [(F, [2, 0])], {"y"}),
        "an unused input": (
            made([node("Sigmoid", ["x"], ["y"])], x14 + [info("u", F, [1, 4])], [info("y", F, [1, 4])]),
            [(F, [1, 4]), (F, [1, 4])], {"x", "u", "y"}),
        "one tensor given as two outputs": (
            made([node("Sigmoid", ["x"], ["y"])], x14, [info("y", F, [1, 4]), info("y", F, [1, 4])]), [(F, [1, 4])],
            {"x", "y"}),
        "an int64 input that is also an output": (
            made([node("Sigmoid", ["x"], ["y"])], x14 + [info("i", I64, [2])], [info("y", F, [1, 4]),
                                                                                info("i", I64, [2])]),
            [(F, [1, 4]), (I64, [2])], refused("calibrator", ValueError, "failed to find information on tensor 'i'",
                                               "it is the model's input 'i' itself; give it through a node (an Identity "
                                               "to an output of another name) or leave it out of the outputs")),
        "a constant output": (
            made([node("Sigmoid", ["x"], ["y"])], x14, [info("y", F, [1, 4]), info("w", F, [2])], [const("w", [1, -2])]),
            [(F, [1, 4])], refused("calibrator", ValueError, "failed to find information on tensor 'w'",
                                   "it is the initializer 'w', a constant; compute it with a node")),
    }


CASES = cases()


def whole_text(error):
    text, cause = str(error), error.__cause__
    while cause is not None:
        text, cause = text + ": " + str(cause), cause.__cause__
    return text


def expect_refusal(expected, call):
    with pytest.raises(expected["kind"]) as caught:
        call()
    said = whole_text(caught.value)
    assert said.startswith(expected["start"]) and expected["remedy"] in said, said


def assert_agrees(got, expected, case):
    assert len(got) == len(expected), case
    for a, e in zip(got, expected):
        a, e = np.asarray(a), np.asarray(e)
        assert (a.dtype, a.shape) == (e.dtype, e.shape), case
        if a.dtype.kind == "f":
            # 8-bit codes: a hundredth of the values' scale, a few at most.
            np.testing.assert_allclose(a, e, rtol=0, atol=0.03 * max(1.0, float(np.abs(e).max(initial=0))), err_msg=case)
        else:
            np.testing.assert_array_equal(a, e, err_msg=case)


@pytest.mark.parametrize("case", list(CASES))
def test_each_road_takes_the_model_or_names_the_tensor_and_what_to_do(case):
    model, kinds, outcome = CASES[case]
    stage = outcome.get("stage") if isinstance(outcome, dict) else None
    rng = np.random.default_rng(3)
    samples = [sample_of(kinds, rng) for _ in range(6)]
    if stage == "calibrator":
        return expect_refusal(outcome, lambda: q.Calibrator(model, MIN_MAX))
    calibrator = q.Calibrator(model, MIN_MAX)
    if stage == "collect":
        return expect_refusal(outcome, lambda: calibrator.collect_data(samples))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a model of no float values has no range to give, and says so
        calibrator.collect_data(samples)
        ranges = calibrator.compute_range()
        if stage == "quantize":
            return expect_refusal(outcome, lambda: q.quantize(model, ranges))
        if stage is None:
            assert set(ranges) == outcome, sorted(ranges)
        graph = q.quantize(model, ranges)
    assert bytes(graph)[:3] == b"dfg"
    assert graph._to_dot().endswith("}\n") and graph._drawing({}, "m").endswith("}\n")
    assert str(q.placement(graph))
    if stage == "host":
        return expect_refusal(outcome, lambda: q.run_on_host(graph, samples[0]))
    for sample, expected in zip(samples, q.run_float(model, samples)):
        assert_agrees(q.run_on_host(graph, sample), expected, case)
    result = q.evaluate(graph, model, samples)
    declared = [o.name for o in onnx.load_from_string(model).graph.output]
    assert [o["name"] for o in result["outputs"]] == declared
    for o in result["outputs"]:
        assert o["sqnr_db"] is None or o["sqnr_db"] > 30, o["line"]
    search = q.search_keep_float(model, samples[:3], evaluation=samples, target_db=1000)
    assert isinstance(search["keep_float"], list)


def test_a_graph_whose_input_no_array_feeds_says_so_without_the_input_shapes_advice():
    # The refusal ended in ", given to quantize (or quantize_keeping_float), which made the graph", the words of a
    # shape left open, after the advice to export the model with a float32 input.
    model = made([node("Cast", ["x"], ["f"], to=F), node("Relu", ["f"], ["y"])], [info("x", BF, [1, 4])],
                 [info("y", F, [1, 4])])
    graph = q.quantize(model, {"f": (0.0, 1.0), "y": (0.0, 1.0)})
    with pytest.raises(ValueError) as refused_run:
        q.run_on_host(graph, [np.zeros((1, 4), np.float32)])
    assert str(refused_run.value) == (
        "run_on_host cannot feed the model's inputs: input 'x' has an element type the calibrator does not feed: "
        "bfloat16 (it feeds float32, int32, int8, uint8, int64 and bool): calibrate the model in float32 instead (export "
        "it with a float32 input in place of the bfloat16 one, and cast the data to float32 before the run)")


def test_a_float16_model_quantized_keeps_its_clippings_and_softmax_on_onnx_runtime_with_the_reason():
    # quantize refused the model: "tensors 0 and 1 must have compatible element types: Float16 and Float16".
    model = made([node("Relu", ["x"], ["r"]), node("Clip", ["r"], ["c"]), node("Softmax", ["c"], ["y"])],
                 [info("x", H, [1, 4])], [info("y", H, [1, 4])])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # no range for its float tensors, which stay float
        graph = q.quantize(model, {})
    assert q.placement(graph).on_host == {
        kind: {"count": 1, "reasons": {"'{}' of Float16 values cannot be accelerated yet".format(kind): 1}}
        for kind in ("Relu", "Clip", "Softmax")}


# Tensors of no values given ranges (from a ranges file, or by hand), which the calibration never gives them.
EMPTY = {
    # The host model stopped on the empty lanes with "chunks cannot have a size of zero".
    "a Softmax along an axis of size 0": (made([node("Softmax", ["x"], ["y"], axis=-1)], [info("x", F, [2, 0])],
                                               [info("y", F, [2, 0])]), [np.zeros((2, 0), np.float32)], {"Softmax": 1}),
    "a Softmax of no rows": (made([node("Softmax", ["x"], ["y"], axis=-1)], [info("x", F, [0, 4])],
                                  [info("y", F, [0, 4])]), [np.zeros((0, 4), np.float32)], {}),
    "a MatMul over an axis of size 0": (made([node("MatMul", ["x", "w"], ["y"])], [info("x", F, [2, 0])],
                                             [info("y", F, [2, 3])], [const("w", np.ones((0, 3)))]),
                                        [np.zeros((2, 0), np.float32)], {"MatMul": 1}),
    "a Concat of an empty rank-5 tensor": (made([node("Concat", ["x", "z"], ["y"], axis=2)],
                                                [info("x", F, [1, 1, 0, 2, 2]), info("z", F, [1, 1, 2, 2, 2])],
                                                [info("y", F, [1, 1, 2, 2, 2])]),
                                           [np.zeros((1, 1, 0, 2, 2), np.float32), np.ones((1, 1, 2, 2, 2), np.float32)],
                                           {}),
}


@pytest.mark.parametrize("case", list(EMPTY))
def test_tensors_of_no_values_given_ranges_run_as_the_float_model_does(case):
    model, sample, on_host = EMPTY[case]
    names = [v.name for v in onnx.load_from_string(model).graph.input] + ["y"]
    graph = q.quantize(model, {name: (0.0, 1.0) for name in names})
    assert {kind: v["count"] for kind, v in q.placement(graph).on_host.items()} == on_host
    got, want = q.run_on_host(graph, sample), q.run_float(model, [sample])[0]
    if case == "a MatMul over an axis of size 0":
        # ONNX Runtime 1.13's MatMul over K = 0 left its output unwritten (stale bytes, now and then a NaN) on either
        # road: a sum over nothing is 0.
        np.testing.assert_array_equal(want[0], np.zeros((2, 3), np.float32))
    assert_agrees(got, want, case)


# x [N, S, 4] -> MatMul -> Relu -> y [N, S, 3]: one model, its open dims fixed otherwise for each run.
OPEN = made([node("MatMul", ["x", "w"], ["h"]), node("Relu", ["h"], ["y"])], [info("x", F, ["N", "S", 4])],
            [info("y", F, ["N", "S", 3])], [const("w", RNG.random((4, 3)) - 0.5)])


def test_open_dims_calibrated_at_one_size_are_quantized_and_run_at_another(tmp_path):
    x23 = np.random.default_rng(4).random((2, 3, 4), dtype=np.float32)
    calibrator = q.Calibrator(OPEN, MIN_MAX, input_shapes={"x": [2, 3, 4]})
    calibrator.keep_all_methods()
    calibrator.collect_data([[x23]])
    ranges = calibrator.compute_range()
    assert set(ranges) == {"x", "h", "y"}
    # The ranges file keeps the shapes it was made at: a calibrator of others refuses it.
    calibrator.save_ranges(tmp_path / "r.bin")
    again = q.Calibrator(OPEN, MIN_MAX, input_shapes={"x": [2, 3, 4]})
    again.load_ranges(tmp_path / "r.bin")
    assert again.compute_range() == ranges
    with pytest.raises(ValueError):
        q.Calibrator(OPEN, MIN_MAX, input_shapes={"x": [3, 5, 4]}).load_ranges(tmp_path / "r.bin")
    # Rows of the calibration's own, 15 in place of 6: the ranges cover them, so the codes' error alone is left.
    x35 = x23.reshape(6, 4)[np.arange(15) % 6].reshape(3, 5, 4)
    shapes = {"x": [3, 5, 4]}
    graph = q.quantize(OPEN, ranges, input_shapes=shapes)
    [got] = q.run_on_host(graph, [x35])
    [[expected]] = q.run_float(OPEN, [[x35]], input_shapes=shapes)
    assert got.shape == (3, 5, 3)
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.01)
    assert q.evaluate(graph, OPEN, [[x35]], input_shapes=shapes)["outputs"][0]["shape"] == [3, 5, 3]
    # Another batch on the graph fixed at [3, 5, 4] names input_shapes, which then runs it.
    with pytest.raises(ValueError) as other_batch:
        q.run_on_host(graph, [x23])
    assert str(other_batch.value) == (
        "input 'x' has shape [3, 5, 4], got an array of shape [2, 3, 4]: the graph keeps the dims quantize fixed: "
        "quantize the model with input_shapes={'x': [2, 3, 4]} to run arrays of that shape")
    [got23] = q.run_on_host(q.quantize(OPEN, ranges, input_shapes={"x": [2, 3, 4]}), [x23])
    assert got23.shape == (2, 3, 3)
    # A model that fixes its dims itself takes no input_shapes of others: its export is what to change.
    fixed = q.quantize(made([node("Relu", ["x"], ["y"])], [info("x", F, [1, 4])], [info("y", F, [1, 4])]),
                       {"x": (0.0, 1.0), "y": (0.0, 1.0)})
    with pytest.raises(ValueError) as fixed_batch:
        q.run_on_host(fixed, [np.zeros((2, 4), np.float32)])
    assert str(fixed_batch.value) == (
        "input 'x' has shape [1, 4], got an array of shape [2, 4]: the model fixes that shape: give an array of it, "
        "or, to run arrays of shape [2, 4], export the model with those dims open and quantize it with "
        "input_shapes={'x': [2, 4]}")


def tool(name):
    path = os.path.join(os.environ.get("NPU_BUILD_DIR") or str(SOURCE_DIR / "build"), "tools", name)
    if not os.path.exists(path):
        pytest.skip("{} is not built".format(name))
    return path


@pytest.mark.parametrize("case", ["a uint8 image cast, scaled and convolved", "int64 indices into a Gather",
                                  "a bool mask Not and cast"])
def test_npu_eval_and_the_main_job_take_integer_and_bool_inputs_on_real_data(tmp_path, case):
    model, kinds, _ = CASES[case]
    path = tmp_path / "m.onnx"
    path.write_bytes(model)
    rng = np.random.default_rng(5)
    files = []
    for k, (kind, dims) in enumerate(kinds):
        files.append(str(tmp_path / "in{}.npy".format(k)))
        np.save(files[-1], np.stack([sample_of([(kind, dims)], rng)[0] for _ in range(6)]))
    data = ",".join(files)
    common = [tool("npu_eval"), str(path), "--methods", "MIN_MAX_ASYM,MSE_SYM", "--evaluation-data", data,
              "--no-placement"]
    saved = subprocess.run(common + ["--calibration-data", data, "--save-ranges", str(tmp_path / "r.bin")],
                           capture_output=True, text=True, timeout=300)
    assert saved.returncode == 0, saved.stdout + saved.stderr
    reread = subprocess.run(common + ["--ranges", str(tmp_path / "r.bin")], capture_output=True, text=True,
                            timeout=300)
    assert reread.returncode == 0, reread.stdout + reread.stderr
    figures = [[line for line in run.stdout.splitlines() if line.startswith("  output 'y' ")] for run in (saved, reread)]
    assert len(figures[0]) == 2 and figures[0] == figures[1], figures
    assert all("SQNR" in line and "nan" not in line for line in figures[0]), figures
    job = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path), "--out",
                          str(tmp_path / "out"), "--methods", "MIN_MAX_ASYM", "--calibration-data", data],
                         capture_output=True, text=True, timeout=300)
    assert job.returncode == 0, job.stdout + job.stderr
    assert (tmp_path / "out" / "m.min_max_asym.dfg").read_bytes()[:3] == b"dfg"
    assert (tmp_path / "out" / "m.min_max_asym.dot").read_text().startswith("digraph")


IMAGE_CLAUSE = ("; uint8 input 'u' is an image (cast to float), whose generated values in [1, 8) are not an image's "
                "range (0 to 255): give its samples with --calibration-data")


# What the note on generated samples says they hold: each kind of input the model has, no other, and of a uint8 input
# cast to float (an image, generated at [1, 7]) that real samples are wanted. The note spoke of float inputs alone.
@pytest.mark.parametrize("model,kinds,images", [
    (CASES["a Cast to float16 and back"][0], "uniform in [0, 1) for float inputs", ""),
    (CASES["int64 indices into a Gather"][0], "integers in [1, 8) for integer inputs", ""),
    (CASES["a bool mask Not and cast"][0], "uniform in [0, 1) for float inputs, 0 or 1 for bool inputs", ""),
    (CASES["a uint8 image cast, scaled and convolved"][0], "integers in [1, 8) for integer inputs", IMAGE_CLAUSE),
    # uint8 values kept as they are: no image.
    (made([node("Identity", ["u"], ["y"])], [info("u", U8, [4])], [info("y", U8, [4])]),
     "integers in [1, 8) for integer inputs", ""),
], ids=["float", "int64 indices", "bool and float", "uint8 image", "uint8 kept"])
def test_the_note_on_generated_samples_says_what_each_kind_of_input_got(model, kinds, images):
    assert q._generated_values_text(model, "--calibration-data") == (kinds, images)


def test_npu_eval_and_the_main_job_say_a_generated_image_is_not_one(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(CASES["a uint8 image cast, scaled and convolved"][0])
    evaluated = subprocess.run([tool("npu_eval"), str(path), "--methods", "MIN_MAX_ASYM", "--no-placement",
                                "--evaluation", "2"], capture_output=True, text=True, timeout=300)
    assert evaluated.returncode == 0, evaluated.stdout + evaluated.stderr
    options = "--calibration-data and --evaluation-data"
    assert ("note: the calibration and evaluation samples are generated (integers in [1, 8) for integer inputs), so "
            "the figures say little about real inputs: give real ones with " + options +
            IMAGE_CLAUSE.replace("--calibration-data", options)) in evaluated.stdout.splitlines(), evaluated.stdout
    job = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path), "--out",
                          str(tmp_path / "out"), "--methods", "MIN_MAX_ASYM"], capture_output=True, text=True,
                         timeout=300)
    assert job.returncode == 0, job.stdout + job.stderr
    assert ("note: the samples are generated (integers in [1, 8) for integer inputs), so the ranges say little about "
            "real inputs: give real ones with --calibration-data FILE.npy" +
            IMAGE_CLAUSE.replace("--calibration-data", "--calibration-data FILE.npy")) in job.stdout.splitlines()


def test_a_float16_value_between_nodes_with_ranges_given_by_hand_is_refused_before_the_host_run():
    # The calibration refuses the model; ranges by hand made a graph whose host run failed on every sample with
    # "operator OnnxRuntime 'h': not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16", naming no tensor.
    model = CASES["a Cast to float16 and back"][0]
    graph = q.quantize(model, {"x": (0.0, 1.0), "r": (0.0, 1.0), "y": (0.0, 1.0)})
    sample = [np.full((1, 4), 0.5, np.float32)]
    for call in (lambda: q.run_on_host(graph, sample), lambda: q.evaluate(graph, model, [sample])):
        with pytest.raises(RuntimeError) as refused_run:
            call()
        said = str(refused_run.value)
        assert said.startswith("not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: tensor 'h' (the output of node "
                               "'cast_h' (Cast)) is float16, and the host run passes no float16 values"), said
        assert said.endswith("quantize the model in float32 instead (export it without mixed precision, so that no "
                             "float16 value is left between its nodes)"), said
