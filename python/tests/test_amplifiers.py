"""Models of a few kilobytes whose constant nodes would make gigabytes, or whose nested graphs would keep ONNX Runtime
busy for hours: both tools and the module refuse them before any session."""
import subprocess
import sys

import numpy as np
import onnx
import quorvia_quantizer_impl as q
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_misuse import main_job, npu_eval_on


def doubling_chain(kind, steps=100):
    """`steps` chained nodes of one kind, each doubling what the one before made, the last reduced and added to x."""
    inits = [helper.make_tensor("seed", TensorProto.FLOAT, [1], [1.0]), helper.make_tensor("two", TensorProto.INT64, [1], [2]),
             helper.make_tensor("column", TensorProto.INT64, [2], [-1, 1]),
             helper.make_tensor("one_two", TensorProto.INT64, [2], [1, 2]),
             helper.make_tensor("zero", TensorProto.INT64, [], [0]), helper.make_tensor("one", TensorProto.INT64, [], [1])]
    nodes, last = [], "two" if kind == "Range" else "seed"
    for k in range(steps):
        step = "{}{}".format(kind.lower(), k)
        if kind == "Expand":
            nodes += [helper.make_node("Reshape", [last, "column"], [step + "_column"], name=step + "_column"),
                      helper.make_node("Expand", [step + "_column", "one_two"], [step], name=step)]
        elif kind == "Range":
            nodes += [helper.make_node("Size", [last], [step + "_n"], name=step + "_n"),
                      helper.make_node("Mul", [step + "_n", "two"], [step + "_l"], name=step + "_l"),
                      helper.make_node("Range", ["zero", step + "_l", "one"], [step], name=step)]
        elif kind == "Tile":
            nodes.append(helper.make_node("Tile", [last, "two"], [step], name=step))
        else:
            nodes.append(helper.make_node("Concat", [last, last], [step], name=step, axis=0))
        last = step
    nodes += [helper.make_node("Cast", [last], ["last_f"], to=TensorProto.FLOAT, name="cast"),
              helper.make_node("ReduceMax", ["last_f"], ["last_max"], keepdims=0, name="max"),
              helper.make_node("Add", ["x", "last_max"], ["y"], name="add")]
    graph = helper.make_graph(nodes, kind, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


@pytest.mark.parametrize("kind,nodes", [("Expand", "186 nodes (Expand 98, Reshape 87, Cast 1)"),
                                        ("Range", "100 nodes (Range 99, Cast 1)"), ("Tile", "100 nodes (Tile 99, Cast 1)"),
                                        ("Concat", "101 nodes (Concat 100, Cast 1)")])
def test_chains_of_doublings_are_refused_by_both_tools_folded_or_not(tmp_path, kind, nodes):
    path = tmp_path / "model.onnx"
    onnx.save(doubling_chain(kind), path)
    assert path.stat().st_size < 16 << 10
    start = "the model's {} make more than 2^64 bytes of values from constants alone, more than the 268435456 bytes " \
        "a model may make so".format(nodes)
    end = ": give them smaller shapes, repeats, limits or sizes, or read such values from an input"
    for fold in ([], ["--no-fold"]):
        for result in (main_job(path, "--methods", "MIN_MAX_ASYM", *fold, out=tmp_path / "out"), npu_eval_on(path, *fold)):
            assert result.returncode != 0 and result.stderr.count("\n") == 1, result.stderr
            line = result.stderr.rstrip()
            assert start in line and line.endswith(end), line
    # The Python Calibrator makes its session itself: refused before it as well.
    with pytest.raises(RuntimeError, match="bytes of values from constants alone"):
        q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM)


def scalar(name, kind=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, kind, [])


def expands(prefix, count=100):
    """`count` Expands of the main graph's scalar 'seed' to 4 Mi floats, summed and reduced into `prefix`out."""
    made = ["{}{}".format(prefix, k) for k in range(count)]
    return [helper.make_node("Expand", ["seed", "four_mi"], [e], name=e) for e in made] + [
        helper.make_node("Sum", made, [prefix + "sum"], name=prefix + "sum"),
        helper.make_node("ReduceMax", [prefix + "sum"], [prefix + "out"], keepdims=0, name=prefix + "max")]


