#!/usr/bin/env python3
"""Sends every ONNX node-test model through the quantize side (calibrate, quantize, placement, host run against the
float run, evaluate, the graph's bytes and drawing, quantize_keeping_float of the node's op type) and classifies it.

Each model runs in a worker process that a crash or a hang cannot take the sweep down with: the parent notes the
model the worker was on and starts another. One line of JSON per model goes to --out; the summary goes to stdout.
The hardware configuration is the process's own (NPU_GLOBAL_CONFIG_PATH), so run once per configuration.

    PYTHONPATH=build/python /usr/bin/python3 scripts/quantize_node_sweep.py --out sweep.jsonl [--only test_relu,...]
    [--method MIN_MAX_ASYM]; --reclassify sweep.jsonl prints the summary of a finished sweep again; either exits 1
    where a model crashed, hung, went wrong or was refused unclearly
"""
import json
import os
import pathlib
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_sweep_common import (DEFAULT_DATA, crash_text, data_sets, error_record, model_folders,  # noqa: E402
                               numbered, parse_tensor, quotes_internals, run_all, serve_or_sweep,
                               serve_recording, sweep_parser, unfinished)

METHOD = os.environ.get("NODE_SWEEP_METHOD", "MIN_MAX_SYM")


def read_inputs(folder, model):
    """The test's data sets as lists of arrays in input order (None where an input is no tensor)."""
    from onnx import numpy_helper
    sets = []
    for data in data_sets(folder):
        arrays = []
        for path in numbered(data, "input"):
            try:
                tensor = parse_tensor(path)
                arrays.append(numpy_helper.to_array(tensor) if tensor.data_type else None)
            except Exception:
                arrays.append(None)
        sets.append(arrays)
    return sets


