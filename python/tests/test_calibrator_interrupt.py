"""Ctrl-C stops Calibrator.collect_data (in a run that would not end for years, and between the
samples of a long list), Calibrator.compute_range between tensors and quantize between passes.
Each runs in a child process that is sent SIGINT."""
import os
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import sys, time
import numpy as np
import onnx
from onnx import TensorProto, helper
import quorvia_quantizer_impl as q

def model(nodes, inputs, outputs):
    graph = helper.make_graph(nodes, "g", inputs, outputs)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    return onnx.shape_inference.infer_shapes(m).SerializeToString()

f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
kind = sys.argv[1]
if kind == "loop":
    # y = x + 10^15 ones, one Add per iteration of a Loop.
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]), helper.make_node("Add", ["v_in", "v_in"], ["v_out"])],
        "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []), f("v_in", [1, 4])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []), f("v_out", [1, 4])])
    nodes = [
        helper.make_node("Constant", [], ["trips"], value=helper.make_tensor("t", TensorProto.INT64, [], [10**15])),
        helper.make_node("Constant", [], ["cond"], value=helper.make_tensor("c", TensorProto.BOOL, [], [True])),
        helper.make_node("Loop", ["trips", "cond", "x"], ["y"], body=body),
    ]
    calibrator = q.Calibrator(model(nodes, [f("x", [1, 4])], [f("y", [1, 4])]), q.CalibrationMethod.MIN_MAX_ASYM)
    samples = [[np.zeros((1, 4), np.float32)]]
else:
    # A MatMul chain that takes a few milliseconds a sample, over 10,000 samples (one array).
    size = 384
    nodes = [helper.make_node("MatMul", ["x" if k == 0 else "h%d" % (k - 1), "x"], ["h%d" % k]) for k in range(8)]
    calibrator = q.Calibrator(model(nodes, [f("x", [size, size])], [f("h7", [size, size])]),
                              q.CalibrationMethod.MIN_MAX_ASYM)
    samples = [[np.full((size, size), 1e-3, np.float32)]] * 10000
print("collecting", flush=True)
try:
    calibrator.collect_data(samples)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # The object is free again and keeps what it collected before the interrupt.
    calibrator.compute_range()
    print("usable", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def interrupt_child(kind, wait_after_start):
    """Starts the child, sends SIGINT a while after it started collecting; (seconds from the
    interrupt to the child's end, exit code, output)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        line = child.stdout.readline()
        assert line.strip() == "collecting", line + child.stderr.read()
        time.sleep(wait_after_start)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=60)
        return time.monotonic() - sent, child.returncode, out + err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("kind", ["loop", "samples"])
def test_ctrl_c_stops_collect_data_within_a_second(kind):
    elapsed, code, output = interrupt_child(kind, 1.5)
    assert code == 3, output
    assert "interrupted" in output and "usable" in output and "finished" not in output, output
    # About a second: the poll runs every 100 ms, then the runs under way end at their next node
    # (the bound leaves room for a slow machine; the whole collection takes far longer).
    assert elapsed < 5.0, (elapsed, output)


# compute_range and quantize over a chain of small activations: compute_range takes up each tensor
# in turn, quantize's passes walk the whole chain. The child times one whole call, prints it, and
# makes the call again for the interrupt.
RANGES_AND_QUANTIZE = r"""
import sys, time
import numpy as np
import onnx
from onnx import TensorProto, helper
import quorvia_quantizer_impl as q

kind, n = sys.argv[1], int(sys.argv[2])
f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
names = ["x"] + ["h%d" % k for k in range(n)]
nodes = [helper.make_node("Relu" if k % 2 else "Sigmoid", [names[k]], [names[k + 1]]) for k in range(n)]
graph = helper.make_graph(nodes, "g", [f("x", [1, 8, 4, 4])], [f(names[-1], [1, 8, 4, 4])])
m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 7
model = onnx.shape_inference.infer_shapes(m).SerializeToString()
calibrator = q.Calibrator(model, q.CalibrationMethod.ENTROPY_ASYM)
calibrator.collect_data([[np.linspace(-2, 2, 128, dtype=np.float32).reshape(1, 8, 4, 4)]])
ranges = calibrator.compute_range()
work = calibrator.compute_range if kind == "compute_range" else lambda: q.quantize(model, ranges)
start = time.monotonic()
work()
print("whole %f" % (time.monotonic() - start), flush=True)
try:
    work()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # What the calibrator computed stays as it was.
    print("same" if calibrator.compute_range() == ranges else "changed", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


# Each call takes about half a second or more, so that the wake-up of a loaded machine stays well
# within the bound below (at 2000 tensors compute_range took 0.17 s, a bound of 85 ms).
@pytest.mark.parametrize("kind,n", [("compute_range", 8000), ("quantize", 1200)])
def test_ctrl_c_stops_compute_range_and_quantize_before_they_end(kind, n):
    child = subprocess.Popen([sys.executable, "-c", RANGES_AND_QUANTIZE, kind, str(n)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        line = child.stdout.readline()
        assert line.startswith("whole "), line + child.stderr.read()
        whole = float(line.split()[1])
        # A fifth into the second call: compute_range is among its tensors, quantize in its first
        # long pass. Either must stop well before the call would have ended.
        time.sleep(whole / 5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline()
        elapsed = time.monotonic() - sent
        out, err = child.communicate(timeout=120)
        assert line.strip() == "interrupted" and child.returncode == 3, line + out + err
        assert out.split() == ["same"], out + err
        assert elapsed < whole / 2, (elapsed, whole)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
