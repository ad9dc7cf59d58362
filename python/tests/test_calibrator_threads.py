"""The Calibrator computes without the GIL: the caller's other Python threads run while a sample is
collected, several Calibrators collect side by side, and two threads calling one Calibrator take
turns (the figures are those of the same calls one after another). How much faster side by side is
measured in python/bench/calibrator_threads_bench.py, not here: a busy machine's timing proves
nothing."""
import sys
import threading
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q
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


def test_another_thread_runs_while_collect_data_computes():
    calibrator = q.Calibrator(MODEL, CM.MIN_MAX_ASYM)
    pool = [sample(k) for k in range(4)]
    runs, seen, stop = [0], [], threading.Event()

    def counter():
        while not stop.is_set():
            runs[0] += 1
            time.sleep(0.0005)  # gives the GIL back between its runs

    def samples():
        # The counter's figure each time the call asks for a sample.
        for k in range(160):
            seen.append(runs[0])
            yield pool[k % 4]

    # With a switch interval longer than the test the counter takes the GIL only when its holder
    # gives it up: while this thread runs Python it never does, so the counter moves only where the
    # call leaves the GIL. Holding it while a sample computes, every figure would be the same.
    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    thread.start()
    sys.setswitchinterval(1000.0)
    try:
        calibrator.collect_data(samples())
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()
    moves = sum(b > a for a, b in zip(seen, seen[1:]))
    assert len(seen) == 160 and moves >= 2, seen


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
