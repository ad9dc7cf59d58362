"""A model of over 100 MB given as an onnx.ModelProto (what onnx.load gives): peak RSS (/usr/bin/time -v) and wall
of each step in a process of its own, with the same steps by path beside them, and whether the message gives the same
ranges, IR bytes and float outputs as the path. The search for what to keep in float (2 calibration and
6 evaluation samples, a short time limit: NPU_BENCH_SEARCH_SECONDS, default 30) beside evaluate of the same samples,
and npu_eval's by path, with and without the search. Then a tiny model given as a message: the time of Calibrator(proto)
and quantize(proto) in one process per build, rounds interleaved. Run by hand on a Release build, not a test:
  PYTHONPATH=build/python /usr/bin/python3 python/bench/message_peaks.py [ROUNDS] [TINY_ROUNDS]
NPU_BENCH_CORE (default 7) is the processor of every run (taskset -c). NPU_BENCH_BUILD names the build (default
build/); several, separated by ":", are run in turn within each round (an old and a new build interleaved).
NPU_BENCH_STEPS, when given, names the steps to run (separated by spaces; the ranges are always made)."""
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from external_data_peaks import model, timed  # noqa: E402

import onnx  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The search's time limit in seconds: short, so that a round ends soon (its trials' count then
# depends on the machine's speed, and so may the kept set).
SEARCH_SECONDS = os.environ.get("NPU_BENCH_SEARCH_SECONDS", "30")
BUILDS = [pathlib.Path(b) for b in os.environ.get("NPU_BENCH_BUILD", str(ROOT / "build")).split(":")]

STEP = r"""
import json, sys, numpy as np, onnx, quorvia_quantizer_impl as q
path, step, out = sys.argv[1:4]
given = path if step.endswith("_path") else onnx.load(path)
step = step.replace("_path", "")
samples = [[np.random.default_rng(k).uniform(0, 1, (1, 64, 2048)).astype(np.float32)] for k in range(8)]
if step == "load":
    sys.exit(0)
if step == "quantize":
    ranges = {k: tuple(v) for k, v in json.load(open(out.rsplit("/", 1)[0] + "/ranges")).items()}
    open(out, "wb").write(bytes(q.quantize(given, ranges)))
    sys.exit(0)
if step == "run_float":
    open(out, "wb").write(b"".join(a.tobytes() for s in q.run_float(given, samples[:2]) for a in s))
    sys.exit(0)
if step in ("evaluate", "search"):
    # 2 calibration and 6 evaluation samples, as npu_eval's steps below take them.
    if step == "search":
        found = q.search_keep_float(given, samples[:2], evaluation=samples[2:], time_limit=float(sys.argv[4]))
        # Every figure but the timings, which move from run to run.
        timing = ("host_seconds", "base_seconds", "cost_seconds", "cost_spread_seconds", "near_budget")
        for s in [found["baseline"], *found["steps"]]:
            for k in timing:
                s.pop(k, None)
        for k in ("estimate", "lines"):
            found.pop(k, None)
        open(out, "w").write(repr(sorted(found.items())))
        sys.exit(0)
    c = q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data(samples[:2])
    graph = q.quantize(given, c.compute_range())
    del c
    open(out, "w").write(repr(q.evaluate(graph, given, samples[2:])))
    sys.exit(0)
c = q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM)
c.collect_data(samples)
json.dump({k: list(v) for k, v in c.compute_range().items()}, open(out, "w"), sort_keys=True)
"""

TINY = r"""
import sys, time, numpy as np, onnx, quorvia_quantizer_impl as q
from onnx import TensorProto, helper, numpy_helper
w = numpy_helper.from_array(np.full((4, 4), 0.5, np.float32), "w")
g = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")], "g",
                      [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [w])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 8
ranges = {"x": (0.0, 1.0), "y": (0.0, 2.0)}
n = 200
for name, call in (("Calibrator", lambda: q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)),
                   ("quantize", lambda: q.quantize(m, ranges))):
    call()
    t = time.perf_counter()
    for _ in range(n):
        call()
    print(name, (time.perf_counter() - t) / n * 1e6)
"""


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    tiny_rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    core = os.environ.get("NPU_BENCH_CORE", "7")
    with tempfile.TemporaryDirectory(dir=os.environ.get("NPU_BENCH_DIR")) as folder:
        folder = pathlib.Path(folder)
        path = folder / "m.onnx"
        onnx.save(model(), str(path))
        print(f"model: {path.stat().st_size / 2**20:.1f} MiB; core {core}; {rounds} rounds")
        figures, written = {}, {}
        wanted = os.environ.get("NPU_BENCH_STEPS", "").split()
        steps = ["load", "compute_range", "quantize", "run_float", "evaluate", "search"]
        # npu_eval by path, the same counts of samples: its evaluation, then with the search.
        npu_eval = {"npu_eval": [], "npu_eval_search": ["--search-keep-float", "--search-time", SEARCH_SECONDS]}
        for _ in range(rounds):
            for b, build in enumerate(BUILDS):
                for form in ("", "_path"):
                    out = folder / f"out{form}-{b}"
                    out.mkdir(exist_ok=True)
                    for step in steps:
                        if wanted and step not in wanted and step != "compute_range":
                            continue
                        made = out / ("ranges" if step == "compute_range" else step)
                        command = [sys.executable, "-c", STEP, str(path), step + form, str(made), SEARCH_SECONDS]
                        figures.setdefault((step + form, b), []).append(timed(command, build))
                        if made.is_file():
                            written[(step + form, b)] = hashlib.sha256(made.read_bytes()).hexdigest()[:16]
                for step, extra in npu_eval.items():
                    if wanted and step not in wanted:
                        continue
                    command = [str(build / "tools" / "npu_eval"), str(path), "--methods", "MIN_MAX_ASYM",
                               "--calibration", "2", "--evaluation", "6", *extra]
                    figures.setdefault((step + "_path", b), []).append(timed(command, build))
        for (step, b), runs in sorted(figures.items()):
            peaks = [p for p, _ in runs]
            walls = [w for _, w in runs]
            print(f"{step:20s} build {b}: peak MiB {' '.join(f'{p:.0f}' for p in peaks)}; "
                  f"wall s {statistics.median(walls):.2f}; digest {written.get((step, b), '-')}")
        for step in steps[1:]:
            if wanted and step not in wanted:
                continue
            digests = {written.get((step + form, b)) for form in ("", "_path") for b in range(len(BUILDS))}
            print(f"{step}: message and path, every build, {'the same' if len(digests) == 1 else 'DIFFER'}")
        times = {}
        for _ in range(tiny_rounds):
            for b, build in enumerate(BUILDS):
                result = subprocess.run(["taskset", "-c", core, sys.executable, "-c", TINY], capture_output=True,
                                        text=True, check=True, env={**os.environ, "PYTHONPATH": str(build / "python")})
                for line in result.stdout.splitlines():
                    name, us = line.split()
                    times.setdefault((name, b), []).append(float(us))
        for (name, b), us in sorted(times.items()):
            print(f"tiny {name:10s} build {b}: median {statistics.median(us):.1f} us "
                  f"(min {min(us):.1f}, max {max(us):.1f}, {tiny_rounds} rounds)")


if __name__ == "__main__":
    main()
