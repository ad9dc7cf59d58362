"""Ctrl-C stops run_on_host between operators, as it stops Calibrator.collect_data between samples: the
child times one whole run of a chain of convolutions, prints it, and runs again for the interrupt."""
import os
import signal
import subprocess
import sys
import time

CHILD = r"""
import sys, time
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

n, size = int(sys.argv[1]), int(sys.argv[2])
f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
names = ["x"] + ["h%d" % k for k in range(n)]
w = numpy_helper.from_array(np.full((4, 4, 3, 3), 1.0 / 36, np.float32), "w")
nodes = [helper.make_node("Conv", [names[k], "w"], [names[k + 1]], pads=[1, 1, 1, 1]) for k in range(n)]
graph = helper.make_graph(nodes, "g", [f("x", [1, 4, size, size])], [f(names[-1], [1, 4, size, size])],
                          initializer=[w])
m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 7
model = onnx.shape_inference.infer_shapes(m).SerializeToString()
x = np.random.default_rng(0).random((1, 4, size, size), dtype=np.float32)
calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
calibrator.collect_data([[x]])
graph = q.quantize(model, calibrator.compute_range())
q.run_on_host(graph, [x])  # plans the run
start = time.monotonic()
first = q.run_on_host(graph, [x])
print("whole %f" % (time.monotonic() - start), flush=True)
try:
    q.run_on_host(graph, [x])
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # Only the records of the interrupted run before this line count.
    # The planned run serves the next call as before.
    again = q.run_on_host(graph, [x])
    print("same" if all(np.array_equal(a, b) for a, b in zip(again, first)) else "changed", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def test_ctrl_c_stops_run_on_host_between_operators():
    # Eighty convolutions of about 15 ms each: a run of more than a second, each operator a small
    # part of it. The executor's trace records each operator it computes, so the records between the
    # timed run and the interrupt count what the interrupted run did before it stopped.
    n = 80
    env = dict(os.environ, NPU_LOG="npu_executor_common::operator::calculate=trace")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(n), "768"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = child.stdout.readline()
        while line and not line.startswith("whole "):
            line = child.stdout.readline()
        assert line.startswith("whole "), line + child.stderr.read()
        time.sleep(float(line.split()[1]) / 5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        assert child.returncode == 3, out + err
        interrupted, _, rest = out.partition("interrupted\n")
        assert rest.split("\n")[-2:] == ["same", ""], out + err
        # It stopped between operators, before the run's end.
        computed = interrupted.count("for calculate Conv2d")
        assert 0 < computed < n, (computed, out + err)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
