"""Ctrl-C stops Calibrator.collect_data (in a run that would not end for years, and between the
samples of a long list), Calibrator.compute_range between tensors and quantize between passes.
Each runs in a child process that sends itself SIGINT while the call works; the call must end with
KeyboardInterrupt before its work is done (shown by what it did, never by the clock)."""
import os
import subprocess
import sys

import pytest

from conftest import INTERRUPTED_INSIDE

CHILD = INTERRUPTED_INSIDE + r"""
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
taken = 0
if kind in ("loop", "asked"):
    # y = x + 10^15 ones, one Add per iteration of a Loop: one sample that never ends.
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
    total = 1
    sample = np.zeros((1, 4), np.float32)
else:
    # A MatMul chain that takes a few milliseconds a sample, over 10,000 samples.
    size = 384
    nodes = [helper.make_node("MatMul", ["x" if k == 0 else "h%d" % (k - 1), "x"], ["h%d" % k]) for k in range(8)]
    calibrator = q.Calibrator(model(nodes, [f("x", [size, size])], [f("h7", [size, size])]),
                              q.CalibrationMethod.MIN_MAX_ASYM)
    total = 10000
    sample = np.full((size, size), 1e-3, np.float32)

def samples():
    # Counts the samples the call asked for: the collection asks for the next one only when it needs it.
    global taken
    for _ in range(total):
        taken += 1
        yield [sample]
    if kind == "asked":
        # Ctrl-C lands while the collection asks for the sample after the one that never ends: the
        # interpreter raises it here, in the data set's own code, not at the collection's next check.
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100):
            pass

if kind == "asked":
    try:
        calibrator.collect_data(samples())
        interrupted, end = False, "c_return"
    except KeyboardInterrupt:
        interrupted, end = True, "c_exception"
else:
    interrupted, end = interrupted_inside(lambda: calibrator.collect_data(samples()), "collect_data")
print("interrupted" if interrupted else "finished", end, flush=True)
print("asked for %d of %d samples" % (taken, total), flush=True)
# The object is free again and keeps what it collected before the interrupt.
calibrator.compute_range()
print("usable", flush=True)
"""


def run_child(script, *args):
    # The timeout only guards against a hang: an interrupted call ends long before it.
    child = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                           env=dict(os.environ), timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout.splitlines()


# "asked": the next sample is asked for while the first runs only with two runs in flight.
@pytest.mark.parametrize("kind", ["loop", "samples",
                                  pytest.param("asked", marks=pytest.mark.skipif(
                                      len(os.sched_getaffinity(0)) < 2,
                                      reason="one run in flight asks for no sample while the first runs"))])
def test_ctrl_c_stops_collect_data_before_its_samples_end(kind):
    lines = run_child(CHILD, kind)
    assert lines[0] == "interrupted c_exception" and lines[2] == "usable", lines
    taken, total = map(int, lines[1].split()[2::2])
    # The loop's one sample never ends; the list stops with most of its samples never asked for.
    assert taken <= 1 if kind != "samples" else taken < total, lines


# compute_range and quantize over a chain of small activations: compute_range takes up each tensor
# in turn, quantize's passes walk the whole chain.
RANGES_AND_QUANTIZE = INTERRUPTED_INSIDE + r"""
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
# Both end in tens of milliseconds: tried again while the Ctrl-C comes after the call has ended.
interrupted, end = interrupted_inside(work, kind, tries=20)
print("interrupted" if interrupted else "finished", end, flush=True)
# What the calibrator computed stays as it was.
print("same" if calibrator.compute_range() == ranges else "changed", flush=True)
"""


@pytest.mark.parametrize("kind,n", [("compute_range", 8000), ("quantize", 1200)])
def test_ctrl_c_stops_compute_range_and_quantize_before_they_end(kind, n):
    assert run_child(RANGES_AND_QUANTIZE, kind, n) == ["interrupted c_exception", "same"]