def held_model(nodes, out):
    """y = x + `out`, a scalar that `nodes` make (an If's or Loop's output)."""
    nodes = [helper.make_node("ReduceMax", ["x"], ["x_max"], keepdims=0, name="x_max"),
             helper.make_node("Greater", ["x_max", "zero"], ["positive"], name="positive")] + nodes + [
        helper.make_node("Add", ["x", out], ["y"], name="add")]
    inits = [numpy_helper.from_array(np.array(v, t), n) for n, v, t in
             (("seed", 1.0, np.float32), ("zero", 0.0, np.float32), ("four_mi", [4 << 20], np.int64), ("trips", 2, np.int64))]
    graph = helper.make_graph(nodes, "held", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def if_of(name, then_nodes, then_out):
    return helper.make_node("If", ["positive"], [name], name=name,
                            then_branch=helper.make_graph(then_nodes, name + "_then", [], [scalar(then_out)]),
                            else_branch=helper.make_graph([helper.make_node("Identity", ["zero"], [name + "_else"])],
                                                          name + "_else", [], [scalar(name + "_else")]))


def expands_in_branch():
    return held_model([if_of("if", expands("e"), "eout")], "if")


def expands_in_body():
    body = helper.make_graph(expands("e") + [helper.make_node("Identity", ["cond"], ["cond_out"]),
                                             helper.make_node("Add", ["carried", "eout"], ["carried_out"])], "body",
                             [scalar("i", TensorProto.INT64), scalar("cond", TensorProto.BOOL), scalar("carried")],
                             [scalar("cond_out", TensorProto.BOOL), scalar("carried_out")])
    return held_model([helper.make_node("Loop", ["trips", "", "zero"], ["loop"], name="loop", body=body)], "loop")


def concat_chain(length=100):
    """c_k = Concat(c_{k-1}, c0) from a ConstantOfShape of 1 Mi floats: each node writes what it reads."""
    nodes = [helper.make_node("ConstantOfShape", ["one_mi"], ["c0"], name="c0")] + [
        helper.make_node("Concat", ["c{}".format(k - 1), "c0"], ["c{}".format(k)], name="c{}".format(k), axis=0)
        for k in range(1, length)]
    nodes.append(helper.make_node("ReduceMax", ["c{}".format(length - 1)], ["chain"], keepdims=0, name="chain"))
    m = held_model(nodes, "chain")
    m.graph.initializer.append(numpy_helper.from_array(np.array([1 << 20], np.int64), "one_mi"))
    return m


def nested_ifs(levels=26):
    nodes, out = [helper.make_node("Identity", ["x_max"], ["leaf"], name="leaf")], "leaf"
    for level in range(levels, 0, -1):
        nodes, out = [if_of("if{}".format(level), nodes, out)], "if{}".format(level)
    return held_model(nodes, out)


TOO_DEEP = "node 'if9' (If) holds a graph nested 9 levels deep (within node 'if1' (If) of the main graph), more than the 8 " \
    "levels of If, Loop and Scan graphs a model may nest (ONNX Runtime's time to make a session doubles with each level): " \
    "nest fewer of them inside one another, or move the inner ones' work out to the graph around them"
MADE = "make 1694498816 bytes of values from constants alone, more than the 268435456 bytes a model may make so"
HELD = [("expands in a then_branch", expands_in_branch,
         ["the model's 101 nodes (Expand 100, Sum 1) " + MADE, "node 'e0' (Expand) in the then_branch of node 'if' (If) makes"]),
        ("expands in a Loop body", expands_in_body,
         ["the model's 101 nodes (Expand 100, Sum 1) " + MADE, "node 'e0' (Expand) in the body of node 'loop' (Loop) makes"]),
        ("a Concat chain", concat_chain,
         ["the model's 100 nodes (Concat 99, ConstantOfShape 1) make 21181235200 bytes", "node 'c99' (Concat) makes 419430400"]),
        ("Ifs 26 levels deep", nested_ifs, [TOO_DEEP])]

# In a process of its own, whose ONNX Runtime is loaded only when a session is made: the call refused, the library not loaded.
MODULE_CALL = """
import sys, numpy as np, quorvia_quantizer_impl as q
path, call = sys.argv[1], sys.argv[2]
calls = {"Calibrator": lambda: q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM), "quantize": lambda: q.quantize(path, {}),
         "run_float": lambda: q.run_float(path, {"x": np.ones((1, 4), np.float32)})}
try:
    calls[call]()
    print("ran")
except RuntimeError as error:
    print(error)
print("ONNX Runtime loaded" if "libonnxruntime" in open("/proc/self/maps").read() else "ONNX Runtime not loaded")
"""


@pytest.mark.parametrize("make,texts", [h[1:] for h in HELD], ids=[h[0] for h in HELD])
def test_held_graphs_chains_and_nests_are_refused_before_any_session(tmp_path, make, texts):
    path = tmp_path / "model.onnx"
    model = make()
    onnx.checker.check_model(model)
    onnx.save(model, path)
    assert path.stat().st_size < 16 << 10
    for fold in ([], ["--no-fold"]):
        for result in (main_job(path, "--methods", "MIN_MAX_ASYM", *fold, out=tmp_path / "out"), npu_eval_on(path, *fold)):
            assert result.returncode != 0 and result.stderr.count("\n") == 1, result.stderr
            assert all(text in result.stderr for text in texts), result.stderr
    for call in ("Calibrator", "quantize", "run_float"):
        lines = subprocess.run([sys.executable, "-c", MODULE_CALL, str(path), call], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        assert all(text in lines[0] for text in texts) and lines[1] == "ONNX Runtime not loaded", (call, lines)
    # Folding computes none of it: every maker and holder comes back, for the check to refuse.
    makers = ("Expand", "Sum", "Concat", "ConstantOfShape", "If", "Loop")
    assert kinds(onnx.load_from_string(q.fold_onnx_constants(str(path))).graph, makers) == kinds(model.graph, makers)


def kinds(graph, wanted):
    """The op types of `wanted` in the graph and every graph its nodes hold, with their counts."""
    counts = {}
    for n in graph.node:
        if n.op_type in wanted:
            counts[n.op_type] = counts.get(n.op_type, 0) + 1
        for a in n.attribute:
            for g in ([a.g] if a.HasField("g") else []) + list(a.graphs):
                for kind, count in kinds(g, wanted).items():
                    counts[kind] = counts.get(kind, 0) + count
    return counts