def perturbed(sample, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    out = []
    for a in sample:
        if a is not None and a.dtype.kind == "f" and a.size:
            # A scale near 1 keeps each value's sign (and the domain of Log, Sqrt, Acos ...).
            out.append((a * rng.uniform(0.97, 1.03, a.shape)).astype(a.dtype))
        else:
            out.append(a)
    return out


def sqnr(ref, got):
    import numpy as np
    ref = np.asarray(ref, np.float64)
    got = np.asarray(got, np.float64)
    if ref.shape != got.shape:
        return "shape %s vs %s" % (list(ref.shape), list(got.shape))
    if ref.size == 0:
        return "empty"
    both = np.isfinite(ref) & np.isfinite(got)
    same_special = (~np.isfinite(ref)) & ((ref == got) | (np.isnan(ref) & np.isnan(got)))
    if not np.all(both | same_special):
        return "non-finite where float is %d finite" % int(np.sum(~(both | same_special)))
    r, g = ref[both], got[both]
    noise = float(np.sum((r - g) ** 2))
    signal = float(np.sum(r ** 2))
    if noise == 0:
        return float("inf")
    if signal == 0:
        return float("-inf")
    return 10 * np.log10(signal / noise)


def run_model(folder):
    """Every step on one model: {"steps": {step: "ok" | {type, text}}, ...}."""
    import warnings
    import numpy as np
    import onnx
    import quorvia_quantizer_impl as q
    folder = pathlib.Path(folder)
    path = str(folder / "model.onnx")
    model = onnx.load(path)
    init = {i.name for i in model.graph.initializer}
    graph_inputs = [i for i in model.graph.input if i.name not in init]
    op_types = sorted({n.op_type for n in model.graph.node})
    rec = {"name": folder.name, "op_types": op_types, "steps": {}, "float_inputs": None}
    sets = read_inputs(folder, model)
    sample = sets[0] if sets else []
    kinds = []
    for i in graph_inputs:
        t = i.type.WhichOneof("value")
        kinds.append(onnx.TensorProto.DataType.Name(i.type.tensor_type.elem_type) if t == "tensor_type" else t)
    rec["input_kinds"] = kinds
    rec["float_inputs"] = bool(kinds) and all(k in ("FLOAT", "FLOAT16", "DOUBLE") for k in kinds)
    if any(a is None for a in sample):
        rec["non_tensor_input"] = True
    steps = rec["steps"]

    def step(name, call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                value = call()
                steps[name] = "ok"
            except Exception as error:  # noqa: BLE001 - recording is the point
                steps[name] = error_record(error)
                value = None
        if caught:
            rec.setdefault("warnings", {})[name] = sorted({str(w.message) for w in caught})
        return value

    samples = [sample] + [perturbed(sample, s) for s in (1, 2)] + [s for s in sets[1:]]
    # Where an input's values decide shapes (Range's limits, Resize's scales, OneHot's depth), a perturbed copy
    # is another model's data: keep the test's own samples then.
    def same_shapes(other):
        try:
            return [a.shape for a in q.run_float(path, [other])[0]] == reference
        except Exception:  # noqa: BLE001 - a copy that fails is dropped; the original's failure is a step's
            return False
    try:
        reference = [a.shape for a in q.run_float(path, [sample])[0]]
    except Exception:  # noqa: BLE001 - the steps below report it
        reference = None
    if reference is not None and not all(same_shapes(s) for s in samples[1:3]):
        samples = [sample] + samples[3:]
        rec["unperturbed"] = True
    def without_ranges():
        # A model the calibrator refuses may still reach quantize with no ranges (its tensors stay float): its
        # refusal there is quantize's own, and must be as clear.
        graph = step("quantize_without_ranges", lambda: q.quantize(path, {}))
        if graph is not None and floats_ok(sample):
            step("run_on_host_without_ranges", lambda: q.run_on_host(graph, sample))
        return rec

    def floats_ok(given):
        return all(a is not None for a in given)

    calibrator = step("calibrator", lambda: q.Calibrator(path, getattr(q.CalibrationMethod, METHOD)))
    if calibrator is None:
        return without_ranges()
    if step("collect_data", lambda: calibrator.collect_data(samples)) is None and steps["collect_data"] != "ok":
        return without_ranges()
    ranges = step("compute_range", lambda: calibrator.compute_range())
    if ranges is None:
        return without_ranges()
    graph = step("quantize", lambda: q.quantize(path, ranges))
    if graph is None:
        return rec
    placed = step("placement", lambda: q.placement(graph))
    if placed is not None:
        rec["on_npu"] = dict(placed.on_npu)
        rec["on_host"] = {k: dict(v["reasons"]) for k, v in placed.on_host.items()}
        rec["operators"] = placed.operators
    refusals = step("host_refusals", lambda: q._host_refusals(graph))
    if refusals:
        rec["host_refusals"] = [r.get("line") for r in refusals]
    floats = step("run_float", lambda: q.run_float(path, [sample]))
    host = step("run_on_host", lambda: q.run_on_host(graph, sample))
    if floats is not None and host is not None:
        rec["sqnr"] = [sqnr(f, h) for f, h in zip(floats[0], host)]
        if len(floats[0]) != len(host):
            rec["sqnr"].append("outputs %d vs %d" % (len(floats[0]), len(host)))
    # Every sample through the host, against its float run: a plan made on the first must hold for the others.
    others = step("run_float_all", lambda: q.run_float(path, samples[1:])) if len(samples) > 1 else None
    if others is not None:
        worst = []
        for k, other in enumerate(samples[1:]):
            got = step("run_on_host_all", lambda: q.run_on_host(graph, other))
            if got is None:
                break
            worst += [sqnr(f, h) for f, h in zip(others[k], got)]
        rec["sqnr_all"] = worst
    # A sample beyond the calibrated ranges: the NPU's operators saturate, those on ONNX Runtime stay exact.
    wide = [a * 4 if a is not None and a.dtype.kind == "f" else a for a in sample]
    if reference is not None and same_shapes(wide):
        wide_float = step("run_float_wide", lambda: q.run_float(path, [wide]))
        wide_host = step("run_on_host_wide", lambda: q.run_on_host(graph, wide))
        if wide_float is not None and wide_host is not None:
            rec["sqnr_wide"] = [sqnr(f, h) for f, h in zip(wide_float[0], wide_host)]
    report = step("evaluate", lambda: q.evaluate(graph, path, samples[:2]))
    if report is not None:
        rec["evaluate"] = [o["line"] for o in report["outputs"]] + ["warning: " + w for w in report["warnings"]]
    stored = step("bytes", lambda: bytes(graph))
    if stored is not None:
        rec["bytes"] = len(stored)
    step("to_dot", lambda: graph._to_dot())
    # The node's op types; those of nodes that read only constants (folded at the import) are refused by name, so
    # they are left out on a second try.
    kept = step("keep_float", lambda: q.quantize_keeping_float(path, ranges, op_types))
    if kept is None and "reads only constants" in steps["keep_float"]["text"] or kept is None and \
            "read only constants" in steps["keep_float"]["text"]:
        folded = set(re.findall(r"'([A-Za-z]+)' \(an? \1 without a name", steps["keep_float"]["text"]))
        rec["keep_float_folded"] = sorted(folded)
        rest = [t for t in op_types if t not in folded]
        kept = step("keep_float", lambda: q.quantize_keeping_float(path, ranges, rest)) if rest else None
    if kept is not None and floats is not None:
        kept_host = step("keep_float_run", lambda: q.run_on_host(kept, sample))
        if kept_host is not None:
            rec["kept_sqnr"] = [sqnr(f, h) for f, h in zip(floats[0], kept_host)]
        kept_placed = step("keep_float_placement", lambda: q.placement(kept))
        if kept_placed is not None:
            rec["kept_on_npu"] = dict(kept_placed.on_npu)
    # The tools fold constant subgraphs first, which moves the readers of Constant nodes to the NPU.
    folded_model = step("fold", lambda: q.fold_onnx_constants(path))
    if folded_model is not None:
        # Folded bytes carry no value information; the calibrator needs it (as README's example infers it).
        folded_model = step("folded_shapes", lambda: onnx.shape_inference.infer_shapes(
            onnx.load_from_string(folded_model)).SerializeToString())
    if folded_model is not None and folded_model != open(path, "rb").read():
        rec["folded"] = True
        fcal = step("folded_calibrator", lambda: q.Calibrator(folded_model, getattr(q.CalibrationMethod, METHOD)))
        if fcal is not None and step("folded_collect", lambda: fcal.collect_data(samples)) is None \
                and steps["folded_collect"] == "ok":
            franges = step("folded_range", lambda: fcal.compute_range())
            fgraph = step("folded_quantize", lambda: q.quantize(folded_model, franges)) if franges is not None else None
            if fgraph is not None:
                fplaced = step("folded_placement", lambda: q.placement(fgraph, folded=True))
                if fplaced is not None:
                    rec["folded_on_npu"] = dict(fplaced.on_npu)
                fhost = step("folded_run_on_host", lambda: q.run_on_host(fgraph, sample))
                if fhost is not None and floats is not None:
                    rec["folded_sqnr"] = [sqnr(f, h) for f, h in zip(floats[0], fhost)]
                freport = step("folded_evaluate", lambda: q.evaluate(fgraph, folded_model, samples[:2]))
                if freport is not None:
                    rec["folded_evaluate"] = [o["line"] for o in freport["outputs"]]
                step("folded_bytes", lambda: bytes(fgraph))
                step("folded_to_dot", lambda: fgraph._to_dot())
    return rec


def child():
    serve_recording(run_model, "name", lambda folder: pathlib.Path(folder).name)


def classify(rec):
    """(class, detail) of one model's record."""
    if ended := unfinished(rec):
        return ended
    steps = rec["steps"]
    # A random operator's draws follow its session's order of runs, which the float and the host runs do not share.
    random = any(t in rec["op_types"] for t in ("Bernoulli", "RandomNormal", "RandomNormalLike", "RandomUniform",
                                                 "RandomUniformLike", "Multinomial", "Dropout"))
    for name, result in steps.items():
        if result == "ok":
            continue
        text = result["text"]
        # ONNX Runtime's own words, quoted as its own after ours say so, are the last layer: not ours to judge.
        ours = text.rsplit(" | cause: ", 1)[0] if "ONNX Runtime's words follow" in text else text
        if quotes_internals(ours) or result["type"] in ("RuntimeError", "SystemError") and "::" in ours:
            return "refused-unclear", "%s: %s: %s" % (name, result["type"], text)
        names_thing = any(t in text for t in rec["op_types"]) or re.search(r"\bnode\b|(input|output|tensor|value) '", text)
        remedy = re.search(r"\b(give|keep|check|change|replace|make|calibrate|leave|export|infer|declare|use|set|"
                           r"try|remove|fold)\b", text)
        clear = names_thing and remedy
        return ("refused-clear" if clear else "refused-unclear"), "%s: %s: %s" % (name, result["type"], text)
    wrong = []
    quantized = bool(rec.get("on_npu"))
    for i, s in enumerate(rec.get("sqnr", [])):
        if isinstance(s, str):
            if s != "empty":
                wrong.append("output %d: %s" % (i, s))
        elif not quantized and s < 100:
            wrong.append("output %d: %.1f dB with no operator on the NPU" % (i, s))
    for i, s in enumerate([] if random else rec.get("sqnr_all", [])):
        if isinstance(s, str) and s != "empty":
            wrong.append("later sample, output %d: %s" % (i, s))
        elif not quantized and not isinstance(s, str) and s < 100:
            wrong.append("later sample, output %d: %.1f dB with no operator on the NPU" % (i, s))
    for i, s in enumerate([] if random else rec.get("sqnr_wide", [])):
        # Saturated codes stay finite where the float run overflows: only a float graph must match there.
        if isinstance(s, str) and s != "empty" and (not quantized or s.startswith("shape")):
            wrong.append("wide sample, output %d: %s" % (i, s))
        elif not quantized and not isinstance(s, str) and s < 100:
            wrong.append("wide sample, output %d: %.1f dB with no operator on the NPU" % (i, s))
    for i, s in enumerate(rec.get("folded_sqnr", [])):
        if isinstance(s, str) and s != "empty":
            wrong.append("folded, output %d: %s" % (i, s))
        elif not rec.get("folded_on_npu") and not isinstance(s, str) and s < 100:
            wrong.append("folded, output %d: %.1f dB with no operator on the NPU" % (i, s))
    for i, s in enumerate(rec.get("kept_sqnr", [])):
        if isinstance(s, str):
            if s != "empty":
                wrong.append("kept output %d: %s" % (i, s))
        elif not rec.get("kept_on_npu") and s < 100:
            wrong.append("kept output %d: %.1f dB, kept float" % (i, s))
    if wrong:
        return "wrong", "; ".join(wrong)
    return "passes", ""


def reclassify(path):
    """The summary of a finished sweep's records, classified again (after a change of the rules here)."""
    records = [json.loads(line) for line in open(path)]
    for rec in records:
        rec["class"], rec["detail"] = classify(rec)
    return records


FINDINGS = ("crash", "hang", "sweep", "wrong", "refused-unclear")


def summary(records):
    counts = {}
    for rec in records:
        key = (rec["class"], "float" if rec.get("float_inputs") else "other")
        counts[key] = counts.get(key, 0) + 1
    for (cls, inputs), n in sorted(counts.items()):
        print("%-16s %-6s %d" % (cls, inputs, n))
    print("models:", len(records))
    # A finding fails the run, as the float side's sweep does, so a script or CI can tell.
    return 1 if any(cls in FINDINGS for cls, _ in counts) else 0


def parent(args):
    folders = model_folders(args.data, args.only)
    out = open(args.out, "w")
    records = []

    def note(folder, rec):
        if "crash" in rec:
            rec = {"name": folder.name, "crash": crash_text(rec["crash"])}
        elif "hang" in rec:
            rec = {"name": folder.name, "hang": "no result in %d s" % args.timeout}
        rec["class"], rec["detail"] = classify(rec)
        records.append(rec)
        out.write(json.dumps(rec, default=str) + "\n")
        out.flush()

    # One worker for the models in turn (a new one after a crash or a hang).
    run_all(folders, [sys.executable, os.path.abspath(__file__), "--child"], args.timeout, on_record=note)
    out.close()
    return summary(records)


def main():
    parser = sweep_parser(__doc__)
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--out", default="quantize_node_sweep.jsonl")
    parser.add_argument("--only", default="")
    parser.add_argument("--method", default=METHOD, help="the calibration method (MIN_MAX_SYM by default)")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--reclassify", metavar="JSONL", help="classify a finished sweep's records again")
    args = parser.parse_args()
    # The workers read it from their environment.
    os.environ["NODE_SWEEP_METHOD"] = args.method
    if args.reclassify:
        return summary(reclassify(args.reclassify))
    return serve_or_sweep(args, child, parent)


if __name__ == "__main__":
    sys.exit(main())
