"""The main job script over a small model: one IR file and two drawings per method, and a summary."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import DEMO_MODEL, NODE_TESTS, SOURCE_DIR, qlinear_conv_model


def test_main_job_writes_one_file_pair_per_method(tmp_path):
    model = NODE_TESTS / "test_conv_with_strides_padding" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM"],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # The drawing for people (.svg) needs Graphviz's dot.
    drawn = [".svg"] if shutil.which("dot") else []
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        "model.{}{}".format(m, s) for m in ("min_max_asym", "percentile_sym") for s in [".dfg", ".dot"] + drawn)
    for method in ("min_max_asym", "percentile_sym"):
        assert (tmp_path / "model.{}.dfg".format(method)).read_bytes()[0:3] == b"dfg"
        assert (tmp_path / "model.{}.dot".format(method)).read_text().startswith("digraph DAG {\n")
        assert "{}: 3 ranges".format(method.upper()) in run.stdout


def test_main_job_reports_an_unknown_method(tmp_path):
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--methods", "MIN_MAX"], capture_output=True, text=True, timeout=300)
    assert run.returncode != 0
    assert "unknown calibration method 'MIN_MAX'" in run.stderr


def test_main_job_keeps_in_float_what_keep_float_names(tmp_path):
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM", "--keep-float", "Sigmoid"],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "  Sigmoid 1: kept in float as asked" in run.stdout.splitlines(), run.stdout


def test_main_job_evaluates_the_quantized_graphs(tmp_path):
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--eval",
                          "--eval-samples", "3"], capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # The job's generated calibration samples reach npu_eval as files, so that it measures the graphs the job wrote.
    assert "2 calibration and 3 evaluation samples (read and generated)" in run.stdout
    figures = [line for line in run.stdout.splitlines() if line.startswith("  output ")]
    assert len(figures) == 2, run.stdout
    assert all(" dB, max abs error " in line and "; float output in [" in line for line in figures), figures
    assert run.stdout.splitlines()[-1].startswith("best method by SQNR: output '"), run.stdout
    for method in ("MIN_MAX_ASYM", "PERCENTILE_SYM"):
        line = next(line for line in run.stdout.splitlines() if line.startswith(method + ": 2 ranges, calibrated"))
        # The plan is timed apart from the runs it serves.
        assert re.fullmatch(method + r": 2 ranges, calibrated in [0-9.]+ s; quantized in [0-9.]+ s; "
                            r"planned in [0-9.]+ s; host run in [0-9.]+ s", line), line
    # The one pass over the samples that calibrates both is said apart: it was the first method's time alone.
    shared = [line for line in run.stdout.splitlines() if line.startswith("calibration of the 2 methods: ")]
    assert len(shared) == 1 and re.fullmatch(r"calibration of the 2 methods: one pass over the 2 calibration samples in "
                                             r"[0-9.]+ s, each method's ranges from its statistics in the time its "
                                             r"line gives", shared[0]), run.stdout


@pytest.mark.parametrize("calibration", ["generated", "read"])
def test_main_job_evaluates_the_graphs_it_wrote_from_its_own_calibration_samples(tmp_path, calibration):
    # npu_eval generated calibration samples of its own, whose ranges are not those of the graphs the job wrote: on
    # this Conv, Relu the job printed 41.04 dB for a graph that gives 38.09 dB on the same evaluation sample.
    w = np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32) * np.float32(0.3)
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                               helper.make_node("Relu", ["c"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])],
                              initializer=[numpy_helper.from_array(w, "w")])
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    onnx.save(model, str(tmp_path / "conv.onnx"))
    evaluation = [[np.random.default_rng(9).random((1, 3, 8, 8), dtype=np.float32)]]
    np.save(tmp_path / "eval.npy", evaluation[0][0])
    sys.path.insert(0, str(SOURCE_DIR / "scripts"))
    try:
        import main_job
    finally:
        sys.path.pop(0)
    samples = main_job.generated_samples([("x", [1, 3, 8, 8], np.float32)], 2)
    given = []
    if calibration == "read":
        samples = [[np.random.default_rng(k).random((1, 3, 8, 8), dtype=np.float32)] for k in (3, 4)]
        np.save(tmp_path / "cal.npy", np.concatenate([s[0] for s in samples]))
        given = ["--calibration-data", str(tmp_path / "cal.npy")]
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(tmp_path / "conv.onnx"),
                          "--out", str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM", "--eval",
                          "--evaluation-data", str(tmp_path / "eval.npy")] + given,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data(samples)
    (output,) = q.evaluate(q.quantize(model, calibrator.compute_range()), model, evaluation)["outputs"]
    assert "  " + output["line"] in run.stdout.splitlines(), (output["line"], run.stdout)


def test_main_job_calibrates_and_quantizes_a_model_with_integer_operators(tmp_path):
    model = tmp_path / "qconv.onnx"
    onnx.save(qlinear_conv_model(), str(model))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # x, yd and y: the uint8 tensors around QLinearConv are not calibrated.
    assert "MIN_MAX_ASYM: 3 ranges in " in run.stdout
    assert "Conv2d 1" in run.stdout and run.stderr == ""
    assert (tmp_path / "out" / "qconv.min_max_asym.dfg").read_bytes()[:3] == b"dfg"


def test_main_job_quantizes_a_qdq_models_output_with_its_calibrated_range_without_a_word(tmp_path):
    # quantize says so to a caller who gives the ranges; the job gives every tensor its own calibrated one.
    from test_quantize import qdq_sigmoid
    model = tmp_path / "qdq.onnx"
    onnx.save(qdq_sigmoid(np.int8(10)), str(model))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "MIN_MAX_ASYM: 4 ranges in " in run.stdout and "warning" not in run.stderr, run.stderr


def reshape_chain_model():
    """x.view(x.size(0), -1) after a Relu, as PyTorch exports it: Shape, Gather, Unsqueeze, Concat, Reshape."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Shape", ["r"], ["s"], name="shape"),
             helper.make_node("Gather", ["s", "zero"], ["n"], axis=0, name="gather"),
             helper.make_node("Unsqueeze", ["n", "axes"], ["n1"], name="unsqueeze"),
             helper.make_node("Constant", [], ["rest"], value=numpy_helper.from_array(np.array([-1], np.int64)),
                              name="rest"),
             helper.make_node("Concat", ["n1", "rest"], ["target"], axis=0, name="concat"),
             helper.make_node("Reshape", ["r", "target"], ["y"], name="reshape")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 2, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])],
                              initializer=[numpy_helper.from_array(np.array(0, np.int64), "zero"),
                                           numpy_helper.from_array(np.array([0], np.int64), "axes")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_fold_onnx_constants_computes_the_reshape_target():
    given = reshape_chain_model()
    folded = onnx.load_model_from_string(q.fold_onnx_constants(given.SerializeToString()))
    assert [(n.op_type, n.name) for n in folded.graph.node] == [("Relu", "relu"), ("Reshape", "reshape")]
    assert [(i.name, numpy_helper.to_array(i).tolist()) for i in folded.graph.initializer] == [("target", [1, -1])]
    assert folded.graph.input == given.graph.input and folded.graph.output == given.graph.output
    assert [(o.domain, o.version) for o in folded.opset_import] == [("", 13)]
    result = q._folding(given.SerializeToString())
    assert result["model"] == q.fold_onnx_constants(given.SerializeToString())
    assert (result["folded"], result["initializers"], result["removed"]) == (5, 1, 0)
    assert result["line"] == "folded 5 constant operators (Concat 1, Constant 1, Gather 1, Shape 1, Unsqueeze 1) into " \
                             "1 initializer before the import"
    # Misuse is told as the other functions tell it.
    with pytest.raises(TypeError, match="argument 'model': 'int' object cannot be converted to 'PyBytes'"):
        q.fold_onnx_constants(7)
    with pytest.raises(ValueError, match="failed to decode Protobuf message"):
        q.fold_onnx_constants(b"\xff\xff")


def pad_chain_model(output_dims=(1, 4, 6, 6)):
    """A Pad whose pads are a Concat of two Constants after a Relu: without folding, shape inference knows the pads'
    shape but not their values, so the Pad runs on the host (and its output's dims are open unless `output_dims`
    gives them)."""
    def constant(name, values):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(values, np.int64)),
                                name=name)
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), constant("head", [0, 0, 1, 1]),
             constant("tail", [0, 0, 1, 1]), helper.make_node("Concat", ["head", "tail"], ["pads"], axis=0, name="concat"),
             helper.make_node("Pad", ["r", "pads"], ["y"], name="pad")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(output_dims))])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_main_job_folds_constants_by_default_and_keeps_the_model_with_no_fold(tmp_path):
    model = tmp_path / "pad.onnx"
    onnx.save(pad_chain_model(), str(model))
    runs = {}
    for flags in ([], ["--no-fold"]):
        run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                              str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM", *flags],
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        runs[" ".join(flags)] = run.stdout.splitlines()
    folded, given = runs[""], runs["--no-fold"]
    assert folded[1] == "folded 3 constant operators (Constant 2, Concat 1) into 1 initializer before the import"
    assert not any(line.startswith("folded ") for line in given)
    assert any(line.startswith("on ONNX Runtime (the host): 0 of ") for line in folded), folded
    npu = folded.index(next(line for line in folded if line.startswith("on ONNX Runtime (the host): "))) - 1
    assert folded[npu].startswith("on the NPU: ") and " operators (" in folded[npu], folded
    host = next(line for line in given if line.startswith("on ONNX Runtime (the host): "))
    assert not host.startswith("on ONNX Runtime (the host): 0 of "), given
    advice = [line for line in given if line.startswith("  folding constant subgraphs")]
    assert advice == ["  folding constant subgraphs into initializers before the import moves such operators to the NPU: "
                      "the main job and npu_eval do so by default (without --no-fold), fold_onnx_constants in Python"]


