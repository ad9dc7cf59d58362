#!/usr/bin/env python3
"""Sends one model written at every opset through the quantize side and compares each with the model as written.

The block models (npu_block_model --list and --list-qdq), the demo model and a few small models of the forms that
change between opsets (axes, pads, scales and clip bounds as inputs, Slice, BatchNormalization, Upsample, If, Loop,
Scan) go through ONNX's version converter to every opset from 7 to 17 it reaches. What the converter cannot convert,
or onnx.checker or ONNX Runtime refuses, is listed and skipped: not ours. Each conversion then runs
fold_onnx_constants, a Calibrator (MIN_MAX_ASYM), quantize, placement, run_on_host and evaluate, in a worker process
that a crash or hang cannot take the sweep down with. Against the model at its own opset it must place the same
operators on the NPU and leave the same ones on ONNX Runtime, and where ONNX Runtime's float runs of the two agree byte
for byte, give the same host-run bytes; a refusal must quote no internals.

    PYTHONPATH=build/python /usr/bin/python3 scripts/opset_sweep.py [--only NAME,...] [--opsets 7-17]
    [--out opset_sweep.jsonl]; exits 1 where a conversion crashed, hung, differed or was refused
"""
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from node_float_sweep import REMEDY  # noqa: E402
from node_sweep_common import (crash_text, error_record, quotes_internals, run_all, serve_or_sweep,  # noqa: E402
                               serve_recording, sweep_parser, unfinished)

METHOD = "MIN_MAX_ASYM"
SAMPLES = 4  # the first three calibrate, the last two evaluate (one seen by the calibration: fine for a comparison)


