"""The main job: calibrate an ONNX model on generated inputs, quantize it, and write its IR and
Graphviz drawing.

    python3 scripts/main_job.py [MODEL.onnx] [--out DIR] [--samples N] [--methods A,B,...]
                                [--eval [--eval-samples N] [--tensors]]

The model needs static input shapes; ONNX shape inference gives the calibrator the types of the
intermediate tensors. Inputs are seeded random values (uniform in [0, 1) for float
inputs, small integers otherwise), so two runs give the same files.

With --eval the job then measures each method's quantized graph against the float model: the
npu_eval program (built beside the module) calibrates on as many samples, runs the quantized graph
on the host and the float model on ONNX Runtime over other generated samples, and prints per
output the SQNR, the largest absolute error and, for a classifier, the top-1 agreement.
"""
import argparse
import collections
import pathlib
import re
import subprocess
import sys
import time

import numpy as np
import onnx

import quorvia_quantizer_impl as q

DTYPES = {onnx.TensorProto.FLOAT: np.float32, onnx.TensorProto.INT32: np.int32,
          onnx.TensorProto.INT8: np.int8, onnx.TensorProto.UINT8: np.uint8}


def model_inputs(model):
    """(name, shape, dtype) of every graph input that is not an initializer."""
    initializers = {i.name for i in model.graph.initializer}
    inputs = []
    for value in model.graph.input:
        if value.name in initializers:
            continue
        tensor_type = value.type.tensor_type
        dims = [d.dim_value if d.HasField("dim_value") else None for d in tensor_type.shape.dim]
        if any(d is None for d in dims):
            sys.exit("input '{}' has an unknown dimension: the main job needs static shapes".format(value.name))
        if tensor_type.elem_type not in DTYPES:
            sys.exit("input '{}' has an element type the calibrator does not feed".format(value.name))
        inputs.append((value.name, dims, DTYPES[tensor_type.elem_type]))
    return inputs


def samples(inputs, count, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        sample = []
        for _, dims, dtype in inputs:
            if dtype == np.float32:
                sample.append(rng.random(dims, dtype=np.float32))
            else:
                sample.append(rng.integers(0, 8, size=dims).astype(dtype))
        out.append(sample)
    return out


def operators_by_kind(dot):
    """Operator kinds counted from the drawing's operator labels ("O<i>] <Kind>...")."""
    return collections.Counter(re.findall(r"O\d+\] ([A-Za-z0-9_]+)", dot))


def main():
    root = pathlib.Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", nargs="?", default=str(root / ".deps" / "models" / "ocr_cls.onnx"))
    parser.add_argument("--out", default=str(root / "build" / "main_job"))
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--methods", default="MIN_MAX_ASYM,PERCENTILE_SYM",
                        help="comma-separated CalibrationMethod members, or ALL")
    parser.add_argument("--eval", action="store_true",
                        help="measure the quantized graphs against the float model (runs npu_eval)")
    parser.add_argument("--eval-samples", type=int, default=64, help="evaluation samples for --eval")
    parser.add_argument("--tensors", action="store_true", help="with --eval: the SQNR of every quantized tensor")
    parser.add_argument("--eval-program", default=None, help="the npu_eval program (default: beside the module)")
    args = parser.parse_args()

    names = [n for n in dir(q.CalibrationMethod) if n.isupper()]
    wanted = sorted(names, key=lambda n: int(getattr(q.CalibrationMethod, n))) if args.methods == "ALL" \
        else args.methods.split(",")
    for name in wanted:
        if name not in names:
            sys.exit("unknown calibration method '{}'; known: {}".format(name, ", ".join(names)))

    model_path = pathlib.Path(args.model)
    # The calibrator reads every intermediate tensor's type from the model's value information,
    # which exported models often leave out: ONNX's shape inference fills it in.
    model = onnx.shape_inference.infer_shapes(onnx.load(str(model_path)))
    model_bytes = model.SerializeToString()
    inputs = model_inputs(model)
    data = samples(inputs, args.samples)
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)

    print("model {} ({} bytes with inferred shapes), inputs {}, {} generated samples".format(
        model_path, len(model_bytes), ", ".join("{}{}".format(n, d) for n, d, _ in inputs), len(data)))
    failures = 0
    for name in wanted:
        method = getattr(q.CalibrationMethod, name)
        started = time.perf_counter()
        try:
            calibrator = q.Calibrator(model_bytes, method)
            calibrator.collect_data(data)
            ranges = calibrator.compute_range(sys.stderr.isatty())
            calibrated = time.perf_counter()
            graph = q.quantize(model_bytes, ranges)
            quantized = time.perf_counter()
            dot = graph._to_dot()
            ir = bytes(graph)
        except Exception as error:  # report every method, then fail the job
            print("{}: failed: {}: {}".format(name, type(error).__name__, error))
            failures += 1
            continue
        # One pair of files per method: "<model>.<method>.dfg" and ".dot".
        stem = "{}.{}".format(model_path.stem, name.lower())
        dfg_path, dot_path = out_dir / (stem + ".dfg"), out_dir / (stem + ".dot")
        dfg_path.write_bytes(ir)
        dot_path.write_text(dot)
        kinds = operators_by_kind(dot)
        print("{}: {} ranges in {:.2f} s; quantized in {:.2f} s; {} operators ({}); {} ({} bytes), {} ({} bytes)".format(
            name, len(ranges), calibrated - started, quantized - calibrated, sum(kinds.values()),
            ", ".join("{} {}".format(k, n) for k, n in kinds.most_common()),
            dfg_path, len(ir), dot_path, len(dot.encode())))
    if args.eval:
        failures += evaluate(args, model_path, wanted, root)
    if failures:
        sys.exit("{} of {} method(s) failed".format(failures, len(wanted)))


def evaluate(args, model_path, wanted, root):
    """Runs npu_eval over the methods; its figures go to stdout. Returns 1 when it fails, else 0."""
    program = pathlib.Path(args.eval_program) if args.eval_program else \
        pathlib.Path(q.__file__).resolve().parents[1] / "examples" / "npu_eval"
    if not program.exists():
        program = root / "build" / "examples" / "npu_eval"
    if not program.exists():
        sys.exit("--eval needs the npu_eval program: build it (cmake --build build --target npu_eval) or name it with --eval-program")
    command = [str(program), str(model_path), "--methods", ",".join(wanted), "--calibration", str(args.samples),
               "--evaluation", str(args.eval_samples)] + (["--tensors"] if args.tensors else [])
    sys.stdout.flush()
    run = subprocess.run(command)
    return 1 if run.returncode != 0 else 0


if __name__ == "__main__":
    main()
