"""Each road a user takes, end to end, on a one-Conv and a one-MatMul model, where fixed costs are the whole time:
importing the module (a fresh interpreter each), the Calibrator over 1, 10 and 100 samples, quantize and
quantize_keeping_float, the IR's bytes and Graphviz, run_on_host's first call on a new graph and its steady call,
run_float, evaluate, search_keep_float, the npu_eval command and the main job (scripts/main_job.py) as processes;
beside them ONNX Runtime alone in this process (through its C interface): a session made and run once, and a steady
run. Medians (and ranges) of REPEATS calls, wall time. Run by hand, pinned to one core, not a test:
PYTHONPATH=build/python taskset -c 11 /usr/bin/python3 python/bench/tiny_roads.py [REPEATS] [--only conv|matmul]"""
import ctypes
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

import quorvia_quantizer_impl as q
from tiny_model_costs import MIN_MAX, NPU_EVAL, arguments, calibration_lines, line, timed, tiny_models

ROOT = pathlib.Path(__file__).resolve().parents[2]
ORT_LIBRARY = ROOT / ".deps" / "onnxruntime" / "libonnxruntime.so"


class OnnxRuntime:
    """ONNX Runtime's C interface (API version 13) through ctypes: one environment, sessions of one thread."""
    SLOTS = {"GetErrorMessage": (2, ctypes.c_char_p, [ctypes.c_void_p]),
             "CreateEnv": (3, ctypes.c_void_p, [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]),
             "CreateSessionFromArray": (8, ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                             ctypes.c_void_p, ctypes.c_void_p]),
             "Run": (9, ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]),
             "CreateSessionOptions": (10, ctypes.c_void_p, [ctypes.c_void_p]),
             "SetIntraOpNumThreads": (24, ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
             "SetInterOpNumThreads": (25, ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
             "CreateTensorWithDataAsOrtValue": (49, ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_void_p,
                                                                      ctypes.c_size_t, ctypes.c_void_p,
                                                                      ctypes.c_size_t, ctypes.c_int,
                                                                      ctypes.c_void_p]),
             "CreateCpuMemoryInfo": (69, ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]),
             "ReleaseSession": (95, None, [ctypes.c_void_p]),
             "ReleaseValue": (96, None, [ctypes.c_void_p])}

    def __init__(self):
        lib = ctypes.CDLL(str(ORT_LIBRARY))
        lib.OrtGetApiBase.restype = ctypes.POINTER(ctypes.c_void_p)
        get_api = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_uint32)(lib.OrtGetApiBase()[0])
        table = ctypes.cast(get_api(13), ctypes.POINTER(ctypes.c_void_p))
        for name, (slot, result, args) in self.SLOTS.items():
            setattr(self, name, ctypes.CFUNCTYPE(result, *args)(table[slot]))
        self.env, self.options, self.memory = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        self.check(self.CreateEnv(3, b"bench", ctypes.byref(self.env)))
        self.check(self.CreateSessionOptions(ctypes.byref(self.options)))
        self.check(self.SetIntraOpNumThreads(self.options, 1))
        self.check(self.SetInterOpNumThreads(self.options, 1))
        self.check(self.CreateCpuMemoryInfo(0, 0, ctypes.byref(self.memory)))

    def check(self, status):
        if status:
            sys.exit("ONNX Runtime: " + self.GetErrorMessage(status).decode())

    def session(self, model_bytes):
        s = ctypes.c_void_p()
        self.check(self.CreateSessionFromArray(self.env, model_bytes, len(model_bytes), self.options, ctypes.byref(s)))
        return s

    def run(self, session, x):
        shape = (ctypes.c_int64 * x.ndim)(*x.shape)
        value, out = ctypes.c_void_p(), ctypes.c_void_p()
        self.check(self.CreateTensorWithDataAsOrtValue(self.memory, x.ctypes.data, x.nbytes, shape, x.ndim, 1,
                                                       ctypes.byref(value)))
        names_in, names_out = (ctypes.c_char_p * 1)(b"x"), (ctypes.c_char_p * 1)(b"y")
        inputs = (ctypes.c_void_p * 1)(value)
        outputs = (ctypes.c_void_p * 1)()
        self.check(self.Run(session, None, names_in, inputs, 1, names_out, 1, outputs))
        self.ReleaseValue(value)
        self.ReleaseValue(outputs[0])


def process_line(name, repeats, command):
    line(name, timed(repeats, lambda: subprocess.run(command, capture_output=True, check=True)))


def imports(repeats):
    print("import (fresh interpreter)")
    python = sys.executable
    process_line("python3 -c pass", repeats, [python, "-c", "pass"])
    process_line("import numpy, onnx", repeats, [python, "-c", "import numpy, onnx"])
    process_line("import quorvia_quantizer_impl", repeats, [python, "-c", "import quorvia_quantizer_impl"])


def roads(name, m, dims, repeats, ort):
    rng = np.random.default_rng(1)
    samples = [{"x": rng.random(dims, dtype=np.float32)} for _ in range(100)]
    print(name)
    _, ranges = calibration_lines(m, samples, (1, 10, 100), repeats)
    node = m.graph.node[0].name
    line("quantize", timed(repeats, lambda: q.quantize(m, ranges)))
    line("quantize_keeping_float [node]", timed(repeats, lambda: q.quantize_keeping_float(m, ranges, [node])))
    graph = q.quantize(m, ranges)
    line("bytes(graph)", timed(repeats, lambda: bytes(graph)))
    line("graph._to_dot()", timed(repeats, graph._to_dot))
    fresh = [q.quantize(m, ranges) for _ in range(repeats)]
    line("run_on_host first call", [timed(1, lambda: q.run_on_host(g, samples[0]))[0] for g in fresh])
    line("run_on_host steady", timed(repeats * 10, lambda: q.run_on_host(graph, samples[0])))
    line("run_float 1 sample", timed(repeats, lambda: q.run_float(m, samples[:1])))
    line("evaluate 1 sample", timed(repeats, lambda: q.evaluate(graph, m, samples[:1])))
    line("search_keep_float 3 + 3",
         timed(max(3, repeats // 4), lambda: q.search_keep_float(m, samples[:3], MIN_MAX, evaluation=samples[3:6])))
    model_bytes = m.SerializeToString()
    x = samples[0]["x"]

    def ort_once():
        s = ort.session(model_bytes)
        ort.run(s, x)
        ort.ReleaseSession(s)
    line("ONNX Runtime session + 1 run", timed(repeats, ort_once))
    s = ort.session(model_bytes)
    ort.run(s, x)
    line("ONNX Runtime steady run", timed(repeats * 10, lambda: ort.run(s, x)))
    ort.ReleaseSession(s)
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "m.onnx"
        path.write_bytes(model_bytes)
        few = max(3, repeats // 4)
        process_line("npu_eval 2 + 2 (process)", few, [str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM",
                                                        "--calibration", "2", "--evaluation", "2"])
        process_line("main job 2 samples (process)", few,
                     [sys.executable, str(ROOT / "scripts" / "main_job.py"), "--out", str(pathlib.Path(d) / "job"),
                      "--samples", "2", "--methods", "MIN_MAX_ASYM", "--", str(path)])


def main():
    repeats, only = arguments("--only", 21)
    ort = OnnxRuntime()
    if only is None:
        imports(max(5, repeats // 2))
    for name, (m, dims) in tiny_models().items():
        if name in ("conv", "matmul") and only in (None, name):
            roads(name, m, dims, repeats, ort)


if __name__ == "__main__":
    main()