def small_models():
    """Models of the forms that opsets write differently, each at the lowest opset that has the form, by name."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)
    F = TensorProto.FLOAT

    def weights(name, shape):
        return numpy_helper.from_array(rng.uniform(-0.5, 0.5, shape).astype(np.float32), name)

    def conv(x, y, cin, cout, prefix):
        return ([helper.make_node("Conv", [x, prefix + "_w", prefix + "_b"], [y], pads=[1, 1, 1, 1], name=prefix)],
                [weights(prefix + "_w", [cout, cin, 3, 3]), weights(prefix + "_b", [cout])])

    def model(name, opset, nodes, inits, out_shape, in_shape=(1, 4, 8, 8), outputs=None):
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", F, list(in_shape))],
                                  outputs or [helper.make_tensor_value_info("y", F, out_shape)], inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="opset_sweep")
        m.ir_version = 4 if opset <= 9 else 7
        return name, m

    out = []
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("split_squeeze", 11,
                     n + [helper.make_node("Split", ["c"], ["s0", "s1"], axis=1, split=[1, 3]),
                          helper.make_node("Unsqueeze", ["s0"], ["u"], axes=[0]),
                          helper.make_node("Squeeze", ["u"], ["q"], axes=[0]),
                          helper.make_node("Relu", ["s1"], ["r"]),
                          helper.make_node("Concat", ["q", "r"], ["y"], axis=1)], i, [1, 4, 8, 8]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("reduce_sum_axes", 11,
                     n + [helper.make_node("ReduceSum", ["c"], ["s"], axes=[2, 3], keepdims=1),
                          helper.make_node("Mul", ["c", "s"], ["y"])], i, [1, 4, 8, 8]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("clip_attributes", 7, n + [helper.make_node("Clip", ["c"], ["y"], min=0.0, max=0.5)], i,
                     [1, 4, 8, 8]))
    n, i = conv("p", "y", 4, 4, "conv")
    out.append(model("pad_attribute", 7,
                     [helper.make_node("Pad", ["x"], ["p"], pads=[0, 0, 1, 2, 0, 0, 1, 0], mode="constant",
                                       value=0.25)] + n, i, [1, 4, 10, 10]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("slice_attributes", 7,
                     n + [helper.make_node("Slice", ["c"], ["y"], starts=[1, 0], ends=[3, 100], axes=[1, 3])], i,
                     [1, 2, 8, 8]))
    n, i = conv("x", "c", 4, 4, "conv")
    bn = [numpy_helper.from_array(v.astype(np.float32), k) for k, v in
          (("bn_s", rng.uniform(0.5, 1.5, 4)), ("bn_b", rng.uniform(-0.2, 0.2, 4)),
           ("bn_m", rng.uniform(-0.1, 0.1, 4)), ("bn_v", rng.uniform(0.5, 1.0, 4)))]
    out.append(model("batch_norm_spatial", 7,
                     n + [helper.make_node("BatchNormalization", ["c", "bn_s", "bn_b", "bn_m", "bn_v"], ["b"],
                                           epsilon=1e-3, spatial=1),
                          helper.make_node("Relu", ["b"], ["y"])], i + bn, [1, 4, 8, 8]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("upsample_scales", 7,
                     n + [helper.make_node("Upsample", ["c"], ["y"], mode="nearest", scales=[1.0, 1.0, 2.0, 2.0])], i,
                     [1, 4, 16, 16]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("resize_scales", 10,
                     n + [helper.make_node("Resize", ["c", "sc"], ["y"], mode="nearest")],
                     i + [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "sc")], [1, 4, 16, 16]))
    for mode in ("nearest", "linear"):
        n, i = conv("x", "c", 4, 4, "conv")
        # Opset 11 and 12 take scales as a required input: empty where sizes give the shape.
        out.append(model("resize_sizes_" + mode, 11,
                         n + [helper.make_node("Resize", ["c", "roi", "scales", "sz"], ["y"], mode=mode,
                                               coordinate_transformation_mode="asymmetric" if mode == "nearest"
                                               else "half_pixel")],
                         i + [numpy_helper.from_array(np.array([], np.float32), "roi"),
                              numpy_helper.from_array(np.array([], np.float32), "scales"),
                              numpy_helper.from_array(np.array([1, 4, 16, 16], np.int64), "sz")], [1, 4, 16, 16]))
    # Blocks of the suite's kinds written at opset 7, so that the converter takes them up every opset.
    n, i = conv("x", "c", 4, 8, "conv")
    n2, i2 = conv("p", "d", 8, 8, "dw")
    n2[0].attribute.append(helper.make_attribute("group", 8))
    i2[0] = weights("dw_w", [8, 1, 3, 3])
    out.append(model("classifier_block", 7, n + [
        helper.make_node("BatchNormalization", ["c", "bn_s", "bn_b", "bn_m", "bn_v"], ["b"], epsilon=1e-5),
        helper.make_node("Relu", ["b"], ["r"]),
        helper.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
    ] + n2 + [
        helper.make_node("LeakyRelu", ["d"], ["l"], alpha=0.1),
        helper.make_node("Add", ["l", "p"], ["a"]),
        helper.make_node("ConvTranspose", ["a", "ct_w"], ["t"], strides=[2, 2], kernel_shape=[2, 2]),
        helper.make_node("Concat", ["t", "r"], ["k"], axis=1),
        helper.make_node("AveragePool", ["k"], ["v"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("HardSigmoid", ["v"], ["h"]),
        helper.make_node("Mul", ["v", "h"], ["m"]),
        helper.make_node("GlobalAveragePool", ["m"], ["g"]),
        helper.make_node("Flatten", ["g"], ["f"]),
        helper.make_node("Gemm", ["f", "fc_w", "fc_b"], ["z"], transB=1),
        helper.make_node("Softmax", ["z"], ["y"])],
        i + i2 + [numpy_helper.from_array(v.astype(np.float32), k) for k, v in
                  (("bn_s", rng.uniform(0.5, 1.5, 8)), ("bn_b", rng.uniform(-0.2, 0.2, 8)),
                   ("bn_m", rng.uniform(-0.1, 0.1, 8)), ("bn_v", rng.uniform(0.5, 1.0, 8)))] +
        [weights("ct_w", [8, 8, 2, 2]), weights("fc_w", [10, 16]), weights("fc_b", [10])], [1, 10]))
    out.append(model("attention_block", 7, [
        helper.make_node("Reshape", ["x", "shape"], ["t"]),
        helper.make_node("ReduceMean", ["t"], ["mu"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["t", "mu"], ["dev"]),
        helper.make_node("Mul", ["dev", "dev"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["var"], axes=[2], keepdims=1),
        helper.make_node("Add", ["var", "eps"], ["ve"]),
        helper.make_node("Sqrt", ["ve"], ["sd"]),
        helper.make_node("Div", ["dev", "sd"], ["nrm"]),
        helper.make_node("MatMul", ["nrm", "wq"], ["qq"]),
        helper.make_node("MatMul", ["nrm", "wk"], ["kk"]),
        helper.make_node("Transpose", ["kk"], ["kt"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["qq", "kt"], ["s"]),
        helper.make_node("Softmax", ["s"], ["pr"], axis=2),
        helper.make_node("MatMul", ["pr", "nrm"], ["o"]),
        helper.make_node("Sigmoid", ["o"], ["sg"]),
        helper.make_node("Tanh", ["o"], ["th"]),
        helper.make_node("Sum", ["sg", "th", "o"], ["y"])],
        [numpy_helper.from_array(np.array([1, 4, 64], np.int64), "shape"),
         numpy_helper.from_array(np.array(1e-5, np.float32), "eps"),
         weights("wq", [64, 64]), weights("wk", [64, 64])], [1, 4, 64]))
    n, i = conv("x", "c", 4, 4, "conv")
    out.append(model("softmax_axis_default", 11,
                     n + [helper.make_node("Softmax", ["c"], ["y"])], i, [1, 4, 8, 8]))
    # Nested graphs: a branch and a body that read the outer scope, around a Conv the NPU takes.
    n, i = conv("x", "c", 4, 4, "conv")
    then_g = helper.make_graph([helper.make_node("Relu", ["c"], ["t"])], "then", [],
                               [helper.make_tensor_value_info("t", F, [1, 4, 8, 8])])
    else_g = helper.make_graph([helper.make_node("Neg", ["c"], ["e"])], "else", [],
                               [helper.make_tensor_value_info("e", F, [1, 4, 8, 8])])
    out.append(model("if_branches", 11,
                     n + [helper.make_node("ReduceMean", ["c"], ["m"], keepdims=0),
                          helper.make_node("Greater", ["m", "zero"], ["cond"]),
                          helper.make_node("If", ["cond"], ["i"], then_branch=then_g, else_branch=else_g),
                          helper.make_node("Add", ["i", "c"], ["y"])],
                     i + [numpy_helper.from_array(np.array(-1.0, np.float32), "zero")], [1, 4, 8, 8]))
    n, i = conv("x", "c", 4, 4, "conv")
    body = helper.make_graph(
        [helper.make_node("Add", ["acc_in", "c"], ["acc_out"]),
         helper.make_node("Identity", ["cond_in"], ["cond_out"])], "body",
        [helper.make_tensor_value_info("iter", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_in", F, [1, 4, 8, 8])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_out", F, [1, 4, 8, 8])])
    out.append(model("loop_body", 11,
                     n + [helper.make_node("Loop", ["trips", "", "c"], ["l"], body=body),
                          helper.make_node("Relu", ["l"], ["y"])],
                     i + [numpy_helper.from_array(np.array(3, np.int64), "trips")], [1, 4, 8, 8]))
    # The forms that change with the opset, inside branches: the converter rewrites them there too.
    n, i = conv("x", "c", 4, 4, "conv")
    def branch(name, first):
        return helper.make_graph(first + [
            helper.make_node("Slice", [first[-1].output[0]], [name + "_s"], starts=[0], ends=[2], axes=[1]),
            helper.make_node("Unsqueeze", [name + "_s"], [name + "_u"], axes=[0]),
            helper.make_node("Squeeze", [name + "_u"], [name + "_q"], axes=[0]),
            helper.make_node("Upsample", [name + "_q", "up_scales"], [name], mode="nearest")], name, [],
            [helper.make_tensor_value_info(name, F, [1, 2, 16, 16])])
    out.append(model("if_branch_forms", 9,
                     n + [helper.make_node("ReduceMean", ["c"], ["m"], keepdims=0),
                          helper.make_node("Greater", ["m", "zero"], ["cond"]),
                          helper.make_node("If", ["cond"], ["y"],
                                           then_branch=branch("t", [helper.make_node("Relu", ["c"], ["t_r"])]),
                                           else_branch=branch("e", [helper.make_node("Clip", ["c"], ["e_c"],
                                                                                     min=-0.5, max=0.5)]))],
                     i + [numpy_helper.from_array(np.array(-1.0, np.float32), "zero"),
                          numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "up_scales")], [1, 2, 16, 16]))
    n, i = conv("x", "c", 4, 4, "conv")
    scan_body = helper.make_graph(
        [helper.make_node("Add", ["s_in", "row"], ["s_out"]),
         helper.make_node("Identity", ["s_out"], ["row_out"])], "scan_body",
        [helper.make_tensor_value_info("s_in", F, [8, 8]), helper.make_tensor_value_info("row", F, [8, 8])],
        [helper.make_tensor_value_info("s_out", F, [8, 8]), helper.make_tensor_value_info("row_out", F, [8, 8])])
    out.append(model("scan_cumulative", 11,
                     n + [helper.make_node("Reshape", ["c", "shape3"], ["c3"]),
                          helper.make_node("Scan", ["zeros", "c3"], ["last", "rows"], body=scan_body,
                                           num_scan_inputs=1),
                          helper.make_node("Reshape", ["rows", "shape4"], ["y"])],
                     i + [numpy_helper.from_array(np.zeros([8, 8], np.float32), "zeros"),
                          numpy_helper.from_array(np.array([4, 8, 8], np.int64), "shape3"),
                          numpy_helper.from_array(np.array([1, 4, 8, 8], np.int64), "shape4")], [1, 4, 8, 8]))
    return dict(out)


def collect_models(folder, tools, only):
    """Writes every model of the sweep into `folder`; the paths, by name."""
    import onnx
    folder = pathlib.Path(folder)
    paths = {}
    tool = os.path.join(tools, "npu_block_model")
    for args in (["--list"], ["--list-qdq"]):
        for name in subprocess.run([tool] + args, check=True, capture_output=True, text=True).stdout.split():
            key = ("qdq_" if args == ["--list-qdq"] else "") + name
            if only and key not in only:
                continue
            path = folder / (key + ".onnx")
            subprocess.run([tool] + (["--qdq"] if args == ["--list-qdq"] else []) + [name, str(path)], check=True,
                           capture_output=True)
            paths[key] = str(path)
    demo = os.path.join(HERE, "..", ".deps", "models", "ocr_cls.onnx")
    if os.path.exists(demo) and (not only or "ocr_cls" in only):
        paths["ocr_cls"] = os.path.abspath(demo)
    for name, m in small_models().items():
        if only and name not in only:
            continue
        path = folder / (name + ".onnx")
        onnx.save(m, str(path))
        paths[name] = str(path)
    return paths


def own_opset(model):
    return next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))


def samples_for(model):
    """SAMPLES fixed-seed samples of the model's inputs (open dims as 1)."""
    import numpy as np
    from onnx import mapping
    init = {i.name for i in model.graph.initializer}
    rng = np.random.default_rng(1)
    out = [[] for _ in range(SAMPLES)]
    for info in model.graph.input:
        if info.name in init:
            continue
        t = info.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else 1 for d in t.shape.dim]
        dtype = np.dtype(mapping.TENSOR_TYPE_TO_NP_TYPE[t.elem_type])
        for s in out:
            if dtype.kind == "f":
                s.append(rng.uniform(-1, 1, shape).astype(dtype))
            elif dtype.kind == "b":
                s.append(np.ones(shape, dtype))
            else:
                s.append(rng.integers(0, 4, shape).astype(dtype))
    return out


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


