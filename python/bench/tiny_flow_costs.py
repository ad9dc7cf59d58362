"""Each step of the Python flow on tiny Conv/Relu/Add/MatMul models of 1, 3 and 20 nodes (input 1x8x16x16), where
fixed costs dominate: Calibrator of the model given as an onnx.ModelProto, as a path and as bytes, collect_data of
1 and 8 samples, compute_range, quantize, the IR's bytes and Graphviz, placement, run_on_host per call, run_float
and evaluate of 1 sample, search_keep_float over 3 + 3 samples and npu_eval end to end with 1 + 1 samples.
Medians (and ranges) of REPEATS calls in this one process, wall time, us. Run by hand, pinned to one core, not a test:
PYTHONPATH=build/python taskset -c 11 /usr/bin/python3 python/bench/tiny_flow_costs.py [REPEATS] [--only NAME]"""
import pathlib
import subprocess
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from tiny_model_costs import MIN_MAX, NPU_EVAL, arguments, line, timed

DIMS = (1, 8, 16, 16)


def make_model(nodes, initializers):
    graph = helper.make_graph(nodes, "tiny", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(DIMS))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(DIMS))], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def chain(count, rng):
    """count nodes cycling Conv, Relu, Add (of the block's input), MatMul; the last one writes y."""
    nodes, inits, current, block_input = [], [], "x", "x"
    kinds = ["Conv", "Relu", "Add", "MatMul"]
    for i in range(count):
        kind = kinds[i % 4]
        out = "y" if i == count - 1 else "t{}".format(i)
        if kind == "Conv":
            w = "w{}".format(i)
            inits.append(numpy_helper.from_array(rng.normal(0, 0.2, (8, 8, 3, 3)).astype(np.float32), w))
            nodes.append(helper.make_node("Conv", [current, w], [out], name="conv{}".format(i), pads=[1, 1, 1, 1]))
            block_input = current
        elif kind == "Relu":
            nodes.append(helper.make_node("Relu", [current], [out], name="relu{}".format(i)))
        elif kind == "Add":
            nodes.append(helper.make_node("Add", [current, block_input], [out], name="add{}".format(i)))
        else:
            m = "m{}".format(i)
            inits.append(numpy_helper.from_array(rng.normal(0, 0.25, (16, 16)).astype(np.float32), m))
            nodes.append(helper.make_node("MatMul", [current, m], [out], name="mm{}".format(i)))
        current = out
    return make_model(nodes, inits)


def steps(name, m, repeats):
    rng = np.random.default_rng(1)
    samples = [{"x": rng.random(DIMS, dtype=np.float32)} for _ in range(8)]
    print(name)
    # bytes are taken as they are; the path and bytes roads get the shapes the ModelProto road infers itself
    serialized = onnx.shape_inference.infer_shapes(m).SerializeToString()
    line("Calibrator()", timed(repeats, lambda: q.Calibrator(m, MIN_MAX)))
    line("Calibrator(bytes)", timed(repeats, lambda: q.Calibrator(serialized, MIN_MAX)))
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "m.onnx"
        path.write_bytes(serialized)
        line("Calibrator(path)", timed(repeats, lambda: q.Calibrator(str(path), MIN_MAX)))
    c = q.Calibrator(m, MIN_MAX)
    line("collect_data 1", timed(repeats, lambda: c.collect_data(samples[:1])))
    line("collect_data 8", timed(repeats, lambda: c.collect_data(samples)))
    line("compute_range", timed(repeats, c.compute_range))
    ranges = c.compute_range()
    line("quantize", timed(repeats, lambda: q.quantize(m, ranges)))
    graph = q.quantize(m, ranges)
    line("bytes(graph)", timed(repeats, lambda: bytes(graph)))
    line("graph._to_dot()", timed(repeats, graph._to_dot))
    line("placement", timed(repeats, lambda: q.placement(graph)))
    q.run_on_host(graph, samples[0])
    line("run_on_host", timed(repeats * 5, lambda: q.run_on_host(graph, samples[0])))
    line("run_float 1 sample", timed(repeats, lambda: q.run_float(m, samples[:1])))
    line("evaluate 1 sample", timed(repeats, lambda: q.evaluate(graph, m, samples[:1])))
    line("search_keep_float 3 + 3",
         timed(max(3, repeats // 10), lambda: q.search_keep_float(m, samples[:3], MIN_MAX, evaluation=samples[3:6])))
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "m.onnx"
        path.write_bytes(m.SerializeToString())
        command = [str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "1", "--evaluation", "1"]
        line("npu_eval 1 + 1 (process)",
             timed(max(3, repeats // 10), lambda: subprocess.run(command, capture_output=True, check=True)))


def main():
    repeats, only = arguments("--only", 200)
    rng = np.random.default_rng(0)
    for count in (1, 3, 20):
        name = "{}-node".format(count)
        m = chain(count, rng)
        if only is None or only == name:
            steps(name, m, repeats)


if __name__ == "__main__":
    main()