@pytest.mark.parametrize("given", ["pad", "demo"])
def test_with_no_fold_the_job_draws_open_dims_and_ends_with_its_summary(tmp_path, given):
    # As exporters write them, the output's dims are named, not numbered: the Pad's output has none known.
    model = DEMO_MODEL
    if given == "pad":
        model = tmp_path / "pad.onnx"
        onnx.save(pad_chain_model(("n", "c", "h", "w")), str(model))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "1", "--methods", "MIN_MAX_ASYM", "--no-fold"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and "Traceback" not in run.stderr, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert any(line.startswith("on ONNX Runtime (the host): ") for line in lines), lines
    assert lines[-1].startswith("drawings of where each operator runs: " if shutil.which("dot") else "note: "), lines
    if given == "pad":
        inferred = onnx.shape_inference.infer_shapes(onnx.load(str(model)))
        drawing = q.quantize(inferred.SerializeToString(), {"x": (0, 1), "r": (0, 1), "y": (0, 1)})._drawing({}, "")
        assert 'label="Pad\\n?x?x?x?"' in drawing and 'label="output y\\n?x?x?x?"' in drawing, drawing
        # The dims that are known stay numbers.
        assert 'label="input x\\n1x4x4x4"' in drawing, drawing


def test_main_job_feeds_int64_token_ids_and_infers_einsum_shapes(tmp_path):
    # As exporters write a text model: Int64 token ids into an embedding Gather, then an Einsum whose output
    # dims ONNX's own shape inference leaves open.
    rng = np.random.default_rng(0)
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "ids"], ["e"]),
         helper.make_node("Einsum", ["e", "w"], ["p"], equation="bld,dk->blk"), helper.make_node("Relu", ["p"], ["y"])],
        "g", [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 4])],
        [numpy_helper.from_array(rng.standard_normal((16, 32)).astype(np.float32), "table"),
         numpy_helper.from_array(rng.standard_normal((32, 4)).astype(np.float32), "w")])
    model = tmp_path / "tokens.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(model))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM", "--eval",
                          "--eval-samples", "3"], capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "inputs ids[1, 8], 2 generated samples" in run.stdout
    assert "Gather 1: 'Gather' of an index tensor [1, 8] cannot be accelerated yet" in run.stdout
    figures = [line for line in run.stdout.splitlines() if line.startswith("  output 'y' [1, 8, 4]: SQNR ")]
    assert len(figures) == 1, run.stdout