_ORT = []


def ort_run():
    """The worker's one ONNX Runtime environment (from the float sweep: our module in no part of its runs)."""
    from node_float_sweep import OrtRun
    if not _ORT:
        _ORT.append(OrtRun())
    return _ORT[0]


def run_one(job):
    """One (model, opset): {"skip": why} where the converter, the checker or ONNX Runtime refuses it, else each
    step's outcome and what the comparison reads."""
    import numpy as np
    import onnx
    from onnx import version_converter
    import quorvia_quantizer_impl as q
    path, opset = job.rsplit("|", 1)
    opset = int(opset)
    given = onnx.load(path)
    rec = {"model": pathlib.Path(path).stem, "opset": opset, "own": own_opset(given) == opset, "steps": {}}
    for info in given.graph.input:  # open dims as 1, as the tools' --input-shape fixes them
        for d in info.type.tensor_type.shape.dim:
            if not d.HasField("dim_value"):
                d.dim_value = 1
    if own_opset(given) == opset:
        model = given
    else:
        try:
            # The converter's Softmax adapter reads the input's shape, which a Shape chain can hide until folded.
            try:
                model = version_converter.convert_version(onnx.shape_inference.infer_shapes(given), opset)
            except Exception:  # noqa: BLE001 - the folded model, the same computation, may convert
                folded = onnx.load_from_string(q.fold_onnx_constants(given.SerializeToString()))
                model = version_converter.convert_version(onnx.shape_inference.infer_shapes(folded), opset)
                rec["converted_folded"] = True
            onnx.checker.check_model(model)
            onnx.shape_inference.infer_shapes(model, strict_mode=True)
        except Exception as error:  # noqa: BLE001 - the converter's or checker's refusal: not ours
            return dict(rec, skip="converter or checker: " + str(error).strip().splitlines()[0][:200])
    data = model.SerializeToString()
    samples = samples_for(given)
    init = {i.name for i in model.graph.initializer}
    names = [i.name for i in model.graph.input if i.name not in init]
    types = [i.type.tensor_type.elem_type for i in model.graph.input if i.name not in init]
    try:
        ort = ort_run()
        rec["float"] = [digest(ort.run(data, names, s, types)) for s in samples]
    except Exception as error:  # noqa: BLE001 - ONNX Runtime's own refusal of the converted model: not ours
        if not rec["own"]:
            return dict(rec, skip="ONNX Runtime: " + str(error).strip().splitlines()[0][:200])
        # A model as given that ONNX Runtime refuses (opset imports it does not know) is the module's to prepare.
        rec["float"] = [digest(a) for a in q.run_float(data, samples)]
    rec["ops"] = sorted({n.op_type for n in model.graph.node})
    steps = rec["steps"]

    def step(name, call):
        try:
            value = call()
            steps[name] = "ok"
            return value
        except Exception as error:  # noqa: BLE001 - recording is the point
            steps[name] = error_record(error)
            return None

    folded = step("fold", lambda: q.fold_onnx_constants(data))
    if folded is None:
        return rec
    folded = step("infer", lambda: onnx.shape_inference.infer_shapes(onnx.load_from_string(folded)))
    if folded is None:
        return rec
    cal = step("calibrator", lambda: q.Calibrator(folded, getattr(q.CalibrationMethod, METHOD)))
    if cal is None or step("collect", lambda: cal.collect_data(samples[:3])) is None and steps["collect"] != "ok":
        return rec
    ranges = step("ranges", lambda: cal.compute_range())
    if ranges is None:
        return rec
    rec["ranges"] = {k: [float(v[0]), float(v[1])] for k, v in ranges.items()}
    graph = step("quantize", lambda: q.quantize(folded, ranges))
    if graph is None:
        return rec
    placed = step("placement", lambda: q.placement(graph, folded=True))
    if placed is not None:
        rec["on_npu"] = dict(placed.on_npu)
        rec["on_host"] = {k: sorted(dict(v["reasons"])) for k, v in placed.on_host.items()}
    host = step("run_on_host", lambda: [np.asarray(a) for a in q.run_on_host(graph, samples[0])])
    if host is not None:
        rec["host"] = digest(host)
    report = step("evaluate", lambda: q.evaluate(graph, folded, samples[2:]))
    if report is not None:
        rec["evaluate"] = [o["line"] for o in report["outputs"]]
    return rec


