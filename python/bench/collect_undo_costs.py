"""collect_data on a fresh Calibrator (made outside the timer) where a sample's states are saved for its undo and
where they are not: a one-Conv model (1 / 10 / 100 samples) and a four-Conv model (10), whole and in groups of node
outputs (NPU_CALIBRATION_MEMORY: each part but the last saves the states it feeds, a histogram's bins copied),
MIN_MAX and two histogram methods. Builds run interleaved, round by round, each round from a fresh copy of each
build's module and the side run first alternating; prints per row the median of the rounds' medians and their range.
Run by hand, pinned to one core, not a test:
taskset -c 7 /usr/bin/python3 python/bench/collect_undo_costs.py BUILD[,BUILD...] [ROUNDS] [REPEATS]"""
import glob
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODELS = (("one Conv", "one_conv", "", (1, 10, 100)), ("four Convs", "four_convs", "", (10,)),
          ("four Convs in groups", "four_convs", "150K", (10,)), ("one Conv in groups", "one_conv", "1K", (100,)))
METHODS = ("MIN_MAX_ASYM", "ENTROPY_ASYM", "PERCENTILE_SYM")


def one_conv(np, onnx, helper, numpy_helper, TensorProto):
    w = numpy_helper.from_array(np.random.default_rng(0).normal(0, 0.5, (4, 3, 3, 3)).astype(np.float32), "w")
    g = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[1, 1, 1, 1])], "tiny",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), (1, 3, 8, 8)


def four_convs(np, onnx, helper, numpy_helper, TensorProto):
    rng = np.random.default_rng(0)
    inits, nodes, c, prev = [], [], 3, "x"
    for i, co in enumerate([16, 32, 32, 64]):
        inits.append(numpy_helper.from_array(rng.normal(0, 0.3, (co, c, 3, 3)).astype(np.float32), "w%d" % i))
        inits.append(numpy_helper.from_array(rng.normal(0, 0.1, (co,)).astype(np.float32), "b%d" % i))
        nodes.append(helper.make_node("Conv", [prev, "w%d" % i, "b%d" % i], ["c%d" % i], pads=[1, 1, 1, 1],
                                      strides=[2, 2] if i % 2 else [1, 1]))
        nodes.append(helper.make_node("Relu", ["c%d" % i], ["r%d" % i]))
        prev, c = "r%d" % i, co
    nodes.append(helper.make_node("GlobalAveragePool", [prev], ["y"]))
    g = helper.make_graph(nodes, "medium", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 32, 32])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 1, 1])], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])), \
        (1, 3, 32, 32)


def side(repeats):
    """This process's rows {row: median us}, through the module on PYTHONPATH."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    import quorvia_quantizer_impl as q
    out = {}
    for name, make, memory, counts in MODELS:
        model, dims = globals()[make](np, onnx, helper, numpy_helper, TensorProto)
        model = model.SerializeToString()
        os.environ["NPU_CALIBRATION_MEMORY"] = memory
        rng = np.random.default_rng(1)
        samples = [{"x": (rng.random(dims) - 0.3).astype(np.float32)} for _ in range(max(counts))]
        if memory:
            c = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
            c.collect_data(samples[:1])
            assert "groups" in c._groups_text(), c._groups_text()
        for method in METHODS:
            for n in counts:
                times = []
                for _ in range(repeats):
                    c = q.Calibrator(model, getattr(q.CalibrationMethod, method))
                    start = time.perf_counter()
                    c.collect_data(samples[:n])
                    times.append(time.perf_counter() - start)
                out["{} {} {}".format(name, method, n)] = statistics.median(times) * 1e6
    return out


def main():
    if sys.argv[1] == "--side":
        print(json.dumps(side(int(sys.argv[2]))))
        return
    builds = [pathlib.Path(b).resolve() for b in sys.argv[1].split(",")]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 31
    results = {b: [] for b in builds}
    for r in range(rounds):
        for build in builds if r % 2 == 0 else builds[::-1]:
            copy = tempfile.mkdtemp()
            try:
                for so in glob.glob(str(build / "python" / "quorvia_quantizer_impl*.so")):
                    shutil.copy2(so, copy)
                out = subprocess.run([sys.executable, __file__, "--side", str(repeats)], env=dict(os.environ, PYTHONPATH=copy),
                                     check=True, capture_output=True, text=True).stdout
            finally:
                shutil.rmtree(copy)
            results[build].append(json.loads(out))
    print("{:<36}".format("row (us)") + "".join("{:>28}".format(str(b)[-26:]) for b in builds))
    for row in results[builds[0]][0]:
        cells = []
        for build in builds:
            v = [x[row] for x in results[build]]
            cells.append("{:9.1f} ({:.1f}-{:.1f})".format(statistics.median(v), min(v), max(v)))
        print("{:<36}".format(row) + "".join("{:>28}".format(c) for c in cells))


if __name__ == "__main__":
    main()
