"""Models whose nodes hold graphs (If branches, Loop and Scan bodies) through every road a user takes: the Python flow,
keep_float and the search, npu_eval with its ranges files, and the main job. One table of models drives them all."""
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
from conftest import SOURCE_DIR, const, info, rand

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
MIN_MAX = q.CalibrationMethod.MIN_MAX_ASYM
F, I64, BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL


def model(nodes, inputs, outputs, initializers=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]))


def loop_body(nodes, carried, scans=(), initializers=()):
    """A Loop body: trip counter i, condition c_in passed on as c_out, `carried` (in, out, dims), scan outputs (name,
    dims)."""
    return helper.make_graph(
        nodes + [helper.make_node("Identity", ["c_in"], ["c_out"])], "body",
        [info("i", [], I64), info("c_in", [], BOOL)] + [info(i, d) for i, _, d in carried],
        [info("c_out", [], BOOL)] + [info(o, d) for _, o, d in carried] + [info(n, d) for n, d in scans], list(initializers))


def if_reading_quantized(opset):
    # a = MatMul(x, w), r = Relu(x), both on the NPU, read by name in the branches of an If whose condition is a graph
    # input: their codes cross to ONNX Runtime as float.
    then = helper.make_graph([helper.make_node("Add", ["a", "r"], ["t"], name="then_add")], "then", [], [info("t", [1, 4])])
    other = helper.make_graph([helper.make_node("Mul", ["a", "k"], ["e"], name="else_mul")], "else", [],
                              [info("e", [1, 4])])
    m = model([helper.make_node("MatMul", ["x", "w"], ["a"], name="mm"), helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("If", ["c"], ["b"], then_branch=then, else_branch=other, name="pick"),
               helper.make_node("Sigmoid", ["b"], ["y"], name="sig")],
              [info("x", [1, 4]), info("c", [], BOOL)], [info("y", [1, 4])],
              [const("w", rand((4, 4), 1) / 2), const("k", np.full((1, 4), 1.5))], opset)
    return m, [{"x": rand((1, 4), s), "c": np.array(s % 2 == 0)} for s in range(6)]


