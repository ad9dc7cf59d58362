"""Ctrl-C stops the evaluation engine's calls (evaluate, search_keep_float), npu_eval and the main job: each
ends with KeyboardInterrupt or one line and exit 130, leaving no partial file. Every call runs in a child process
that is sent SIGINT while it works: once a line of the child says the work is under way, never after a wait, so that a
busy machine can neither make the signal come too early nor too late."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import quorvia_quantizer_impl as q
from conftest import LOOP_MODEL, NODE_TESTS, SOURCE_DIR

# A chain of 3x3 convolutions over 16 channels: some milliseconds a sample on the host, so that a call over many
# samples takes seconds.
MODEL = r"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

def conv_chain(layers, size):
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    names = ["x"] + ["h%d" % k for k in range(layers)]
    w = numpy_helper.from_array(np.random.default_rng(0).random((16, 16, 3, 3), dtype=np.float32) / 72, "w")
    nodes = [helper.make_node("Conv", [names[k], "w"], [names[k + 1]], pads=[1, 1, 1, 1], name="conv%d" % k)
             for k in range(layers)]
    graph = helper.make_graph(nodes, "g", [f("x", [1, 16, size, size])], [f(names[-1], [1, 16, size, size])],
                              initializer=[w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)
"""

CHILD = MODEL + r"""
import sys
import quorvia_quantizer_impl as q

call, count = sys.argv[1], int(sys.argv[2])
model = conv_chain(20, 32).SerializeToString()
rng = np.random.default_rng(0)
samples = [[rng.random((1, 16, 32, 32), dtype=np.float32)] for _ in range(count)]
calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
calibrator.collect_data(samples[:2])
graph = q.quantize(model, calibrator.compute_range())


def metric(outputs, float_outputs):
    # Called from the search's thread with the GIL, while the calling thread waits for signals. Its first call waits
    # for the end of stdin, which the test gives once its SIGINT is sent: the signal comes while the metric runs.
    print("metric", flush=True)
    sys.stdin.read()
    return -float(np.mean([np.abs(o[0] - f[0]).mean() for o, f in zip(outputs, float_outputs)]))


work = {"evaluate": lambda some: q.evaluate(graph, model, some),
        "search_keep_float": lambda some: q.search_keep_float(model, samples[:2], evaluation=some, target_db=1000,
                                                              candidates=2),
        "search_keep_float_metric": lambda some: q.search_keep_float(model, samples[:2], evaluation=some,
                                                                     candidates=2, metric=metric, max_drop=0)}[call]
print("start", flush=True)
try:
    work(samples)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # The stop was for that call: the next one runs whole.
    result = work(samples[:2])
    print("usable" if result else "empty", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def interrupted(command, ready, env=None):
    """Runs `command`, sends it SIGINT once `ready(line)` holds for a line of its stdout, then ends its stdin (a child
    may wait for that to know the signal is on its way); (exit code, stdout lines, stderr)."""
    # stderr to a file, not a pipe: read only at the end, a pipe would fill (a sanitizer's reports
    # can pass its 64 KB before "start") and block the child before the line this waits for.
    with tempfile.TemporaryFile(mode="w+") as errors:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True,
                                 env=dict(os.environ, PYTHONUNBUFFERED="1", **(env or {})))

        def err():
            errors.seek(0)
            return errors.read()

        try:
            lines = []
            for line in child.stdout:
                lines.append(line.rstrip("\n"))
                if ready(lines[-1]):
                    break
            assert lines and ready(lines[-1]), "\n".join(lines) + err()
            child.send_signal(signal.SIGINT)
            # Closes stdin after the signal. The timeout is a guard against a hang only: the call would take many
            # seconds more.
            out, _ = child.communicate(timeout=300)
            return child.returncode, lines + out.splitlines(), err()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


def test_the_helper_reads_a_child_that_writes_much_to_stderr_before_its_line():
    # 200 KB of stderr before "start": through a pipe read only at the end, the child would block on
    # it and never print the line.
    child = "import sys, time; sys.stderr.write('x' * 200000); sys.stderr.flush(); print('start'); time.sleep(60)"
    code, lines, err = interrupted([sys.executable, "-c", child], lambda line: line == "start")
    assert lines[0] == "start" and code != 0 and err.startswith("x" * 200000), (code, lines)


@pytest.mark.parametrize("call,count", [("evaluate", 4000), ("search_keep_float", 400)])
def test_ctrl_c_stops_the_call_and_the_next_call_runs_whole(call, count):
    # The signal comes once the call's first ONNX Runtime run is under way: inside the call, whatever the load.
    code, lines, err = interrupted([sys.executable, "-c", CHILD, call, str(count)], entering_the_loop(),
                                   env=RUN_UNDER_WAY)
    assert (code, untraced(lines)) == (3, ["start", "interrupted", "usable"]), (code, lines, err)
    assert "Traceback" not in err, err


def test_ctrl_c_stops_a_search_while_its_python_metric_runs():
    code, lines, err = interrupted([sys.executable, "-c", CHILD, "search_keep_float_metric", "24"],
                                   lambda line: line == "metric")
    assert (code, [line for line in lines if line != "metric"]) == (3, ["start", "interrupted", "usable"]), \
        (code, lines, err)
    assert "Traceback" not in err, err


LOOP = LOOP_MODEL + r"""
long_loop, short_loop = matmul_loop(1 << 40), matmul_loop(3)
samples = [[np.random.default_rng(0).random((256, 256), dtype=np.float32)]]
calibrator = q.Calibrator(long_loop, q.CalibrationMethod.MIN_MAX_ASYM)
short = q.Calibrator(short_loop, q.CalibrationMethod.MIN_MAX_ASYM)
short.collect_data(samples)
graph = q.quantize(long_loop, short.compute_range())
call = sys.argv[1]
work = {"evaluate": lambda model: q.evaluate(graph if model is long_loop else q.quantize(model, short.compute_range()),
                                             model, samples),
        "collect_data": lambda model: (calibrator if model is long_loop else short).collect_data(samples),
        "run_float": lambda model: q.run_float(model, samples),
        "run_on_host": lambda model: q.run_on_host(graph if model is long_loop else q.quantize(model, short.compute_range()),
                                                   samples[0]),
        "search_keep_float": lambda model: q.search_keep_float(model, samples, evaluation=samples, target_db=1000,
                                                               candidates=2)}[call.split(":")[0]]
