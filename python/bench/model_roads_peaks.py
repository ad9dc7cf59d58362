"""Models of 100-300 MB as users deploy them (a Conv stack of wide channels, a transformer-like MLP of
1024 x 4096 weights, one weight read by several nodes, weights as float_data, weights saved apart in one
file, in a file each and in a sub-folder) taken through every road: the Calibrator whole and in
groups (NPU_CALIBRATION_MEMORY=2M), quantize, quantize_keeping_float, the IR bytes and the Graphviz text,
run_on_host, run_float, evaluate, npu_eval (with --save-ranges, then --ranges) and the main job. Each
step runs in a process of its own under /usr/bin/time -v: its peak RSS against the model's weights, its
wall, and the digest of what it wrote (so that two builds, or two forms of one model, are compared byte
for byte). Run by hand on a Release build, not a test:
  /usr/bin/python3 python/bench/model_roads_peaks.py [MODEL...] [--steps STEP,...]
NPU_BENCH_CORE (default 7) is the processor of every run; NPU_BENCH_BUILD names the builds (default build/,
several separated by ":", run in turn); NPU_BENCH_DIR the folder of the models (default a temporary one)."""
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from external_data_peaks import timed  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILDS = [pathlib.Path(b) for b in os.environ.get("NPU_BENCH_BUILD", str(ROOT / "build")).split(":")]
SAMPLES = 2


def finish(nodes, inputs, outputs, weights):
    m = helper.make_model(helper.make_graph(nodes, "g", inputs, outputs, weights),
                          opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def weight(rng, shape, name, scale, raw=True):
    values = (rng.standard_normal(shape) * scale).astype(np.float32)
    if raw:
        return numpy_helper.from_array(values, name)
    return helper.make_tensor(name, TensorProto.FLOAT, shape, values.ravel().tolist())


def conv_stack():
    """Eleven 3x3 Convs of 512 channels on 1x512x14x14: 99 MiB of weights."""
    rng = np.random.default_rng(1)
    nodes, weights, x = [], [], "x"
    for i in range(11):
        weights += [weight(rng, (512, 512, 3, 3), f"w{i}", 1 / 48), weight(rng, (512,), f"b{i}", 0.1)]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1], name=f"conv{i}"),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"], name=f"relu{i}")]
        x = f"r{i}"
    v = helper.make_tensor_value_info
    return finish(nodes, [v("x", TensorProto.FLOAT, [1, 512, 14, 14])], [v(x, TensorProto.FLOAT, [1, 512, 14, 14])],
                  weights)


def mlp(blocks, raw=True):
    """Transformer-like blocks on [1, 64, 1024]: MatMul by 1024x4096, Gelu-free Relu, Gemm-like MatMul by
    4096x1024 and a residual Add; 32 MiB a block."""
    rng = np.random.default_rng(2)
    nodes, weights, x = [], [], "x"
    for i in range(blocks):
        weights += [weight(rng, (1024, 4096), f"up{i}", 1 / 32, raw), weight(rng, (4096,), f"ub{i}", 0.1, raw),
                    weight(rng, (4096, 1024), f"down{i}", 1 / 64, raw)]
        nodes += [helper.make_node("MatMul", [x, f"up{i}"], [f"u{i}"], name=f"up{i}"),
                  helper.make_node("Add", [f"u{i}", f"ub{i}"], [f"ua{i}"], name=f"up_bias{i}"),
                  helper.make_node("Relu", [f"ua{i}"], [f"h{i}"], name=f"relu{i}"),
                  helper.make_node("MatMul", [f"h{i}", f"down{i}"], [f"d{i}"], name=f"down{i}"),
                  helper.make_node("Add", [x, f"d{i}"], [f"y{i}"], name=f"residual{i}")]
        x = f"y{i}"
    v = helper.make_tensor_value_info
    return finish(nodes, [v("x", TensorProto.FLOAT, [1, 64, 1024])], [v(x, TensorProto.FLOAT, [1, 64, 1024])], weights)


def shared():
    """One 4096x4096 weight (64 MiB) read by six MatMuls: a copy per reader would be 384 MiB."""
    rng = np.random.default_rng(3)
    nodes, x = [], "x"
    for i in range(6):
        nodes += [helper.make_node("MatMul", [x, "w"], [f"m{i}"], name=f"mm{i}"),
                  helper.make_node("Relu", [f"m{i}"], [f"r{i}"], name=f"relu{i}")]
        x = f"r{i}"
    v = helper.make_tensor_value_info
    return finish(nodes, [v("x", TensorProto.FLOAT, [1, 16, 4096])], [v(x, TensorProto.FLOAT, [1, 16, 4096])],
                  [weight(rng, (4096, 4096), "w", 1 / 64)])


# name: (maker, onnx.save's options for the weights apart, or None for inside)
MODELS = {
    "conv": (conv_stack, None),
    "mlp": (lambda: mlp(3), None),
    "mlp_float_data": (lambda: mlp(3, raw=False), None),
    "mlp_one_file": (lambda: mlp(3), dict(location="m.weights")),
    "mlp_file_each": (lambda: mlp(3), dict(all_tensors_to_one_file=False)),
    "mlp_sub_folder": (lambda: mlp(3), dict(location="data/m.weights")),
    "shared": (shared, None),
    "mlp_300": (lambda: mlp(9), dict(location="m.weights")),
}

