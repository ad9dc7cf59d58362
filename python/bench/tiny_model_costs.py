"""The whole call on tiny models (one Conv, one MatMul, a Softmax), where fixed costs dominate: the Calibrator's
construction and collect over 1 and 10 samples, quantize, run_on_host and evaluate per call, run_float, the npu_eval
command line, and a runtime session's create, first run and steady run (through the module's zul_* exports).
Medians (and ranges) of REPEATS calls in this one process, wall time. Run by hand, pinned to one core, not a test:
PYTHONPATH=build/python taskset -c 11 /usr/bin/python3 python/bench/tiny_model_costs.py [REPEATS] [--zul PROGRAM]
PROGRAM is a compiled program (build/examples/write_example_program writes the runtime tests' small one); the
session opens the stand-in device: ZUL_LIBNPU_PATH=build/libnpu/libnpu.so."""
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
MIN_MAX = q.CalibrationMethod.MIN_MAX_ASYM


def model(node, x_dims, y_dims, initializers=()):
    graph = helper.make_graph([node], "tiny", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_dims)], list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def tiny_models():
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.normal(0, 0.5, (4, 3, 3, 3)).astype(np.float32), "w")
    m = numpy_helper.from_array(rng.normal(0, 0.5, (16, 8)).astype(np.float32), "m")
    return {
        "conv": (model(helper.make_node("Conv", ["x", "w"], ["y"], name="conv", pads=[1, 1, 1, 1]), [1, 3, 8, 8],
                       [1, 4, 8, 8], [w]), (1, 3, 8, 8)),
        "matmul": (model(helper.make_node("MatMul", ["x", "m"], ["y"], name="mm"), [1, 16], [1, 8], [m]), (1, 16)),
        "softmax": (model(helper.make_node("Softmax", ["x"], ["y"], name="sm", axis=1), [1, 16], [1, 16]), (1, 16)),
    }


def timed(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times



def calibration_lines(m, samples, counts, repeats):
    """A line for a Calibrator made, fed the first `count` samples and asked its ranges, for each count; then a
    Calibrator fed four of them, and its ranges."""
    for count in counts:
        def collect():
            c = q.Calibrator(m, MIN_MAX)
            c.collect_data(samples[:count])
            c.compute_range()
        line("Calibrator + collect {} + range".format(count), timed(repeats, collect))
    c = q.Calibrator(m, MIN_MAX)
    c.collect_data(samples[:4])
    return c, c.compute_range()

def line(name, times, per=1):
    us = sorted(t * 1e6 / per for t in times)
    print("  {:<34} median {:>10.1f} us  ({:.1f}-{:.1f})".format(name, statistics.median(us), us[0], us[-1]))


def python_calls(name, m, dims, repeats):
    rng = np.random.default_rng(1)
    samples = [{"x": rng.random(dims, dtype=np.float32)} for _ in range(10)]
    print(name)
    line("Calibrator()", timed(repeats, lambda: q.Calibrator(m, MIN_MAX)))
    c, ranges = calibration_lines(m, samples, (1, 10), repeats)
    line("collect_data 1 (kept Calibrator)", timed(repeats, lambda: c.collect_data(samples[:1])))
    line("quantize", timed(repeats, lambda: q.quantize(m, ranges)))
    graph = q.quantize(m, ranges)
    line("run_on_host (per call)", timed(repeats * 20, lambda: q.run_on_host(graph, samples[0])))
    line("evaluate 1 sample", timed(repeats, lambda: q.evaluate(graph, m, samples[:1])))
    line("evaluate 10 samples (per sample)", timed(repeats, lambda: q.evaluate(graph, m, samples)), per=10)
    line("run_float 1 sample", timed(repeats, lambda: q.run_float(m, [samples[0]])))
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "m.onnx"
        path.write_bytes(m.SerializeToString())
        command = [str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation", "2"]
        line("npu_eval (process, 2 + 2 samples)",
             timed(repeats, lambda: subprocess.run(command, capture_output=True, check=True)))


def zul_calls(program_path, repeats):
    lib = ctypes.CDLL(q.__file__)
    vp, u64 = ctypes.c_void_p, ctypes.c_uint64
    lib.zul_session_create.argtypes = [ctypes.c_char_p, u64, vp, ctypes.POINTER(vp)]
    lib.zul_session_run.argtypes = [vp, vp, vp]
    lib.zul_session_get_model.argtypes = [vp]
    lib.zul_session_get_model.restype = vp
    lib.zul_session_destroy.argtypes = [vp]
    for f in ("zul_tensor_array_allocate_inputs", "zul_tensor_array_allocate_outputs"):
        getattr(lib, f).argtypes = [vp]
        getattr(lib, f).restype = vp
    lib.zul_tensor_array_destroy.argtypes = [vp]
    lib.zul_last_error_message.restype = ctypes.c_char_p
    program = pathlib.Path(program_path).read_bytes()

    def check(code):
        if code != 0:
            sys.exit("zul: {} ({})".format(lib.zul_last_error_message().decode(), code))
    create, first, steady, destroy = [], [], [], []
    for _ in range(repeats):
        session = vp()
        start = time.perf_counter()
        check(lib.zul_session_create(program, len(program), None, ctypes.byref(session)))
        create.append(time.perf_counter() - start)
        m = lib.zul_session_get_model(session)
        inputs, outputs = lib.zul_tensor_array_allocate_inputs(m), lib.zul_tensor_array_allocate_outputs(m)
        start = time.perf_counter()
        check(lib.zul_session_run(session, inputs, outputs))
        first.append(time.perf_counter() - start)
        for _ in range(20):
            start = time.perf_counter()
            check(lib.zul_session_run(session, inputs, outputs))
            steady.append(time.perf_counter() - start)
        lib.zul_tensor_array_destroy(inputs)
        lib.zul_tensor_array_destroy(outputs)
        start = time.perf_counter()
        lib.zul_session_destroy(session)
        destroy.append(time.perf_counter() - start)
    print("zul session ({})".format(pathlib.Path(program_path).name))
    line("zul_session_create", create)
    line("first zul_session_run", first)
    line("steady zul_session_run", steady)
    line("zul_session_destroy", destroy)


def arguments(option, default_repeats):
    """(REPEATS, the value after `option` or None) of the command line, after printing where this runs."""
    args = sys.argv[1:]
    value = None
    if option in args:
        i = args.index(option)
        value = args[i + 1]
        del args[i:i + 2]
    repeats = int(args[0]) if args else default_repeats
    print("cores {}, {} repeats, level {}".format(sorted(os.sched_getaffinity(0)), repeats,
                                                 os.environ.get("NPU_CPU_LEVEL", "widest")))
    return repeats, value


def main():
    repeats, program = arguments("--zul", 7)
    for name, (m, dims) in tiny_models().items():
        python_calls(name, m, dims, repeats)
    if program:
        zul_calls(program, repeats)


if __name__ == "__main__":
    main()