def loop_reading_quantized(opset):
    # r = Relu(x) read by name in a body of 3 trips that also holds a Constant node; the trips' values as scan output.
    body = loop_body([helper.make_node("Constant", [], ["half"], name="half", value=const("hv", 0.5)),
                      helper.make_node("Add", ["v", "r"], ["s"], name="body_add"),
                      helper.make_node("Mul", ["s", "half"], ["v2"], name="body_mul"),
                      helper.make_node("Identity", ["v2"], ["row"])], [("v", "v2", [1, 4])], [("row", [1, 4])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Loop", ["n", "", "x"], ["l", "rows"], body=body, name="loop"),
               helper.make_node("Relu", ["rows"], ["y"], name="out")],
              [info("x", [1, 4])], [info("y", [3, 1, 4]), info("l", [1, 4])], [const("n", 3, np.int64)], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def if_nested_in_loop(opset=13):
    # An If inside a Loop body (odd trips add r, even ones halve): r crosses two graphs.
    add = helper.make_graph([helper.make_node("Add", ["v", "r"], ["p"], name="inner_add")], "odd", [], [info("p", [1, 4])])
    half = helper.make_graph([helper.make_node("Mul", ["v", "h"], ["p2"], name="inner_mul")], "even", [], [info("p2", [1, 4])])
    body = loop_body([helper.make_node("Mod", ["i", "two"], ["m"]), helper.make_node("Equal", ["m", "one"], ["odd"]),
                      helper.make_node("If", ["odd"], ["v2"], then_branch=add, else_branch=half, name="inner_if")],
                     [("v", "v2", [1, 4])], initializers=[const("two", 2, np.int64), const("one", 1, np.int64),
                                                          const("h", 0.5)])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Loop", ["n", "", "x"], ["l"], body=body, name="loop"),
               helper.make_node("Tanh", ["l"], ["y"], name="tanh")],
              [info("x", [1, 4])], [info("y", [1, 4])], [const("n", 5, np.int64)], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def loop_of_no_trips(opset=13):
    # A trip count of 0: l is r as it came in, the scan output 'rows' has no element.
    body = loop_body([helper.make_node("Neg", ["v"], ["v2"], name="neg"), helper.make_node("Identity", ["v2"], ["row"])],
                     [("v", "v2", [1, 4])], [("row", [1, 4])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Loop", ["n", "", "r"], ["l", "rows"], body=body, name="loop"),
               helper.make_node("Sigmoid", ["l"], ["y"], name="sig")],
              [info("x", [1, 4])], [info("y", [1, 4]), info("rows", None)], [const("n", 0, np.int64)], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def scan_along_several_axes(opset):
    # Two scan inputs along axes 0 and 1, the scan output stacked along axis 1.
    body = helper.make_graph(
        [helper.make_node("Add", ["s", "a"], ["s1"], name="scan_add"), helper.make_node("Add", ["s1", "b"], ["s2"]),
         helper.make_node("Identity", ["s2"], ["o"])], "body",
        [info("s", [2]), info("a", [2]), info("b", [2])], [info("s2", [2]), info("o", [2])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Neg", ["z"], ["u"], name="neg"),
               helper.make_node("Scan", ["init", "r", "u"], ["last", "stack"], body=body, name="scan", num_scan_inputs=2,
                                scan_input_axes=[0, 1], scan_output_axes=[1]),
               helper.make_node("Relu", ["stack"], ["y"], name="out")],
              [info("x", [3, 2]), info("z", [2, 3])], [info("y", [2, 3]), info("last", [2])], [const("init", np.zeros(2))],
              opset)
    return m, [{"x": rand((3, 2), s), "z": rand((2, 3), s + 10)} for s in range(6)]


def body_gives_out_outer_values(opset=13):
    # Scan outputs that are the model input z and the initializer k as they are.
    body = loop_body([helper.make_node("Add", ["v", "r"], ["v2"], name="body_add")], [("v", "v2", [1, 4])],
                     [("z", [1, 4]), ("k", [1, 4])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Loop", ["n", "", "x"], ["l", "zs", "ks"], body=body, name="loop"),
               helper.make_node("Add", ["zs", "ks"], ["y"], name="add")],
              [info("x", [1, 4]), info("z", [1, 4])], [info("y", [2, 1, 4]), info("l", [1, 4])],
              [const("n", 2, np.int64), const("k", np.full((1, 4), 0.25))], opset)
    return m, [{"x": rand((1, 4), s), "z": rand((1, 4), s + 10)} for s in range(6)]


def names_that_clash(opset=13):
    # The body's nodes bear the outer nodes' names ('relu', 'mul'), its carried value the model input's ('x').
    body = loop_body([helper.make_node("Relu", ["x"], ["h"], name="relu"),
                      helper.make_node("Mul", ["h", "g"], ["x2"], name="mul")], [("x", "x2", [1, 4])])
    m = model([helper.make_node("Mul", ["x", "k"], ["g"], name="mul"),
               helper.make_node("Loop", ["n", "", "g"], ["l"], body=body, name="loop"),
               helper.make_node("Relu", ["l"], ["y"], name="relu")],
              [info("x", [1, 4])], [info("y", [1, 4])], [const("n", 2, np.int64), const("k", np.full((1, 4), 0.9))], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def initializers_shadowing(opset=13):
    # The body's own initializers 'r' and 'w' (other values) shadow the outer Relu's r and the folded constant w.
    body = loop_body([helper.make_node("Add", ["v", "r"], ["s"], name="body_add"),
                      helper.make_node("Mul", ["s", "w"], ["v2"], name="body_mul")], [("v", "v2", [1, 4])],
                     initializers=[const("r", [[1.0, -2.0, 3.0, -4.0]]), const("w", [[0.5, 0.5, -0.5, 2.0]])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["k", "k"], ["w"], name="wk"),
               helper.make_node("Mul", ["r", "w"], ["a"], name="mul"),
               helper.make_node("Loop", ["n", "", "a"], ["l"], body=body, name="loop"),
               helper.make_node("Add", ["l", "r"], ["y"], name="add")],
              [info("x", [1, 4])], [info("y", [1, 4])], [const("n", 2, np.int64), const("k", np.full((1, 4), 0.3))], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def only_a_loop(opset=13):
    body = loop_body([helper.make_node("Add", ["v", "k"], ["s"], name="body_add"),
                      helper.make_node("Tanh", ["s"], ["v2"], name="body_tanh")], [("v", "v2", [1, 4])])
    m = model([helper.make_node("Loop", ["n", "", "x"], ["y"], body=body, name="loop")], [info("x", [1, 4])],
              [info("y", [1, 4])], [const("n", 3, np.int64), const("k", np.full((1, 4), 0.1))], opset)
    return m, [[rand((1, 4), s)] for s in range(6)]


def if_of_other_shapes(opset=13):
    # The branch the data takes gives b 2 or 3 rows.
    ints = lambda name, v: const(name, [v], np.int64)
    then = helper.make_graph([helper.make_node("Slice", ["r", "s", "e", "ax"], ["t"], name="slice")], "then", [],
                             [info("t", [2, 4])], [ints("s", 0), ints("e", 2), ints("ax", 0)])
    other = helper.make_graph([helper.make_node("Mul", ["r", "two"], ["u"], name="double")], "else", [], [info("u", [3, 4])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("ReduceSum", ["x"], ["m"], keepdims=0),
               helper.make_node("Greater", ["m", "zero"], ["c"]),
               helper.make_node("If", ["c"], ["b"], then_branch=then, else_branch=other, name="pick"),
               helper.make_node("Sigmoid", ["b"], ["y"], name="sig")], [info("x", [3, 4])], [info("y", None)],
              [const("zero", 0), const("two", 2)], opset)
    return m, [[rand((3, 4), s) + (0.4 if s % 2 else -0.4)] for s in range(6)]


def if_in_if_giving_out_outer_values(opset=13):
    # An If inside an If's branch gives out the model input x or the outer Relu's r as they are.
    inner = helper.make_node("If", ["c2"], ["ii"], then_branch=helper.make_graph([], "x_as_is", [], [info("x", [1, 4])]),
                             else_branch=helper.make_graph([], "r_as_is", [], [info("r", [1, 4])]), name="inner_if")
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("If", ["c1"], ["b"], then_branch=helper.make_graph([inner], "t", [], [info("ii", [1, 4])]),
                                else_branch=helper.make_graph([helper.make_node("Neg", ["r"], ["nr"], name="neg")], "e", [],
                                                              [info("nr", [1, 4])]), name="outer_if"),
               helper.make_node("Sigmoid", ["b"], ["y"], name="sig")],
              [info("x", [1, 4]), info("c1", [], BOOL), info("c2", [], BOOL)], [info("y", [1, 4])], opset=opset)
    return m, [{"x": rand((1, 4), s), "c1": np.array(s % 2 == 0), "c2": np.array(s % 3 == 0)} for s in range(6)]