def child():
    serve_recording(run_one, "model")


def compare(rec, base):
    """(class, detail) of one conversion against the model at its own opset."""
    if ended := unfinished(rec):
        return ended
    if "skip" in rec:
        return "skipped", rec["skip"]
    for name, result in rec["steps"].items():
        if result == "ok":
            continue
        text = result["text"]
        if quotes_internals(text):
            return "refused-unclear", "%s: %s" % (name, text)
        if base is not None and base["steps"].get(name) == "ok":
            return "refused", "%s: %s" % (name, text)
        return "refused-as-own", "%s: %s" % (name, text)
    if base is None or rec["own"]:
        return "passes", ""
    diffs = []
    if rec.get("on_npu") != base.get("on_npu"):
        diffs.append("on the NPU %s, at its own opset %s" % (rec.get("on_npu"), base.get("on_npu")))
    if rec.get("on_host") != base.get("on_host"):
        diffs.append("on ONNX Runtime %s, at its own opset %s" % (rec.get("on_host"), base.get("on_host")))
    # Ranges come from ONNX Runtime's float run of every tensor: where its kernels of two opsets differ in a
    # tensor's last bits, the quantized graphs differ too, and that is not ours.
    same_ranges = all(base.get("ranges", {}).get(k, v) == v for k, v in rec.get("ranges", {}).items())
    same_float = rec.get("float") == base.get("float") and same_ranges
    # Another placement quantizes other tensors: the bytes are comparable where the placement is the same.
    if same_float and not diffs and rec.get("host") != base.get("host"):
        diffs.append("host bytes differ where the float runs agree")
    if diffs and not any(d.startswith("host bytes") for d in diffs):
        # Placement only: where every reason that keeps a node on ONNX Runtime at one opset and not at the other
        # says what to do, the user can act on it.
        extra = [r for side, other in ((rec, base), (base, rec)) for kind, reasons in side.get("on_host", {}).items()
                 for r in reasons if r not in other.get("on_host", {}).get(kind, [])]
        if extra and all(REMEDY.search(r) for r in extra):
            return "differs-with-remedy", "; ".join(diffs)
    if diffs:
        return "differs", "; ".join(diffs)
    return ("passes" if same_float else "passes-float-differs"), ""