def test_main_job_feeds_a_bool_mask_generated_both_ways_and_read_from_npy_as_numpy_reads_it(tmp_path):
    # y = Relu(Where(mask, x, -x)): both tools generate the mask, and the main job's masks take both values.
    v = helper.make_tensor_value_info
    graph = helper.make_graph([helper.make_node("Neg", ["x"], ["n"]), helper.make_node("Where", ["mask", "x", "n"], ["w"]),
                               helper.make_node("Relu", ["w"], ["y"])],
                              "g", [v("mask", TensorProto.BOOL, [1, 64]), v("x", TensorProto.FLOAT, [1, 64])],
                              [v("y", TensorProto.FLOAT, [1, 64])])
    model = tmp_path / "mask.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(model))
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM", "--eval",
                          "--eval-samples", "3"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert any(line.startswith("  output 'y' [1, 64]: SQNR ") for line in run.stdout.splitlines()), run.stdout
    sys.path.insert(0, str(SOURCE_DIR / "scripts"))
    try:
        import main_job
    finally:
        sys.path.pop(0)
    masks = [s[0] for s in main_job.generated_samples([("mask", [1, 64], np.bool_), ("x", [1, 64], np.float32)], 2)]
    assert all(m.dtype == np.bool_ for m in masks) and set(np.concatenate(masks).ravel()) == {False, True}
    # A file's bytes other than 0 are True, held as 1; a float file is refused with the conversion this NumPy has.
    np.save(tmp_path / "odd.npy", np.frombuffer(bytes([2, 0, 255, 1]), np.bool_).reshape(1, 4))
    read = q._read_npy_samples([("mask", [1, 4], TensorProto.BOOL)], [str(tmp_path / "odd.npy")], None)
    assert read[0][0].dtype == np.bool_ and read[0][0].view(np.uint8).tolist() == [[1, 0, 1, 1]]
    np.save(tmp_path / "f.npy", np.ones((1, 4), np.float32))
    with pytest.raises(RuntimeError, match=re.escape("the input is bool: save it with array.astype(numpy.bool_)")):
        q._read_npy_samples([("mask", [1, 4], TensorProto.BOOL)], [str(tmp_path / "f.npy")], None)


