"""Models that hold nested graphs (If, Loop, Scan) the way exported models do, taken through every road of the module and
the tools under the settings that must not change a result: each calibration method, calibration in groups of outputs
(NPU_CALIBRATION_MEMORY), one or two workers, NPU_CPU_LEVEL=portable. Prints what differs or fails; exits 1 if any.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/nested_roads.py [--build build] [--only NAME,...] [--cores A,B]

Another hardware configuration: the same with NPU_GLOBAL_CONFIG_PATH=vantorin before it.
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F, I64, BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL
SOURCE = pathlib.Path(__file__).resolve().parents[2]
FAIL = object()


def info(name, dims, elem=F):
    return helper.make_tensor_value_info(name, elem, dims)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def weights(dims, seed, scale=0.5):
    return np.random.default_rng(seed).normal(0, scale, dims).astype(np.float32)


def model(nodes, inputs, outputs, inits=(), opset=13):
    g = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(inits))
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)]))


def n(op, ins, outs, name=None, **kw):
    return helper.make_node(op, ins, outs, name=name or outs[0], **kw)


def if_of_convs():
    # An exported `if x.mean() > 0.5`: each branch convolves the outer Relu's output with its own weights.
    then = helper.make_graph([n("Conv", ["r", "w1"], ["t1"], pads=[1, 1, 1, 1]), n("Relu", ["t1"], ["t"])], "then", [],
                             [info("t", [1, 4, 8, 8])])
    other = helper.make_graph([n("Conv", ["r", "w2"], ["e1"], pads=[1, 1, 1, 1]),
                               n("MaxPool", ["e1"], ["e"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])], "else", [],
                              [info("e", [1, 4, 8, 8])])
    m = model([n("Conv", ["x", "w0"], ["c0"], pads=[1, 1, 1, 1]), n("Relu", ["c0"], ["r"]),
               n("ReduceMean", ["x"], ["mean"], keepdims=0), n("Greater", ["mean", "half"], ["flag"]),
               n("If", ["flag"], ["b"], name="pick", then_branch=then, else_branch=other),
               n("Conv", ["b", "w3"], ["y"], pads=[1, 1, 1, 1])],
              [info("x", [1, 3, 8, 8])], [info("y", [1, 2, 8, 8])],
              [const("w0", weights((4, 3, 3, 3), 0)), const("w1", weights((4, 4, 3, 3), 1)),
               const("w2", weights((4, 4, 3, 3), 2)), const("w3", weights((2, 4, 3, 3), 3)), const("half", 0.5)])
    rng = np.random.default_rng(7)
    return m, [[(rng.random((1, 3, 8, 8)) + (0.2 if s % 2 else -0.2)).astype(np.float32)] for s in range(8)]


def if_on_shape():
    # An exported `if x.shape[2] > 4`, which folding decides: the branch taken holds a MatMul.
    then = helper.make_graph([n("MatMul", ["r", "wa"], ["t"])], "then", [], [info("t", [1, 4, 6])])
    other = helper.make_graph([n("Neg", ["r"], ["e0"]), n("MatMul", ["e0", "wa"], ["e"])], "else", [], [info("e", [1, 4, 6])])
    m = model([n("Relu", ["x"], ["r"]), n("Shape", ["x"], ["s"]), n("Gather", ["s", "two"], ["d"], axis=0),
               n("Greater", ["d", "four"], ["flag"]), n("If", ["flag"], ["b"], name="pick", then_branch=then, else_branch=other),
               n("MatMul", ["b", "wb"], ["y"])],
              [info("x", [1, 4, 8])], [info("y", [1, 4, 3])],
              [const("wa", weights((8, 6), 4)), const("wb", weights((6, 3), 5)), const("two", 2, np.int64),
               const("four", 4, np.int64)])
    rng = np.random.default_rng(8)
    return m, [[rng.normal(size=(1, 4, 8)).astype(np.float32)] for _ in range(8)]


def decoder_loop():
    # A greedy decoder: h = tanh(h W + b) while sum(h) < 3, at most 5 steps; each step's logits as scan output.
    body = helper.make_graph(
        [n("MatMul", ["h", "wh"], ["hw"]), n("Add", ["hw", "bh"], ["hb"]), n("Tanh", ["hb"], ["h2"]),
         n("MatMul", ["h2", "wo"], ["logits"]), n("ReduceSum", ["h2"], ["tot"], keepdims=0),
         n("Less", ["tot", "limit"], ["go"])], "body",
        [info("i", [], I64), info("c", [], BOOL), info("h", [1, 8])],
        [info("go", [], BOOL), info("h2", [1, 8]), info("logits", [1, 5])])
    m = model([n("MatMul", ["x", "wi"], ["h0"]), n("Relu", ["h0"], ["r0"]),
               n("Loop", ["steps", "yes", "r0"], ["last", "all"], name="decode", body=body),
               n("Softmax", ["all"], ["p"], axis=-1), n("MatMul", ["last", "wf"], ["y"])],
              [info("x", [1, 6])], [info("p", None), info("y", [1, 2])],
              [const("wi", weights((6, 8), 10)), const("wh", weights((8, 8), 11)), const("bh", weights((1, 8), 12, 0.1)),
               const("wo", weights((8, 5), 13)), const("wf", weights((8, 2), 14)), const("steps", 5, np.int64),
               const("yes", True, np.bool_), const("limit", 3.0)])
    rng = np.random.default_rng(9)
    return m, [[rng.normal(size=(1, 6)).astype(np.float32) * (1 + s % 3)] for s in range(8)]


def rnn_scan():
    # An RNN over 6 steps: h = tanh(x_t Wx + h Wh), the input first through an outer MatMul, the last state through Gemm.
    body = helper.make_graph(
        [n("MatMul", ["xt", "wx"], ["a"]), n("MatMul", ["h", "wh"], ["b"]), n("Add", ["a", "b"], ["s"]),
         n("Tanh", ["s"], ["h2"]), n("Identity", ["h2"], ["out"])], "body",
        [info("h", [1, 8]), info("xt", [1, 4])], [info("h2", [1, 8]), info("out", [1, 8])])
    m = model([n("MatMul", ["x", "wp"], ["xp"]), n("Scan", ["h0", "xp"], ["hl", "hs"], name="rnn", body=body, num_scan_inputs=1),
               n("Gemm", ["hl", "wg", "bg"], ["y"]), n("ReduceMean", ["hs"], ["z"], axes=[0], keepdims=0)],
              [info("x", [6, 1, 4])], [info("y", [1, 3]), info("z", [1, 8])],
              [const("wp", weights((4, 4), 20)), const("wx", weights((4, 8), 21)), const("wh", weights((8, 8), 22)),
               const("h0", np.zeros((1, 8))), const("wg", weights((8, 3), 23)), const("bg", weights((3,), 24, 0.1))], 11)
    rng = np.random.default_rng(10)
    return m, [[rng.normal(size=(6, 1, 4)).astype(np.float32)] for _ in range(8)]


def three_levels():
    # A Loop whose body holds an If whose branch holds a Loop; the innermost reads the outer Conv's output c.
    inner_body = helper.make_graph(
        [n("Mul", ["u", "c"], ["u1"]), n("Add", ["u1", "k"], ["u2"]), n("Identity", ["ci"], ["co"])], "inner",
        [info("j", [], I64), info("ci", [], BOOL), info("u", [1, 2, 4, 4])], [info("co", [], BOOL), info("u2", [1, 2, 4, 4])])
    then = helper.make_graph([n("Loop", ["two", "", "v"], ["tv"], name="inner_loop", body=inner_body)], "then", [],
                             [info("tv", [1, 2, 4, 4])])
    other = helper.make_graph([n("Sigmoid", ["v"], ["ev"])], "else", [], [info("ev", [1, 2, 4, 4])])
    body = helper.make_graph(
        [n("Mod", ["i", "two"], ["m"]), n("Equal", ["m", "zero"], ["even"]),
         n("If", ["even"], ["v2"], name="pick", then_branch=then, else_branch=other), n("Identity", ["c_in"], ["c_out"])],
        "body", [info("i", [], I64), info("c_in", [], BOOL), info("v", [1, 2, 4, 4])],
        [info("c_out", [], BOOL), info("v2", [1, 2, 4, 4])])
    m = model([n("Conv", ["x", "w"], ["c0"], pads=[1, 1, 1, 1]), n("Sigmoid", ["c0"], ["c"]),
               n("Loop", ["three", "", "c"], ["l"], name="outer_loop", body=body), n("Conv", ["l", "w2"], ["y"])],
              [info("x", [1, 1, 4, 4])], [info("y", [1, 2, 4, 4])],
              [const("w", weights((2, 1, 3, 3), 30)), const("w2", weights((2, 2, 1, 1), 31)), const("k", 0.1),
               const("two", 2, np.int64), const("three", 3, np.int64), const("zero", 0, np.int64)])
    rng = np.random.default_rng(11)
    return m, [[rng.normal(size=(1, 1, 4, 4)).astype(np.float32)] for _ in range(8)]


def trips_from_data():
    # The trip count comes from the input (0 to 3): a scan output of 0 rows for some samples, of other rows for others.
    body = helper.make_graph(
        [n("MatMul", ["v", "w"], ["v1"]), n("Relu", ["v1"], ["v2"]), n("Identity", ["v2"], ["row"]),
         n("Identity", ["c_in"], ["c_out"])], "body",
        [info("i", [], I64), info("c_in", [], BOOL), info("v", [1, 4])],
        [info("c_out", [], BOOL), info("v2", [1, 4]), info("row", [1, 4])])
    m = model([n("Relu", ["x"], ["r"]), n("ReduceMax", ["t"], ["tm"], keepdims=0), n("Cast", ["tm"], ["trips"], to=I64),
               n("Loop", ["trips", "", "r"], ["l", "rows"], name="loop", body=body), n("Add", ["l", "r"], ["y"]),
               n("ReduceSum", ["rows", "zero_axis"], ["z"], keepdims=0)],
              [info("x", [1, 4]), info("t", [1])], [info("y", [1, 4]), info("z", [1, 4])], [const("w", weights((4, 4), 40)), const("zero_axis", [0], np.int64)])
    rng = np.random.default_rng(12)
    return m, [{"x": rng.normal(size=(1, 4)).astype(np.float32), "t": np.array([s % 4], np.float32)} for s in range(8)]


def host_kinds_inside():
    # Branches of ops the NPU does not take (Erf, TopK, Einsum, a sequence made and read inside), an Einsum beside.
    then = helper.make_graph([n("Erf", ["r"], ["t0"]), n("SequenceConstruct", ["t0", "r"], ["sq"]),
                              n("ConcatFromSequence", ["sq"], ["t1"], axis=0), n("ReduceMax", ["t1"], ["t"], axes=[0], keepdims=1)],
                             "then", [], [info("t", [1, 8])])
    other = helper.make_graph([n("TopK", ["r", "kk"], ["tv", "ti"]), n("Einsum", ["tv", "tv"], ["e0"], equation="ij,ij->ij"),
                               n("Pad", ["e0", "pads"], ["e"])], "else", [], [info("e", [1, 8])])
    m = model([n("MatMul", ["x", "w"], ["a"]), n("Relu", ["a"], ["r"]), n("ReduceMin", ["x"], ["mn"], keepdims=0),
               n("Less", ["mn", "zero"], ["flag"]), n("If", ["flag"], ["b"], name="pick", then_branch=then, else_branch=other),
               n("Einsum", ["b", "w2"], ["y"], equation="ij,jk->ik")],
              [info("x", [1, 8])], [info("y", [1, 3])],
              [const("w", weights((8, 8), 50)), const("w2", weights((8, 3), 51)), const("zero", -0.5),
               const("kk", [4], np.int64), const("pads", [0, 0, 0, 4], np.int64)])
    rng = np.random.default_rng(13)
    return m, [[(rng.random((1, 8)) - (0.8 if s % 2 else 0.1)).astype(np.float32)] for s in range(8)]


def nms_like():
    # A while loop (no trip count) that keeps the best row of the box scores, one a step, in a carried value that
    # grows from no row (its first dim changes each trip), until three are kept. (A bar on the scores, as NMS has,
    # makes the trips follow values that quantization moves: evaluate then refuses, naming the output.)
    body = helper.make_graph(
        [n("TopK", ["left", "one"], ["best", "at"], axis=0), n("Concat", ["kept", "best"], ["kept2"], axis=0),
         n("Less", ["i", "two"], ["go"]), n("Mul", ["left", "decay"], ["left2"])], "body",
        [info("i", [], I64), info("c", [], BOOL), info("kept", ["k", 4]), info("left", [6, 4])],
        [info("go", [], BOOL), info("kept2", ["k2", 4]), info("left2", [6, 4])])
    m = model([n("MatMul", ["x", "w"], ["scores"]), n("Sigmoid", ["scores"], ["s"]),
               n("Loop", ["", "yes", "none", "s"], ["kept", "left"], name="select", body=body),
               n("ReduceSum", ["kept"], ["y"], keepdims=1)],
              [info("x", [6, 3])], [info("y", [1, 1]), info("kept", None)],
              [const("w", weights((3, 4), 60)), const("yes", True, np.bool_), const("none", np.zeros((0, 4))),
               const("one", [1], np.int64), const("two", 2, np.int64), const("decay", 0.9)])
    rng = np.random.default_rng(14)
    return m, [[rng.normal(size=(6, 3)).astype(np.float32)] for _ in range(8)]


def reverse_scan_with_if():
    # A bidirectional-style Scan read backwards whose body holds an If on its state's sign; it gives out the steps'
    # argmax (an integer output).
    then = helper.make_graph([n("Add", ["h1", "k"], ["t"])], "then", [], [info("t", [1, 4])])
    other = helper.make_graph([n("Sub", ["h1", "k"], ["e"])], "else", [], [info("e", [1, 4])])
    body = helper.make_graph(
        [n("MatMul", ["xt", "wx"], ["a"]), n("Add", ["a", "h"], ["h1"]), n("ReduceSum", ["h1"], ["tot"], keepdims=0),
         n("Greater", ["tot", "zero"], ["pos"]), n("If", ["pos"], ["h2"], name="sign", then_branch=then, else_branch=other),
         n("Tanh", ["h2"], ["h3"]), n("ArgMax", ["h3"], ["am"], axis=1, keepdims=0)], "body",
        [info("h", [1, 4]), info("xt", [1, 4])], [info("h3", [1, 4]), info("am", [1], I64)])
    m = model([n("Relu", ["x"], ["r"]),
               n("Scan", ["h0", "r"], ["hl", "ams"], name="scan", body=body, num_scan_inputs=1, scan_input_directions=[1]),
               n("MatMul", ["hl", "wy"], ["y"])],
              [info("x", [5, 1, 4])], [info("y", [1, 2]), info("ams", [5, 1], I64)],
              [const("h0", np.zeros((1, 4))), const("wx", weights((4, 4), 70)), const("k", 0.1), const("zero", 0.0),
               const("wy", weights((4, 2), 71))], 11)
    rng = np.random.default_rng(15)
    return m, [[rng.normal(size=(5, 1, 4)).astype(np.float32)] for _ in range(8)]


def two_ifs_of_the_same_names():
    # Two Ifs whose branches, as exporters write them, bear the same graph, node and value names.
    def branches(src):
        then = helper.make_graph([n("Mul", [src, "two"], ["out"], name="Mul_0")], "then_branch", [], [info("out", [1, 4])])
        other = helper.make_graph([n("Neg", [src], ["out"], name="Mul_0")], "else_branch", [], [info("out", [1, 4])])
        return dict(then_branch=then, else_branch=other)
    m = model([n("MatMul", ["x", "w"], ["a"]), n("ReduceSum", ["a"], ["sa"], keepdims=0), n("Greater", ["sa", "zero"], ["fa"]),
               n("If", ["fa"], ["b1"], name="If_0", **branches("a")), n("Relu", ["b1"], ["r1"]),
               n("ReduceSum", ["r1"], ["sr"], keepdims=0), n("Less", ["sr", "one"], ["fr"]),
               n("If", ["fr"], ["b2"], name="If_1", **branches("r1")), n("MatMul", ["b2", "w2"], ["y"])],
              [info("x", [1, 4])], [info("y", [1, 2])],
              [const("w", weights((4, 4), 80)), const("w2", weights((4, 2), 81)), const("two", 2.0), const("zero", 0.0),
               const("one", 1.0)])
    rng = np.random.default_rng(16)
    return m, [[rng.normal(size=(1, 4)).astype(np.float32)] for _ in range(8)]


MODELS = {f.__name__: f for f in (if_of_convs, if_on_shape, decoder_loop, rnn_scan, three_levels, trips_from_data,
                                  host_kinds_inside, nms_like, reverse_scan_with_if, two_ifs_of_the_same_names)}


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def worker(name, methods):
    """Every in-process road on one model; prints a JSON record of what the settings must not change."""
    import quorvia_quantizer_impl as q
    warnings.simplefilter("ignore")
    m, samples = MODELS[name]()
    cal, ev = samples, samples  # calibrated on every sample: what differs is no range clipping a new sample
    out = {"ranges": {}, "errors": []}

    def step(label, call):
        try:
            return call()
        except Exception as e:  # noqa: BLE001 - recorded, the driver judges the text
            out["errors"].append("{}: {}: {}".format(label, type(e).__name__, e))
            return FAIL
    for method in methods:
        c = q.Calibrator(m, getattr(q.CalibrationMethod, method))
        if step("collect_data " + method, lambda: c.collect_data(cal)) is FAIL:
            continue
        ranges = step("compute_range " + method, c.compute_range)
        if ranges is not FAIL:
            out["ranges"][method] = {k: [float(a), float(b)] for k, (a, b) in sorted(ranges.items())}
    with tempfile.TemporaryDirectory() as tmp:
        saving = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
        saving.keep_all_methods()
        if step("collect for save", lambda: saving.collect_data(cal)) is not FAIL:
            step("save_ranges", lambda: saving.save_ranges(os.path.join(tmp, "r.ranges")))
            for method in methods:
                loaded = q.Calibrator(m, getattr(q.CalibrationMethod, method))
                got = step("load_ranges " + method, lambda: (loaded.load_ranges(os.path.join(tmp, "r.ranges")),
                                                             loaded.compute_range())[1])
                if got is not FAIL and method in out["ranges"]:
                    got = {k: [float(a), float(b)] for k, (a, b) in sorted(got.items())}
                    if got != out["ranges"][method]:
                        out["errors"].append("load_ranges {}: other ranges than the calibration's".format(method))
    ranges = step("ranges", lambda: {k: tuple(v) for k, v in out["ranges"]["MIN_MAX_ASYM"].items()})
    if ranges is FAIL:
        print(json.dumps(out))
        return
    graph = step("quantize", lambda: q.quantize(m, ranges))
    if graph is not FAIL:
        out["graph"] = hashlib.sha256(bytes(graph)).hexdigest()[:16]
        out["dot"] = hashlib.sha256(graph._to_dot().encode()).hexdigest()[:16]
        out["on_host"] = sorted(q.placement(graph).on_host)
        host = [step("run_on_host {}".format(k), lambda s=s: q.run_on_host(graph, s)) for k, s in enumerate(samples)]
        floats = step("run_float", lambda: q.run_float(m, samples))
        out["host"] = digest([a for h in host if h is not FAIL for a in h])
        worst = []
        if floats is not FAIL and all(h is not FAIL for h in host):
            for h, f in zip(host, floats):
                for a, b in zip(h, f):
                    if np.shape(a) != np.shape(b):
                        out["errors"].append("host shape {} vs float {}".format(np.shape(a), np.shape(b)))
                    elif b.size:
                        worst.append(float(np.abs(a - b).max() / (np.abs(b).max() + 1e-6)))
        out["worst_relative_error"] = max(worst) if worst else None
        report = step("evaluate", lambda: q.evaluate(graph, m, ev))
        if report is not FAIL:
            out["evaluate"] = [[o["name"], o.get("sqnr_db")] for o in report["outputs"]]
    first = m.graph.node[0].name
    kept = step("quantize_keeping_float", lambda: q.quantize_keeping_float(m, ranges, [first]))
    if kept is not FAIL:
        out["kept_host"] = digest([a for s in samples for a in q.run_on_host(kept, s)])
    for budget in (None, float("inf")):
        found = step("search_keep_float budget={}".format(budget),
                     lambda: q.search_keep_float(m, cal, evaluation=samples, **({} if budget is None else {"budget": budget})))
        if found is not FAIL:
            out["search {}".format(budget)] = found["keep_float"]
    print(json.dumps(out, sort_keys=True))


ALL = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM", "MSE_ASYM",
       "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]



def settings(cores):
    """Settings that must give the same record as the first, on `cores` (two) and on the last alone; the memory rows
    change only calibration, the rest everything. These models are small: 1k and 16 bytes make groups."""
    both, one = ",".join(cores), cores[-1]
    return [("default", {}, both), ("one worker", {}, one), ("portable", {"NPU_CPU_LEVEL": "portable"}, both),
            ("memory 1M", {"NPU_CALIBRATION_MEMORY": "1M"}, both), ("memory 1k", {"NPU_CALIBRATION_MEMORY": "1k"}, both),
            ("memory 16", {"NPU_CALIBRATION_MEMORY": "16"}, both)]


def run_worker(name, env, cores, cores_prefix):
    cmd = ([] if cores_prefix is None else ["taskset", "-c", cores]) + [sys.executable, __file__, "--worker", name]
    run = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **env}, timeout=900)
    if run.returncode != 0:
        return {"crash": "exit {}: {}".format(run.returncode, run.stderr[-2000:])}
    return json.loads(run.stdout.splitlines()[-1])


def tools(name, build, tmp):
    """npu_eval with --tensors, from its own saved ranges, and the main job; returns the problems."""
    m, samples = MODELS[name]()
    problems = []
    path = pathlib.Path(tmp) / (name + ".onnx")
    onnx.save(m, path)
    inputs = [i.name for i in m.graph.input]
    files = []
    for k, input_name in enumerate(inputs):
        p = pathlib.Path(tmp) / "{}_{}.npy".format(name, input_name)
        np.save(p, np.stack([s[input_name] if isinstance(s, dict) else s[k] for s in samples]))
        files.append(str(p))
    data = ",".join(files)
    npu_eval = pathlib.Path(build) / "tools" / "npu_eval"
    ranges = pathlib.Path(tmp) / (name + ".ranges")
    runs = {
        "npu_eval --tensors": [str(npu_eval), str(path), "--methods", "ALL", "--tensors", "--calibration-data", data,
                               "--evaluation-data", data, "--save-ranges", str(ranges)],
        "npu_eval --ranges": [str(npu_eval), str(path), "--methods", "ALL", "--tensors", "--ranges", str(ranges),
                              "--evaluation-data", data],
        "npu_eval --search-keep-float": [str(npu_eval), str(path), "--methods", "MIN_MAX_ASYM", "--calibration-data",
                                         data, "--evaluation-data", data, "--search-keep-float"],
        "main job": [sys.executable, str(SOURCE / "scripts" / "main_job.py"), str(path), "--out",
                     str(pathlib.Path(tmp) / ("out_" + name)), "--samples", "3", "--eval", "--tensors", "--methods", "ALL"],
    }
    # npu_eval's figures must not change in groups of outputs nor at the portable level.
    for label, env in (("groups", {"NPU_CALIBRATION_MEMORY": "16"}), ("portable", {"NPU_CPU_LEVEL": "portable"})):
        runs["npu_eval --tensors, " + label] = (runs["npu_eval --tensors"][:-2], env)
    texts = {}
    for label, cmd in runs.items():
        cmd, env = cmd if isinstance(cmd, tuple) else (cmd, {})
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env={**os.environ, **env})
        texts[label] = run.stdout
        if run.returncode != 0:
            problems.append("{}: exit {}: {}".format(label, run.returncode, (run.stderr or run.stdout)[-1500:]))
    def figures(text):
        return [line for line in text.splitlines() if line.startswith(("  output '", "    tensor '", "best method"))]
    for other in ("npu_eval --ranges", "npu_eval --tensors, groups", "npu_eval --tensors, portable"):
        if texts.get("npu_eval --tensors") and figures(texts["npu_eval --tensors"]) != figures(texts.get(other, "")):
            problems.append("{}: other figures than npu_eval --tensors".format(other))
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker")
    p.add_argument("--methods", default=",".join(ALL))
    p.add_argument("--build", default=str(SOURCE / "build"))
    p.add_argument("--only")
    p.add_argument("--cores", default=",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]),
                   help="the two cores the workers run on (the last alone for one worker)")
    p.add_argument("--no-taskset", action="store_true")
    p.add_argument("--no-tools", action="store_true")
    a = p.parse_args()
    if a.worker:
        return worker(a.worker, a.methods.split(","))
    names = a.only.split(",") if a.only else list(MODELS)
    failed = False
    for name in names:
        records = [(label, run_worker(name, env, cores, None if a.no_taskset else cores)) for label, env, cores in settings(a.cores.split(","))]
        base = records[0][1]
        print("{}: on host {}, worst relative error {}, errors {}".format(
            name, base.get("on_host"), base.get("worst_relative_error"), base.get("errors") or base.get("crash")))
        failed |= bool(base.get("errors") or base.get("crash"))
        for label, record in records[1:]:
            keys = ["ranges"] if label.startswith("memory") else sorted(set(base) | set(record))
            diff = [k for k in keys if base.get(k) != record.get(k)]
            if diff:
                failed = True
                print("  {} differs in {}".format(label, diff))
                for k in diff[:3]:
                    print("    {}: {} | {}".format(k, str(base.get(k))[:300], str(record.get(k))[:300]))
        if not a.no_tools:
            with tempfile.TemporaryDirectory() as tmp:
                for problem in tools(name, a.build, tmp):
                    failed = True
                    print("  " + problem)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
