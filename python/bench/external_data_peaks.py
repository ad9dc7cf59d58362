"""A model of over 100 MB given by path, its weights inside the file and in one file beside it
(onnx.save(..., save_as_external_data=True)): peak RSS (/usr/bin/time -v) and wall of each step in a
process of its own, and whether both forms give the same ranges, IR bytes and job files. Run by hand
on a Release build, not a test (peaks depend on the allocator and ONNX Runtime's version):
  PYTHONPATH=build/python /usr/bin/python3 python/bench/external_data_peaks.py [ROUNDS] [STEP...]
NPU_BENCH_CORE (default 7) is the processor of every run (taskset -c). NPU_BENCH_BUILD names the build (default
build/); several, separated by ":", are run in turn within each round (an old and a new build interleaved)."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILDS = [pathlib.Path(b) for b in os.environ.get("NPU_BENCH_BUILD", str(ROOT / "build")).split(":")]
LAYERS, WIDTH = 7, 2048  # seven 2048 x 2048 float weights: 112 MiB
SAMPLES = 8

STEP = r"""
import json, sys, numpy as np, quorvia_quantizer_impl as q
path, step, out = sys.argv[1:]
samples = [[np.random.default_rng(k).uniform(0, 1, (1, 64, %d)).astype(np.float32)] for k in range(%d)]
if step == "import":
    sys.exit(0)
if step in ("quantize", "bytes"):
    ranges = {k: tuple(v) for k, v in json.load(open(out.rsplit("/", 1)[0] + "/ranges")).items()}
    graph = q.quantize(path, ranges)
    if step == "bytes":
        open(out, "wb").write(bytes(graph))
    sys.exit(0)
if step == "calibrator_proto":
    import onnx
    q.Calibrator(onnx.load(path), q.CalibrationMethod.MIN_MAX_ASYM)
    sys.exit(0)
c = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM)
if step == "calibrator":
    sys.exit(0)
c.collect_data(samples)
if step == "collect_data":
    sys.exit(0)
json.dump({k: list(v) for k, v in c.compute_range().items()}, open(out, "w"), sort_keys=True)
""" % (WIDTH, SAMPLES)


def model():
    rng = np.random.default_rng(0)
    nodes, weights = [], []
    for i in range(LAYERS):
        weights.append(numpy_helper.from_array((rng.standard_normal((WIDTH, WIDTH)) / 64).astype(np.float32), f"w{i}"))
        nodes.append(helper.make_node("MatMul", ["x" if i == 0 else f"r{i - 1}", f"w{i}"], [f"m{i}"], name=f"mm{i}"))
        nodes.append(helper.make_node("Relu", [f"m{i}"], [f"r{i}"], name=f"relu{i}"))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64, WIDTH])],
                              [helper.make_tensor_value_info(f"r{LAYERS - 1}", TensorProto.FLOAT, [1, 64, WIDTH])],
                              weights)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def timed(command, build):
    """Peak RSS in MiB and wall in s of `command` on the bench core, with the module of `build`."""
    core = os.environ.get("NPU_BENCH_CORE", "7")
    result = subprocess.run(["/usr/bin/time", "-v", "taskset", "-c", core, *command], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": str(build / "python")})
    if result.returncode != 0:
        raise SystemExit(f"{command} failed:\n{result.stdout}\n{result.stderr}")
    fields = dict(line.strip().rsplit(": ", 1) for line in result.stderr.splitlines() if ": " in line)
    wall = fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
    return int(fields["Maximum resident set size (kbytes)"]) / 1024, float(wall[-2]) * 60 + float(wall[-1])


def steps(path, out, build):
    py = [sys.executable, "-c", STEP, str(path)]
    job = out / "job"
    return {
        "import": (py + ["import", str(out / "none")], None),
        "calibrator": (py + ["calibrator", str(out / "none")], None),
        "calibrator_proto": (py + ["calibrator_proto", str(out / "none")], None),
        "collect_data": (py + ["collect_data", str(out / "none")], None),
        "compute_range": (py + ["compute_range", str(out / "ranges")], out / "ranges"),
        "quantize": (py + ["quantize", str(out / "graph.dfg")], None),
        "bytes": (py + ["bytes", str(out / "graph.dfg")], out / "graph.dfg"),
        "npu_eval": ([str(build / "tools" / "npu_eval"), str(path), "--methods", "MIN_MAX_ASYM", "--no-placement",
                      "--calibration", str(SAMPLES), "--evaluation", "1"], None),
        "main_job": ([sys.executable, str(ROOT / "scripts" / "main_job.py"), str(path), "--methods", "MIN_MAX_ASYM",
                      "--samples", str(SAMPLES), "--out", str(job)], job),
    }


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    wanted = sys.argv[2:]
    with tempfile.TemporaryDirectory(dir=os.environ.get("NPU_BENCH_DIR")) as folder:
        folder = pathlib.Path(folder)
        m = model()
        forms = {"inside": folder / "inside" / "m.onnx", "apart": folder / "apart" / "m.onnx"}
        for form, path in forms.items():
            path.parent.mkdir()
            onnx.save(m, str(path), **({} if form == "inside" else dict(
                save_as_external_data=True, location="m.weights", size_threshold=1024)))
        del m
        size = sum(p.stat().st_size for p in forms["apart"].parent.iterdir()) / 2**20
        print(f"model: {size:.1f} MiB; core {os.environ.get('NPU_BENCH_CORE', '7')}; {rounds} rounds")
        figures, written = {}, {}
        for r in range(rounds):
            for form, path in forms.items():
                for b, build in enumerate(BUILDS):
                    out = folder / f"out-{form}-{b}"
                    out.mkdir(exist_ok=True)
                    for name, (command, made) in steps(path, out, build).items():
                        if wanted and name not in wanted and name not in ("compute_range",):
                            continue
                        figures.setdefault((name, form, b), []).append(timed(command, build))
                        if made is not None and made.is_file():
                            written[(name, form, b)] = made.read_bytes()
                        elif made is not None:
                            written[(name, form, b)] = b"".join(p.name.encode() + p.read_bytes()
                                                                for p in sorted(made.iterdir()) if p.suffix == ".dfg")
        for (name, form, b), runs in figures.items():
            peaks = [p for p, _ in runs]
            walls = [w for _, w in runs]
            print(f"{name:16} {form:7} build {b} peak {min(peaks):7.1f}-{max(peaks):7.1f} MiB "
                  f"({max(peaks) / size:.2f}x the model)  wall {min(walls):.2f}-{max(walls):.2f} s")
        first = written.get
        for name, form, b in sorted(written):
            if (form, b) == ("inside", 0):
                continue
            print(f"{name} {form} build {b}: the same bytes as inside, build 0: {first((name, form, b)) == first((name, 'inside', 0))}")


if __name__ == "__main__":
    main()