if call.endswith(":replaced"):
    # A call puts the handler in front of Python's; Python's signal.signal then puts its own back over it.
    import signal
    work(short_loop)
    signal.signal(signal.SIGINT, signal.default_int_handler)
print("start", flush=True)
try:
    work(long_loop)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # The stop was for that call: the next one runs whole.
    work(short_loop)
    print("usable", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


@pytest.mark.parametrize("call", ["evaluate", "collect_data", "run_float", "search_keep_float"])
def test_ctrl_c_ends_the_onnx_runtime_run_under_way(call):
    code, lines, err = interrupted([sys.executable, "-c", LOOP, call], entering_the_loop(), env=RUN_UNDER_WAY)
    assert (code, untraced(lines)) == (3, ["start", "interrupted", "usable"]), (code, lines, err)


# Each ONNX Runtime run writes a trace line once a stop would end it through its terminate flag: a signal sent after
# that line reaches the run under way, never the check a run makes before it starts or the one between operators.
RUN_UNDER_WAY = {"NPU_LOG": "npu_onnx::run_stop=trace"}


def entering_the_loop(runs=1):
    """A `ready` for `interrupted`: true once `runs` ONNX Runtime runs (after the line "start") are under way."""
    seen = []

    def ready(line):
        if line == "start" or seen:
            seen.append(line)
        return sum("an ONNX Runtime run is under way" in s for s in seen) >= runs
    return ready


def untraced(lines):
    return [line for line in lines if " TRACE " not in line]


@pytest.mark.parametrize("call", ["run_on_host", "run_on_host:replaced"])
def test_ctrl_c_ends_run_on_host_inside_its_onnx_runtime_operator(call):
    code, lines, err = interrupted([sys.executable, "-c", LOOP, call], entering_the_loop(), env=RUN_UNDER_WAY)
    assert (code, untraced(lines)) == (3, ["start", "interrupted", "usable"]), (code, lines, err)


# A Loop of some seconds, run under the SIGINT disposition the caller chose (after one call, so that the handler
# put in front of Python's is there to be replaced): the Ctrl-C goes where the caller said, the call whole. The
# caller's handler notes whether the call was still under way when it ran.
DISPOSITION = LOOP_MODEL + r"""
import signal
samples = [[np.random.default_rng(0).random((256, 256), dtype=np.float32)]]
short = q.Calibrator(matmul_loop(3), q.CalibrationMethod.MIN_MAX_ASYM)
short.collect_data(samples)
graph = q.quantize(matmul_loop(int(sys.argv[2])), short.compute_range())
q.run_on_host(q.quantize(matmul_loop(3), short.compute_range()), samples[0])
running, noted = [False], []
signal.signal(signal.SIGINT, {"noted": lambda *_: noted.append(running[0]), "ignored": signal.SIG_IGN,
                              "default": signal.SIG_DFL}[sys.argv[1]])
print("start", flush=True)
running[0] = True
out = q.run_on_host(graph, samples[0])
running[0] = False
print({(): "not noted", (True,): "noted", (False,): "noted after the call"}.get(tuple(noted), repr(noted)), flush=True)
print("same" if all(np.array_equal(a, b) for a, b in zip(out, q.run_on_host(graph, samples[0]))) else "differs")
"""

# The Loop's trips: a run of about 2.5 s on Zen 5 in either build, so that the Loop outlasts the way of its trace
# line to the test and of the signal back, with room for a loaded machine's delays. Each trip costs ONNX Runtime about three times as much under
# ThreadSanitizer, whose runtime takes its allocations and locks: the Release count there took 15 s a run (of three).
DISPOSITION_TRIPS = 5000 if "tsan" in os.environ.get("LD_PRELOAD", "") else 15000


@pytest.mark.parametrize("disposition,code,said", [
    # A handler of the caller's that lets the call go on: the stopped run is run again, whole.
    ("noted", 0, ["start", "noted", "same"]),
    ("ignored", 0, ["start", "not noted", "same"]),
    ("default", -signal.SIGINT, ["start"]),
])
def test_ctrl_c_in_run_on_host_goes_where_the_callers_disposition_says(disposition, code, said):
    got, lines, err = interrupted([sys.executable, "-c", DISPOSITION, disposition, str(DISPOSITION_TRIPS)],
                                  entering_the_loop(), env=RUN_UNDER_WAY)
    assert (got, untraced(lines)) == (code, said), (got, lines, err)
    assert "Traceback" not in err, err


# Three threads in the Loop at once: the one Ctrl-C ends all three runs (KeyboardInterrupt in each), the stop is
# taken back once the last has ended, and the next call runs whole.
THREADS = LOOP_MODEL + r"""
import os, threading
# One write a line: a worker's trace line could fall between print's two writes (stdout is unbuffered).
say = lambda text: os.write(1, (text + "\n").encode())
samples = [[np.random.default_rng(0).random((256, 256), dtype=np.float32)]]
short = q.Calibrator(matmul_loop(3), q.CalibrationMethod.MIN_MAX_ASYM)
short.collect_data(samples)
graph = q.quantize(matmul_loop(1 << 40), short.compute_range())
ended = []

def run():
    try:
        q.run_on_host(graph, samples[0])
    except BaseException as e:
        ended.append(type(e).__name__)

workers = [threading.Thread(target=run) for _ in range(2)]
say("start")
for w in workers:
    w.start()
try:
    q.run_on_host(graph, samples[0])
except KeyboardInterrupt:
    say("interrupted")
    for w in workers:
        w.join()
    say(" ".join(ended))
    q.run_on_host(q.quantize(matmul_loop(3), short.compute_range()), samples[0])
    say("usable")
    sys.exit(3)
"""


def test_ctrl_c_ends_the_runs_of_several_threads_in_run_on_host():
    code, lines, err = interrupted([sys.executable, "-c", THREADS], entering_the_loop(runs=3), env=RUN_UNDER_WAY)
    assert (code, untraced(lines)) == (3, ["start", "interrupted", "KeyboardInterrupt KeyboardInterrupt", "usable"]), \
        (code, lines, err)


# A child of fork (multiprocessing's default on Linux) made after the parent's runs entered ONNX Runtime: idle (one
# short run before), busy (another thread's run under way in the Loop), or slow (idle, the parent held back after the
# fork). The parent hands its SIGINT on to the child, whose Ctrl-C ends its own run inside the Loop: the stop's
# watcher thread is the child's own, not the parent's that fork did not copy.
FORKED = LOOP_MODEL + r"""
import ctypes, os, signal, threading, time
samples = [[np.random.default_rng(0).random((256, 256), dtype=np.float32)]]
short = q.Calibrator(matmul_loop(3), q.CalibrationMethod.MIN_MAX_ASYM)
short.collect_data(samples)
graph = q.quantize(matmul_loop(1 << 40), short.compute_range())
small = q.quantize(matmul_loop(3), short.compute_range())
q.run_on_host(small, samples[0])
if sys.argv[1] == "busy":
    inside = threading.Event()

    def busy():
        # The SIGINT for the child reaches the main thread, whose handler hands it on.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        inside.set()
        q.run_on_host(graph, samples[0])
    threading.Thread(target=busy, daemon=True).start()
    inside.wait()
pid = os.fork()
if pid != 0 and sys.argv[1] == "slow":
    time.sleep(1)  # as a loaded machine keeps the parent from running after the fork
if pid == 0:
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: no child left behind a killed parent
    # The trace of the runs under way, in the child only: a parent that logs could fork while its thread writes a
    # line, leaving the log's lock held in the child, which would then wait for it at its first line.
    os.environ["NPU_LOG"] = "npu_onnx::run_stop=trace"
    ctypes.CDLL(q.__file__).enable_logging(0)
    os.write(1, b"start\n")  # one write: the parent's line below could fall between print's two
    try:
        q.run_on_host(graph, samples[0])
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        q.run_on_host(small, samples[0])
        print("usable", flush=True)
        os._exit(3)
    os._exit(0)
signal.signal(signal.SIGINT, lambda *_: os.kill(pid, signal.SIGINT))
os.write(1, b"handing on\n")
_, status = os.waitpid(pid, 0)
os._exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif("tsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer ends a child of a multi-threaded fork that starts a thread")
@pytest.mark.parametrize("parent", [
    "idle",
    "slow",
    pytest.param("busy", marks=pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""),
        reason="the sanitizer's allocator lock, held by the parent's thread at the fork, stays held in the child")),
])
def test_ctrl_c_ends_run_on_host_inside_onnx_runtime_in_a_forked_child(parent):
    # The signal comes once the child's run is under way in its Loop and the parent hands SIGINT on: a loaded machine
    # can keep the parent from taking its handler for seconds after the fork, and a signal sent before that ended
    # the parent with KeyboardInterrupt.
    in_loop, handing = entering_the_loop(), []

    def ready(line):
        handing.append(line == "handing on")
        return in_loop(line) and any(handing)
    code, lines, err = interrupted([sys.executable, "-c", FORKED, parent], ready)
    said = [line for line in untraced(lines) if line != "handing on"]
    assert (code, said) == (3, ["start", "interrupted", "usable"]), (code, lines, err)


# SIGINT sent 300 times at random moments while short runs that enter ONNX Runtime follow each other: before, in and
# after each run's time with the handler. Each gives one KeyboardInterrupt (a lost one would leave the sender
# waiting, one too many would reach the code outside the try), and the runs that end give the whole result.
MANY = LOOP_MODEL + r"""
import os, random, signal, threading, time
samples = [[np.random.default_rng(0).random((256, 256), dtype=np.float32)]]
short = q.Calibrator(matmul_loop(3), q.CalibrationMethod.MIN_MAX_ASYM)
short.collect_data(samples)
graphs = [q.quantize(matmul_loop(trips), short.compute_range()) for trips in (0, 3)]
expected = [q.run_on_host(g, samples[0]) for g in graphs]
count, kills, wrong, runs = 300, [0], [], [0]
heard = threading.Event()

def send():
    rng = random.Random(0)
    for _ in range(count):
        if not heard.wait(60):
            print("lost after", kills[0], flush=True)
            os._exit(1)
        heard.clear()
        time.sleep(rng.random() * 0.002)
        kills[0] += 1
        os.kill(os.getpid(), signal.SIGINT)

def calls():
    while True:
        for g, e in zip(graphs, expected):
            out = q.run_on_host(g, samples[0])
            runs[0] += 1
            if not all(np.array_equal(a, b) for a, b in zip(out, e)):
                wrong.append(1)

sender = threading.Thread(target=send)
sender.start()
interrupts = 0
while interrupts < count:
    try:
        heard.set()  # inside the try: the next signal may come from here on
        calls()
    except KeyboardInterrupt:
        interrupts += 1
sender.join()
time.sleep(0.05)
print(interrupts, kills[0], len(wrong), runs[0] > 0, flush=True)
print("usable" if all(np.array_equal(a, b) for a, b in zip(q.run_on_host(graphs[1], samples[0]), expected[1]))
      else "differs")
"""


def test_every_sigint_around_and_in_run_on_host_gives_one_keyboard_interrupt():
    run = subprocess.run([sys.executable, "-c", MANY], capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout.splitlines()) == (0, ["300 300 0 True", "usable"]), (run.stdout, run.stderr)


def program_files(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


def test_ctrl_c_stops_npu_eval_with_one_line_and_no_figures_file(tmp_path):
    model = tmp_path / "chain.onnx"
    subprocess.run([sys.executable, "-c", MODEL + "onnx.save(conv_chain(20, 32), {!r})".format(str(model))],
                   check=True, timeout=300)
    program = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
    if not program.exists():
        pytest.skip("npu_eval is not built ({})".format(program))
    figures = tmp_path / "figures.json"
    code, lines, err = interrupted(
        [str(program), str(model), "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--evaluation", "3000", "--tensors",
         "--tensor-figures", str(figures)], lambda line: line.startswith("float model on ONNX Runtime"))
    assert code == 130, (code, lines, err)
    assert err.splitlines() == ["interrupted: npu_eval stopped; the figures of the methods done are printed above, "
                                "whole, and no file was written"], err
    assert program_files(tmp_path) == ["chain.onnx"]


# Once the first method's line is printed the job is in the second method's calibration (many samples); once
# npu_eval's float run is reported, both methods' files are written and npu_eval evaluates the first.
@pytest.mark.parametrize("options,ready,done", [
    (["--samples", "1500"], lambda line: line.startswith("MIN_MAX_ASYM: "), ["MIN_MAX_ASYM"]),
    (["--samples", "2", "--eval", "--eval-samples", "3000"], lambda line: line.startswith("float model on ONNX Runtime"),
     ["MIN_MAX_ASYM", "PERCENTILE_SYM"]),
], ids=["calibration", "evaluation"])
def test_ctrl_c_stops_the_main_job_with_one_line_and_whole_files(tmp_path, options, ready, done):
    model = tmp_path / "chain.onnx"
    subprocess.run([sys.executable, "-c", MODEL + "onnx.save(conv_chain(20, 32), {!r})".format(str(model))],
                   check=True, timeout=300)
    out = tmp_path / "out"
    code, lines, err = interrupted(
        [sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out", str(out), "--methods",
         "MIN_MAX_ASYM,PERCENTILE_SYM"] + options, ready)
    assert code == 130, (code, lines, err)
    said = [line for line in err.splitlines() if line.startswith("interrupted: ")]
    assert said == ["interrupted: the job stopped; the files of the methods done are whole ({} in {})"
                    .format(", ".join(done), out)], err
    assert err.splitlines()[-1] == said[0] and "Traceback" not in err, err
    # The files of the methods done, whole; none of the others', and nothing under a temporary name.
    drawn = [".svg"] if shutil.which("dot") else []
    assert program_files(out) == sorted("chain.{}{}".format(m.lower(), s) for m in done for s in [".dfg", ".dot"] + drawn)


# The job run as the main program, with an exit function of its own registered first, so that it runs last: it
# sends SIGINT once the job's outcome is decided and its lines are out, where the interpreter's shutdown once let
# the signal end the process with no text.
AT_THE_END = r"""
import atexit, os, runpy, signal, sys
atexit.register(lambda: os.kill(os.getpid(), signal.SIGINT))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("methods,said", [("MIN_MAX_ASYM", []), ("MIN_MAX", ["error: "])], ids=["done", "refused"])
def test_ctrl_c_as_the_main_job_ends_gives_one_line_and_130(tmp_path, methods, said):
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, "-c", AT_THE_END, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model),
                          "--out", str(tmp_path), "--samples", "2", "--methods", methods],
                         capture_output=True, text=True, timeout=300)
    lines = run.stderr.splitlines()
    assert run.returncode == 130 and "Traceback" not in run.stderr and "Exception ignored" not in run.stderr, \
        (run.returncode, run.stdout, run.stderr)
    # The job's own outcome (its files, or its refusal), then the line of the interrupt.
    assert [line[:len(s)] for line, s in zip(lines, said)] == said and len(lines) == len(said) + 1, run.stderr
    assert lines[-1].startswith("interrupted: the job stopped"), run.stderr


def test_ctrl_c_while_a_library_fails_to_load_gives_its_failure_then_the_interrupts_line(tmp_path):
    # A module that notes Ctrl-C as it loads and then fails: the job once met the interrupt's line undefined (a
    # NameError and its traceback in place of both lines).
    (tmp_path / "quorvia_quantizer_impl.py").write_text(
        "import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nraise ImportError('libnpu.so: cannot open it')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), "model.onnx"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stderr.splitlines()) == (130, [
        "error: libnpu.so: cannot open it",
        "interrupted: the job stopped before any method's files were written; no file was left"]), run.stderr
