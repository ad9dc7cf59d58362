"""Models ONNX Runtime refuses or fails on (no kernel for a type, an invalid graph, a shape clash at the
making of the session, a kernel that refuses an attribute, a node that fails when it runs): every entry point
names the node, says what to do, and passes on ONNX Runtime's sentence without its internals."""
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR

MAIN_JOB = SOURCE_DIR / "scripts" / "main_job.py"
NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"

F = TensorProto.FLOAT


def info(name, dims, elem=F):
    return helper.make_tensor_value_info(name, elem, dims)


def make(nodes, dims, out_dims, constants=(), opset=13, values=()):
    """x [dims] -> Relu 'relu' -> r -> nodes -> y [out_dims], with `values` declared beside r."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu")] + nodes, "g", [info("x", dims)],
                              [info("y", out_dims)], initializer=list(constants),
                              value_info=[info("r", dims)] + list(values))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def int8_add(opset):
    """r -> Cast int8 -> Add 'add' of an int8 constant -> Cast float -> y: Add takes int8 from opset 14, but ONNX
    Runtime has no int8 kernel for it."""
    c = numpy_helper.from_array(np.arange(4, dtype=np.int8).reshape(1, 4), "c")
    nodes = [helper.make_node("Cast", ["r"], ["ri"], name="to_int8", to=TensorProto.INT8),
             helper.make_node("Add", ["ri", "c"], ["s"], name="add"),
             helper.make_node("Cast", ["s"], ["y"], name="to_float", to=F)]
    return make(nodes, [1, 4], [1, 4], [c], opset, [info("ri", [1, 4], TensorProto.INT8),
                                                    info("s", [1, 4], TensorProto.INT8)])


def added(constant):
    return make([helper.make_node("Add", ["r", "c"], ["y"], name="add")], [1, 4], [1, 4], [constant])


def reshaped_in_branch(name="branch"):
    """An If `name` whose taken branch reshapes r [1, 6] to [4, 4] in node 'inner'. Its condition comes from the data
    (r's least value is never below 0), so that folding, which takes the branch of a constant one, leaves the If."""
    s = numpy_helper.from_array(np.array([4, 4], np.int64), "s")
    zeros = numpy_helper.from_array(np.zeros((4, 4), np.float32), "zeros")
    taken = helper.make_graph([helper.make_node("Reshape", ["r", "s"], ["t"], name="inner")], "then", [],
                              [info("t", [4, 4])])
    other = helper.make_graph([helper.make_node("Identity", ["zeros"], ["e"], name="other")], "else", [],
                              [info("e", [4, 4])])
    node = helper.make_node("If", ["cond"], ["y"], name=name, then_branch=taken, else_branch=other)
    decide = [helper.make_node("ReduceMin", ["r"], ["least"], keepdims=0),
              helper.make_node("Less", ["least", "nought"], ["below"]), helper.make_node("Not", ["below"], ["cond"])]
    return make(decide + [node], [1, 6], [4, 4], [s, zeros, numpy_helper.from_array(np.float32(0), "nought")],
                values=[info("least", []), info("below", [], TensorProto.BOOL), info("cond", [], TensorProto.BOOL)])


def guarded_product_of_unfit_operands():
    """Gemm 'mm' of r's nonzero positions n [2, k] (k only the run tells) by [n; n] transposed, [2k, 2]: guarded on
    whether n holds no element, and failing where it holds some."""
    nodes = [helper.make_node("NonZero", ["r"], ["nz"], name="nz"), helper.make_node("Cast", ["nz"], ["n"], to=F, name="c"),
             helper.make_node("Transpose", ["n"], ["t"], name="t"),
             helper.make_node("Concat", ["t", "t"], ["tt"], axis=0, name="cat"),
             helper.make_node("Gemm", ["n", "tt"], ["y"], name="mm")]
    return onnx.shape_inference.infer_shapes(make(nodes, [1, 6], [2, 2]))


def of_nonzero(nodes, constants=()):
    """n, the positions of r's nonzero values [2, k] as floats (k only the run tells: 6 for sample's data), into
    `nodes`, which ONNX's shape inference cannot check against each other before the run."""
    first = [helper.make_node("NonZero", ["r"], ["nz"], name="nz"), helper.make_node("Cast", ["nz"], ["n"], to=F,
                                                                                       name="as_float")]
    return onnx.shape_inference.infer_shapes(make(first + nodes, [1, 6], None, list(constants)))


def of_n(op_type, *constants, **attributes):
    """One node 'n1' of n and the constants."""
    return lambda: of_nonzero([helper.make_node(op_type, ["n"] + [c.name for c in constants], ["y"], name="n1",
                                                **attributes)], constants)


def ones(*dims, dtype=np.float32, name="c"):
    return numpy_helper.from_array(np.ones(dims, dtype), name)


def reshaped_n(dims, then):
    """n reshaped to `dims` (an open one among them) as m, into node `then`."""
    return lambda: of_nonzero([helper.make_node("Reshape", ["n", "s"], ["m"], name="to_m"), then],
                              [numpy_helper.from_array(np.array(dims, np.int64), "s"), ones(2, 2, 4),
                               ones(1, 3, 1, 1, name="w")])


def reshaped_in_loop():
    """A Loop 'loop' of 2 turns whose body reshapes n [2, k] to [4, 4] in node 'inner'."""
    s = numpy_helper.from_array(np.array([4, 4], np.int64), "s")
    body = helper.make_graph([helper.make_node("Identity", ["go"], ["going"], name="keep_going"),
                              helper.make_node("Reshape", ["n", "s"], ["t"], name="inner")], "body",
                             [info("turn", [], TensorProto.INT64), info("go", [], TensorProto.BOOL)],
                             [info("going", [], TensorProto.BOOL), info("t", None)])
    turns = numpy_helper.from_array(np.array(2, np.int64), "turns")
    return of_nonzero([helper.make_node("Loop", ["turns", ""], ["y"], name="loop", body=body)], [s, turns])


def reshaped(name):
    """r [1, 6] reshaped to [4, 4] by node `name`."""
    return make([helper.make_node("Reshape", ["r", "s"], ["y"], name=name)], [1, 6], [4, 4],
                [numpy_helper.from_array(np.array([4, 4], np.int64), "s")])


def scan_of_no_iterations():
    """A Scan 'scan' over r's first 0 rows: ONNX Runtime 1.13 fails to slice the empty scan input, however right the
    data, where 'check the data given' sent the user looking for a fault in the samples."""
    body = helper.make_graph([helper.make_node("Add", ["s", "a"], ["s2"]), helper.make_node("Identity", ["s2"], ["o"])],
                             "body", [info("s", [4]), info("a", [4])], [info("s2", [4]), info("o", [4])])
    ints = [numpy_helper.from_array(np.array([v], np.int64), n) for n, v in (("b", 0), ("e", 0), ("ax", 0))]
    return onnx.shape_inference.infer_shapes(make(
        [helper.make_node("Slice", ["r", "b", "e", "ax"], ["none"], name="none"),
         helper.make_node("Scan", ["init", "none"], ["y", "stack"], body=body, num_scan_inputs=1, name="scan")],
        [3, 4], [4], ints + [numpy_helper.from_array(np.full(4, 0.5, np.float32), "init")], opset=11))


def unknown_operator():
    m = make([helper.make_node("Frobnicate", ["r"], ["y"], name="frob", domain="com.microsoft")], [1, 4], [1, 4])
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m


RUN_ADVICE = "check the data given for the model's inputs"
# name: (model, the words naming the node and what happened, the remedy's words)
REFUSED = {
    "no kernel": (lambda: int8_add(14), "has no kernel for node 'add' (Add) at opset 14 on its inputs 'ri' (int8) and "
                  "'c' (int8)", "through a Cast before the node"),
    "schema type": (lambda: int8_add(13), "node 'add' (Add) does not take int8 for its input 'ri' at opset 13",
                    "make 'ri' a type Add takes"),
    "type clash": (lambda: added(numpy_helper.from_array(np.ones((1, 4), np.int64), "c")),
                   "node 'add' (Add) needs one element type for its inputs of type parameter T but has float and int64",
                   "make them one type"),
    "shape clash": (lambda: added(numpy_helper.from_array(np.ones((1, 3), np.float32), "c")),
                    "shape inference refuses node 'add' (Add) with its inputs 'r' [1, 4] and 'c' [1, 3]",
                    "make the node's inputs, constant inputs and attributes fit each other"),
    "unknown operator": (unknown_operator, "node 'frob' (Frobnicate) is an operator Frobnicate of domain "
                         "'com.microsoft'", "replace the node by standard ONNX operators"),
    "kernel setup": (lambda: make([helper.make_node("Resize", ["r", "", "scales"], ["y"], name="resize",
                                                    mode="cubicle")], [1, 1, 2, 2], [1, 1, 4, 4],
                                  [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")]),
                     "could not set up node 'resize' (Resize)", "change it to one it takes"),
    "node run": (lambda: reshaped("reshape"), "node 'reshape' (Reshape) failed when ONNX Runtime ran it", RUN_ADVICE),
    # The name read back out of the escaped text matched no node: the text called it ONNX Runtime's own.
    "node run, a quote in its name": (lambda: reshaped("re'shape"), "node 're\\'shape' (Reshape) failed when ONNX "
                                      "Runtime ran it", RUN_ADVICE),
    "node run, a backslash in its name": (lambda: reshaped("re\\shape"), "node 're\\\\shape' (Reshape) failed when "
                                          "ONNX Runtime ran it", RUN_ADVICE),
    "node run, a Scan of no iterations": (scan_of_no_iterations, "node 'scan' (Scan) failed when ONNX Runtime ran it: "
                                          "the bundled ONNX Runtime 1.13.1 cannot run a Scan of 0 iterations",
                                          "give each scan input at least one element along that axis"),
    # A pool over an empty spatial axis that no form gives an output to (its Indices of windows over nothing).
    "node run, a pool ONNX Runtime cannot take": (
        lambda: onnx.shape_inference.infer_shapes(make([helper.make_node(
            "MaxPool", ["r"], ["y", "at"], name="pool", kernel_shape=[2, 1], pads=[1, 0, 1, 0])], [1, 1, 0, 3],
            [1, 1, 1, 3])),
        "node 'pool' (MaxPool) failed when ONNX Runtime ran it: the bundled ONNX Runtime 1.13.1 cannot pool an input "
        "with no element along an axis other than the batch", "give the input at least one element",
        "Only N can be zero"),
    "run in a branch": (reshaped_in_branch, "node 'inner' (Reshape) inside node 'branch' (If) failed when ONNX Runtime "
                        "ran it", RUN_ADVICE),
    # A user's If of its inner node's name was taken for the guard a node of a size only the run tells gets, and left
    # out of where the node sits; that guard's If is still left out.
    "run in a branch of the inner node's name": (lambda: reshaped_in_branch("inner"), "node 'inner' (Reshape) inside node "
                                                 "'inner' (If) failed when ONNX Runtime ran it", RUN_ADVICE),
    "run in a guard": (guarded_product_of_unfit_operands, "node 'mm' (Gemm) failed when ONNX Runtime ran it",
                       RUN_ADVICE),
    # Shapes only the run tells, unfit: ONNX Runtime's words beneath the explanation are kept, the place in its
    # sources that its release build writes before them ("matmul_helper.h:59 Compute ") is not.
    "node run, a product of unfit operands": (of_n("MatMul", ones(4, 3)), "node 'n1' (MatMul) failed when ONNX Runtime "
                                         "ran it", RUN_ADVICE, "MatMul dimension mismatch"),
    "node run, a product of unfit batches": (reshaped_n([-1, 2, 2], helper.make_node("MatMul", ["m", "c"], ["y"], name="n1")),
                                        "node 'n1' (MatMul) failed when ONNX Runtime ran it", RUN_ADVICE,
                                        "operand cannot broadcast on dim 0"),
    "node run, a Gemm of unfit operands": (of_n("Gemm", ones(4, 3)), "node 'n1' (Gemm) failed when ONNX Runtime ran it",
                                      RUN_ADVICE, "GEMM: Dimension mismatch, W: {4,3} K: 6 N:3"),
    "node run, a broadcast of unfit shapes": (of_n("Add", ones(2, 4)), "node 'n1' (Add) failed when ONNX Runtime ran it",
                                         RUN_ADVICE, "Attempting to broadcast an axis by a dimension other than 1."),
    "node run, a Concat of unfit shapes": (of_n("Concat", ones(2, 4), axis=0), "node 'n1' (Concat) failed when ONNX Runtime "
                                      "ran it", RUN_ADVICE, "Non concat axis dimensions must match: Axis 1 has "
                                      "mismatched dimensions of 4 and 6"),
    "node run, a Conv of unfit channels": (reshaped_n([1, -1, 2, 3], helper.make_node("Conv", ["m", "w"], ["y"], name="n1")),
                                      "node 'n1' (Conv) failed when ONNX Runtime ran it", RUN_ADVICE,
                                      "Input channels C is not equal to kernel channels * group. C: 2 kernel channels: 3"),
    "node run, a Gather out of range": (of_n("Gather", numpy_helper.from_array(np.array([9], np.int64), "c"), axis=1),
                                   "node 'n1' (Gather) failed when ONNX Runtime ran it", RUN_ADVICE,
                                   "indices element out of data bounds, idx=9 must be within the inclusive range [-6,5]"),
    "run in a loop": (reshaped_in_loop, "node 'inner' (Reshape) inside node 'loop' (Loop) failed when ONNX Runtime ran "
                      "it", RUN_ADVICE, "The input tensor cannot be reshaped to the requested shape. Input shape:{2,6}, "
                      "requested shape:{4,4}"),
}
# What ONNX Runtime's texts carry that is for its own developers.
INTERNALS = ("[ONNXRuntimeError]", "onnxruntime_src", "onnxruntime::", "Node (", "Non-zero status code",
             "Status Message", "was false", ".h:", ".cc:", " Compute ", "PrepareForCompute")


def texts_of(call):
    """The failure's own text, and its causes on one line, as the main job prints them after it."""
    try:
        call()
    except RuntimeError as error:
        causes, cause = [], error.__cause__
        while cause is not None:
            causes, cause = causes + [str(cause)], cause.__cause__
        return str(error), ": ".join(causes)
    raise AssertionError("no error")


def sample(m):
    dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    return [np.random.default_rng(0).random(dims, dtype=np.float32)]


def module_entry_points(m):
    data, x = m.SerializeToString(), sample(m)
    points = {"calibrate": lambda: q.Calibrator(data, q.CalibrationMethod.MIN_MAX_ASYM).collect_data([x]),
              "run_float": lambda: q.run_float(data, [x]),
              "search_keep_float": lambda: q.search_keep_float(data, [x] * 3)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the ranges left out
        try:
            graph = q.quantize(data, {})
        except RuntimeError:  # the importer's own refusal comes first: no graph to evaluate
            return points
    points["evaluate"] = lambda: q.evaluate(graph, data, [x])
    return points


def says(text, named, remedy):
    assert named in text and remedy in text, text
    assert not [mark for mark in INTERNALS if mark in text], text
    assert "\n" not in text.strip(), text


@pytest.mark.parametrize("name", REFUSED)
def test_every_entry_point_names_the_node_and_a_remedy_without_internals(name, tmp_path):
    make_model, named, remedy, *kept = REFUSED[name]
    m = make_model()
    for point, call in module_entry_points(m).items():
        text, causes = texts_of(call)
        # The explanation leads; ONNX Runtime's sentence follows it (its cause, or the search's one line).
        says(text, named, remedy)
        whole = text + (": " + causes if causes else "")
        says(whole, named, remedy)
        assert whole.index(remedy) + len(remedy) + 2 < len(whole), (point, whole)
        assert all(words in whole[whole.index(remedy):] for words in kept), (point, whole)
    path = tmp_path / "model.onnx"
    onnx.save(m, str(path))
    tool = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "1",
                           "--evaluation", "1"], capture_output=True, text=True, timeout=300)
    assert tool.returncode != 0 and tool.stderr.startswith("error: "), tool.stderr
    assert len(tool.stderr.splitlines()) == 1, tool.stderr
    says(tool.stderr, named, remedy)
    assert all(words in tool.stderr for words in kept), tool.stderr
    job = subprocess.run([sys.executable, str(MAIN_JOB), str(path), "--out", str(tmp_path / "out"), "--samples", "1",
                          "--methods", "MIN_MAX_ASYM"], capture_output=True, text=True, timeout=300)
    assert job.returncode == 1
    if name.startswith(("node run", "run in a")):  # a run fails: each method says so
        [failed] = [line for line in job.stdout.splitlines() if line.startswith("MIN_MAX_ASYM: failed: ")]
        says(failed, named, remedy)
        assert all(words in failed for words in kept), failed
    else:  # the session refuses the model: refused once, before any method, as npu_eval refuses it
        assert "failed" not in job.stdout, job.stdout
        assert job.stderr.startswith("error: ") and len(job.stderr.splitlines()) == 1, job.stderr
        says(job.stderr, named, remedy)
        assert all(words in job.stderr for words in kept), job.stderr


def picked():
    """x [1, 4] -> Relu -> Gather 'pick' at the index input i gives: the NPU leaves it to ONNX Runtime."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Gather", ["r", "i"], ["y"], name="pick", axis=1)]
    graph = helper.make_graph(nodes, "g", [info("x", [1, 4]), info("i", [1], TensorProto.INT64)], [info("y", [1, 1])])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def test_the_host_runs_onnx_runtime_operator_names_its_node_beneath_the_calculators_text():
    """A Gather the NPU leaves to ONNX Runtime, at an index the sample gives: out of range in the host run."""
    m = picked()
    data, x = m.SerializeToString(), np.ones((1, 4), np.float32)
    calibrator = q.Calibrator(data, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x, np.array([1])]])
    quantized = q.quantize(data, calibrator.compute_range())
    with pytest.raises(RuntimeError) as failure:
        q.run_on_host(quantized, [x, np.array([7])])
    assert str(failure.value).startswith("calculating operator#") and str(failure.value).endswith(" failed.")
    cause = str(failure.value.__cause__)
    says(cause, "node 'pick' (Gather) failed when ONNX Runtime ran it", RUN_ADVICE)
    # The node's layer follows the outermost text: the operator's above it ("operator OnnxRuntime 'y'", our kind of
    # what is left to ONNX Runtime and the tensor it writes) named nothing of the model.
    assert cause.startswith("node 'pick' (Gather) failed when ONNX Runtime ran it: "), cause
    assert cause.endswith(": indices element out of data bounds, idx=7 must be within the inclusive range [-4,3]"), \
        cause



@pytest.mark.parametrize("memory", [None, "1"], ids=["whole", "in parts"])
def test_npu_evals_failing_evaluation_sample_names_the_node_whether_the_float_run_is_whole_or_in_parts(memory, tmp_path):
    # Calibrated on an index in range, evaluated on one out of it (--tensors: the float run beside each host run). In
    # parts (a small NPU_CALIBRATION_MEMORY), the host run went first and its operator took the blame: "calculating
    # operator#1 failed.: operator OnnxRuntime 'y': node 'pick' ...", where the whole float run names the node alone.
    onnx.save(picked(), str(tmp_path / "m.onnx"))
    for name, value in (("x", np.ones((1, 4), np.float32)), ("in", np.array([1])), ("out", np.array([7]))):
        np.save(str(tmp_path / (name + ".npy")), value)
    env = {k: v for k, v in os.environ.items() if k != "NPU_CALIBRATION_MEMORY"}
    if memory:
        env["NPU_CALIBRATION_MEMORY"] = memory
    tool = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--methods", "MIN_MAX_ASYM", "--calibration-data",
                           "{0}/x.npy,{0}/in.npy".format(tmp_path), "--evaluation-data", "{0}/x.npy,{0}/out.npy".format(tmp_path),
                           "--tensors"], capture_output=True, text=True, timeout=300, env=env)
    [failed] = [line for line in tool.stdout.splitlines() if line.startswith("MIN_MAX_ASYM: failed: ")]
    assert failed.startswith("MIN_MAX_ASYM: failed: node 'pick' (Gather) failed when ONNX Runtime ran it: "), failed
    assert failed.endswith(": indices element out of data bounds, idx=7 must be within the inclusive range [-4,3]"), failed
    assert "operator" not in failed, failed


def one_node(op_type, dims, out_dims, constants=(), **attributes):
    """r -> `op_type` 'n1' (with the constants as its further inputs) -> y."""
    node = helper.make_node(op_type, ["r"] + [c.name for c in constants], ["y"], name="n1", **attributes)
    return make([node], dims, out_dims, constants)


def constant(values, name):
    return numpy_helper.from_array(np.asarray(values), name)


SHAPE_FIT = "make the node's inputs, constant inputs and attributes fit each other"
# name: (model, the words naming the node and its values); our verification refuses each.
UNFIT = {
    "broadcast": (lambda: added(constant(np.ones((1, 3), np.float32), "c")),
                  "node 'add' (Add) does not fit its inputs 'r' [1, 4] and 'c' [1, 3] and its output 'y' [1, 4]"),
    "reshape": (lambda: one_node("Reshape", [1, 6], [4, 4], [constant([4, 4], "s")]),
                "node 'n1' (Reshape) does not fit its inputs 'r' [1, 6] and 's' [2] and its output 'y' [4, 4]"),
    "matmul": (lambda: one_node("MatMul", [1, 4], [1, 2], [constant(np.ones((3, 2), np.float32), "w")]),
               "node 'n1' (MatMul) does not fit its inputs 'r' [1, 4] and 'w' [3, 2]"),
    # A weight large enough that a model given by path or message is read back without its values for this text.
    "wide matmul": (lambda: one_node("MatMul", [1, 4], [1, 256], [constant(np.ones((3, 256), np.float32), "w")]),
                    "node 'n1' (MatMul) does not fit its inputs 'r' [1, 4] and 'w' [3, 256]"),
    "concat": (lambda: one_node("Concat", [1, 4], [3, 4], [constant(np.ones((2, 3), np.float32), "w")], axis=0),
               "node 'n1' (Concat) does not fit its inputs 'r' [1, 4] and 'w' [2, 3]"),
    "transpose": (lambda: one_node("Transpose", [1, 4], [4, 1], perm=[0, 2]),
                  "node 'n1' (Transpose) does not fit its input 'r' [1, 4] and its output 'y' [4, 1]"),
}


@pytest.mark.parametrize("name", UNFIT)
@pytest.mark.parametrize("ranged", [False, True], ids=["no ranges", "every range"])
@pytest.mark.parametrize("given", ["bytes", "message"])
def test_quantize_names_the_node_our_verification_refuses_on_one_line(name, ranged, given):
    """The fixed text stays outermost; beneath it the node, its values and the remedy, with no operator listing,
    and the shapes come first: no range is asked for a node that cannot hold (Reshape asked for one)."""
    make_model, named = UNFIT[name]
    m = make_model()
    values = {"x", *(v for n in m.graph.node for v in [*n.input, *n.output])}
    ranges = {v: (0.0, 1.0) for v in values} if ranged else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        text, causes = texts_of(lambda: q.quantize(m if given == "message" else m.SerializeToString(), ranges))
    assert text == "operator 'y' at index 1 failed to pass the validity check", text
    says(causes, "verification of operator failed: " + named, SHAPE_FIT)
    assert "UnlabeledShape" not in causes and "input tensor" not in causes, causes


@pytest.mark.parametrize("model, named", [
    (lambda: one_node("Flatten", [1, 4], [1, 4], axis=1), "node 'n1' (Flatten)"),
    (lambda: one_node("Split", [1, 4], [1, 4], [constant([4], "sp")], axis=1), "node 'n1' (Split)"),
], ids=["Flatten", "Split"])
def test_a_missing_range_names_the_node_not_the_operator_it_became(model, named):
    """A Flatten becomes our Reshape, a Split our Slices: the refusal names the ONNX node and its type."""
    text, causes = texts_of(lambda: q.quantize(model().SerializeToString(), {}))
    assert text == "not-quantized operator exists"
    assert causes.startswith(named + " needs a range for tensor 'y"), causes


@pytest.mark.parametrize("relu", [False, True], ids=["Conv", "Conv and Relu"])
def test_a_node_onnx_runtime_rewrote_is_named_as_the_models_node(relu):
    """A Conv whose input a Reshape by a sample's shape gives 32 channels for 16: ONNX Runtime runs its NCHWc form,
    a node of its own graph named after the Conv's output ('y_nchwc'); the failure names the model's node by its name
    (the float run's from the float model, the host run's from its ONNX Runtime operator's model). Fewer channels
    than the weights' would not do: ONNX Runtime's blocks of 16 channels (AVX-512) take 8 or 4 as a padded block and
    answer, its blocks of 8 (AVX2) refuse 4 and 8 alike; more channels than the weights' fail on both. With a Relu
    after it, fused into that form, the float run said "the Conv node writing 'y'", a node the model does not have
    (its Relu writes y), where the calibration, which fuses nothing, names the Conv."""
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((16, 16, 3, 3)).astype(np.float32), "w")
    tail = [helper.make_node("Relu", ["c"], ["y"], name="relu")] if relu else []
    graph = helper.make_graph([helper.make_node("Reshape", ["x", "s"], ["r"], name="reshape"),
                               helper.make_node("Conv", ["r", "w"], ["c" if relu else "y"], name="conv",
                                                pads=[1, 1, 1, 1])] + tail, "g",
                              [info("x", [1, 16, 8, 8]), info("s", [4], TensorProto.INT64)], [info("y", None)], [w])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    data, x = m.SerializeToString(), np.random.default_rng(1).random((1, 16, 8, 8), dtype=np.float32)
    calibrator = q.Calibrator(data, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x, np.array([1, 16, 8, 8])]])
    quantized = q.quantize(data, calibrator.compute_range())
    wrong = [x, np.array([1, 32, 4, 8])]
    for call in (lambda: q.evaluate(quantized, data, [wrong]), lambda: q.run_on_host(quantized, wrong),
                 lambda: q.run_float(data, [wrong])):
        text, causes = texts_of(call)
        whole = text + ": " + causes
        # The run has no model at hand, but evaluate and run_on_host do: the model's node, by its name.
        assert "node 'conv' (Conv) failed when ONNX Runtime ran it" in whole, whole
        assert "_nchwc" not in whole and "Input channels C is not equal to kernel channels" in whole, whole


def test_a_node_onnx_runtime_made_of_the_models_is_named_as_its_own():
    """ONNX Runtime fuses a MatMul and the Add after it into one Gemm of its own graph, named 'gemm', which refuses an
    inner size of 0 (ONNX gives zeros plus the bias): the failure said "node 'gemm' (Gemm)", a node the model does not
    have. (The MatMul reads x reshaped by its own Shape, whose rank no inference gives: the runtime form that pads a
    known empty inner size cannot be written, nor, before opset 8 (no Expand to spread its fill), the one guarded by
    the run's sizes.)"""
    w = numpy_helper.from_array(np.zeros((0, 4), np.float32), "w")
    b = numpy_helper.from_array(np.ones(4, np.float32), "b")
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r0"], name="relu"),
                               helper.make_node("Shape", ["r0"], ["s"], name="shape"),
                               helper.make_node("Reshape", ["r0", "s"], ["r"], name="reshape"),
                               helper.make_node("MatMul", ["r", "w"], ["m"], name="mm"),
                               helper.make_node("Add", ["m", "b"], ["y"], name="add")], "g",
                              [info("x", [1, 0])], [info("y", [1, 4])], [w, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 7)]).SerializeToString()
    x = np.zeros((1, 0), np.float32)
    with warnings.catch_warnings():
        # m and y are left without ranges so that the MatMul and the Add stay float, for ONNX Runtime to fuse.
        warnings.filterwarnings("ignore", "tensor_name_to_range gives no range for 2 float tensors of the model, which "
                                "stay float: 'm', 'y'$", UserWarning)
        quantized = q.quantize(m, {"x": (0.0, 1.0), "r0": (0.0, 1.0), "r": (0.0, 1.0)})
    for call in (lambda: q.run_float(m, [[x]]), lambda: q.evaluate(quantized, m, [[x]])):
        text, causes = texts_of(call)
        assert text.startswith("ONNX Runtime's own node 'gemm' (a Gemm its graph optimizations made of nodes of the "
                               "model) failed when ONNX Runtime ran it"), text