def scan_body_giving_out_its_inputs(opset=11):
    # The body gives out its scan input's element and its state as they came in: r's rows, and the sums before each.
    body = helper.make_graph([helper.make_node("Add", ["s", "a"], ["s2"], name="scan_add")], "body",
                             [info("s", [4]), info("a", [4])], [info("s2", [4]), info("a", [4]), info("s", [4])])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Scan", ["init", "r"], ["last", "rows", "sums"], body=body, num_scan_inputs=1, name="scan"),
               helper.make_node("Sigmoid", ["rows"], ["y"], name="sig")],
              [info("x", [3, 4])], [info("y", [3, 4]), info("sums", [3, 4]), info("last", [4])],
              [const("init", np.full(4, 0.5))], opset)
    return m, [[rand((3, 4), s)] for s in range(6)]


# name: (model and samples, its host kinds, names inside a subgraph with the node holding them, names beside them,
#        outer float tensors that hold no value).
CASES = {
    "if_reads_quantized_values": (lambda: if_reading_quantized(13), {"If"}, {"then_add": "pick", "else_mul": "pick"},
                                  ["a", "pick", "mm"], ()),
    "if_reads_quantized_values_opset11": (lambda: if_reading_quantized(11), {"If"}, {"then_add": "pick"}, ["a"], ()),
    "loop_reads_quantized_values": (lambda: loop_reading_quantized(13), {"Loop"}, {"body_add": "loop", "half": "loop"},
                                    ["r", "loop", "relu"], ()),
    "loop_reads_quantized_values_opset11": (lambda: loop_reading_quantized(11), {"Loop"}, {"body_add": "loop"}, ["r"], ()),
    "loop_reads_quantized_values_opset17": (lambda: loop_reading_quantized(17), {"Loop"}, {"half": "loop"}, ["r"], ()),
    "if_nested_in_loop": (if_nested_in_loop, {"Loop"}, {"inner_add": "loop", "inner_if": "loop"}, ["r", "loop"], ()),
    "loop_of_no_trips": (loop_of_no_trips, {"Loop"}, {"neg": "loop"}, ["loop", "r"], ("rows",)),
    "scan_along_several_axes": (lambda: scan_along_several_axes(11), {"Scan", "Neg"}, {"scan_add": "scan"},
                                ["scan", "u"], ()),
    "scan_along_several_axes_opset16": (lambda: scan_along_several_axes(16), {"Scan", "Neg"}, {"scan_add": "scan"},
                                        ["r"], ()),
    "body_gives_out_outer_values": (body_gives_out_outer_values, {"Loop"}, {"body_add": "loop"}, ["k", "z"], ()),
    # 'relu' and 'mul' name the outer nodes; 'h' is the body's alone.
    "names_that_clash": (names_that_clash, {"Loop"}, {"h": "loop"}, ["relu", "mul", "x"], ()),
    "initializers_shadowing": (initializers_shadowing, {"Loop"}, {"body_mul": "loop"}, ["r", "w"], ()),
    "only_a_loop": (only_a_loop, {"Loop"}, {"body_tanh": "loop", "Tanh": "loop"}, ["loop", "k"], ()),
    "if_of_other_shapes": (if_of_other_shapes, {"If"}, {"double": "pick"}, ["pick", "r"], ()),
    "scan_body_gives_out_its_inputs": (scan_body_giving_out_its_inputs, {"Scan"}, {"scan_add": "scan"}, ["r"], ()),
    "if_in_if_giving_out_outer_values": (if_in_if_giving_out_outer_values, {"If"}, {"inner_if": "outer_if", "neg": "outer_if"},
                                         ["outer_if", "c2", "r"], ()),
}


