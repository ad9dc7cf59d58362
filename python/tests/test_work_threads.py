"""The threads the module's work runs on (collect_data's collection, evaluate, run_float, search_keep_float): kept from
one call to the next, one more only for a call that starts while another runs, and none carried into a child of
fork."""
import subprocess
import sys
import threading
import os

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

MODEL = r"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

def conv_model():
    w = numpy_helper.from_array(np.random.default_rng(0).normal(0, 0.5, (4, 3, 3, 3)).astype(np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[1, 1, 1, 1])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])

samples = [{"x": np.random.default_rng(k).random((1, 3, 8, 8), dtype=np.float32)} for k in range(4)]
"""
exec(MODEL)


SEQUENCE = MODEL + r"""
import quorvia_quantizer_impl as q
m = conv_model()
calibrator = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
counts = [q._work_threads_started()]
calibrator.collect_data(samples)
counts.append(q._work_threads_started())
graph = q.quantize(m, calibrator.compute_range())
first = (q.run_float(m, samples[:1])[0][0].tobytes(), q.evaluate(graph, m, samples[:2]))
counts.append(q._work_threads_started())
for _ in range(5):
    calibrator.collect_data(samples)
    assert (q.run_float(m, samples[:1])[0][0].tobytes(), q.evaluate(graph, m, samples[:2])) == first
q.search_keep_float(m, samples[:2], evaluation=samples[2:])
counts.append(q._work_threads_started())
print(counts)
"""


def test_calls_one_after_another_run_on_kept_threads_with_the_same_results():
    # In a fresh process: the collection starts one thread, which the calls after it take in turn.
    run = subprocess.run([sys.executable, "-c", SEQUENCE], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "[0, 1, 1, 1]"), run.stdout + run.stderr


def test_a_call_while_another_waits_in_its_metric_runs_beside_it():
    # The search's metric holds its call's thread until the run_float beside it has ended: calls that shared one
    # thread would wait for each other for ever.
    m = conv_model()
    other_done = threading.Event()
    results = {}

    def metric(outputs, float_outputs):
        other_done.wait(60)
        return -float(np.mean([np.abs(o[0] - f[0]).mean() for o, f in zip(outputs, float_outputs)]))

    def search():
        results["search"] = q.search_keep_float(m, samples[:2], evaluation=samples[2:], candidates=1, metric=metric,
                                                max_drop=0)
    searching = threading.Thread(target=search)
    searching.start()
    try:
        results["float"] = q.run_float(m, samples[:1])
    finally:
        other_done.set()
        searching.join(120)
    assert not searching.is_alive() and set(results) == {"search", "float"}
    assert results["float"][0][0].tobytes() == q.run_float(m, samples[:1])[0][0].tobytes()


FORKED = MODEL + r"""
import os, sys
import quorvia_quantizer_impl as q
m = conv_model()
expected = q.run_float(m, samples[:1])[0][0].tobytes()
pid = os.fork()
if pid == 0:
    os._exit(0 if q.run_float(m, samples[:1])[0][0].tobytes() == expected else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.skipif("tsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer ends a child of a multi-threaded fork that starts a thread")
def test_a_child_of_fork_starts_its_own_thread_for_its_calls():
    run = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "0"), run.stdout + run.stderr