STEP = r"""
import hashlib, json, os, sys, numpy as np, quorvia_quantizer_impl as q
path, step, out, keep = sys.argv[1:5]
shape = json.loads(sys.argv[5])
samples = [[np.random.default_rng(k).uniform(0, 1, shape).astype(np.float32)] for k in range(%d)]
def ranges():
    return {k: tuple(v) for k, v in json.load(open(os.path.join(out, "ranges"))).items()}
def write(name, data):
    open(os.path.join(out, name), "wb").write(data)
if step in ("calibrator", "calibrator_groups"):
    c = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data(samples)
    json.dump({k: list(v) for k, v in c.compute_range().items()}, open(os.path.join(out, step), "w"), sort_keys=True)
elif step == "quantize":
    write("quantize", bytes(q.quantize(path, ranges())))
elif step == "quantize_keeping_float":
    write(step, bytes(q.quantize_keeping_float(path, ranges(), [keep])))
elif step == "graphviz":
    write(step, q.quantize(path, ranges())._to_dot().encode())
elif step == "run_on_host":
    graph = q.quantize(path, ranges())
    write(step, b"".join(a.tobytes() for s in samples for a in q.run_on_host(graph, s)))
elif step == "run_float":
    write(step, b"".join(a.tobytes() for s in q.run_float(path, samples) for a in s))
elif step == "evaluate":
    result = q.evaluate(q.quantize(path, ranges()), path, samples)
    write(step, repr(sorted((k, v) for k, v in result.items() if k != "seconds")).encode())
""" % SAMPLES


def steps(path, out, build, keep, shape):
    py = [sys.executable, "-c", STEP, str(path)]
    tail = [str(out), keep, shape]
    eval_ = [str(build / "tools" / "npu_eval"), str(path), "--methods", "MIN_MAX_ASYM", "--no-placement",
             "--evaluation", str(SAMPLES)]
    return {
        "calibrator": py + ["calibrator"] + tail,
        "calibrator_groups": ["env", "NPU_CALIBRATION_MEMORY=2M"] + py + ["calibrator_groups"] + tail,
        "quantize": py + ["quantize"] + tail,
        "quantize_keeping_float": py + ["quantize_keeping_float"] + tail,
        "graphviz": py + ["graphviz"] + tail,
        "run_on_host": py + ["run_on_host"] + tail,
        "run_float": py + ["run_float"] + tail,
        "evaluate": py + ["evaluate"] + tail,
        "npu_eval_save": eval_ + ["--calibration", str(SAMPLES), "--save-ranges", str(out / "saved.ranges")],
        "npu_eval_ranges": eval_ + ["--ranges", str(out / "saved.ranges")],
        "main_job": [sys.executable, str(ROOT / "scripts" / "main_job.py"), str(path), "--methods", "MIN_MAX_ASYM",
                     "--samples", str(SAMPLES), "--out", str(out / "job")],
    }


def digest(out, name):
    made = out / name
    if name == "main_job":
        made = out / "job"
    if name.startswith("npu_eval_save"):
        made = out / "saved.ranges"
    if not made.exists():
        return "-"
    if made.is_dir():
        data = b"".join(p.name.encode() + p.read_bytes() for p in sorted(made.iterdir()) if p.suffix in (".dfg", ".dot"))
    else:
        data = made.read_bytes()
    return hashlib.sha256(data).hexdigest()[:12]


def main():
    args = sys.argv[1:]
    wanted_steps = None
    if "--steps" in args:
        i = args.index("--steps")
        wanted_steps = args[i + 1].split(",")
        del args[i:i + 2]
    names = args or list(MODELS)
    base = os.environ.get("NPU_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        folder = pathlib.Path(folder)
        for name in names:
            maker, apart = MODELS[name]
            m = maker()
            path = folder / name / "m.onnx"
            (path.parent / "data").mkdir(parents=True)
            if apart is None:
                onnx.save(m, str(path))
            else:
                onnx.save(m, str(path), save_as_external_data=True, size_threshold=1024, **apart)
            keep = m.graph.node[0].name
            dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
            del m
            size = sum(p.stat().st_size for p in path.parent.rglob("*") if p.is_file()) / 2**20
            print(f"{name}: {size:.1f} MiB on disk; core {os.environ.get('NPU_BENCH_CORE', '7')}", flush=True)
            for b, build in enumerate(BUILDS):
                out = folder / f"out-{name}-{b}"
                out.mkdir()
                ranges = out / "ranges"
                for step, command in steps(path, out, build, keep, str(dims)).items():
                    if wanted_steps and step not in wanted_steps and step != "calibrator":
                        continue
                    try:
                        peak, wall = timed(command, build)
                        said = f"peak {peak:7.1f} MiB ({peak / size:.2f}x)  wall {wall:6.2f} s  {digest(out, step)}"
                    except SystemExit as failure:
                        said = "FAILED: " + str(failure).strip().splitlines()[-1][:300]
                    if step == "calibrator" and (out / "calibrator").is_file():
                        ranges.write_bytes((out / "calibrator").read_bytes())
                    print(f"  build {b} {step:22} {said}", flush=True)
            for p in sorted(path.parent.rglob("*"), reverse=True):
                p.unlink() if p.is_file() else p.rmdir()


if __name__ == "__main__":
    main()