def close(got, expected):
    """Host outputs against the float model's, calibrated on the same samples: 8-bit steps of the outputs' span."""
    assert [g.shape for g in got] == [e.shape for e in expected]
    for g, e in zip(got, expected):
        if e.size:
            np.testing.assert_allclose(g, e, atol=0.02 + 0.02 * float(np.abs(e).max()))


def outer_float_tensors(m):
    types = {v.name: v.type.tensor_type.elem_type for v in [*m.graph.input, *m.graph.value_info, *m.graph.output]}
    return {n for n in [i.name for i in m.graph.input] + [o for node in m.graph.node for o in node.output]
            if types.get(n) == F}


def calibrated(m, samples):
    calibrator = q.Calibrator(m, MIN_MAX)
    calibrator.collect_data(samples)
    return calibrator.compute_range()


def quantized_keeping_float(m, ranges, keep):
    # The scan output of a Loop of no trips holds no element, so it has no range and stays float, as quantize says.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "tensor_name_to_range gives no range for 1 float tensor of the model, which "
                                "stays float: 'rows'$", UserWarning)
        return q.quantize_keeping_float(m, ranges, keep)


@pytest.mark.parametrize("count", [1, 4], ids=["one_sample", "few_samples"])
@pytest.mark.parametrize("case", CASES)
def test_the_python_flow_takes_nested_graphs(case, count):
    make, host_kinds, _, _, no_values = CASES[case]
    m, samples = make()
    samples = samples[:count]
    ranges = calibrated(m, samples)
    # Every tensor of the model's own graph has its range, those read only inside a subgraph too; what a subgraph
    # defines has none (it stays inside ONNX Runtime).
    assert set(ranges) - {t.name for t in m.graph.initializer} == outer_float_tensors(m) - set(no_values)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        graph = q.quantize(m, ranges)
    assert [str(w.message) for w in said] == ["tensor_name_to_range gives no range for 1 float tensor of the model, which "
                                              "stays float: '{}'".format(n) for n in no_values]
    assert bytes(graph)[:3] == b"dfg" and graph._to_dot().startswith("digraph DAG {")
    assert host_kinds <= set(q.placement(graph).on_host)
    floats = q.run_float(m, samples)
    for sample, expected in zip(samples, floats):
        close(q.run_on_host(graph, sample), expected)
    outputs = q.evaluate(graph, m, samples)["outputs"]
    assert [o["name"] for o in outputs] == [o.name for o in m.graph.output]
    assert all(o["sqnr_db"] > 30 for o in outputs if o["name"] not in no_values), outputs



@pytest.mark.parametrize("case", CASES)
def test_every_method_gives_the_same_ranges_in_groups_of_outputs_and_from_the_ranges_file(case, monkeypatch, tmp_path):
    # A budget of 16 bytes splits these small models into groups of node outputs, one ONNX Runtime run each (or runs
    # each sample whole where ONNX Runtime cannot run the graph in parts): the values read inside a subgraph and the
    # holders' outputs must come out as in one run, for each method, and through a file saved in groups.
    m, samples = CASES[case][0]()
    methods = ["{}_{}".format(kind, form) for kind in ("MIN_MAX", "ENTROPY", "PERCENTILE", "MSE", "SQNR")
               for form in ("ASYM", "SYM")]

    def ranges(memory):
        if memory:
            monkeypatch.setenv("NPU_CALIBRATION_MEMORY", memory)
        else:
            monkeypatch.delenv("NPU_CALIBRATION_MEMORY", raising=False)
        saving = q.Calibrator(m, MIN_MAX)
        saving.keep_all_methods()
        saving.collect_data(samples[:4])
        saving.save_ranges(tmp_path / "r.ranges")
        got = {}
        for method in methods:
            loaded = q.Calibrator(m, getattr(q.CalibrationMethod, method))
            loaded.load_ranges(tmp_path / "r.ranges")
            calibrated_alone = q.Calibrator(m, getattr(q.CalibrationMethod, method))
            calibrated_alone.collect_data(samples[:4])
            got[method] = calibrated_alone.compute_range()
            assert loaded.compute_range() == got[method], method
        return got, saving._groups_text()
    whole, whole_text = ranges(None)
    grouped, grouped_text = ranges("16")
    # A model of one node (the Loop) has one group whatever the budget.
    assert whole_text == "" and (grouped_text.startswith("calibration runs each sample ") or len(m.graph.node) == 1)
    assert grouped == whole

