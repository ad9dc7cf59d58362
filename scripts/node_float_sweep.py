#!/usr/bin/env python3
"""Sends every ONNX node-test model through the module's float side and sorts the outcomes.

Per model: fold_onnx_constants, run_float of the model and of the folded model against ONNX's
expected outputs (ONNX's own tolerance: rtol 1e-3, atol 1e-7, NaN equal), a Calibrator per method
with collect_data and compute_range, and a save_ranges/load_ranges round trip. Each model runs in
its own process, so a crash or a hang is that model's and no other's.

Usage: node_float_sweep.py [--jobs N] [--only NAME,...] [--json FILE] [NODE_TEST_FOLDER]
(PYTHONPATH must hold the build's python/ folder.)
"""
import collections
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_sweep_common import (DEFAULT_DATA, causes, crash_text, data_sets, model_folders,  # noqa: E402
                               parse_tensor, quotes_internals, run_all, serve, serve_or_sweep, sweep_parser)

METHODS = ("MIN_MAX_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "MSE_SYM", "SQNR_ASYM")
STEPS = ("fold", "run", "run_folded", "calibrate", "ranges_file")

# Words of a text that says what to do next.
REMEDY = re.compile(
    r"\b(give|make|use|remove|replace|set|pass|feed|fold|run|report|export|convert|cast|change|"
    r"add|keep|drop|upgrade|rewrite|split|try|choose|declare|fix|provide|supply|update|name|"
    r"lower|raise|call|move|put|write|read|check|turn)\b", re.I)


def load_tensor_or_other(path, type_proto):
    """The array an input_N.pb / output_N.pb holds, or None for a sequence, optional or map."""
    from onnx import numpy_helper
    kind = type_proto.WhichOneof("value") if type_proto is not None else "tensor_type"
    if kind != "tensor_type":
        return None
    return numpy_helper.to_array(parse_tensor(path))


def graph_io(model):
    inits = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in inits]
    return inputs, list(model.graph.output)


def samples_of(folder, model):
    """Per data set (inputs, expected outputs), or a reason the set cannot be given as arrays."""
    inputs, outputs = graph_io(model)
    sets = []
    for d in map(str, data_sets(folder)):
        ins = []
        for k, info in enumerate(inputs):
            p = os.path.join(d, "input_{}.pb".format(k))
            if not os.path.exists(p):
                return None, "input {} has no data".format(info.name)
            a = load_tensor_or_other(p, info.type)
            if a is None:
                return None, "input '{}' is a {}".format(info.name, info.type.WhichOneof("value"))
            ins.append(a)
        outs = []
        for k, info in enumerate(outputs):
            p = os.path.join(d, "output_{}.pb".format(k))
            outs.append(load_tensor_or_other(p, info.type) if os.path.exists(p) else None)
        sets.append((ins, outs))
    return sets, None


ORT_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".deps", "onnxruntime",
                           "libonnxruntime.so.1.13.1")