def test_main_job_reads_keep_float_names_as_the_model_was_given(tmp_path):
    # Max of a constant, which folding's simplifications make a Clip, and an inference Dropout, which they remove.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Max", ["r", "floor"], ["m"], name="max"),
             helper.make_node("Dropout", ["m"], ["d"], name="dropout"), helper.make_node("Sigmoid", ["d"], ["y"], name="sig")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 4])],
                              [numpy_helper.from_array(np.array([0.25], np.float32), "floor")])
    model = tmp_path / "max.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(model))
    for flags in ([], ["--no-fold"]):
        run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                              str(tmp_path / "out"), "--samples", "2", "--methods", "MIN_MAX_ASYM",
                              "--keep-float", "Max,Dropout", *flags], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        # Folded, the Clip the Max became stays float and the Dropout is gone; as given, both stay float.
        kept = ["  Clip 1: kept in float as asked"] if not flags else ["  Max 1: kept in float as asked",
                                                                      "  Dropout 1: kept in float as asked"]
        assert all(line in lines for line in kept), run.stdout
        removed = ("warning: --keep-float: op type Dropout (1 node): removed before the import (at inference it passes "
                   "its input on), so nothing needs keeping float")
        assert (removed in run.stderr.splitlines()) == (not flags), run.stderr
        assert "Warning" not in run.stderr and "main_job.py" not in run.stderr, run.stderr