FINDINGS = ("crash", "hang", "sweep", "refused-unclear", "refused", "differs")


def summary(records):
    by_opset = {}
    for rec in records:
        by_opset.setdefault(rec["opset"], {}).setdefault(rec["class"], 0)
        by_opset[rec["opset"]][rec["class"]] += 1
    classes = sorted({c for v in by_opset.values() for c in v})
    print("opset " + " ".join("%s" % c for c in classes))
    for opset in sorted(by_opset):
        print("%5d " % opset + " ".join("%*d" % (len(c), by_opset[opset].get(c, 0)) for c in classes))
    for rec in records:
        if rec["class"] in FINDINGS:
            # A crash's text is its stderr's tail already, the fatal line last.
            detail = rec["detail"] if rec["class"] == "crash" else rec["detail"][:400]
            print("%s@%d %s: %s" % (rec["model"], rec["opset"], rec["class"], detail))
    return 1 if any(r["class"] in FINDINGS for r in records) else 0


def record_of(job, rec, timeout):
    """A job's record as the sweep keeps it: a worker's crash or hang as its text, with the model and opset."""
    path, opset = job.rsplit("|", 1)
    if "crash" in rec:
        rec = {"crash": crash_text(rec["crash"])}
    elif "hang" in rec:
        rec = {"hang": "no result in %d s" % timeout}
    rec.setdefault("model", pathlib.Path(path).stem)
    rec.setdefault("opset", int(opset))
    return rec