class OrtRun:
    """ONNX Runtime's own run of a model through its C API (ctypes), nothing of ours in between:
    the reference that tells a fault of ours from one of ONNX Runtime's."""
    NUMPY = {1: "float32", 2: "uint8", 3: "int8", 4: "uint16", 5: "int16", 6: "int32", 7: "int64", 9: "bool",
             10: "float16", 11: "float64", 12: "uint32", 13: "uint64"}

    def __init__(self):
        import ctypes as c
        self.c = c
        lib = c.CDLL(ORT_LIBRARY)
        lib.OrtGetApiBase.restype = c.POINTER(c.c_void_p * 2)
        get_api = c.CFUNCTYPE(c.c_void_p, c.c_uint32)(lib.OrtGetApiBase().contents[0])
        self.api = c.cast(get_api(13), c.POINTER(c.c_void_p * 225)).contents
        self.env = c.c_void_p()
        self.call(3, [c.c_int, c.c_char_p, c.c_void_p], 3, b"sweep", c.byref(self.env))

    def fn(self, slot, args, res=None):
        return self.c.CFUNCTYPE(res or self.c.c_void_p, *args)(self.api[slot])

    def call(self, slot, args, *values):
        status = self.fn(slot, args)(*values)
        if status:
            text = self.fn(2, [self.c.c_void_p], self.c.c_char_p)(status).decode(errors="replace")
            self.fn(93, [self.c.c_void_p], self.c.c_int)(status)
            raise RuntimeError(text)

    def release(self, slot, handle):
        if handle:
            self.c.CFUNCTYPE(None, self.c.c_void_p)(self.api[slot])(handle)

    def run(self, model_bytes, names, arrays, types):
        """The model's outputs on `arrays`; the session and its values go with the call (a caller of many runs, a
        sweep's worker, would otherwise hold every session's memory)."""
        held = []  # (release slot, handle), released in reverse
        try:
            return self._run(model_bytes, names, arrays, types, held)
        finally:
            for slot, handle in reversed(held):
                self.release(slot, handle)

    def _run(self, model_bytes, names, arrays, types, held):
        import numpy as np
        c, vp = self.c, self.c.c_void_p
        options, session, info, alloc = vp(), vp(), vp(), vp()
        held += [(100, options), (95, session), (94, info)]  # filled in place as they are made
        self.call(10, [vp], c.byref(options))
        self.call(24, [vp, c.c_int], options, 1)
        self.call(8, [vp, c.c_char_p, c.c_size_t, vp, vp], self.env, model_bytes, len(model_bytes), options,
                  c.byref(session))
        self.call(69, [c.c_int, c.c_int, vp], 0, 0, c.byref(info))
        self.call(78, [vp], c.byref(alloc))
        count = c.c_size_t()
        self.call(31, [vp, vp], session, c.byref(count))
        out_names = []
        for k in range(count.value):
            n = vp()
            self.call(37, [vp, c.c_size_t, vp, vp], session, k, alloc, c.byref(n))
            # The name is the allocator's, copied and given back (a worker's many runs would keep them all).
            out_names.append(c.string_at(n.value))
            self.call(76, [vp, vp], alloc, n)
        by_type = {v: k for k, v in self.NUMPY.items()}
        keep, values = [], []
        for a, t in zip(arrays, types):
            a = np.ascontiguousarray(a)
            keep.append(a)
            shape = (c.c_int64 * max(1, a.ndim))(*a.shape)
            v = vp()
            if t == 8:  # strings: made by ONNX Runtime, filled from the texts
                self.call(48, [vp, vp, c.c_size_t, c.c_int, vp], alloc, shape, a.ndim, 8, c.byref(v))
                texts = [x if isinstance(x, bytes) else str(x).encode() for x in a.reshape(-1)]
                self.call(52, [vp, vp, c.c_size_t], v, (c.c_char_p * max(1, len(texts)))(*texts), len(texts))
            else:
                # bfloat16 comes from numpy_helper as its uint16 bit patterns: fed as the declared type.
                self.call(49, [vp, vp, c.c_size_t, vp, c.c_size_t, c.c_int, vp], info, a.ctypes.data, a.nbytes, shape,
                          a.ndim, t if t == 16 else by_type[str(a.dtype)], c.byref(v))
            values.append(v)
            held.append((96, v))
        ins = (c.c_char_p * max(1, len(names)))(*[n.encode() for n in names])
        outs_n = (c.c_char_p * max(1, len(out_names)))(*out_names)
        in_v = (vp * max(1, len(values)))(*values)
        out_v = (vp * max(1, len(out_names)))()
        self.call(9, [vp, vp, vp, vp, c.c_size_t, vp, c.c_size_t, vp], session, None, ins, in_v, len(values), outs_n,
                  len(out_names), out_v)
        held += [(96, vp(out_v[k])) for k in range(len(out_names))]
        result = []
        for k in range(len(out_names)):
            kind = c.c_int()
            self.call(67, [vp, vp], out_v[k], c.byref(kind))
            if kind.value != 1:
                result.append(None)
                continue
            ti = vp()
            self.call(65, [vp, vp], out_v[k], c.byref(ti))
            held.append((99, ti))
            et, nd = c.c_int(), c.c_size_t()
            self.call(60, [vp, vp], ti, c.byref(et))
            self.call(61, [vp, vp], ti, c.byref(nd))
            dims = (c.c_int64 * max(1, nd.value))()
            self.call(62, [vp, vp, c.c_size_t], ti, dims, nd.value)
            if et.value not in self.NUMPY:
                result.append(None)
                continue
            shape = [dims[i] for i in range(nd.value)]
            data = vp()
            self.call(51, [vp, vp], out_v[k], c.byref(data))
            dt = np.dtype(self.NUMPY[et.value])
            n = int(np.prod(shape)) if shape else 1
            buf = (c.c_char * (n * dt.itemsize)).from_address(data.value) if n else b""
            result.append(np.frombuffer(bytes(buf), dt).reshape(shape).copy())
        return result