# Run in the job's process: which of the job's code and its libraries were loaded when it ended.
LOADED_PROBE = """
import atexit, runpy, sys
atexit.register(lambda: print("loaded", sorted(m for m in ("main_job_core", "numpy", "onnx", "google.protobuf")
                                               if m in sys.modules)))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("args,code,loaded", [
    (["--help"], 0, ["main_job_core"]),
    (["{model}", "--methods", "NOPE"], 2, ["main_job_core"]),
    (["{model}", "--tensors"], 2, ["main_job_core"]),
    (["{missing}"], 2, ["main_job_core"]),
    (["{model}", "--samples", "1", "--methods", "MIN_MAX_ASYM"], 0, ["main_job_core", "numpy"]),
], ids=["help", "unknown_method", "option_without_eval", "missing_model", "quantized"])
def test_main_job_loads_numpy_only_to_read_a_model(tmp_path, args, code, loaded):
    # Most of a small model's job was their loading, which the refusals of its arguments waited for too; the job's
    # code is a module's, which Python compiles once (the command only loads it). The model the module reads: the
    # onnx package (with protobuf's) took 16 ms more of every job.
    names = {"model": NODE_TESTS / "test_sigmoid" / "model.onnx", "missing": tmp_path / "missing.onnx"}
    run = subprocess.run([sys.executable, "-c", LOADED_PROBE, str(SOURCE_DIR / "scripts" / "main_job.py"),
                          *[a.format(**names) for a in args], "--out", str(tmp_path / "out")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == code, run.stdout + run.stderr
    assert re.findall(r"^loaded .*$", run.stdout, re.M) == ["loaded {}".format(loaded)], run.stdout + run.stderr


def test_main_job_whose_reader_stops_reading_ends_as_a_pipes_writer_does(tmp_path):
    # `main_job.py ... | head -1`: the next line met a closed pipe and the job ended with BrokenPipeError's traceback.
    read, write = os.pipe()
    os.close(read)
    try:
        run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"),
                              str(NODE_TESTS / "test_sigmoid" / "model.onnx"), "--out", str(tmp_path), "--samples", "1",
                              "--methods", "MIN_MAX_ASYM"], stdout=write, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONUNBUFFERED="1"), timeout=300)
    finally:
        os.close(write)
    assert (run.returncode, run.stderr) == (141, ""), run.stderr


# Run in the job's process: whether the checks of the model with inferred shapes read one and the same bytes.
SAME_BYTES_PROBE = """
import atexit, runpy, sys
import quorvia_quantizer_impl as q
given = {}
def reading(name):
    check = getattr(q, name)
    def read(*args, **kwargs):
        if args:  # _check_settings() reads no model
            given.setdefault(name, args[0])
        return check(*args, **kwargs)
    setattr(q, name, read)
for name in ("_check_made_constants", "_check_settings", "_check_static_inputs"):
    reading(name)