@pytest.mark.parametrize("case", CASES)
def test_keep_float_names_beside_a_subgraph_keep_and_those_inside_are_refused(case):
    make, _, inside, beside, _ = CASES[case]
    m, samples = make()
    ranges = calibrated(m, samples)
    holders = {n.name: n.op_type for n in m.graph.node}
    for name, holder in inside.items():
        text = ("keep_float names '{}', which is inside the graphs of node '{}' ({}): those run on ONNX Runtime in float "
                "with their node, so nothing inside needs keeping; leave it out (or give '{}' to keep the node's inputs "
                "and outputs float)").format(name, holder, holders[holder], holder)
        with pytest.raises(RuntimeError) as quantizing:
            q.quantize_keeping_float(m, ranges, [name])
        with pytest.raises(RuntimeError) as searching:
            q.search_keep_float(m, samples, keep_float=[name])
        assert str(quantizing.value) == str(searching.value) == text
    floats = q.run_float(m, samples)
    for name in beside:
        graph = quantized_keeping_float(m, ranges, [name])
        assert any("kept in float as asked" in kind["reasons"] for kind in q.placement(graph).on_host.values()), name
        for sample, expected in zip(samples, floats):
            close(q.run_on_host(graph, sample), expected)


def body_shadowing_unread_values():
    # The body's own initializers 'z' and 'u' shadow the model input z and the initializer u, which no node else reads.
    body = loop_body([helper.make_node("Add", ["v", "z"], ["s"], name="body_add"),
                      helper.make_node("Mul", ["s", "u"], ["v2"], name="body_mul")], [("v", "v2", [1, 4])],
                     initializers=[const("z", np.full((1, 4), 0.5)), const("u", np.full((1, 4), 0.5))])
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Loop", ["n", "", "r"], ["y"], body=body, name="loop")],
              [info("x", [1, 4]), info("z", [1, 4])], [info("y", [1, 4])],
              [const("n", 2, np.int64), const("u", np.full((1, 4), 2.0))])
    return m, [{"x": rand((1, 4), s), "z": rand((1, 4), s + 10)} for s in range(6)]


KEPT = ": kept float between them, it never crosses as 8 bits"
NO_READER = "', {} of the model that no node reads, so there is nothing to keep float: leave it out"


# An outer name a body shadows with its own value is no read of the outer one: the line of what is kept names the nodes
# that read it (npu_eval's folding made w an initializer), or both roads refuse it as read by no node.
@pytest.mark.parametrize("make, name, line, refusal", [
    (initializers_shadowing, "r", "tensor 'r' (written by node 'relu' (Relu), read by node 'mul' (Mul), node 'add' (Add))"
     + KEPT, None),
    (initializers_shadowing, "w", "tensor 'w' (a graph input or weight, read by node 'mul' (Mul))" + KEPT, None),
    (body_shadowing_unread_values, "z", None, "names 'z" + NO_READER.format("an input")),
    (body_shadowing_unread_values, "u", None, "names 'u" + NO_READER.format("an initializer")),
], ids=["read_outside_too", "folded_and_read_outside_too", "input_read_by_no_node", "initializer_read_by_no_node"])
def test_keep_float_of_an_outer_name_a_body_shadows(make, name, line, refusal, tmp_path):
    m, samples = make()
    ranges = calibrated(m, samples)
    if refusal:
        with pytest.raises(RuntimeError) as refused:
            q.quantize_keeping_float(m, ranges, [name])
        assert str(refused.value) == "keep_float " + refusal
    else:
        kept = q.placement(q.quantize_keeping_float(m, ranges, [name])).on_host
        assert "kept in float as asked" not in kept["Loop"]["reasons"], kept
    if not NPU_EVAL.exists():
        return
    onnx.save(m, tmp_path / "m.onnx")
    run = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--methods", "MIN_MAX_ASYM", "--keep-float", name],
                         capture_output=True, text=True, timeout=300)
    if refusal:
        assert run.returncode == 2 and run.stderr.endswith("--keep-float " + refusal + "\n"), run.stderr
    else:
        assert run.returncode == 0 and "kept in float as asked:\n  " + line + "\n" in run.stdout, run.stdout + run.stderr


@pytest.mark.parametrize("case", CASES)
def test_the_search_tries_and_keeps_only_what_the_outer_graph_holds(case):
    make, _, inside, _, _ = CASES[case]
    m, samples = make()
    found = q.search_keep_float(m, samples[:4], evaluation=samples, budget=float("inf"))
    outer = {n.name for n in m.graph.node} | outer_float_tensors(m) | {t.name for t in m.graph.initializer}
    for candidate in found["candidates"]:
        form, names = candidate.split(" ", 1)
        assert form in ("tensor", "operator") and set(names.split(",")) <= outer, found["candidates"]
    assert not set(found["keep_float"]) & set(inside)
    # The kept set is a keep_float that quantize takes.
    quantized_keeping_float(m, calibrated(m, samples[:4]), found["keep_float"])


def loop_giving_out_its_trip_counter():
    body = loop_body([helper.make_node("Add", ["v", "v"], ["v2"])], [("v", "v2", [3, 4])], [("i", [])])
    body.output[2].type.tensor_type.elem_type = I64
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                  helper.make_node("Loop", ["n", "", "r"], ["l", "trips"], body=body, name="loop")],
                 [info("x", [3, 4])], [info("l", [3, 4]), info("trips", [3], I64)], [const("n", 3, np.int64)])


