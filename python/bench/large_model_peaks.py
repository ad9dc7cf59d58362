"""Models of many weights: the peak a step holds beyond what was resident before it, in times the
weights (four MatMul by 2048 x 2048 constants: 64 MiB, as initializers or as Constant nodes), for
quantize and the Calibrator (made, and made then collecting a sample and computing ranges) given the model by
path or as a message, and load_ranges of a file of
another model (which looks at the model a second time), each step in a process of its own. Run by hand, not a test (a peak
depends on the allocator and ONNX Runtime's version):
  PYTHONPATH=build/python /usr/bin/python3 python/bench/large_model_peaks.py
Two builds compared, each step's process run under /usr/bin/time -v, the builds interleaved, pinned to one core
(the maximum resident set of the whole process beside the step's own peak):
  /usr/bin/python3 python/bench/large_model_peaks.py --builds OLD/build/python NEW/build/python --core 6"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WEIGHTS = 4 * 2048 * 2048 * 4

PEAK = """
import sys, onnx, numpy as np, quorvia_quantizer_impl as q
def status(key):
    return int(open("/proc/self/status").read().split(key + ":")[1].split()[0]) << 10
path, given, step, other = sys.argv[1:]
c = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_SYM)
c.collect_data([[np.ones((1, 8, 2048), np.float32)]])
ranges = c.compute_range()
del c
model = onnx.load(path) if given == "message" else path
if step == "load_ranges":
    kept = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
open("/proc/self/clear_refs", "w").write("5")  # the peak from here
before = status("VmRSS")
if step == "quantize":
    kept = q.quantize(model, ranges)
elif step == "calibrator":
    kept = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
elif step == "calibration":
    kept = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
    kept.collect_data([[np.ones((1, 8, 2048), np.float32)]])
    kept.compute_range()
else:
    try:
        kept.load_ranges(other)
    except ValueError:
        pass
print(status("VmHWM") - before)
"""


def model(path, constants):
    rng = np.random.default_rng(0)
    nodes, weights = [], []
    for i in range(4):
        weight = numpy_helper.from_array((rng.standard_normal((2048, 2048)) / 64).astype(np.float32), f"w{i}")
        if constants:
            nodes.append(helper.make_node("Constant", [], [f"w{i}"], name=f"constant{i}", value=weight))
        else:
            weights.append(weight)
        nodes.append(helper.make_node("MatMul", ["x" if i == 0 else f"m{i - 1}", f"w{i}"], [f"m{i}"], name=f"matmul{i}"))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 2048])],
                              [helper.make_tensor_value_info("m3", TensorProto.FLOAT, [1, 8, 2048])], weights)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def other_ranges(folder):
    """A ranges file of a one-node model: load_ranges refuses it for the large one."""
    import quorvia_quantizer_impl as q
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    c = q.Calibrator(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), q.CalibrationMethod.MIN_MAX_SYM)
    c.keep_all_methods()
    c.collect_data([[np.ones((1, 4), np.float32)]])
    path = os.path.join(folder, "other.ranges")
    c.save_ranges(path)
    return path


def step_peak(build, core, path, given, step, other):
    """The step's peak beyond what was resident before it and, under --builds, the process's maximum resident set
    as /usr/bin/time -v gives it."""
    command = [sys.executable, "-c", PEAK, path, given, step, other]
    if build is None:
        result = subprocess.run(command, capture_output=True, text=True, check=True)
        return int(result.stdout.split()[-1]), None
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    result = subprocess.run(["taskset", "-c", str(core), "/usr/bin/time", "-v"] + command, capture_output=True,
                            text=True, check=True, env=env)
    rss = next(line for line in result.stderr.splitlines() if "Maximum resident set size" in line)
    return int(result.stdout.split()[-1]), int(rss.split()[-1]) << 10


def main():
    builds = [None]
    core = 0
    if "--builds" in sys.argv:
        at = sys.argv.index("--builds")
        builds = sys.argv[at + 1:at + 3]
        core = int(sys.argv[sys.argv.index("--core") + 1]) if "--core" in sys.argv else 0
    with tempfile.TemporaryDirectory() as folder:
        if builds[0] is not None:
            sys.path.insert(0, os.path.abspath(builds[0]))
        other = other_ranges(folder)
        for weights in ("initializers", "constants"):
            path = os.path.join(folder, f"{weights}.onnx")
            model(path, weights == "constants")
            for step in ("quantize", "calibrator", "calibration", "load_ranges"):
                for given in ("path", "message"):
                    figures = []
                    for build in builds:  # interleaved: one step of each build in turn
                        peak, rss = step_peak(build, core, path, given, step, other)
                        figures.append(f"{peak / WEIGHTS:.2f} times the weights at its peak" +
                                       ("" if rss is None else f" (process {rss / WEIGHTS:.2f})"))
                    print(f"weights as {weights}, {step} given a {given}: " + "; ".join(
                        figures if len(builds) == 1 else [f"{b}: {f}" for b, f in zip(("old", "new"), figures)]))


if __name__ == "__main__":
    main()