atexit.register(lambda: print("same bytes", len(given) == 3 and len({id(d) for d in given.values()}) == 1))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_main_job_encodes_the_model_with_its_shapes_once(tmp_path):
    # The inputs were read from an encoding of its own of the decoded model (85 ms of a 100 MB model's job).
    run = subprocess.run([sys.executable, "-c", SAME_BYTES_PROBE, str(SOURCE_DIR / "scripts" / "main_job.py"),
                          str(NODE_TESTS / "test_sigmoid" / "model.onnx"), "--out", str(tmp_path), "--samples", "1",
                          "--methods", "MIN_MAX_ASYM"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "same bytes True" in run.stdout.splitlines(), run.stdout


# A drawing that fails is a warning: the quantization succeeded, and the method's .dfg and .dot files stay whole.
# A stand-in for dot fails as Graphviz does: under a memory limit GLib ends the process (SIGTRAP) when it cannot
# start a thread, or dot refuses the text with exit 1.
FAILING_DOT = {
    "glib_thread": ("import os, signal, sys\nsys.stderr.write(\"(process:1): GLib-ERROR **: creating thread "
                    "'[pango] FcInit': Error creating thread: Resource temporarily unavailable\\n\")\n"
                    "sys.stderr.flush()\nos.kill(os.getpid(), signal.SIGTRAP)\n",
                    "out of memory: Graphviz's dot could not allocate what the drawing needs or start a thread for "
                    "it (a limit such as ulimit -v): raise the limit or free memory"),
    "refused": ("import sys\nsys.stderr.write('Warning: some font\\nError: <stdin>: syntax error in line 1\\n')\n"
                "sys.exit(1)\n", "Graphviz's dot could not draw it: Error: <stdin>: syntax error in line 1"),
}


@pytest.mark.parametrize("kind", sorted(FAILING_DOT))
def test_a_failed_drawing_is_one_warning_and_the_other_files_stay(tmp_path, kind):
    script, said = FAILING_DOT[kind]
    bin_dir, out = tmp_path / "bin", tmp_path / "out"
    bin_dir.mkdir()
    (bin_dir / "dot").write_text("#!{}\n{}".format(sys.executable, script))
    (bin_dir / "dot").chmod(0o755)
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out", str(out),
                          "--samples", "2", "--methods", "MIN_MAX_ASYM"], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"])))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr.splitlines() == ["warning: drawing '{}' failed: {}; the .dfg and .dot files are whole".format(
        out / "model.min_max_asym.svg", said)], run.stderr
    assert sorted(p.name for p in out.iterdir()) == ["model.min_max_asym.dfg", "model.min_max_asym.dot"]
    assert "note: Graphviz's dot is not installed" not in run.stdout


