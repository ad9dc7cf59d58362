"""The Calibrator computes without the GIL: the caller's other Python threads run while a sample is
collected, several Calibrators collect side by side, and two threads calling one Calibrator take
turns (the figures are those of the same calls one after another). How much faster side by side is
measured in python/bench/calibrator_threads_bench.py, not here: a busy machine's timing proves
nothing."""
import subprocess
import sys
import threading

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q
from conftest import LOOP_MODEL
from quorvia_quantizer_impl import CalibrationMethod as CM


def matmul_chain(size, depth=6):
    """x -> x @ x -> (.) @ x -> ...: a few milliseconds of ONNX Runtime per sample."""
    f = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [size, size])
    names = ["x"] + ["h%d" % k for k in range(depth)]
    nodes = [helper.make_node("MatMul", [names[k], "x"], [names[k + 1]]) for k in range(depth)]
    graph = helper.make_graph(nodes, "g", [f("x")], [f(names[-1])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    return onnx.shape_inference.infer_shapes(m).SerializeToString()


MODEL = matmul_chain(256)


def sample(seed):
    return [np.random.default_rng(seed).uniform(-0.06, 0.06, (256, 256)).astype(np.float32)]


# The other thread can take the GIL only where collect_data gives it up (a switch interval longer than the test: this
# thread's Python never hands it over), and it is released from its wait once the one sample, whose Loop never ends
# on its own, has been handed over: it then runs while that sample's run is under way, and it alone ends the run, by
# the Ctrl-C it sends. Holding the GIL while the sample runs, collect_data would wait for ever.
WHILE_IT_RUNS = LOOP_MODEL + r"""
import os, signal, threading
calibrator = q.Calibrator(matmul_loop(1 << 40), q.CalibrationMethod.MIN_MAX_ASYM)
sample = [np.random.default_rng(0).random((256, 256), dtype=np.float32)]
handed, seen = threading.Event(), []

def samples():
    handed.set()
    yield sample

def other():
    handed.wait()
    # What this thread saw when it ran: the samples the call had asked for, and whether it had returned.
    seen.append((len(asked), returned))
    os.kill(os.getpid(), signal.SIGINT)

asked, returned = [], False
thread = threading.Thread(target=other)
sys.setswitchinterval(1000.0)
thread.start()
try:
    calibrator.collect_data(asked.append(1) or s for s in samples())
    returned = True
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
thread.join()
print(seen, flush=True)
"""


def test_another_thread_runs_while_collect_data_computes():
    try:
        run = subprocess.run([sys.executable, "-c", WHILE_IT_RUNS], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as stopped:
        raise AssertionError("the other thread never ran while the sample ran: collect_data holds the GIL "
                             "({})".format(stopped.stderr)) from None
    assert (run.returncode, run.stdout.splitlines()) == (0, ["interrupted", "[(1, False)]"]), (run.stdout, run.stderr)


SEEDS = [[10 * k + j for j in range(5)] for k in range(8)]


def collect(calibrator, seeds):
    for seed in seeds:
        calibrator.collect_data([sample(seed)])


def test_eight_calibrators_on_eight_threads_give_the_figures_of_the_same_calls_in_turn():
    alone = []
    for s in SEEDS:
        calibrator = q.Calibrator(MODEL, CM.MIN_MAX_ASYM)
        collect(calibrator, s)
        alone.append(calibrator.compute_range())
    calibrators = [q.Calibrator(MODEL, CM.MIN_MAX_ASYM) for _ in SEEDS]
    threads = [threading.Thread(target=collect, args=(c, s)) for c, s in zip(calibrators, SEEDS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [c.compute_range() for c in calibrators] == alone


@pytest.mark.parametrize("method", [CM.MIN_MAX_ASYM, CM.PERCENTILE_ASYM])
def test_two_threads_on_one_calibrator_take_turns(method):
    first, second = [sample(k) for k in range(6)], [sample(k) for k in range(6, 12)]
    expected = q.Calibrator(MODEL, method)
    expected.collect_data(first)
    expected.collect_data(second)
    # A histogram method's figures depend on the order of the calls: either order is right.
    other = q.Calibrator(MODEL, method)
    other.collect_data(second)
    other.collect_data(first)

    shared = q.Calibrator(MODEL, method)
    failures = []

    def run(samples):
        try:
            shared.collect_data(samples)
        except Exception as error:  # pragma: no cover - the assertion shows it
            failures.append(error)

    threads = [threading.Thread(target=run, args=(s,)) for s in (first, second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert shared.compute_range() in (expected.compute_range(), other.compute_range())
