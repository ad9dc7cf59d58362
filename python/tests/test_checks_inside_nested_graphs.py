"""The model checks and warnings of the main graph, each with its node inside an If branch, a Loop body, a Scan body and
an If inside a Loop body: the Python flow, keep_float and npu_eval give the main graph's answer there, taken and right,
or refused or warned of with the node and the graph it is in named. A body runs whole on ONNX Runtime, so what the
import reads otherwise (a ConvTranspose's odd padding, float16 values) is right there."""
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
from conftest import const, info, rand

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
F, I64, BOOL, F16 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL, TensorProto.FLOAT16
A = [1, 4, 6, 6]  # the outer value 'a' every node below reads


def node(op, ins, outs, name, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


# Each check's node or nodes, reading 'a' and writing 't': (nodes, their constants, the opset, t's dims).
CORES = {
    "two_initializers": lambda: ([node("Add", ["a", "k"], ["t"], "add_k")],
                                 [const("k", np.full(A, 1.0)), const("k", np.full(A, 2.0))], 13, A),
    "reduce_axes_input_opset18": lambda: ([node("ReduceL2", ["a", "ax"], ["t"], "red")], [const("ax", [2, 3], np.int64)],
                                          18, [1, 4, 1, 1]),
    "reduce_l1_empty_axes": lambda: ([node("ReduceL1", ["a", "ax"], ["t"], "red", noop_with_empty_axes=1)],
                                     [const("ax", np.zeros(0), np.int64)], 18, A),
    "pad_int32_axes_opset18": lambda: ([node("Pad", ["a", "p", "", "ax"], ["t"], "pad")],
                                       [const("p", [1, 2, 2, 1], np.int64), const("ax", [2, 3], np.int32)], 18,
                                       [1, 4, 9, 9]),
    "split_num_outputs_opset18": lambda: ([node("Split", ["a"], ["t", "t2"], "split", axis=1, num_outputs=2)], [], 18,
                                          [1, 2, 6, 6]),
    "slice_int32_indices": lambda: ([node("Slice", ["a", "s", "e", "ax"], ["t"], "slice")],
                                    [const("s", [1], np.int32), const("e", [5], np.int32), const("ax", [2], np.int32)],
                                    13, [1, 4, 4, 6]),
    "gather_int64_index": lambda: ([node("Gather", ["a", "ix"], ["t"], "gather", axis=1)], [const("ix", 2, np.int64)], 13,
                                   [1, 6, 6]),
    "conv_transpose_odd_padding": lambda: ([node("ConvTranspose", ["a", "w"], ["t"], "convt", strides=[2, 2],
                                                 output_shape=[12, 12])], [const("w", rand((4, 2, 3, 3), 3))], 13,
                                           [1, 2, 12, 12]),
    "max_pool_window_in_padding": lambda: ([node("MaxPool", ["a"], ["t"], "pool", kernel_shape=[2, 2], strides=[2, 2],
                                                 pads=[0, 0, 1, 1], ceil_mode=1)], [], 13, [1, 4, 4, 4]),
    "float16_values": lambda: ([node("Cast", ["a"], ["h"], "to16", to=F16), node("Relu", ["h"], ["h2"], "relu16"),
                                node("Cast", ["h2"], ["t"], "to32", to=F)], [], 13, A),
    "float16_constant": lambda: ([node("Cast", ["k16"], ["k32"], "cast_k", to=F), node("Add", ["a", "k32"], ["t"], "add_k")],
                                 [const("k16", np.full(A, 0.5), np.float16)], 13, A),
    "node_of_constants": lambda: ([node("Add", ["k", "k"], ["kk"], "kk"), node("Mul", ["a", "kk"], ["t"], "mul")],
                                  [const("k", np.full(A, 0.75))], 13, A),
}


def model(nodes, inputs, initializers, opset):
    nodes = [node("Relu", ["x"], ["a"], "relu")] + nodes + [node("Sigmoid", [nodes[-1].output[0]], ["y"], "sig")]
    m = helper.make_model(helper.make_graph(nodes, "g", [info("x", A)] + inputs, [info("y", None)], initializers),
                          opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return onnx.shape_inference.infer_shapes(m) if opset <= 17 else m


def if_of(nodes, initializers, dims, name, out):
    other = helper.make_graph([node("Neg", ["z"], ["e"], name + "_neg")], "else", [], [info("e", dims)],
                              [const("z", np.full(dims, 0.25))])
    return node("If", ["cnd"], [out], name, then_branch=helper.make_graph(nodes, "then", [], [info("t", dims)],
                                                                          initializers), else_branch=other)


def loop_of(nodes, initializers, dims):
    body = helper.make_graph(nodes + [node("Identity", ["c_in"], ["c_out"], "cond")], "body",
                             [info("i", [], I64), info("c_in", [], BOOL)], [info("c_out", [], BOOL), info("t", dims)],
                             initializers)
    return node("Loop", ["n", ""], ["ts"], "loop", body=body)


def placed(core, place):
    """The model of `core` in `place`, and the name of the main graph's node that holds it (in the main graph, of the
    node that reads 'a')."""
    nodes, initializers, opset, dims = CORES[core]()
    if place == "main":
        return model(nodes, [], initializers, opset), next(n.name for n in nodes if "a" in n.input)
    if place == "if":
        return model([if_of(nodes, initializers, dims, "pick", "b")], [info("cnd", [], BOOL)], [], opset), "pick"
    if place == "loop":
        return model([loop_of(nodes, initializers, dims)], [], [const("n", 2, np.int64)], opset), "loop"
    if place == "scan":
        body = helper.make_graph(nodes, "body", [info("el", [])], [info("t", dims)], initializers)
        return model([node("Scan", ["steps"], ["ts"], "scan", body=body, num_scan_inputs=1)], [],
                     [const("steps", [0.0, 1.0])], max(opset, 11)), "scan"
    inner = if_of(nodes, initializers, dims, "inner_if", "tb")
    return model([loop_of([inner, node("Identity", ["tb"], ["t"], "out")], [], dims)], [info("cnd", [], BOOL)],
                 [const("n", 2, np.int64)], opset), "loop"


PLACES = ["main", "if", "loop", "scan", "if_in_loop"]
WHERE = {"if": "inside the 'then_branch' of node 'pick' (If)", "loop": "inside the 'body' of node 'loop' (Loop)",
         "scan": "inside the 'body' of node 'scan' (Scan)",
         "if_in_loop": "inside the 'then_branch' of node 'inner_if' (If), inside the 'body' of node 'loop' (Loop)"}
OPSET_18 = ("the model imports opset 18 of domain 'ai.onnx', but the bundled ONNX Runtime 1.13.1 reads up to opset 17: "
            "export the model with opset 17 or lower (for PyTorch: torch.onnx.export(..., opset_version=17)), or convert "
            "it with onnx.version_converter.convert_version")
FLOAT16_CALIBRATION = ("not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: tensor 'h' (the output of node 'to16' "
                       "(Cast)) and 1 more tensor are float16, and the calibrator reads no float16 values (it reads "
                       "float32, int8, uint8, int32, int64 and bool): calibrate the model in float32 instead (export it "
                       "without mixed precision, so that no float16 value is left between its nodes)")
ODD_PADDING = "ConvTranspose node 'convt' takes its padding from output_shape [12, 12]"


def two_initializers(place):
    if place == "main":
        return ("refused", "the model defines value 'k' twice, as two initializers, which ONNX Runtime runs with a "
                "warning, taking the last one's value, but the toolchain does not guess which one was meant: give each "
                "value one definition")
    return ("refused", "the model defines value 'k' twice, as two initializers {}, which ONNX Runtime refuses: give each "
            "value one definition".format(WHERE[place]))


def max_pool_window(place):
    where = "" if place == "main" else ", " + WHERE[place]
    return ("warned", "MaxPool node 'pool' (ceil_mode 1){}: its window 3 along axis 2 takes positions 6 to 7, where the "
            "input has 0 to 5: it lies wholly in the end padding, and ONNX Runtime writes -3.40282e+38 (the lowest "
            "float) there in output 't'; a range that takes that value in quantizes every other value of the output to "
            "about 0: give pads that keep every window on the input, or ceil_mode 0".format(where))


# What each check answers in each place: ("taken",) right; ("refused", text), by the model's checks (quantize too) or
# ("refused by the calibrator", text); ("warned", the warning's start).
ANSWERS = {
    "two_initializers": two_initializers,
    # The bundled ONNX Runtime runs no opset 18 model, whose nodes it is given anywhere.
    "reduce_axes_input_opset18": lambda place: ("refused", OPSET_18),
    "reduce_l1_empty_axes": lambda place: ("refused", OPSET_18),
    "pad_int32_axes_opset18": lambda place: ("refused", OPSET_18),
    "split_num_outputs_opset18": lambda place: ("refused", OPSET_18),
    "slice_int32_indices": lambda place: ("taken",),
    "gather_int64_index": lambda place: ("taken",),
    # The import of the main graph's node reads the padding otherwise; a body's runs on ONNX Runtime.
    "conv_transpose_odd_padding": lambda place: ("warned", ODD_PADDING) if place == "main" else ("taken",),
    "max_pool_window_in_padding": max_pool_window,
    # float16 values between the main graph's nodes have no range; inside a body they stay inside ONNX Runtime.
    "float16_values": lambda place: ("refused by the calibrator", FLOAT16_CALIBRATION) if place == "main" else ("taken",),
    "float16_constant": lambda place: ("taken",),
    "node_of_constants": lambda place: ("taken",),
}


def samples(m):
    inputs = [i.name for i in m.graph.input]
    return [{n: rand(A, s) if n == "x" else np.array(s % 2 == 0) for n in inputs} for s in range(4)]


def close(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.shape == e.shape
        np.testing.assert_allclose(g, e, atol=0.02 + 0.02 * float(np.abs(e).max()))


def quantized(call):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        graph = call()
    return graph, [str(w.message) for w in said]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("core", CORES)
def test_a_check_inside_a_nested_graph_answers_as_in_the_main_graph(core, place, tmp_path):
    m, holder = placed(core, place)
    answer = ANSWERS[core](place)
    xs = samples(m)
    if answer[0].startswith("refused"):
        calls = [lambda: q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM).collect_data(xs)]
        if answer[0] == "refused":
            calls.append(lambda: q.quantize_keeping_float(m, {}, [holder]))
        for call in calls:
            with pytest.raises(RuntimeError) as refused:
                call()
            assert str(refused.value) == answer[1]
    else:
        calibrator = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.collect_data(xs)
        ranges = calibrator.compute_range()
        floats = q.run_float(m, xs)
        assert len(floats) == len(xs)
        # The Python flow, and keep_float of the node that holds the check's node (in the main graph, of that node).
        for graph, said in (quantized(lambda: q.quantize(m, ranges)),
                            quantized(lambda: q.quantize_keeping_float(m, ranges, [holder]))):
            assert bytes(graph)[:3] == b"dfg"
            if answer[0] == "warned":
                assert len(said) == 1 and said[0].startswith(answer[1]), said
                continue
            assert said == []
            for x, expected in zip(xs, floats):
                close(q.run_on_host(graph, x), expected)
    if not NPU_EVAL.exists():
        return
    path = tmp_path / "m.onnx"
    onnx.save(m, path)
    run = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation",
                          "2"], capture_output=True, text=True, timeout=300)
    if answer[0] == "refused":
        assert run.returncode == 2 and run.stderr == "error: {}: {}\n".format(path, answer[1]), run.stderr
        return
    if answer[0] == "refused by the calibrator":  # the method fails, named
        assert run.returncode == 1 and "MIN_MAX_ASYM: failed: " + answer[1] + "\n" in run.stdout, run.stdout
        return
    assert run.returncode == 0, run.stdout + run.stderr
    printed = [line for line in run.stdout.splitlines() if line.startswith("warning: ")]
    if answer[0] == "warned" and core != "conv_transpose_odd_padding":  # npu_eval folds: the padding is mended
        assert len(printed) == 1 and printed[0].startswith("warning: " + answer[1]), run.stdout
    else:
        assert printed == [], run.stdout