def if_giving_out_a_value_twice():
    then = helper.make_graph([helper.make_node("Neg", ["r"], ["t"])], "t", [], [info("t", [3, 4]), info("t", [3, 4])])
    other = helper.make_graph([helper.make_node("Abs", ["r"], ["e"])], "e", [], [info("e", [3, 4]), info("r", [3, 4])])
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("ReduceSum", ["x"], ["m"], keepdims=0),
                  helper.make_node("Greater", ["m", "zero"], ["c"]),
                  helper.make_node("If", ["c"], ["b1", "b2"], then_branch=then, else_branch=other, name="pick")],
                 [info("x", [3, 4])], [info("b1", [3, 4]), info("b2", [3, 4])], [const("zero", 0.0)])


def scan_giving_out_a_value_twice():
    body = helper.make_graph([helper.make_node("Add", ["s", "a"], ["s2"])], "body", [info("s", [4]), info("a", [4])],
                             [info("s2", [4]), info("s2", [4])])
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                  helper.make_node("Scan", ["init", "r"], ["last", "st"], body=body, num_scan_inputs=1, name="scan")],
                 [info("x", [3, 4])], [info("last", [4]), info("st", [3, 4])], [const("init", np.full(4, 0.5))], 11)


def sums(r):
    """0.5 and the running sums of r's rows after it, in float32 as the Scan adds them."""
    return np.float32(0.5) + np.concatenate([np.zeros((1, 4), np.float32), np.cumsum(r, 0, dtype=np.float32)])


@pytest.mark.parametrize("make, expected", [
    # The scan input's element and the state as they came in: r's rows and the sums before each.
    (lambda: scan_body_giving_out_its_inputs()[0], lambda r, _: [1 / (1 + np.exp(-r)), sums(r)[:-1], sums(r)[-1]]),
    (loop_giving_out_its_trip_counter, lambda r, _: [8 * r, np.arange(3)]),
    (if_giving_out_a_value_twice, lambda r, x: [-r, -r] if x.sum() > 0 else [r, r]),
    (scan_giving_out_a_value_twice, lambda r, _: [sums(r)[-1], sums(r)[1:]]),
], ids=["scan_inputs_as_they_are", "loop_trip_counter", "if_value_twice", "scan_value_twice"])
def test_values_a_nested_graph_gives_out_as_they_came_or_twice_keep_their_values(make, expected):
    # ONNX Runtime 1.13 gave a Scan body's inputs given out as they are as stale heap bytes (rows of -8e+14 and 4.6e-41,
    # other values on each run), a Loop body's trip counter as the last trip's ([3, 3, 3] for [0, 1, 2]), an If's first
    # of two places of one value as stale bytes and a Scan's wrongly, all without a word: run_float, the calibration
    # and the host run of the quantized graph computed from those.
    m = make()
    samples = [[rand((3, 4), s) + 0.3 * (-1) ** s] for s in range(4)]  # sums > 0 and < 0 in turn
    calibrator = q.Calibrator(m, MIN_MAX)
    measured = [[a for a, _ in outputs] for outputs in calibrator._collect_data_and_return_outputs(samples)]
    graph = q.quantize(m, calibrator.compute_range())
    for [x], floats, calibrating in zip(samples, q.run_float(m, samples), measured):
        want = expected(np.maximum(x, 0), x)
        for got in (floats, calibrating):
            for g, w in zip(got, want):
                np.testing.assert_allclose(g, w, rtol=1e-6)
        close(q.run_on_host(graph, [x]), [np.asarray(w) for w in want])


def npy_files(m, samples, folder, stem):
    """One .npy file per input, in input order, holding the samples stacked."""
    names = [i.name for i in m.graph.input]
    paths = []
    for k, name in enumerate(names):
        path = folder / "{}_{}.npy".format(stem, name)
        np.save(path, np.stack([s[name] if isinstance(s, dict) else s[k] for s in samples]))
        paths.append(str(path))
    return ",".join(paths)


