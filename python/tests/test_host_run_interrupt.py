"""Ctrl-C stops run_on_host between operators, as it stops Calibrator.collect_data between samples: the
child runs a chain of convolutions whole, then again with SIGINT sent once the run has computed an operator."""
import os
import subprocess
import sys

from conftest import INTERRUPTED_INSIDE

CHILD = INTERRUPTED_INSIDE + r"""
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
first = q.run_on_host(graph, [x])
# Every line, the executor's trace among them, goes through a pipe that a thread reads in order: the
# first operator computed after a "try" line says the run is under way, and the signal follows it.
real_stdout = os.dup(1)
lines_in, lines_out = os.pipe()
os.dup2(lines_out, 1)
os.close(lines_out)
begun = threading.Event()

def forward():
    armed = False
    with os.fdopen(lines_in, "rb") as lines:
        for line in lines:
            os.write(real_stdout, line)
            if line == b"try\n":
                armed = True
            elif armed and b"for calculate Conv2d" in line:
                armed = False
                begun.set()

forwarder = threading.Thread(target=forward, daemon=True)
forwarder.start()

def attempt():
    print("try", flush=True)
    q.run_on_host(graph, [x])

print("interrupting", flush=True)
# A signal that finds the run ended (a loaded machine kept the thread from it) is tried again.
interrupted, end = interrupted_inside(attempt, "run_on_host", tries=3, begun=begun)
print("interrupted" if interrupted else "finished", end, flush=True)
# The planned run serves the next call as before.
again = q.run_on_host(graph, [x])
print("same" if all(np.array_equal(a, b) for a, b in zip(again, first)) else "changed", flush=True)
sys.stdout.flush()
os.close(1)  # the forwarder's end of input: every line is out once it has ended
forwarder.join()
"""


def test_ctrl_c_stops_run_on_host_between_operators():
    # Eighty convolutions of about 15 ms each, each operator a small part of the run. The executor's
    # trace records each operator it computes, so the records between the two marks count what the
    # interrupted run did before it stopped.
    n = 80
    env = dict(os.environ, NPU_LOG="npu_executor_common::operator::calculate=trace")
    # The timeout only guards against a hang.
    child = subprocess.run([sys.executable, "-c", CHILD, str(n), "768"], capture_output=True, text=True, env=env,
                           timeout=300)
    out = child.stdout
    assert child.returncode == 0, out + child.stderr
    _, _, rest = out.partition("interrupting\n")
    tries, _, after = rest.partition("interrupted c_exception\n")
    assert after.split("\n")[-2:] == ["same", ""], out + child.stderr
    # It stopped between operators: after the one whose line sent the signal, before the run's end.
    computed = tries.split("try\n")[-1].count("for calculate Conv2d")
    assert 1 <= computed < n, (computed, out + child.stderr)
