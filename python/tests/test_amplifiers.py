"""Models of a few kilobytes whose constant nodes would make gigabytes: both tools refuse them before any session."""
import onnx
import quorvia_quantizer_impl as q
import pytest
from onnx import TensorProto, helper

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


@pytest.mark.parametrize("kind,nodes", [("Expand", "61 Expand nodes"), ("Range", "99 Range nodes"),
                                        ("Tile", "62 Tile nodes"), ("Concat", "63 Concat nodes")])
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
