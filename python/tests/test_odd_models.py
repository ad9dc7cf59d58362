"""Odd models through the whole flow: 0-d and empty tensors, bool and int64 values at the edges, old opsets, inputs of
no shape and shapes that fed values set, and the writers on graphs without nodes, odd names and long chains. Each
model is either taken (the host run agrees with the float model) or refused with a text that says what to do."""
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, npu_eval_program

F, I64, B = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL
NUMPY = {F: np.float32, I64: np.int64, B: np.bool_, TensorProto.FLOAT16: np.float16, TensorProto.DOUBLE: np.float64}


def info(name, kind, dims):
    return helper.make_tensor_value_info(name, kind, dims)


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def made(nodes, inputs, outputs, constants=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(constants))
    return onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])).SerializeToString()


def n(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


# Each: (model, per input its kind and dims, a fixed array that every sample feeds, or a list of arrays the samples
# take in turn).
def odd_models():
    shape22 = np.array([2, 2], np.int64)
    return {
        "0-d input and output": (made([n("Relu", ["x"], ["y"])], [info("x", F, [])], [info("y", F, [])]), [(F, [])]),
        "0-d times a vector": (made([n("Mul", ["x", "c"], ["y"])], [info("x", F, [])], [info("y", F, [3])],
                                    [const("c", [1, 2, 3])]), [(F, [])]),
        "empty input": (made([n("Relu", ["x"], ["y"])], [info("x", F, [0, 4])], [info("y", F, [0, 4])]), [(F, [0, 4])]),
        "empty beside a full one": (made([n("Concat", ["x", "z"], ["y"], axis=0)], [info("x", F, [0, 4]),
                                         info("z", F, [2, 4])], [info("y", F, [2, 4])]), [(F, [0, 4]), (F, [2, 4])]),
        "bool output": (made([n("Relu", ["x"], ["r"]), n("Greater", ["r", "c"], ["y"])], [info("x", F, [1, 4])],
                             [info("y", B, [1, 4])], [const("c", 0.5)]), [(F, [1, 4])]),
        "bool input": (made([n("Relu", ["x"], ["r"]), n("Where", ["b", "r", "x"], ["y"])],
                            [info("b", B, [1, 4]), info("x", F, [1, 4])], [info("y", F, [1, 4])]),
                       [(B, [1, 4]), (F, [1, 4])]),
        "int64 input and output": (made([n("Cast", ["i"], ["f"], to=F), n("Relu", ["f"], ["r"]),
                                         n("Add", ["r", "x"], ["s"]), n("Cast", ["s"], ["y"], to=I64)],
                                        [info("i", I64, [1, 4]), info("x", F, [1, 4])],
                                        [info("y", I64, [1, 4]), info("s", F, [1, 4])]), [(I64, [1, 4]), (F, [1, 4])]),
        "opset 1 Reshape by attribute": (made([n("Reshape", ["x"], ["y"], shape=[2, 2])], [info("x", F, [1, 4])],
                                              [info("y", F, [2, 2])], opset=1), [(F, [1, 4])]),
        "opset 1 Conv and Softmax": (made([n("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]), n("Flatten", ["c"], ["f"]),
                                           n("Softmax", ["f"], ["y"])], [info("x", F, [1, 2, 2, 2])],
                                          [info("y", F, [1, 8])], [const("w", np.ones((2, 2, 1, 1)))], opset=1),
                                     [(F, [1, 2, 2, 2])]),
        # A Reshape by a fed shape, and the Shape of what it gives: no value of the model fixes their dims, each run
        # does. The calibration refused the Shape's output, advising to make constants of what a sample feeds.
        "Shape of a Reshape by a fed shape": (made([n("Relu", ["x"], ["r"]), n("Reshape", ["r", "s"], ["t"]),
                                                    n("Shape", ["t"], ["z"]), n("Reshape", ["x", "z"], ["y"])],
                                                   [info("x", F, [1, 4]), info("s", I64, [2])], [info("y", F, None)]),
                                              [(F, [1, 4]), shape22]),
        "Unsqueeze by fed axes": (made([n("Sigmoid", ["x"], ["r"]), n("Unsqueeze", ["r", "a"], ["t"]),
                                        n("Shape", ["t"], ["z"]), n("Reshape", ["x", "z"], ["y"])],
                                       [info("x", F, [1, 4]), info("a", I64, [1])], [info("y", F, None)]),
                                  [(F, [1, 4]), np.array([0], np.int64)]),
        # Fed axes, sizes, a depth and scales set these outputs' dims: each run gives them, as it gives a Reshape's.
        "Squeeze by fed axes": (made([n("Sigmoid", ["x"], ["r"]), n("Squeeze", ["r", "a"], ["y"])],
                                     [info("x", F, [1, 1, 4]), info("a", I64, [1])], [info("y", F, None)]),
                                [(F, [1, 1, 4]), [np.array([0], np.int64), np.array([1], np.int64)]]),
        "ReduceSum by fed axes": (made([n("Sigmoid", ["x"], ["r"]), n("ReduceSum", ["r", "a"], ["y"], keepdims=1)],
                                       [info("x", F, [2, 4]), info("a", I64, [1])], [info("y", F, None)]),
                                  [(F, [2, 4]), np.array([1], np.int64)]),
        "Split by fed sizes": (made([n("Sigmoid", ["x"], ["r"]), n("Split", ["r", "s"], ["y", "z"], axis=1)],
                                    [info("x", F, [1, 4]), info("s", I64, [2])], [info("y", F, None), info("z", F, None)]),
                               [(F, [1, 4]), [np.array([1, 3], np.int64), np.array([2, 2], np.int64)]]),
        "OneHot by a fed depth": (made([n("Sigmoid", ["x"], ["r"]), n("OneHot", ["i", "d", "v"], ["o"]),
                                        n("Add", ["o", "r"], ["y"])],
                                       [info("x", F, [3, 1]), info("i", I64, [3]), info("d", I64, [])],
                                       [info("y", F, None)], [const("v", [0, 1])]),
                                  [(F, [3, 1]), np.array([0, 2, 1], np.int64), np.array(4, np.int64)]),
        "Upsample by fed scales": (made([n("Sigmoid", ["x"], ["r"]), n("Upsample", ["r", "s"], ["y"])],
                                        [info("x", F, [1, 1, 2, 2]), info("s", F, [4])], [info("y", F, None)],
                                        opset=9),
                                   [(F, [1, 1, 2, 2]), np.array([1, 1, 2, 2], np.float32)]),
    }


def samples_of(kinds, count, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for at in range(count):
        sample = []
        for k in kinds:
            if isinstance(k, np.ndarray):
                sample.append(k)
            elif isinstance(k, list):  # arrays the samples take in turn
                sample.append(k[at % len(k)])
            elif k[0] == B:
                sample.append(rng.random(k[1]) > 0.5)
            elif k[0] == I64:
                sample.append(rng.integers(1, 5, k[1]).astype(np.int64))
            else:
                sample.append(rng.random(k[1]).astype(NUMPY[k[0]]))
        out.append(sample)
    return out


ODD = odd_models()


@pytest.mark.parametrize("case", list(ODD))
def test_an_odd_model_is_taken_and_its_host_run_agrees_with_the_float_model(case):
    model, kinds = ODD[case]
    samples = samples_of(kinds, 3)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an empty model has no range to give, and says so
        calibrator.collect_data(samples)
        graph = q.quantize(model, calibrator.compute_range())
    assert bytes(graph)[:3] == b"dfg"
    for sample, expected in zip(samples, q.run_float(model, samples)):
        got = q.run_on_host(graph, sample)
        assert len(got) == len(expected)
        for a, e in zip(got, expected):
            a, e = np.asarray(a), np.asarray(e)
            assert (a.dtype, a.shape) == (e.dtype, e.shape), case
            if a.dtype.kind == "f":
                # 8-bit codes of values in [0, 1) (or a few times it): a few hundredths at most.
                np.testing.assert_allclose(a, e, rtol=0, atol=0.05 * max(1.0, float(np.abs(e).max(initial=0))))
            else:
                np.testing.assert_array_equal(a, e)


OLD_RELU = made([n("Relu", ["x"], ["r"], consumed_inputs=[0]), n("Add", ["r", "c"], ["y"], broadcast=1)],
                [info("x", F, [1, 4])], [info("y", F, [1, 4])], [const("c", np.ones(4))], opset=1)

REFUSED = {
    "float16 values": (made([n("Relu", ["x"], ["y"])], [info("x", TensorProto.FLOAT16, [1, 4])],
                            [info("y", TensorProto.FLOAT16, [1, 4])]), RuntimeError,
                       "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: input 'x'", "calibrate the model in "
                       "float32 instead"),
    "float64 values": (made([n("Relu", ["x"], ["y"])], [info("x", TensorProto.DOUBLE, [1, 4])],
                            [info("y", TensorProto.DOUBLE, [1, 4])]), RuntimeError, "not implemented: Double: input 'x'",
                       "calibrate the model in float32 instead"),
    # ONNX defines no inference for the oldest opsets' Relu: inferring again, as the advice said, described nothing.
    "an opset ONNX infers nothing of": (OLD_RELU, RuntimeError, "failed to find information on value 'r' in the "
                                        "`output` and `value_info` fields of the graph: value 'r', an output of a Relu "
                                        "without a name, writing 'r', has no type and shape, and ONNX's shape inference "
                                        "cannot give it one: ONNX defines no shape inference for Relu at opset 1",
                                        "convert the model to a newer opset first (onnx.version_converter"),
    # GreaterOrEqual is inferred through its function body: it was said to have no inference, and inferring helps.
    "bytes left uninferred": (helper.make_model(helper.make_graph(
        [n("Relu", ["x"], ["r"]), n("GreaterOrEqual", ["r", "c"], ["b"]), n("Where", ["b", "r", "c"], ["y"])], "g",
        [info("x", F, [1, 4])], [info("y", F, [1, 4])], [const("c", 0.5)], value_info=[info("r", F, [1, 4])]),
        opset_imports=[helper.make_opsetid("", 13)]).SerializeToString(), RuntimeError,
        "failed to find information on value 'b'", "infer its shapes first (onnx.shape_inference.infer_shapes)"),
    "an opset ONNX Runtime has no kernel of": (made([n("Add", ["x", "c"], ["y"], broadcast=1)], [info("x", F, [1, 4])],
                                                    [info("y", F, [1, 4])], [const("c", np.ones(4))], opset=6),
                                               RuntimeError, "the bundled ONNX Runtime 1.13.1 has no kernel for an Add "
                                               "without a name, writing 'y' at opset 6",
                                               "float inputs need no Cast: convert the model to an opset whose Add it "
                                               "has a kernel for (onnx.version_converter.convert_version in Python)"),
}


def whole_text(error):
    text, cause = str(error), error.__cause__
    while cause is not None:
        text, cause = text + ": " + str(cause), cause.__cause__
    return text


@pytest.mark.parametrize("case", list(REFUSED))
def test_an_odd_model_the_calibration_cannot_take_is_refused_with_what_to_do(case):
    model, kind, text, remedy = REFUSED[case]
    with pytest.raises(kind) as refused:
        q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    said = whole_text(refused.value)
    assert said.startswith(text) and remedy in said, said


# ONNX Runtime declares an input of no shape as a scalar, and the calibration takes it as one: a scalar sample is
# collected, and an array of other dims is refused with what fixes the shape, where it was refused as not fitting []
# alone ("a tensor of shape [1, 4] (float32) is invalid for input of shape [] (float32)").
NO_SHAPE = made([n("Relu", ["x"], ["r"]), n("Shape", ["x"], ["s"]), n("Reshape", ["r", "s"], ["y"])],
                [info("x", F, None)], [info("y", F, None)])


def test_an_input_of_no_shape_takes_scalars_and_names_input_shapes_for_arrays():
    relu = made([n("Relu", ["x"], ["y"])], [info("x", F, None)], [info("y", F, None)])
    calibrator = q.Calibrator(relu, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[np.array(2.0, np.float32)]])
    assert calibrator.compute_range()["x"][1] == 2.0
    with pytest.raises(ValueError) as refused:
        calibrator.collect_data([[np.ones((1, 4), np.float32)]])
    said = whole_text(refused.value)
    assert said.startswith("a tensor of shape [1, 4] (float32) is invalid for input of shape [] (float32)") and (
        "input 'x' has no shape: fix it with input_shapes={'x': [1, 3, 224, 224]} in the module's calls, --input-shape "
        "x=1x3x224x224 in the main job and npu_eval, where 1x3x224x224 stands for the dims of your data") in said, said


def test_an_input_of_no_shape_given_its_shape_is_calibrated_and_run():
    model = NO_SHAPE
    x = np.random.default_rng(3).random((1, 4), dtype=np.float32)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM, input_shapes={"x": [1, 4]})
    calibrator.collect_data([[x]])
    graph = q.quantize(model, calibrator.compute_range(), input_shapes={"x": [1, 4]})
    [got] = q.run_on_host(graph, [x])
    np.testing.assert_allclose(got, x, atol=0.01)


def chain(length):
    nodes = [n("Sigmoid" if k % 2 else "Tanh", ["x" if k == 0 else "t%d" % (k - 1)], ["t%d" % k]) for k in range(length)]
    return made(nodes, [info("x", F, [1, 4])], [info("t%d" % (length - 1), F, [1, 4])])


# Names that close a DOT string or line, and names beyond ASCII, on every tensor and node.
ODD_NAMES = ('in"put\n\\x', "t\u00e9nsor \u2603'", 'out}"{<>|')


def writers_cases():
    a, b, c = ODD_NAMES
    return {
        "no nodes": (made([], [info("x", F, [1, 4])], [info("x", F, [1, 4])]), {"x": (0.0, 1.0)}),
        "an output that is an input": (made([n("Sigmoid", ["x"], ["y"])], [info("x", F, [1, 4])],
                                            [info("y", F, [1, 4]), info("x", F, [1, 4])]),
                                       {"x": (0.0, 1.0), "y": (0.5, 0.75)}),
        "odd names": (made([n("Tanh", [a], [b], name='n"ode\n'), n("Sigmoid", [b], [c], name="s\u00e9g")],
                           [info(a, F, [1, 4])], [info(c, F, [1, 4])]), {a: (0.0, 1.0), b: (0.0, 0.8), c: (0.5, 0.7)}),
        "1200 nodes": (chain(1200), None),
    }


WRITERS = writers_cases()


@pytest.mark.parametrize("case", list(WRITERS))
def test_the_writers_take_odd_graphs_whole(case):
    model, ranges = WRITERS[case]
    if ranges is None:
        calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.collect_data(samples_of([(F, [1, 4])], 2))
        ranges = calibrator.compute_range()
    graph = q.quantize(model, ranges)
    assert bytes(graph)[:3] == b"dfg"
    dot, drawing = graph._to_dot(), graph._drawing({}, 'model "m"\n')
    assert dot.startswith("digraph DAG {\n") and dot.endswith("}\n")
    assert drawing.startswith("digraph model {\n") and drawing.endswith("}\n")
    if case == "odd names":
        # A quote, a backslash and a line break of a name are escaped, not written into the DOT string as they are.
        assert 'label="input in\\"put\\n\\\\x\\n1x4"' in drawing, drawing
        assert "t\u00e9nsor \u2603'" in dot, dot
    if shutil.which("dot"):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime in Graphviz
        for text in (dot, drawing):
            run = subprocess.run(["dot", "-Tsvg"], input=text, capture_output=True, text=True, env=env, timeout=120)
            assert run.returncode == 0 and not run.stderr, run.stderr



@pytest.mark.parametrize("tool", ["npu_eval", "main job"])
def test_the_tools_take_a_reshape_by_a_fed_shape_on_the_user_s_data(tmp_path, tool):
    model = tmp_path / "fed.onnx"
    model.write_bytes(ODD["Shape of a Reshape by a fed shape"][0])
    rng = np.random.default_rng(5)
    np.save(tmp_path / "x.npy", rng.random((3, 1, 4), dtype=np.float32))
    np.save(tmp_path / "s.npy", np.array([[2, 2], [4, 1], [1, 4]], np.int64))
    data = "{0}/x.npy,{0}/s.npy".format(tmp_path)
    if tool == "npu_eval":
        command = [npu_eval_program(), str(model), "--methods", "MIN_MAX_ASYM", "--calibration-data", data,
                   "--evaluation-data", data]
    else:
        command = [sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                   str(tmp_path / "out"), "--methods", "MIN_MAX_ASYM", "--calibration-data", data]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    if tool == "npu_eval":
        assert "  output 'y' " in run.stdout and "SQNR" in run.stdout, run.stdout
    else:
        assert (tmp_path / "out" / "fed.min_max_asym.dfg").read_bytes()[:3] == b"dfg"


def test_the_main_job_says_what_helps_a_model_of_an_opset_onnx_infers_nothing_of(tmp_path):
    # The job infers shapes itself, then said to infer them first (twice, the module's words and the library's).
    model = tmp_path / "old.onnx"
    model.write_bytes(OLD_RELU)
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stdout + run.stderr
    [line] = run.stderr.splitlines()
    assert "ONNX defines no shape inference for Relu at opset 1" in line and "infer its shapes first" not in line \
        and "run ONNX shape inference" not in line, line


@pytest.mark.parametrize("tool", ["npu_eval", "main job"])
def test_generated_integers_a_reshape_refuses_are_named_as_generated(tmp_path, tool):
    # ONNX Runtime refuses a Reshape of 4 values to the generated [3, 7]: the advice was to check the data given.
    model = tmp_path / "fed.onnx"
    model.write_bytes(ODD["Shape of a Reshape by a fed shape"][0])
    if tool == "npu_eval":
        command = [npu_eval_program(), str(model), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation", "2"]
        option = "--evaluation-data"
    else:
        command = [sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                   str(tmp_path / "out"), "--methods", "MIN_MAX_ASYM", "--samples", "2"]
        option = "--calibration-data"
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert run.returncode != 0, run.stdout + run.stderr
    assert ("samples are generated, integers in [1, 8) for the shape, sizes or axes input 's': give real ones "
            "with " + option) in run.stdout + run.stderr, run.stdout + run.stderr


def test_npu_eval_names_a_node_whose_name_breaks_a_line_on_one_line(tmp_path):
    # The list of what was kept in float wrote the name as it is: its line ended in the middle of it.
    model = tmp_path / "odd.onnx"
    model.write_bytes(WRITERS["odd names"][0])
    run = subprocess.run([npu_eval_program(), str(model), "--methods", "MIN_MAX_ASYM", "--calibration", "2",
                          "--evaluation", "2", "--keep-float", 'n"ode\n'], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    at = lines.index("kept in float as asked:")
    assert lines[at + 1:] == ["  node 'n\"ode\\n' (Tanh)"], lines[at:]