# Run in the job's process: at each method's Calibrator, how many references beside this probe's hold each graph the
# methods before made (quantize_keeping_float's results); and at the shape inference, how many hold each model the
# job decoded before it (onnx.load_model_from_string's).
HOLDERS_PROBE = """
import runpy, sys
import onnx
import quorvia_quantizer_impl as q
made, decoded = [], []
calibrator, quantize, infer, load = q.Calibrator, q.quantize_keeping_float, q._infer_shapes, onnx.load_model_from_string
def holders(objects):
    return [sys.getrefcount(o) - 3 for o in objects]  # less the list's, o's and the argument's
def counting(*args, **kwargs):
    print("holders", holders(made), flush=True)
    return calibrator(*args, **kwargs)
def keeping(*args, **kwargs):
    made.append(quantize(*args, **kwargs))
    return made[-1]
def inferring(*args, **kwargs):
    print("decoded holders", holders(decoded), flush=True)
    return infer(*args, **kwargs)
def loading(*args, **kwargs):
    decoded.append(load(*args, **kwargs))
    return decoded[-1]
q.Calibrator, q.quantize_keeping_float, q._infer_shapes, onnx.load_model_from_string = counting, keeping, inferring, loading
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_main_job_lets_a_methods_graph_go_before_the_next_calibration(tmp_path):
    # The graph (and its IR bytes beside it) stayed in the job's variables and its drawing's entry while the next
    # method's calibrator made its session: on a model of large weights, one more copy of them at the job's peak.
    # So did the decoded model beside its bytes and the inference's copies of them, while the job decoded one.
    model = NODE_TESTS / "test_conv_with_strides_padding" / "model.onnx"
    run = subprocess.run([sys.executable, "-c", HOLDERS_PROBE, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model),
                          "--out", str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM,ENTROPY_SYM"],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.findall(r"^holders .*$", run.stdout, re.M) == ["holders []", "holders [0]", "holders [0, 0]"], run.stdout
    # The job decodes no model of its own beside the bytes (the module reads them).
    assert re.findall(r"^decoded holders .*$", run.stdout, re.M) == ["decoded holders []"], run.stdout


def test_the_job_reads_inputs_and_inferred_shapes_from_bytes_with_the_weights_written_from_the_callers():
    # The job keeps the model as bytes from its shape inference on (no onnx message of them): the inputs come from the
    # bytes, an initializer listed as an input said so, open dims 0 as onnx reads them; the inferred model's large
    # weights are written from the given bytes, small ones and every other field as decoded.
    rng = np.random.default_rng(3)
    big = rng.random((16, 32), dtype=np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Add", ["m", "b"], ["y"]),
             helper.make_node("Identity", ["ids"], ["ids_out"])]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 16]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [32]),
         helper.make_tensor_value_info("ids", TensorProto.INT64, [4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 32]),
         helper.make_tensor_value_info("ids_out", TensorProto.INT64, [4])],
        [numpy_helper.from_array(big, "w"), numpy_helper.from_array(np.ones(32, np.float32), "b")])
    given = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
    assert q._graph_inputs(given) == [("x", TensorProto.FLOAT, [0, 16], False), ("b", TensorProto.FLOAT, [32], True),
                                      ("ids", TensorProto.INT64, [4], False)]
    inferred = onnx.load_model_from_string(q._infer_shapes(given))
    assert [v.name for v in inferred.graph.value_info] == ["m"]
    weights = {t.name: numpy_helper.to_array(t) for t in inferred.graph.initializer}
    assert weights.keys() == {"w", "b"} and np.array_equal(weights["w"], big) and np.array_equal(weights["b"], np.ones(32))


def test_keep_float_names_holding_commas_and_spaces_are_read_and_printed_to_be_given_back(tmp_path):
    # ONNX names may hold commas and spaces: '\,' is a comma inside a name, and every --keep-float the tools print
    # is one shell word that reads back as the entries it stands for.
    import pathlib
    import shlex
    tools = pathlib.Path(q.__file__).resolve().parents[1] / "tools"
    rng = np.random.default_rng(5)
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    nodes = [helper.make_node("Conv", ["x", "w"], ["a,b"], name="conv,1", pads=[1, 1, 1, 1]),
             helper.make_node("Sigmoid", ["a,b"], ["s"], name="sig moid"),
             helper.make_node("Conv", ["s", "w2"], ["y"], name="conv 2", pads=[1, 1, 1, 1])]
    weights = [numpy_helper.from_array(rng.random(d, dtype=np.float32) - 0.5, n) for n, d in
               (("w", [4, 3, 3, 3]), ("w2", [4, 4, 3, 3]))]
    path = tmp_path / "names.onnx"
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", [f("x", [1, 3, 8, 8])], [f("y", [1, 4, 8, 8])], weights),
                                opset_imports=[helper.make_opsetid("", 13)]), str(path))
    job = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path), "--out", str(tmp_path),
                          "--samples", "2", "--methods", "MIN_MAX_ASYM", "--keep-float", "conv\\,1,sig moid", "--eval",
                          "--eval-samples", "3"],
                         capture_output=True, text=True, timeout=300)
    assert job.returncode == 0, job.stdout + job.stderr
    assert {"  Conv 1: kept in float as asked", "  Sigmoid 1: kept in float as asked"} <= set(job.stdout.splitlines())

    def npu_eval(*flags):
        run = subprocess.run([str(tools / "npu_eval"), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "3",
                              "--evaluation", "9", "--no-placement", *flags], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        return run.stdout

    # Sample files' paths are read the same way.
    np.save(tmp_path / "x,1.npy", rng.random((3, 1, 3, 8, 8), dtype=np.float32))
    assert "3 calibration and 9 evaluation samples" in npu_eval("--calibration-data", str(tmp_path / "x\\,1.npy"))
    printed = re.findall(r"--keep-float ('(?:[^']|'\\'')*'|\S+)", npu_eval("--tensors"))
    assert any("\\," in word for word in printed), printed
    for word in set(printed):
        [given] = shlex.split(word)
        assert "kept in float as asked:" in npu_eval("--keep-float", given), word


def test_main_job_takes_a_nan_in_evaluation_data_only_onnx_runtime_reads(tmp_path):
    # The job read --evaluation-data with the calibration's reader and refused a NaN in a mask that only ONNX Runtime
    # reads, which npu_eval evaluates; one the graph makes codes of is npu_eval's refusal, naming the file's sample,
    # said before any file is written (npu_eval said it once every method's files were there).
    x = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2, 4]) for n in ("x", "mask")]
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Add", ["r", "mask"], ["s"], name="add"),
                               helper.make_node("Softmax", ["s"], ["y"], name="softmax", axis=-1)], "g", x,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    rng = np.random.default_rng(5)
    mask = np.zeros((2, 2, 4), np.float32)
    mask[1, 1, 0] = np.nan
    for name, values in (("cx", rng.random((3, 2, 4), dtype=np.float32)), ("cm", np.zeros((3, 2, 4), np.float32)),
                         ("ex", rng.random((2, 2, 4), dtype=np.float32)), ("em", mask)):
        np.save(tmp_path / (name + ".npy"), values)

    def job(out, *extra, evaluation="{0}/ex.npy,{0}/em.npy"):
        return subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(tmp_path / "m.onnx"),
                               "--out", str(tmp_path / out), "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--no-fold",
                               "--calibration-data", "{0}/cx.npy,{0}/cm.npy".format(tmp_path), "--eval",
                               "--evaluation-data", evaluation.format(tmp_path), *extra],
                              capture_output=True, text=True, env=dict(os.environ), timeout=300)
    kept = job("kept", "--keep-float", "add,softmax")
    assert kept.returncode == 0, kept.stdout + kept.stderr
    assert any(line.startswith("  output 'y' [2, 4]: SQNR ") for line in kept.stdout.splitlines()), kept.stdout
    assert sorted(p.name for p in (tmp_path / "kept").glob("*.d*")) == ["m.min_max_asym.dfg", "m.min_max_asym.dot",
                                                                        "m.percentile_sym.dfg", "m.percentile_sym.dot"]
    coded = job("coded", "--save-ranges", str(tmp_path / "coded.ranges"))
    assert (coded.returncode, coded.stderr) == (2, "error: {}/em.npy: sample 1 (counted from 0) holds NaN at element "
                                                   "[1, 0] of input 'mask' [2, 4]: give finite values, or leave the "
                                                   "sample out\n".format(tmp_path)), coded.stdout + coded.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cm.npy", "cx.npy", "em.npy", "ex.npy", "kept", "m.onnx"]
    # In a folder, the file and its own sample are named; of one sample, the first input's NaN.
    (tmp_path / "exs").mkdir()
    x = rng.random((2, 2, 4), dtype=np.float32)
    x[1, 0, 3] = np.nan
    np.save(tmp_path / "exs" / "a.npy", x[:1])
    np.save(tmp_path / "exs" / "b.npy", x[1:])
    folder = job("folder", evaluation="{0}/exs,{0}/em.npy")
    assert (folder.returncode, folder.stderr) == (2, "error: {}/exs/b.npy: sample 0 (counted from 0) holds NaN at element "
                                                     "[0, 3] of input 'x' [2, 4]: give finite values, or leave the "
                                                     "sample out\n".format(tmp_path)), folder.stdout + folder.stderr
    assert not (tmp_path / "folder").exists()


@pytest.mark.parametrize("python_flags,env_change,said", [
    ([], {"PYTHONPATH": None}, "error: No module named 'quorvia_quantizer_impl': build it (cmake --build build) and put "
                               "its folder on PYTHONPATH (PYTHONPATH=build/python)"),
    # -S leaves the system's packages, numpy's among them, off the path: as a Python without numpy.
    (["-S"], {}, "error: No module named 'numpy' for {}: run the job with /usr/bin/python3, which scripts/setup.sh "
                 "gives numpy, or install numpy for this one".format(sys.executable)),
], ids=["no_module", "no_numpy"])
def test_main_job_without_its_libraries_says_how_to_get_them(tmp_path, python_flags, env_change, said):
    # It said only "No module named ...".
    env = {k: v for k, v in os.environ.items() if env_change.get(k, v) is not None}
    run = subprocess.run([sys.executable, *python_flags, str(SOURCE_DIR / "scripts" / "main_job.py"),
                          str(NODE_TESTS / "test_sigmoid" / "model.onnx"), "--out", str(tmp_path / "out")],
                         capture_output=True, text=True, env=env, timeout=300)
    assert (run.returncode, run.stderr) == (1, said + "\n")
    assert not (tmp_path / "out").exists()
