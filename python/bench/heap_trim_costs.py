"""What the heap trim costs quantize: its wall with the trim and without it (malloc_trim made a no-op by a preloaded
shim that also counts and times the trims), on a 2 MiB and a 20 MiB model given as bytes, CALLS quantizes in each
process, one process per variant and model, interleaved by round; RSS after the last quantize. Run by hand on a
Release build, not a test:
  PYTHONPATH=build/python taskset -c 7 /usr/bin/python3 python/bench/heap_trim_costs.py [ROUNDS]
VARIANTS (default "trim=build,off=build:off") names builds, comma-separated, ":off" without the trim; CORE (7) the
processor of every run."""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
CALLS = 5
SHIM = r"""
// LD_PRELOAD: malloc_trim timed and counted (TRIM_OFF=1 makes it do nothing); totals on exit to stderr.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
static long calls; static double seconds; static int off = -1;
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
int malloc_trim(size_t pad) {
  static int (*real)(size_t);
  if (off < 0) off = getenv("TRIM_OFF") != NULL;
  if (!real) real = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
  calls++;
  if (off) return 0;
  double t = now(); int r = real(pad); seconds += now() - t; return r;
}
void trim_totals(long* c, double* s) { *c = calls; *s = seconds; }
__attribute__((destructor)) static void report(void) { if (getenv("TRIM_REPORT")) fprintf(stderr, "trim calls %ld, %.6f s\n", calls, seconds); }
"""

STEP = r"""
import ctypes, json, sys, time, numpy as np, quorvia_quantizer_impl as q
path, ranges_path = sys.argv[1:]
data = open(path, "rb").read()
ranges = {k: tuple(v) for k, v in json.load(open(ranges_path)).items()}
shim = ctypes.CDLL(None)
c, s = ctypes.c_long(), ctypes.c_double()
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024
out = []
for k in range(%d):
    t = time.perf_counter()
    g = q.quantize(data, ranges)
    wall = time.perf_counter() - t
    del g
    shim.trim_totals(ctypes.byref(c), ctypes.byref(s))
    out.append([wall, c.value, s.value, rss()])
print(json.dumps(out))
""" % CALLS


def model(width, layers):
    rng = np.random.default_rng(0)
    nodes, weights = [], []
    for i in range(layers):
        weights.append(numpy_helper.from_array((rng.standard_normal((width, width)) / 32).astype(np.float32), f"w{i}"))
        nodes.append(helper.make_node("MatMul", ["x" if i == 0 else f"r{i - 1}", f"w{i}"], [f"m{i}"], name=f"mm{i}"))
        nodes.append(helper.make_node("Relu", [f"m{i}"], [f"r{i}"], name=f"relu{i}"))
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64, width])],
                          [helper.make_tensor_value_info(f"r{layers - 1}", TensorProto.FLOAT, [1, 64, width])], weights)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return onnx.shape_inference.infer_shapes(m)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 11
    with tempfile.TemporaryDirectory() as folder:
        run(rounds, pathlib.Path(folder))


def run(rounds, folder):
    (folder / "shim.c").write_text(SHIM)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True)
    # VARIANTS: name=build[:off], comma-separated (off: malloc_trim does nothing)
    variants = {}
    for v in os.environ.get("VARIANTS", f"trim={BUILD},off={BUILD}:off").split(","):
        name, spec = v.split("=")
        build, _, off = spec.partition(":")
        variants[name] = ({**os.environ, "PYTHONPATH": str(pathlib.Path(build) / "python"),
                           "LD_PRELOAD": str(folder / "shim.so"), **({"TRIM_OFF": "1"} if off else {})})
    import quorvia_quantizer_impl as q
    models = {}
    for name, (width, layers) in {"2MiB": (512, 2), "20MiB": (1024, 5)}.items():
        path = folder / f"{name}.onnx"
        onnx.save(model(width, layers), str(path))
        c = q.Calibrator(str(path), q.CalibrationMethod.MIN_MAX_ASYM)
        c.collect_data([[np.random.default_rng(k).uniform(0, 1, (1, 64, width)).astype(np.float32)] for k in range(2)])
        (folder / f"{name}.ranges").write_text(json.dumps({k: list(v) for k, v in c.compute_range().items()}))
        models[name] = path
    runs = {}
    for r in range(rounds):
        for name, path in models.items():
            for variant, e in variants.items():
                res = subprocess.run(["taskset", "-c", os.environ.get("CORE", "7"), sys.executable, "-c", STEP, str(path),
                                      str(folder / f"{name}.ranges")], env=e, capture_output=True, text=True)
                if res.returncode:
                    raise SystemExit(res.stderr)
                runs.setdefault((name, variant), []).append(json.loads(res.stdout))
    for (name, variant), rs in runs.items():
        first = [x[0][0] * 1e3 for x in rs]
        later = [statistics.median(c[0] for c in x[1:]) * 1e3 for x in rs]
        calls = rs[0][-1][1] / CALLS
        trim_ms = statistics.median(x[-1][2] / CALLS * 1e3 for x in rs)
        rss_after = statistics.median(x[-1][3] for x in rs)
        print(f"{name:6} {variant:4}: first quantize {statistics.median(first):7.2f} ms ({min(first):.2f}-{max(first):.2f}), "
              f"later {statistics.median(later):7.2f} ms ({min(later):.2f}-{max(later):.2f}); "
              f"{calls:.1f} trims a call, {trim_ms:.3f} ms in them; RSS after {rss_after:.1f} MiB")


if __name__ == "__main__":
    main()
