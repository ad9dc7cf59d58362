"""The tools under an address-space limit (ulimit -v): they end with exit 0, or 1 and one line, never a signal; and
the .npy reader bounds a file by the room the limit leaves. scripts/memory-limits.sh sweeps the limits by hand."""
import os
import pathlib
import resource
import subprocess
import sys

import numpy as np
import pytest

import quorvia_quantizer_impl as q
from conftest import DEMO_MODEL, SOURCE_DIR

MAIN_JOB = SOURCE_DIR / "scripts" / "main_job.py"
NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"

pytestmark = pytest.mark.skipif("LD_PRELOAD" in os.environ,
                                reason="a sanitizer's runtime needs more address space than the limits")


def limited_to(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


def test_the_tools_start_their_pools_within_a_limit_and_run_to_the_end(tmp_path):
    # At 400 MB the pool's workers, each starting more of them with its own malloc arena, found no room for a
    # thread, and oneTBB ended the process from a worker (SIGABRT).
    if not DEMO_MODEL.exists():
        pytest.fail("the demo model is missing: run bash scripts/setup.sh ({})".format(DEMO_MODEL))
    out = tmp_path / "out"
    commands = [[sys.executable, str(MAIN_JOB), str(DEMO_MODEL), "--methods", "MIN_MAX_ASYM", "--out", str(out)],
                [str(NPU_EVAL), str(DEMO_MODEL), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation",
                 "4"]]
    for command in commands:
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limited_to(400))
        assert result.returncode == 0, result.stdout + result.stderr
    written = sorted(p.name for p in out.iterdir())
    assert "ocr_cls.min_max_asym.dfg" in written and "ocr_cls.min_max_asym.dot" in written, written
    assert not [name for name in written if name.endswith(".part")], written


def test_a_failed_allocation_is_the_steps_out_of_memory_text(tmp_path):
    # A sample of 160 MiB, made before a limit that leaves less room than that: the calibration cannot copy it, and
    # says so with the bytes it asked for.
    import onnx
    from onnx import TensorProto, helper
    n = 40 << 20
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, n])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, n])])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    script = """
import resource, sys, numpy as np, quorvia_quantizer_impl as q
model = open(sys.argv[1], "rb").read()
x = np.ones((1, {n}), np.float32)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (100 << 20),) * 2)
try:
    q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM).collect_data([[x]])
except (MemoryError, RuntimeError) as error:
    print(type(error).__name__, error)
""".format(n=n)
    path = tmp_path / "relu.onnx"
    onnx.save(model, str(path))
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    # Memory, naming the Python argument where the tools' text names --input-shape.
    assert result.stdout.rstrip() == "MemoryError " + q._out_of_memory_text("allocating 167772160 bytes").replace(
        "--input-shape", "input_shapes"), result.stdout
    assert result.stderr == "", result.stderr


THREAD_SCRIPT = """
import resource, sys, numpy as np, quorvia_quantizer_impl as q
c = q.Calibrator(open(sys.argv[1], "rb").read(), q.CalibrationMethod.MIN_MAX_ASYM)
x = np.ones((1, 4), np.float32)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + ({room} << 20),) * 2)
try:
    c.collect_data([[x]])
except BaseException as error:
    print(type(error).__name__, error)
"""


def test_a_thread_that_cannot_start_is_out_of_memory_with_what_to_do(tmp_path):
    # The collection's own thread under a limit that leaves 4 MiB, less than a thread's stack of 8 MiB: memory, not
    # the system's "Resource temporarily unavailable".
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    path = tmp_path / "relu.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))

    def stacks_of_8_mib():
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
    result = subprocess.run([sys.executable, "-c", THREAD_SCRIPT.format(room=4), str(path)], capture_output=True,
                            text=True, timeout=300, preexec_fn=stacks_of_8_mib)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "MemoryError out of memory: this process could not start a thread for its work, " \
        "for want of room for its stack (a limit such as ulimit -v): raise the limit or free memory, or give smaller " \
        "dims with input_shapes or fewer samples", result.stdout


