"""Shared fixtures of the module tests; stops the run at once when the module cannot be imported."""
import os
import pathlib
import signal

import pytest

# NumPy's OpenBLAS starts a worker per core that spins for a while after each call, and the tests
# (and the scripts they start, which inherit this) use no BLAS call large enough to split: a single
# thread gives the same results without the spinning. Set before anything imports NumPy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# A shell starts a background job with SIGINT ignored, and an ignored disposition passes to every
# process started from it: the Ctrl-C tests' children would then drop the signal (Python installs no
# KeyboardInterrupt handler over an ignored SIGINT) and run their endless calls to the tests' guard.
# Caught here, the signal is back at its default in every child, however the suite was started.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

try:
    import quorvia_quantizer_impl  # noqa: F401
except ImportError as error:  # pragma: no cover - the message is the point
    pytest.exit(
        "quorvia_quantizer_impl cannot be imported ({}): build it (bash scripts/test.sh does) and put "
        "the build's python/ folder on PYTHONPATH, e.g. PYTHONPATH=build/python".format(error),
        returncode=1,
    )

SOURCE_DIR = pathlib.Path(os.environ.get("NPU_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
NODE_TESTS = pathlib.Path("/usr/share/libonnx-testdata/data/node")
DEMO_MODEL = SOURCE_DIR / ".deps" / "models" / "ocr_cls.onnx"


# Small model parts of the nested-graph tests: a value's description (dims None: of no known shape), a constant and
# a seeded sample.
def info(name, dims, elem=None):
    from onnx import TensorProto, helper
    return helper.make_tensor_value_info(name, TensorProto.FLOAT if elem is None else elem, None if dims is None else list(dims))


def const(name, value, dtype=None):
    import numpy as np
    from onnx import numpy_helper
    return numpy_helper.from_array(np.asarray(value, np.float32 if dtype is None else dtype), name)


def rand(dims, seed):
    import numpy as np
    return np.random.default_rng(seed).uniform(-1, 1, dims).astype(np.float32)


# npu_eval of the build the tests run against (NPU_BUILD_DIR, else build/), or the test skipped.
def npu_eval_program():
    build = os.environ.get("NPU_BUILD_DIR") or str(SOURCE_DIR / "build")
    path = os.path.join(build, "tools", "npu_eval")
    if not os.path.exists(path):
        pytest.skip("npu_eval is not built in {}".format(build))
    return path


def error_of(call):
    """(type name, text) of what `call` raises; a test that reads a refusal's words."""
    try:
        call()
    except Exception as error:
        return type(error).__name__, str(error)
    raise AssertionError("no error")


@pytest.fixture(scope="session")
def demo_model_bytes():
    if not DEMO_MODEL.exists():
        pytest.fail("the demo model is missing: run bash scripts/setup.sh ({})".format(DEMO_MODEL))
    # The calibrator needs value information for every node output, which the exported model lacks.
    import onnx
    return onnx.shape_inference.infer_shapes(onnx.load(str(DEMO_MODEL))).SerializeToString()


def quantized_whole(model, x):
    """`model` (bytes) calibrated by MIN_MAX_ASYM on the one sample x and quantized with every warning an error, its
    graph checked to hold no operator that the host model refuses."""
    import warnings
    import quorvia_quantizer_impl as q
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x]])
    ranges = calibrator.compute_range()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph = q.quantize(model, ranges)
    assert q._host_refusals(graph) == []
    return graph


def qlinear_conv_model():
    """x (float) -> QuantizeLinear -> QLinearConv -> DequantizeLinear -> Relu -> y: float tensors x, yd, y."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    constants = {"sx": np.float32(0.02), "zx": np.uint8(128), "w": np.array([130, 120], np.uint8).reshape(1, 2, 1, 1),
                 "sw": np.float32(0.05), "zw": np.uint8(128), "sy": np.float32(0.04), "zy": np.uint8(128)}
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"], name="quant"),
             helper.make_node("QLinearConv", ["xq", "sx", "zx", "w", "sw", "zw", "sy", "zy"], ["yq"], name="qconv"),
             helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["yd"], name="dequant"),
             helper.make_node("Relu", ["yd"], ["y"], name="relu")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 3, 3])],
                              initializer=[numpy_helper.from_array(np.asarray(v), k) for k, v in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    return onnx.shape_inference.infer_shapes(model)


# Source for a child process: interrupted_inside(call, name) sends this process SIGINT while `call`
# is under way, then tells how the call ended. A thread released from a lock just before the call
# sends the signal; with a switch interval longer than any test it can take the GIL only when the
# call gives it up (its first release of the GIL), so the signal lands while the call works once the
# thread is scheduled. A short call on a loaded machine can end first: with `tries` it is called
# again (a Ctrl-C that lands after the work is done is not the call's to stop). The profile hook
# records whether the call (the C function `name`) ended by an exception or by returning: a
# KeyboardInterrupt raised on return, once the work was done, reads "c_return". With `begun` (a
# threading.Event the caller sets once it sees the call's work under way, e.g. from a trace line),
# the thread sends only then; the event is set at the call's end too, so that a call that never
# showed its work does not leave the thread waiting.
INTERRUPTED_INSIDE = r"""
import os, signal, sys, threading

def interrupted_inside(call, name, tries=1, begun=None):
    for attempt in range(tries):
        interrupted, end = interrupted_once(call, name, begun)
        if end == "c_exception" or attempt + 1 == tries:
            return interrupted, end

def interrupted_once(call, name, begun=None):
    ends = []
    if begun is not None:
        begun.clear()

    def profile(frame, event, arg):
        if event in ("c_return", "c_exception") and getattr(arg, "__name__", None) == name:
            ends.append(event)

    gate = threading.Lock()
    gate.acquire()

    def send():
        with gate:
            if begun is not None:
                begun.wait()
            os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    interrupted = False
    try:
        gate.release()
        sys.setprofile(profile)
        call()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        sys.setprofile(None)
        sys.setswitchinterval(interval)
        if begun is not None:
            begun.set()
    try:
        sender.join()
    except KeyboardInterrupt:
        # The signal came after the call had returned.
        interrupted = True
    return interrupted, ends[-1] if ends else "no end of " + name
"""


# Source for a child process: matmul_loop(trips), the model bytes of x [256, 256], Relu and a Loop of MatMuls with
# Tanh: one ONNX Runtime run, of the whole model or of the Loop left to it in the host run. Of 2^40 trips, a run that
# the stop does not end never ends.
LOOP_MODEL = r"""
import sys
import numpy as np
import onnx
import quorvia_quantizer_impl as q
from onnx import TensorProto, helper, numpy_helper

def matmul_loop(trips):
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    body = helper.make_graph(
        [helper.make_node("Identity", ["keep"], ["keep_out"]), helper.make_node("MatMul", ["h", "w"], ["m"]),
         helper.make_node("Tanh", ["m"], ["h_out"])], "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("keep", TensorProto.BOOL, []), f("h", [256, 256])],
        [helper.make_tensor_value_info("keep_out", TensorProto.BOOL, []), f("h_out", [256, 256])])
    w = numpy_helper.from_array(np.random.default_rng(0).normal(0, 0.05, (256, 256)).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Loop", ["trips", "keep0", "r"], ["y"], body=body)],
        "g", [f("x", [256, 256])], [f("y", [256, 256])],
        initializer=[w, numpy_helper.from_array(np.array(trips, np.int64), "trips"),
                     numpy_helper.from_array(np.array(True), "keep0")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model).SerializeToString()
"""