def parent(args):
    low, high = (int(v) for v in args.opsets.split("-"))
    only = set(args.only.split(",")) if args.only else set()
    with tempfile.TemporaryDirectory() as tmp:
        paths = collect_models(tmp, args.tools, only)
        import onnx
        jobs = []
        for name, path in sorted(paths.items()):
            own = own_opset(onnx.load(path, load_external_data=False))
            jobs += ["%s|%d" % (path, own)] + ["%s|%d" % (path, v) for v in range(low, high + 1) if v != own]
        records = run_all(jobs, [sys.executable, os.path.abspath(__file__), "--child"], args.timeout, jobs=args.jobs)
    out = [record_of(job, rec, args.timeout) for job, rec in zip(jobs, records)]
    bases = {r["model"]: r for r in out if r.get("own")}
    with open(args.out, "w") as f:
        for rec in out:
            rec["class"], rec["detail"] = compare(rec, bases.get(rec["model"]))
            rec["detail"] = str(rec["detail"])
            f.write(json.dumps(rec, default=str) + "\n")
    return summary(out)


def main():
    parser = sweep_parser(__doc__)
    parser.add_argument("--only", default="", help="the models to sweep, by name (comma separated)")
    parser.add_argument("--opsets", default="7-17")
    parser.add_argument("--tools", default=os.path.join(HERE, "..", "build", "tools"))
    parser.add_argument("--out", default="opset_sweep.jsonl")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=600)
    return serve_or_sweep(parser.parse_args(), child, parent)


if __name__ == "__main__":
    sys.exit(main())