def figures(stdout):
    return [line for line in stdout.splitlines() if line.startswith(("  output '", "    tensor '", "best method"))
            or "no operator of the model runs on the NPU" in line]


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
@pytest.mark.parametrize("case", CASES)
def test_npu_eval_takes_nested_graphs_and_its_saved_ranges_give_the_same_figures(case, tmp_path):
    make, _, inside, beside, _ = CASES[case]
    m, samples = make()
    onnx.save(m, tmp_path / "m.onnx")
    cal, ev = npy_files(m, samples[:2], tmp_path, "cal"), npy_files(m, samples, tmp_path, "ev")

    def npu_eval(*args):
        return subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--methods", "ALL", "--evaluation-data", ev,
                               "--tensors", *args], capture_output=True, text=True, timeout=300)
    calibrating = npu_eval("--calibration-data", cal, "--save-ranges", str(tmp_path / "r.ranges"))
    assert calibrating.returncode == 0 and calibrating.stderr == "", calibrating.stdout + calibrating.stderr
    reading = npu_eval("--ranges", str(tmp_path / "r.ranges"), "--keep-float", beside[0])
    assert reading.returncode == 0, reading.stdout + reading.stderr
    kept = npu_eval("--calibration-data", cal, "--keep-float", beside[0])
    assert figures(reading.stdout) == figures(kept.stdout) and figures(calibrating.stdout), reading.stdout
    name = next(iter(inside))
    refused = npu_eval("--calibration-data", cal, "--keep-float", name)
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1 and \
        "--keep-float names '{}', which is inside the graphs of node '{}'".format(name, inside[name]) in refused.stderr


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
@pytest.mark.parametrize("case", CASES)
def test_ranges_files_pass_between_npu_eval_and_a_calibrator_of_the_folded_model(case, tmp_path):
    # The tools infer a Loop's outputs' dims where ONNX's Python inference left them open: a Calibrator of the bytes of
    # fold_onnx_constants, which the refusal of the unfolded model advises, refused npu_eval's file with that same
    # advice, and npu_eval refused the Calibrator's file as another model's.
    m, samples = CASES[case][0]()
    onnx.save(m, tmp_path / "m.onnx")

    def npu_eval(*args):
        run = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--methods", "MIN_MAX_ASYM", *args],
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        return run
    npu_eval("--calibration-data", npy_files(m, samples[:3], tmp_path, "cal"), "--save-ranges", str(tmp_path / "r.ranges"))
    folded = q.fold_onnx_constants(m)
    loaded = q.Calibrator(folded, MIN_MAX)
    loaded.load_ranges(tmp_path / "r.ranges")
    assert loaded.compute_range() == calibrated(folded, samples[:3])
    saving = q.Calibrator(folded, MIN_MAX)
    saving.keep_all_methods()
    saving.collect_data(samples[:3])
    saving.save_ranges(tmp_path / "p.ranges")
    ev = npy_files(m, samples, tmp_path, "ev")
    assert figures(npu_eval("--ranges", str(tmp_path / "p.ranges"), "--evaluation-data", ev).stdout) == \
        figures(npu_eval("--ranges", str(tmp_path / "r.ranges"), "--evaluation-data", ev).stdout)


def test_a_pixel_output_of_the_dims_each_run_gives_is_said_to_stay_float_without_a_remedy_that_cannot_work():
    # A Clip after the Sigmoid, which the note advised, takes the dims the If's branch gives and stays on ONNX Runtime.
    m, samples = if_of_other_shapes()
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        q.quantize(m, calibrated(m, samples), None, [0])
    assert [str(w.message) for w in said] == [
        "normalized_pixel_outputs lists output 0 'y', which stays float: node 'sig' (Sigmoid) runs on ONNX Runtime, so "
        "the NPU has no final dequantization of it to remove, and its dims are known only when it runs (an If's branches "
        "of other dims, a Loop's trips, say), so no operator of the NPU can follow it either: scale its values on the "
        "host"]


@pytest.mark.parametrize("case", ["if_reads_quantized_values", "if_nested_in_loop", "scan_along_several_axes"])
def test_the_main_job_quantizes_and_evaluates_nested_graphs(case, tmp_path):
    make, _, _, beside, _ = CASES[case]
    m, _ = make()
    onnx.save(m, tmp_path / "m.onnx")
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(tmp_path / "m.onnx"), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--eval", "--eval-samples", "3", "--keep-float",
                          beside[0]], capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    written = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert [p for p in written if p.endswith((".dfg", ".dot"))] == [
        "m.min_max_asym.dfg", "m.min_max_asym.dot", "m.percentile_sym.dfg", "m.percentile_sym.dot"], written
    assert "kept in float as asked:" in run.stdout and " SQNR " in run.stdout, run.stdout


def sequence_loop():
    body = helper.make_graph(
        [helper.make_node("SequenceInsert", ["seq_in", "r"], ["seq_out"]), helper.make_node("Identity", ["c_in"], ["c_out"])],
        "body", [info("i", [], I64), info("c_in", [], BOOL), helper.make_tensor_sequence_value_info("seq_in", F, [1, 4])],
        [info("c_out", [], BOOL), helper.make_tensor_sequence_value_info("seq_out", F, [1, 4])])
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("SequenceEmpty", [], ["s0"]),
                  helper.make_node("Loop", ["n", "", "s0"], ["seq"], body=body, name="loop"),
                  helper.make_node("ConcatFromSequence", ["seq"], ["cat"], axis=0),
                  helper.make_node("Relu", ["cat"], ["y"])], [info("x", [1, 4])], [info("y", None)],
                 [const("n", 3, np.int64)])