def test_a_sparse_npy_file_past_the_limits_room_is_refused_before_it_is_read(tmp_path):
    # A 3.2 GB file of holes under a 2.5 GB limit: refused at once, naming the file and the limit, by both readers.
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    model = tmp_path / "relu.onnx"
    onnx.save(onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])),
              str(model))
    big = tmp_path / "big.npy"
    samples = 200000000
    with open(big, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (samples, 4)})
        f.truncate(f.tell() + samples * 16)
    size = big.stat().st_size
    commands = [[sys.executable, str(MAIN_JOB), str(model), "--calibration-data", str(big), "--out", str(tmp_path)],
                [str(NPU_EVAL), str(model), "--calibration-data", str(big)]]
    for command in commands:
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limited_to(2500))
        assert result.returncode in (1, 2), result.stdout + result.stderr
        text = result.stderr.strip()
        assert text.startswith("error: {}: holds {} bytes, more than the ".format(big, size)), result.stderr
        assert "(its address-space limit (ulimit -v) of 2621440000 B less the " in text, result.stderr
        assert text.endswith(" B mapped): give fewer samples per file") and "\n" not in text, result.stderr


UNWINDER_SCRIPT = """
import ctypes, resource
import quorvia_quantizer_impl
backtrace, frames, found = ctypes.CDLL(None).backtrace, (ctypes.c_void_p * 4)(), ctypes.c_int(-1)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped, resource.RLIM_INFINITY))
found.value = backtrace(frames, 4)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(found.value)
"""


def test_the_unwinder_is_loaded_at_import_while_there_is_room():
    # glibc loads libgcc_s's unwinder at the first exception that passes one of its own frames (a std::call_once);
    # with no room left that load failed and glibc ended the process ("libgcc_s.so.1 must be installed for
    # unwinding to work"). backtrace() needs the same load: with no room to map anything, it still finds frames.
    result = subprocess.run([sys.executable, "-c", UNWINDER_SCRIPT], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert int(result.stdout) > 0, result.stdout


def test_a_host_run_out_of_memory_is_a_memory_error_in_python_words(tmp_path):
    # Tile writes 256 MiB from 1 MiB under a limit that leaves 64 MiB: the operator's failure is memory, its fixed
    # text outermost, its cause naming the operator and the Python argument where the tools' text names --input-shape.
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    n = 1 << 18
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Tile", ["r", "repeats"], ["t"], name="tile"),
                               helper.make_node("Sigmoid", ["t"], ["y"], name="sigmoid")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, n])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, n * 256])],
                              [numpy_helper.from_array(np.array([1, 256], np.int64), "repeats")])
    path = tmp_path / "tile.onnx"
    onnx.save(onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])),
              str(path))
    script = """
import resource, sys, numpy as np, quorvia_quantizer_impl as q
model = open(sys.argv[1], "rb").read()
x = np.ones((1, {n}), np.float32)
c = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
c.collect_data([[x]])
graph = q.quantize(model, c.compute_range())
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20),) * 2)
try:
    q.run_on_host(graph, [x])
except BaseException as error:
    print(type(error).__name__, error)
    print(type(error.__cause__).__name__, error.__cause__)
""".format(n=n)
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "MemoryError calculating operator#0 failed.", result.stdout
    assert lines[1].startswith("MemoryError operator OnnxRuntime 't': allocating 268435456 bytes: "), result.stdout
    assert lines[1].endswith(": " + q._out_of_memory_text().replace("--input-shape", "input_shapes")), result.stdout


DIVISOR_SCRIPT = """
import resource, sys, quorvia_quantizer_impl as q
model = open(sys.argv[1], "rb").read()
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (int(sys.argv[2]) << 20),) * 2)
try:
    q.fold_onnx_constants(model)
    print("folded")
except BaseException as error:
    print(type(error).__name__, error)
"""


def test_a_divisor_check_out_of_memory_is_memory_not_a_division_by_zero(tmp_path):
    # The divisor 7 / (dim 0 of x, 2, less 1) is 1, which the check learns by folding it with ONNX Runtime: a limit
    # that leaves no room to load ONNX Runtime was told as the node dividing by zero. Over a few rooms, so that one of
    # them falls where the loading fails on any build.
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    nodes = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Gather", ["s", "zero"], ["n"], axis=0),
             helper.make_node("Sub", ["n", "one"], ["b"]), helper.make_node("Div", ["seven", "b"], ["q"], name="d"),
             helper.make_node("Cast", ["q"], ["qf"], to=TensorProto.FLOAT), helper.make_node("Mul", ["x", "qf"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])],
                              [numpy_helper.from_array(np.array(v, np.int64), name)
                               for name, v in (("zero", 0), ("one", 1), ("seven", 7))])
    path = tmp_path / "divisor.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    said = []
    for room in (10, 20, 30, 40, 60, 200):
        result = subprocess.run([sys.executable, "-c", DIVISOR_SCRIPT, str(path), str(room)], capture_output=True,
                                text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        said.append(result.stdout.splitlines()[0])
    assert all(line == "folded" or line.startswith("MemoryError out of memory: ") for line in said), said
    assert said[-1] == "folded", said