def compare(expected, got):
    """None when the outputs agree within ONNX's tolerance, else what differs."""
    import numpy as np
    if len(got) != len(expected):
        return "{} outputs for {} expected".format(len(got), len(expected))
    for k, (e, g) in enumerate(zip(expected, got)):
        if e is None or g is None:  # nothing expected, or a value the reference run does not read
            continue
        g = np.asarray(g)
        if e.dtype == object or g.dtype == object:
            if e.tolist() != g.tolist():
                return "output {}: values differ".format(k)
            continue
        if tuple(e.shape) != tuple(g.shape):
            return "output {}: shape {} for {}".format(k, list(g.shape), list(e.shape))
        if e.dtype != g.dtype:
            return "output {}: type {} for {}".format(k, g.dtype, e.dtype)
        if e.dtype.kind in "fc":
            ok = np.isclose(g, e, rtol=1e-3, atol=1e-7, equal_nan=True)
        else:
            ok = g == e
        if not np.all(ok):
            i = np.argwhere(~ok)[0]
            return "output {}: at {} {} for {} ({} of {} differ)".format(
                k, list(i), g[tuple(i)], e[tuple(i)], int((~ok).sum()), ok.size)
    return None


def one(folder):
    """The outcome of every step on one model, as a dict of step -> (class, detail)."""
    import numpy as np
    import onnx
    import quorvia_quantizer_impl as q
    name = os.path.basename(folder)
    model_path = os.path.join(folder, "model.onnx")
    with open(model_path, "rb") as f:
        data = f.read()
    model = onnx.load_from_string(data)
    result = {"name": name, "opset": max([o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] or [0]),
              "ops": sorted({n.op_type for n in model.graph.node})}
    sets, why = samples_of(folder, model)

    def attempt(step, fn):
        try:
            result[step] = fn()
        except Exception as e:  # noqa: BLE001 - every refusal is sorted below
            # The outermost text, then the layers beneath it (the module gives them as causes).
            result[step] = ("refused", "{}: {}".format(type(e).__name__, " <- ".join(causes(e))))
        return result[step]

    attempt("fold", lambda: ("ok", q.fold_onnx_constants(data)))
    folded = result["fold"][1] if result["fold"][0] == "ok" else None
    if folded is not None:
        result["fold"] = ("ok", "")
    if sets is None:
        # Inputs that are no arrays (sequences, optionals): the refusal of the model is what counts.
        for step in STEPS[1:]:
            result[step] = ("no_arrays", why)
        attempt("run", lambda: (q.run_float(model_path, []), ("no_arrays", why))[1])
        attempt("calibrate", lambda: (q.Calibrator(model_path, q.CalibrationMethod.MIN_MAX_ASYM), ("no_arrays", why))[1])
        return result

    def run(model_bytes):
        got = q.run_float(model_bytes, [s[0] for s in sets])
        for (ins, outs), g in zip(sets, got):
            diff = compare(outs, g)
            if diff:
                return ("wrong", diff)
        return ("ok", "")

    attempt("run", lambda: run(data))
    if result["run"][0] != "ok":
        # What ONNX Runtime alone makes of the model: fails the same way, or matches, or not.
        names = [i.name for i in graph_io(model)[0]]
        types = [i.type.tensor_type.elem_type for i in graph_io(model)[0]]

        def ort():
            runner = OrtRun()
            for ins, outs in sets:
                diff = compare(outs, runner.run(data, names, ins, types))
                if diff:
                    return ("wrong", diff)
            return ("ok", "")
        attempt("ort", ort)
    if folded is not None:
        attempt("run_folded", lambda: run(folded))
    else:
        result["run_folded"] = ("skipped", "fold failed")

    samples = [s[0] for s in sets]

    def calibrate():
        details = []
        for m in METHODS:
            # By path, as the tools give it: the Calibrator infers its shapes (bytes it takes as they are).
            c = q.Calibrator(model_path, getattr(q.CalibrationMethod, m))
            c.collect_data(samples)
            ranges = c.compute_range()
            for t, (lo, hi) in ranges.items():
                if not (lo <= hi) and not (np.isnan(lo) and np.isnan(hi)):
                    details.append("{} {}: min {} above max {}".format(m, t, lo, hi))
        return ("wrong", "; ".join(details[:3])) if details else ("ok", "")

    attempt("calibrate", calibrate)

    def ranges_file():
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "r.ranges")
            c = q.Calibrator(model_path, q.CalibrationMethod.MIN_MAX_ASYM)
            c.keep_all_methods()
            c.collect_data(samples)
            before = c.compute_range()
            c.save_ranges(path)
            d = q.Calibrator(model_path, q.CalibrationMethod.MIN_MAX_ASYM)
            d.load_ranges(path)
            after = d.compute_range()
            same = set(before) == set(after) and all(
                np.array_equal(np.asarray(before[t]), np.asarray(after[t]), equal_nan=True) for t in before)
            return ("ok", "") if same else ("wrong", "ranges differ after load_ranges")

    attempt("ranges_file", ranges_file)
    return result