def body_writing_an_outer_name():
    body = loop_body([helper.make_node("Add", ["v", "k"], ["r"], name="inner"), helper.make_node("Mul", ["r", "r"], ["v2"])],
                     [("v", "v2", [1, 4])])
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                  helper.make_node("Loop", ["n", "", "r"], ["l"], body=body, name="loop"),
                  helper.make_node("Add", ["l", "r"], ["y"])], [info("x", [1, 4])], [info("y", [1, 4])],
                 [const("n", 2, np.int64), const("k", np.full((1, 4), 0.5))])


def body_dividing_by_a_computed_zero():
    # The body's divisor z is its own 'one' minus the main graph's, which ONNX Runtime computes when it makes its
    # session: an integer division by zero there ended the process.
    body = loop_body([helper.make_node("Sub", ["one", "one_outer"], ["z"], name="z"),
                      helper.make_node("Div", ["ten", "z"], ["q"], name="div"), helper.make_node("Cast", ["q"], ["qf"], to=F),
                      helper.make_node("Add", ["v", "qf"], ["v2"])], [("v", "v2", [1, 4])],
                     initializers=[const("one", 1, np.int64), const("ten", 10, np.int64)])
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                  helper.make_node("Loop", ["n", "", "r"], ["y"], body=body, name="loop")], [info("x", [1, 4])],
                 [info("y", [1, 4])], [const("n", 2, np.int64), const("one_outer", 1, np.int64)])


@pytest.mark.parametrize("make, text", [
    (body_dividing_by_a_computed_zero, "node 'div' (Div), inside the 'body' of node 'loop' (Loop), divides by zero: its "
     "divisor 'z' is a constant holding 0, and an integer division by zero has no result: give the node a divisor "
     "without zeros"),
    (sequence_loop, "the type of tensor 's0' is not a tensor type: it is a sequence, which a SequenceEmpty without a name "
     "writes, and calibration and quantization hold tensors only in the model's graph (an If's branches and a Loop's body "
     "may hold other values inside): give the model tensors in its place (Split and Concat for SplitToSequence and "
     "ConcatFromSequence, say), or leave the model to ONNX Runtime unquantized"),
    (body_writing_an_outer_name, "node 'loop' (Loop) is not a valid node of opset 13 (Graph must be in single static "
     "assignment (SSA) form, however 'r' has been used as output names multiple times.), which ONNX Runtime refuses: make "
     "it as the opset defines it, or import the opset it was made for"),
], ids=["body_dividing_by_a_computed_zero", "loop_carrying_a_sequence", "body_writing_an_outer_name"])
def test_nested_graphs_the_flow_refuses_name_the_node_and_what_to_do(make, text):
    m = make()
    x = [[rand((1, 4), 0)]]
    for call in (lambda: q.Calibrator(m, MIN_MAX), lambda: q.quantize(m, {}), lambda: q.search_keep_float(m, x * 6)):
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == text


def test_an_if_the_input_shape_decides_gives_its_conv_to_the_npu_once_folded(tmp_path):
    # `if x.shape[0] == 1` as an exporter writes it: a Conv in each branch, reading the outer 'x' and its own weights.
    def conv_branch(name, seed, out):
        return helper.make_graph([helper.make_node("Conv", ["x", name + "_w"], [out], name=name, pads=[1, 1, 1, 1])],
                                 name, [], [info(out, [1, 4, 6, 6])], [const(name + "_w", rand((4, 3, 3, 3), seed) / 3)])
    m = model([helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Gather", ["s", "zero"], ["b"], axis=0),
               helper.make_node("Equal", ["b", "one"], ["c"]),
               helper.make_node("If", ["c"], ["t"], then_branch=conv_branch("then_conv", 1, "tt"),
                                else_branch=conv_branch("else_conv", 2, "ee"), name="pick"),
               helper.make_node("Relu", ["t"], ["y"], name="relu")],
              [info("x", [1, 3, 6, 6])], [info("y", [1, 4, 6, 6])], [const("zero", 0, np.int64), const("one", 1, np.int64)])
    samples = [[rand((1, 3, 6, 6), s)] for s in range(4)]
    folded = q.fold_onnx_constants(m)
    assert [(n.op_type, n.name) for n in onnx.load_model_from_string(bytes(folded)).graph.node] == [
        ("Conv", "then_conv"), ("Relu", "relu")]
    saving = q.Calibrator(folded, MIN_MAX)
    saving.keep_all_methods()
    saving.collect_data(samples)
    saving.save_ranges(tmp_path / "r.ranges")
    loaded = q.Calibrator(folded, MIN_MAX)
    loaded.load_ranges(tmp_path / "r.ranges")
    assert loaded.compute_range() == saving.compute_range()
    graph = q.quantize(folded, loaded.compute_range())
    assert q.placement(graph).on_host == {} and q.placement(graph).on_npu["Conv2d"] == 1
    for sample, expected in zip(samples, q.run_float(m, samples)):
        close(q.run_on_host(graph, sample), expected)