@pytest.mark.parametrize("place", PLACES)
def test_keep_float_of_a_node_of_constants_names_why_nothing_is_kept(place):
    m, holder = placed("node_of_constants", place)
    if place == "main":
        text = ("keep_float names 'kk' (node 'kk' (Add)), which reads only constants: the import computes it once, so "
                "there is nothing of it to keep float on the host; leave it out")
    else:
        text = ("keep_float names 'kk', which is inside the graphs of node '{0}' ({1}): those run on ONNX Runtime in "
                "float with their node, so nothing inside needs keeping; leave it out (or give '{0}' to keep the node's "
                "inputs and outputs float)").format(holder, "Scan" if place == "scan" else "Loop" if "loop" in place
                                                    else "If")
    with pytest.raises(RuntimeError) as refused:
        q.quantize_keeping_float(m, {}, ["kk"])
    assert str(refused.value) == text


def given_ranges_model(place):
    """x -> Relu -> a -> ReduceL2 of opset 18 over a constant axes input (in `place`) -> y, every value described."""
    nodes, initializers, _, dims = CORES["reduce_axes_input_opset18"]()
    inputs, outer = [info("x", A)], [const("n", 2, np.int64)]
    if place == "main":
        nodes[0].output[0] = "y"
        holder, outer, y = nodes, initializers, dims
    elif place == "if":
        holder, y = [if_of(nodes, initializers, dims, "pick", "y")], dims
        inputs.append(info("cnd", [], BOOL))
    elif place == "loop":
        holder, y = [loop_of(nodes, initializers, dims)], [2] + dims
        holder[0].output[0] = "y"
    elif place == "scan":
        body = helper.make_graph(nodes, "body", [info("el", [])], [info("t", dims)], initializers)
        holder, y = [node("Scan", ["steps"], ["y"], "scan", body=body, num_scan_inputs=1)], [2] + dims
        outer = [const("steps", [0.0, 1.0])]
    else:
        inputs.append(info("cnd", [], BOOL))
        holder, y = [loop_of([if_of(nodes, initializers, dims, "inner_if", "tb"), node("Identity", ["tb"], ["t"], "out")],
                             [], dims)], [2] + dims
        holder[0].output[0] = "y"
    graph = helper.make_graph([node("Relu", ["x"], ["a"], "relu")] + holder, "g", inputs, [info("y", y)], outer,
                              value_info=[info("a", A)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    m.ir_version = 7
    return m, ["x", "a", "y"]


# With ranges given by hand the import reads opset 18's forms, and the NPU computes them; a node left to ONNX Runtime,
# which reads up to opset 17, failed the host run with its refusal of the inner node under opset 17 ("Node () has input
# size 2 not in range [min=1, max=1]"), naming neither the operator nor what to do. It is refused before the run as the
# calibration refuses the model, the operator beneath.
@pytest.mark.parametrize("place", PLACES)
def test_an_opset_18_model_quantized_with_given_ranges_runs_on_the_host_or_names_the_onnx_runtime_node(place):
    m, names = given_ranges_model(place)
    graph = q.quantize(m.SerializeToString(), {n: (-1.0, 4.0) for n in names})
    x = samples(m)[0]
    if place == "main":
        a = np.maximum(x["x"], 0)
        want = np.sqrt(np.sum(a.astype(np.float64) ** 2, axis=(2, 3), keepdims=True)).astype(np.float32)
        np.testing.assert_allclose(q.run_on_host(graph, x)[0], want, atol=0.03)
        return
    with pytest.raises(RuntimeError) as refused:
        q.run_on_host(graph, x)
    assert str(refused.value) == OPSET_18
    assert str(refused.value.__cause__) == "node '{}' ({}) is left to ONNX Runtime, which runs it on the host".format(
        "scan" if place == "scan" else "pick" if place == "if" else "loop",
        "Scan" if place == "scan" else "If" if place == "if" else "Loop")


# An integer Div or Mod inside a held graph whose divisor only a run computes: b = ids * ids in the main graph, the
# division of 7 by it in an If's branch, a Loop's body (two trips, summed), a Scan's body (b's rows, each its
# divisor) or an If inside a Loop's body. ONNX Runtime's kernel traps on a 0 divisor, which ended the process.
# 'loop_cond' is a Loop that runs while its carried value divided by b is above 0 anywhere: the zero made 1 by the
# guard kept that true for ever, so the run never ended (its samples' ids are 2 or 3, as a 1 would do the same).
DIVISION_PLACES = {  # where: (the division's place as the refusal says it, the factor y is of 7 op b)
    "main": ("", 1),
    "if": ("inside the 'then_branch' of node 'pick' (If)", 1),
    "loop": ("inside the 'body' of node 'loop' (Loop)", 2),
    "scan": ("inside the 'body' of node 'scan' (Scan)", 1),
    "if_in_loop": ("inside the 'then_branch' of node 'pick' (If), inside the 'body' of node 'loop' (Loop)", 2),
    "loop_cond": ("inside the 'body' of node 'loop' (Loop)", None),
}


def division_quotient(where, op, b):
    """What the model's q is for divisor b."""
    if where != "loop_cond":
        return (7 // b if op == "Div" else 7 % b) * DIVISION_PLACES[where][1]
    v, total = np.full(b.shape, 100000, b.dtype), np.zeros_like(b)
    while True:
        v = v // b
        total += v
        if v.max() <= 0:
            return total


def division_samples(where, dtype):
    """Three good samples (x, ids) and a bad one: the first with a 0 at element 5 of ids. A divisor of 1 would keep
    loop_cond's Loop going for ever, as a zero made 1 does."""
    rng = np.random.default_rng(0)
    low = 2 if where == "loop_cond" else 1
    good = [[rng.standard_normal((1, 64)).astype(np.float32), rng.integers(low, 4, (1, 64)).astype(dtype)]
            for _ in range(3)]
    bad = [good[0][0], good[0][1].copy()]
    bad[1][0, 5] = 0
    return good, bad


def nested_division_model(where, op, dtype, opset=13):
    elem = {"int32": TensorProto.INT32, "int64": I64}[np.dtype(dtype).name]
    row = [1, 64]
    div = node(op, ["seven", "b"], ["qq"], "d")
    step = lambda graph_nodes: helper.make_graph(
        [node("Identity", ["c"], ["c2"], "keep")] + graph_nodes + [node("Add", ["acc", "got"], ["acc2"], "sum")], "body",
        [info("i", [], I64), info("c", [], BOOL), info("acc", row, elem)], [info("c2", [], BOOL), info("acc2", row, elem)])
    branches = lambda other: dict(then_branch=helper.make_graph([div], "then", [], [info("qq", row, elem)]),
                                  else_branch=helper.make_graph([node("Identity", [other], ["qe"], "e")], "else", [],
                                                                [info("qe", row, elem)]))
    nodes = [node("Mul", ["ids", "ids"], ["b"], "m")]
    if where == "main":
        nodes += [div, node("Identity", ["qq"], ["q"], "q")]
    elif where == "if":
        nodes += [node("ReduceMin", ["x"], ["low"], "low", keepdims=0), node("Less", ["low", "big"], ["cond"], "less"),
                  node("If", ["cond"], ["q"], "pick", **branches("b"))]
    elif where == "loop":
        nodes += [node("Loop", ["trips", "", "start"], ["q"], "loop", body=step([div, node("Identity", ["qq"], ["got"], "g")]))]
    elif where == "scan":
        body = helper.make_graph([node(op, ["seven", "r"], ["each"], "d"), node("Add", ["acc", "each"], ["acc2"], "sum")],
                                 "body", [info("acc", row[1:], elem), info("r", row[1:], elem)],
                                 [info("acc2", row[1:], elem), info("each", row[1:], elem)])
        nodes += [node("Scan", ["start_row", "b"], ["total", "q"], "scan", num_scan_inputs=1, body=body)]
    elif where == "loop_cond":
        body = helper.make_graph([node(op, ["v", "b"], ["v2"], "d"), node("Add", ["acc", "v2"], ["acc2"], "sum"),
                                  node("ReduceMax", ["v2"], ["top"], "top", keepdims=0),
                                  node("Cast", ["top"], ["topf"], "topf", to=F),
                                  node("Greater", ["topf", "nothing"], ["more"], "more")], "body",
                                 [info("i", [], I64), info("c", [], BOOL), info("v", row, elem), info("acc", row, elem)],
                                 [info("more", [], BOOL), info("v2", row, elem), info("acc2", row, elem)])
        nodes += [node("Loop", ["", "yes", "plenty", "start"], ["vf", "q"], "loop", body=body)]
    else:
        nodes += [node("Loop", ["trips", "yes", "start"], ["q"], "loop",
                       body=step([node("If", ["c"], ["got"], "pick", **branches("acc"))]))]
    nodes += [node("Cast", ["q"], ["qf"], "cast", to=F), node("Mul", ["x", "qf"], ["h"], "h"), node("Relu", ["h"], ["y"], "r")]
    constants = [const("seven", 7, dtype), const("big", 1e9), const("trips", 2, np.int64), const("yes", True, np.bool_),
                 const("start", np.zeros(row), dtype), const("start_row", np.zeros(row[1:]), dtype),
                 const("plenty", np.full(row, 100000), dtype), const("nothing", 0.0)]
    graph = helper.make_graph(nodes, "g", [info("x", row), info("ids", row, elem)], [info("y", row)], constants)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


# Before opset 9 (no Where) the guards add the zeros' mask to the divisor; Mod comes at opset 10.
DIVISION_CASES = [("if", "Div", "int64", 13), ("loop", "Mod", "int32", 13), ("scan", "Div", "int32", 13),
                  ("if_in_loop", "Mod", "int64", 13), ("main", "Div", "int32", 8), ("loop", "Div", "int64", 8),
                  ("if_in_loop", "Div", "int32", 7), ("loop_cond", "Div", "int64", 13), ("loop_cond", "Div", "int32", 8)]

# Every road of the module, whole and in groups of node outputs (NPU_CALIBRATION_MEMORY): the sample whose divisor
# holds 0 is refused as ValueError, twice (the process lives on), and then the good samples go through: the ranges are
# the same at every budget and the float outputs are 7 op b's exactly. In a process of its own: a trap would end it.
# A case that runs for ever ends the process after a while, a failure rather than a hang.
NESTED_DIVISIONS = r"""
import faulthandler, os, sys
import numpy as np
import quorvia_quantizer_impl as q
from test_checks_inside_nested_graphs import DIVISION_CASES, division_quotient, division_samples, nested_division_model

for where, op, dtype, opset in DIVISION_CASES:
    faulthandler.dump_traceback_later(120, exit=True)
    good, bad = division_samples(where, dtype)
    m = nested_division_model(where, op, dtype, opset)
    seen = []
    for memory in ["", "1K"]:
        os.environ["NPU_CALIBRATION_MEMORY"] = memory
        c = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
        print(where, opset, memory or "whole", "groups" if "groups" in c._groups_text() else "one run")
        ranges = {}
        for call in [lambda: c.collect_data([good[0], bad]), lambda: c.collect_data([good[0], bad]),
                     lambda: (c.collect_data(good[1:]), ranges.update(c.compute_range())),
                     lambda: q.run_float(m, [good[0], bad]),
                     lambda: q.evaluate(q.quantize(m, ranges), m, [good[0], bad])]:
            try:
                call()
            except ValueError as e:
                print(e)
        seen.append(sorted(ranges.items()))
        b = [ids.astype(np.int64) ** 2 for _, ids in good]
        quotient = [division_quotient(where, op, d) for d in b]
        expected = [np.maximum(x * qq.astype(np.float32), 0) for (x, _), qq in zip(good, quotient)]
        print(all((o[0] == e).all() for o, e in zip(q.run_float(m, good), expected)))
    print(seen[0] == seen[1])
path = os.path.join(sys.argv[1], "divides.onnx")
with open(path, "wb") as f:
    f.write(nested_division_model("loop", "Div", np.int64).SerializeToString())
try:
    wide = [[x, ids.astype(np.int64)] for x, ids in good + [bad]]
    q.search_keep_float(path, [wide[0], wide[3]], evaluation=wide[1:3], candidates=1)
except ValueError as e:
    print(e)
"""

REFUSED = "node 'd' ({}){} divides by zero at element 5 of its divisor during the {} of sample {} (counted from 0), " \
    "and an integer division by zero has no result: give data for which no divisor is 0"


def test_a_computed_divisor_of_0_inside_a_nested_graph_is_a_value_error_in_every_call_whole_and_in_groups(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", NESTED_DIVISIONS, str(tmp_path)], capture_output=True, text=True,
                            timeout=600, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = iter(result.stdout.splitlines())
    for where, op, _, opset in DIVISION_CASES:
        place = DIVISION_PLACES[where][0] and ", {},".format(DIVISION_PLACES[where][0])
        for memory, runs in [("whole", "one run"), ("1K", "groups")]:
            assert next(lines) == " ".join([where, str(opset), memory, runs])
            assert [next(lines) for _ in range(5)] == [REFUSED.format(op, place, "calibration run", 1)] * 2 + \
                [REFUSED.format(op, place, "float reference run", 1)] * 2 + ["True"]
        assert next(lines) == "True"
    assert next(lines) == REFUSED.format("Div", ", {},".format(DIVISION_PLACES["loop"][0]), "calibration run", 1)
    assert next(lines, None) is None and result.stderr == "", result.stderr



# The host run of the quantized model hands the If or Loop that holds the division to ONNX Runtime whole: its
# sessions carry the same guards, so the sample is refused as ValueError, twice, and a good sample's outputs are
# the same before and after. In a process of its own: a trap would end it.
HOST_DIVISIONS = r"""
import faulthandler
import numpy as np
import quorvia_quantizer_impl as q
from test_checks_inside_nested_graphs import division_samples, nested_division_model

for where, op, dtype in [("if", "Div", "int64"), ("loop", "Div", "int64"), ("if_in_loop", "Mod", "int32"),
                         ("loop_cond", "Div", "int64")]:
    faulthandler.dump_traceback_later(120, exit=True)
    good, bad = division_samples(where, dtype)
    m = nested_division_model(where, op, dtype)
    c = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data(good)
    graph = q.quantize(m, c.compute_range())
    before = q.run_on_host(graph, good[1])
    for _ in range(2):
        try:
            q.run_on_host(graph, bad)
            print("ran")
        except ValueError as e:
            print(e)
    print(all(np.array_equal(a, b) for a, b in zip(q.run_on_host(graph, good[1]), before)))
"""


def test_a_computed_divisor_of_0_inside_a_held_graph_left_to_onnx_runtime_is_a_value_error_of_the_host_run():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", HOST_DIVISIONS], capture_output=True, text=True, timeout=600, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    text = ("node 'd' ({}), {}, divides by zero at element 5 of its divisor during the host run of the quantized model, "
            "and an integer division by zero has no result: give data for which no divisor is 0")
    want = []
    for where, op in [("if", "Div"), ("loop", "Div"), ("if_in_loop", "Mod"), ("loop_cond", "Div")]:
        want += [text.format(op, DIVISION_PLACES[where][0])] * 2 + ["True"]
    assert result.stdout.splitlines() == want and result.stderr == "", result.stderr


# The keep-float search's evaluation set of one or two samples is all the ranking's: a divisor refusal there is the
# samples' ValueError, as with a larger set, not a failed search's RuntimeError.
@pytest.mark.parametrize("where", ["main", "loop"])
@pytest.mark.parametrize("good_before, good_after", [(0, 0), (1, 0), (0, 2), (2, 0)])
def test_a_divisor_refusal_of_the_keep_float_search_is_a_value_error_for_any_evaluation_set(where, good_before,
                                                                                            good_after, tmp_path):
    rng = np.random.default_rng(0)
    good = [[rng.standard_normal((1, 64)).astype(np.float32), rng.integers(1, 4, (1, 64)).astype(np.int64)]
            for _ in range(4)]
    bad = [good[0][0], good[0][1].copy()]
    bad[1][0, 5] = 0
    path = tmp_path / "divides.onnx"
    path.write_bytes(nested_division_model(where, "Div", np.int64).SerializeToString())
    place = DIVISION_PLACES[where][0] and ", {},".format(DIVISION_PLACES[where][0])
    with pytest.raises(ValueError) as refused:
        q.search_keep_float(str(path), good[:2], evaluation=good[2:2 + good_before] + [bad] + good[:good_after],
                            candidates=1)
    assert str(refused.value) == REFUSED.format("Div", place, "float reference run", good_before)