def sort_refusal(text, ops):
    """clear: names the operator and a next step; unclear otherwise; internals: quotes internals."""
    ours = text.split(":", 1)[-1]
    if "ONNX Runtime's words follow" in ours:  # its words are the last layer, quoted as its own
        ours = ours.rsplit(" <- ", 1)[0]
    if quotes_internals(ours):
        return "internals"
    # The thing named: the operator, or the tensor or input (a type refusal is of a value, not a node).
    names_thing = any(re.search(r"\b{}\b".format(re.escape(o)), text) for o in ops) or re.search(
        r"\b(node|tensor|input|output|value) '", text)
    return "clear" if names_thing and REMEDY.search(text) else "unclear"


def shaped(folder, rec, timeout):
    """A worker's crash or hang as this sweep records it."""
    name = os.path.basename(str(folder))
    if "hang" in rec:
        return {"name": name, "crash": "hang (over {} s)".format(timeout)}
    if "crash" in rec:
        return {"name": name, "crash": crash_text(rec["crash"])}
    return rec


def sweep(a):
    """The sweep of the models in `a.data`, each in a worker of its own: 1 where one crashed, went wrong or was
    refused in words of internals."""
    folders = model_folders(a.data, a.only or "")
    # A process per model: none sees what an earlier model left in ONNX Runtime or the module.
    results = [shaped(f, r, a.timeout) for f, r in zip(folders, run_all(
        folders, [sys.executable, os.path.abspath(__file__), "--child"], a.timeout, jobs=a.jobs, fresh=True))]
    counts = collections.Counter()
    for r in results:
        if "crash" in r:
            counts[("any", "crash")] += 1
            print("crash {}: {}".format(r["name"], r["crash"]))
            continue
        for step in STEPS:
            cls, detail = r[step]
            if cls == "refused":
                cls = "refused_" + sort_refusal(detail, r["ops"])
                r[step] = (cls, detail)
            if step.startswith("run") and cls not in ("ok", "no_arrays", "skipped") and "ort" in r:
                # ONNX Runtime's own run of the model: the same fault (not ours), or none.
                ort_cls, ort_detail = r["ort"]
                cls += "/ort_" + ("same" if ort_cls == "wrong" and ort_detail == detail else
                                  "refuses" if ort_cls == "refused" else ort_cls)
            counts[(step, cls)] += 1
            if cls not in ("ok", "skipped"):
                extra = " [ONNX Runtime: {}]".format(r["ort"][1][:200]) if "/ort_refuses" in cls else ""
                print("{} {} {} {}: {}{}".format(step, cls, r["name"], ",".join(r["ops"]), detail[:400], extra))
    print("models: {}".format(len(results)))
    for step in ("any",) + STEPS:
        row = {c: n for (s, c), n in sorted(counts.items()) if s == step}
        if row:
            print("{:12s} {}".format(step, ", ".join("{} {}".format(c, n) for c, n in row.items())))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=0)
    bad = sum(n for (s, c), n in counts.items() if c in ("crash", "wrong", "wrong/ort_ok", "refused_internals"))
    return 1 if bad else 0


def main():
    ap = sweep_parser(__doc__)
    ap.add_argument("data", nargs="?", default=DEFAULT_DATA)
    ap.add_argument("--one")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--only")
    ap.add_argument("--json")
    ap.add_argument("--timeout", type=int, default=300)
    a = ap.parse_args()
    if a.one:
        print(json.dumps(one(a.one)))
        return 0
    return serve_or_sweep(a, lambda: serve(one), sweep)


if __name__ == "__main__":
    sys.exit(main())
