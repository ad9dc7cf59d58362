"""The Python flow, npu_eval and the main job with one or two samples, samples all alike or of one value, and every
calibration method and option away from its default: each case is taken with sane figures or refused with a text
that names the option and the remedy."""
import math
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, error_of

TOOLS = pathlib.Path(q.__file__).resolve().parents[1] / "tools"
METHODS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM", "MSE_ASYM",
           "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]
DIMS = (1, 3, 8, 8)


def conv_model(batch=1):
    """x [batch, 3, 8, 8] -> Conv 'conv1' -> Relu 'relu' -> Conv 'conv2' -> y [batch, 2, 8, 8]."""
    rng = np.random.default_rng(0)
    w1 = (rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32)
    w2 = (rng.standard_normal((2, 4, 1, 1)) * 0.3).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"], name="relu"),
             helper.make_node("Conv", ["r1", "w2"], ["y"], name="conv2")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 2, 8, 8])],
                              initializer=[numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2")])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def uniform(seed, count, dims=DIMS, scale=1.0):
    rng = np.random.default_rng(seed)
    return [[(rng.random(dims, dtype=np.float32) * np.float32(scale))] for _ in range(count)]


def constant(value, dims=DIMS):
    return [[np.full(dims, value, np.float32)]]


def ranges_of(model, method, samples, **kw):
    calibrator = q.Calibrator(model, getattr(q.CalibrationMethod, method), **kw)
    calibrator.collect_data(samples)
    return calibrator.compute_range()


def sqnr_of_runs(graph, model, samples, **kw):
    """The output's SQNR over the samples from the host run and ONNX Runtime's float run, summed as evaluate sums."""
    got = np.concatenate([q.run_on_host(graph, s)[0].ravel() for s in samples]).astype(np.float64)
    want = np.concatenate([f[0].ravel() for f in q.run_float(model, samples, **kw)]).astype(np.float64)
    noise = ((want - got) ** 2).sum()
    return math.inf if noise == 0 else 10 * math.log10((want ** 2).sum() / noise)


CALIBRATIONS = {
    "one sample": uniform(1, 1),
    "two samples": uniform(2, 2),
    "one sample three times": uniform(1, 1) * 3,
    "all zeros": constant(0.0),
    "all one value": constant(1.0),
    "all one negative value": constant(-0.5),
}


@pytest.mark.parametrize("calibration", list(CALIBRATIONS))
@pytest.mark.parametrize("method", METHODS)
def test_every_method_ranges_few_and_constant_samples_and_evaluate_agrees_with_the_runs(method, calibration):
    model, samples = conv_model(), CALIBRATIONS[calibration]
    ranges = ranges_of(model, method, samples)
    assert sorted(ranges) == ["c1", "r1", "x", "y"]
    assert all(math.isfinite(lo) and math.isfinite(hi) and lo <= hi for lo, hi in ranges.values()), ranges
    if calibration == "all zeros":
        # A tensor that only ever held 0 has the one range that holds it; its codes still get a scale.
        assert set(ranges.values()) == {(0.0, 0.0)}
    if calibration == "one sample three times":
        # The same values again move no range (the histograms' shares stay the same).
        once = ranges_of(model, method, CALIBRATIONS["one sample"])
        assert [ranges[k] for k in sorted(ranges)] == [pytest.approx(once[k], rel=1e-12) for k in sorted(once)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph = q.quantize(model, ranges)
    evaluation = uniform(9, 3)
    report = q.evaluate(graph, model, evaluation)
    (output,) = report["outputs"]
    assert output["sqnr_db"] == pytest.approx(sqnr_of_runs(graph, model, evaluation), rel=1e-9)
    assert math.isfinite(output["max_abs_error"])
    # Calibrated on values far from the evaluation's, the figures say why they are poor.
    far = calibration == "all zeros" or (calibration == "all one negative value" and method.endswith("_ASYM"))
    assert any("far outside its calibrated range" in w for w in report["warnings"]) == far, report["warnings"]
    # That is the calibration samples' doing, which another method on them clips alike: none is advised.
    assert not (far and any(w.endswith("try other methods") for w in report["warnings"])), report["warnings"]


def scalar_model():
    """A rank-0 x -> Mul by 2 'mul' -> Sigmoid 'sig' -> y: every tensor holds one value."""
    nodes = [helper.make_node("Mul", ["x", "k"], ["h"], name="mul"), helper.make_node("Sigmoid", ["h"], ["y"], name="sig")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])],
                              initializer=[numpy_helper.from_array(np.array(2.0, np.float32), "k")])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


@pytest.mark.parametrize("method", METHODS)
def test_every_method_ranges_a_tensor_of_one_value_from_one_sample(method):
    # One value in all: the histograms hold a single count, the min-max range is a point.
    model = scalar_model()
    ranges = ranges_of(model, method, [[np.array(0.4, np.float32)]])
    assert sorted(ranges) == ["h", "x", "y"]
    assert all(math.isfinite(lo) and math.isfinite(hi) and lo <= hi for lo, hi in ranges.values()), ranges
    assert ranges["x"][1] == pytest.approx(0.4, rel=1e-3) and ranges["h"][1] == pytest.approx(0.8, rel=1e-3)
    graph = q.quantize(model, ranges)
    evaluation = [[np.array(v, np.float32)] for v in (0.1, 0.3)]
    report = q.evaluate(graph, model, evaluation)
    assert report["outputs"][0]["shape"] == [] and report["warnings"] == []
    assert report["outputs"][0]["sqnr_db"] == pytest.approx(sqnr_of_runs(graph, model, evaluation), rel=1e-9)


@pytest.mark.parametrize("percentage, outcome", [
    (0, "shrink"), (1e-9, "shrink"), (50, "taken"), (100, "taken"),
    (150, "`percentage` was not between 0 and 100: 150"), (-1, "`percentage` was not between 0 and 100: -1"),
    (math.nan, "`percentage` was not between 0 and 100: NaN"), (math.inf, "`percentage` was not between 0 and 100: inf"),
])
@pytest.mark.parametrize("method", ["PERCENTILE_ASYM", "PERCENTILE_SYM"])
def test_percentile_values_at_and_past_their_ends_with_one_sample(method, percentage, outcome):
    model, samples = conv_model(), uniform(1, 1)
    if outcome not in ("shrink", "taken"):
        assert error_of(lambda: q.Calibrator(model, getattr(q.CalibrationMethod, method), percentage)) == (
            "ValueError", outcome)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ranges = ranges_of(model, method, samples, percentage=percentage)
    said = [str(w.message) for w in caught]
    assert bool(said) == (outcome == "shrink"), said
    if said:
        assert "so its ranges shrink toward a point: " + method + " takes a percentage from 0 to 100" in said[0]
    assert all(math.isfinite(lo) and math.isfinite(hi) and lo <= hi for lo, hi in ranges.values()), ranges
    if percentage == 100:
        assert ranges["x"][1] == pytest.approx(float(samples[0][0].max()))
    graph = q.quantize(model, ranges)
    assert math.isfinite(q.evaluate(graph, model, uniform(9, 2))["outputs"][0]["sqnr_db"])


@pytest.mark.parametrize("model_batch, given, text", [
    (4, (1, 3, 8, 8), "a tensor of shape [1, 3, 8, 8] (float32) is invalid for input of shape [4, 3, 8, 8] (float32)"),
    (4, (2, 3, 8, 8), "a tensor of shape [2, 3, 8, 8] (float32) is invalid for input of shape [4, 3, 8, 8] (float32)"),
    (4, (4, 3, 8, 8), None),
])
def test_a_batch_larger_than_the_samples_given_is_refused_and_one_full_batch_is_taken(model_batch, given, text):
    model, samples = conv_model(model_batch), uniform(3, 1, given)
    if text:
        assert error_of(lambda: ranges_of(model, "MIN_MAX_ASYM", samples)) == ("ValueError", text)
        return
    graph = q.quantize(model, ranges_of(model, "MIN_MAX_ASYM", samples))
    report = q.evaluate(graph, model, samples)
    assert report["outputs"][0]["shape"] == [4, 2, 8, 8]
    assert report["outputs"][0]["sqnr_db"] == pytest.approx(sqnr_of_runs(graph, model, samples), rel=1e-9)


def test_samples_of_a_dynamic_batch_of_one():
    model, samples = conv_model("N"), uniform(4, 1)
    # Without the batch fixed, the call says how to fix it, with the size the data has.
    assert error_of(lambda: ranges_of(model, "MIN_MAX_ASYM", samples)) == (
        "ValueError", "input 'x' has an unknown dimension [N, 3, 8, 8]: fix it with input_shapes={'x': [1, 3, 8, 8]}, "
                      "where 1 stands for the size of 'N' in your data")
    shapes = {"x": [1, 3, 8, 8]}
    graph = q.quantize(model, ranges_of(model, "ENTROPY_SYM", samples, input_shapes=shapes), input_shapes=shapes)
    evaluation = uniform(5, 2)
    report = q.evaluate(graph, model, evaluation, input_shapes=shapes)
    assert report["outputs"][0]["sqnr_db"] == pytest.approx(
        sqnr_of_runs(graph, model, evaluation, input_shapes=shapes), rel=1e-9)
    # A batch of 2 fixed, samples of 1: the shapes are named.
    assert error_of(lambda: ranges_of(model, "MIN_MAX_ASYM", samples, input_shapes={"x": [2, 3, 8, 8]})) == (
        "ValueError", "a tensor of shape [1, 3, 8, 8] (float32) is invalid for input of shape [2, 3, 8, 8] (float32)")


def test_evaluate_on_a_single_sample_and_on_the_calibration_samples():
    model, calibration = conv_model(), uniform(1, 1)
    graph = q.quantize(model, ranges_of(model, "MIN_MAX_ASYM", calibration))
    single = uniform(6, 1)
    report = q.evaluate(graph, model, single)
    assert report["warnings"] == [] and report["outputs"][0]["sqnr_db"] == pytest.approx(
        sqnr_of_runs(graph, model, single), rel=1e-9)
    on_calibration = q.evaluate(graph, model, calibration)
    assert on_calibration["warnings"] == [
        "warning: the 1 evaluation sample is a calibration sample, whose figures favour the ranges fitted to it: give "
        "evaluation samples that the calibration did not see"]
    one_of_three = q.evaluate(graph, model, calibration + uniform(7, 2))["warnings"]
    assert one_of_three[0].startswith("warning: 1 of the 3 evaluation samples is a calibration sample, whose figures "
                                      "favour the ranges fitted to it: "), one_of_three
    assert error_of(lambda: q.evaluate(graph, model, [])) == (
        "ValueError", "samples holds no sample: give a list of at least one sample")


def search_of(**kw):
    """The search on conv_model with one calibration sample."""
    return q.search_keep_float(conv_model(), uniform(1, 1), **kw)


@pytest.mark.parametrize("options, stopped", [
    (dict(evaluation=uniform(6, 1)),
     "1 evaluation sample gives 0 to check a step on, and a step needs 2 (so at least 5 evaluation samples, the second "
     "of every three checking): no step is tried, give more evaluation samples"),
    (dict(), "1 evaluation sample gives 0 to check a step on, and a step needs 2 (so at least 5 evaluation samples, "
             "the second of every three checking): no step is tried, give more evaluation samples"),
    (dict(evaluation=uniform(6, 1) * 6),
     "6 evaluation samples (1 distinct) give 0 to check a step on, and a step needs 2 (so at least 5 distinct "
     "evaluation samples, the second of every three checking): no step is tried, give more evaluation samples"),
    (dict(evaluation=uniform(6, 9), target_db=1.0), "every output reaches 1.00 dB"),
    (dict(evaluation=uniform(6, 9), keep_float=["conv1", "relu", "conv2"]), "no operator of the model runs on the NPU"),
    (dict(evaluation=uniform(6, 9), keep_float=["Conv", "Relu"]), "no operator of the model runs on the NPU"),
])
def test_search_keep_float_at_the_edges_of_its_samples_and_options_keeps_nothing_and_says_why(options, stopped):
    found = search_of(**options)
    assert (found["stopped"], found["steps"], found["keep_float"]) == (
        stopped, [], options.get("keep_float", [])), found["lines"]
    # Without evaluation samples the calibration samples serve, which the warning names.
    named = any(", whose figures favour the ranges fitted to" in w for w in found["warnings"])
    assert named == ("evaluation" not in options), found["warnings"]


def test_search_keep_float_gains_what_the_samples_no_step_saw_bear_out_even_toward_a_target_never_met():
    model, calibration = conv_model(), uniform(1, 1)
    evaluation = uniform(1, 16)[1:]
    found = q.search_keep_float(model, calibration, evaluation=evaluation, target_db=500.0)
    assert found["keep_float"] == ["conv2"] and found["stopped"] == "no candidate gains 0.10 dB", found["lines"]
    # The gain printed on the confirming samples is what the two graphs give there.
    ranges = ranges_of(model, "MIN_MAX_ASYM", calibration)
    confirming = [evaluation[k] for k in found["confirming"]]
    base = q.evaluate(q.quantize(model, ranges), model, confirming)["outputs"][0]["sqnr_db"]
    kept = q.evaluate(q.quantize_keeping_float(model, ranges, ["conv2"]), model, confirming)["outputs"][0]["sqnr_db"]
    assert found["baseline"]["confirm_db"] == [pytest.approx(base, rel=1e-9)]
    assert found["confirm_gain_db"] == pytest.approx(kept - base, rel=1e-9)
    assert found["confirm_gain_db"] > found["confirm_spread_db"] > 0


@pytest.mark.parametrize("options, error", [
    (dict(candidates=0), ("ValueError", "argument 'candidates': give a count of at least 1")),
    (dict(candidates=-1), ("ValueError", "argument 'candidates': give a count of at least 1")),
    (dict(candidates=-2 ** 64), ("ValueError", "argument 'candidates': give a count of at least 1")),
    (dict(candidates=2 ** 63), ("ValueError", "argument 'candidates': give a count from 1 to 2**63 - 1 (a count past "
                                              "the model's tensors already tries them all)")),
    (dict(target_db=math.nan), ("ValueError", "argument 'target_db': give a finite DB")),
    (dict(target_db=math.inf), ("ValueError", "argument 'target_db': give a finite DB")),
    (dict(budget=-1.0), ("ValueError", "argument 'budget': give the fraction of host time the search may add, 0 or more")),
    (dict(time_limit=0.0),
     ("ValueError", "argument 'time_limit': give the seconds the search may take, more than 0 (None sets no limit)")),
    (dict(keep_float=["nosuch"]),
     ("RuntimeError", "keep_float names 'nosuch', which is neither a node name, an op type nor a tensor of the model: "
                      "give node names or op types it has (Conv, Relu), or names of its tensors")),
    (dict(evaluation=[]), ("ValueError", "evaluation holds no sample: give a list of at least one sample")),
])
def test_search_keep_float_refuses_options_past_their_ends_naming_the_option(options, error):
    assert error_of(lambda: search_of(**options)) == error


def test_search_keep_float_with_a_count_past_the_tensors_tries_them_all():
    # Three forms a tensor: three times this count wraps a 64-bit word to 2, which must not cut the forms tried.
    every = search_of(evaluation=uniform(6, 9))["candidates"]
    assert len(every) > 2 and search_of(evaluation=uniform(6, 9), candidates=(2 ** 64 + 2) // 3)["candidates"] == every


def psnr_exact_where(exact):
    """A PSNR, infinite on exact outputs (the float model's own) and on each part `exact` says of its float outputs."""
    def psnr(outputs, floats):
        if exact(floats):
            return math.inf
        got = np.concatenate([o[0].ravel() for o in outputs])
        want = np.concatenate([f[0].ravel() for f in floats])
        mse = float(((got - want) ** 2).mean())
        return math.inf if mse == 0 else 10 * math.log10(float(np.abs(want).max()) ** 2 / mse)
    return psnr


def test_search_keep_float_with_an_infinite_float_metric_says_no_drop_from_it_can_be_met():
    evaluation = uniform(6, 15)
    first = q.run_float(conv_model(), evaluation[:1])[0][0]
    # Nothing finite is within a drop of inf: the advice names what helps, never a budget that "may reach it".
    found = search_of(evaluation=evaluation, metric=psnr_exact_where(lambda floats: False), max_drop=1.0)
    assert found["float_metric"] == math.inf and math.isfinite(found["baseline"]["metric"])
    # Those that raised it did so within their interval: the stop says so of none beyond chance.
    assert found["within_max_drop"] is False and found["stopped"] == \
        "no candidate raises the metric 'psnr' so that the checking samples tell it from chance"
    (warning,) = [w for w in found["warnings"] if "max_drop" in w]
    assert warning == ("warning: the metric 'psnr' of the float model is inf on the choosing samples and the quantized "
                       "graph's {}: no finite figure is within max_drop 1 of it, so a drop from the float model's cannot "
                       "judge the quantized graph; give a metric that is finite for the float model, or leave out "
                       "max_drop and give target_db, an SQNR to stop at").format(
                           "{:.3g}".format(found["baseline"]["metric"]))
    # Exact on the choosing part only (it holds the first sample): met there, and inf on the confirming samples.
    found = search_of(evaluation=evaluation, metric=psnr_exact_where(
        lambda floats: any(np.array_equal(f[0], first) for f in floats)), max_drop=1.0)
    assert (found["within_max_drop"], found["confirm_within_max_drop"]) == (True, False)
    (warning,) = [w for w in found["warnings"] if "max_drop" in w]
    assert warning.endswith(" against its inf on the 5 samples that confirm (which no step saw), which no finite "
                            "figure is within any drop of: give a metric that is finite for the float model"), warning


def npu_eval(*args, cwd=None):
    return subprocess.run([str(TOOLS / "npu_eval"), *map(str, args), "--no-placement"], capture_output=True, text=True,
                          timeout=300, cwd=cwd)


def test_npu_eval_with_one_sample_and_every_method_measures_each_and_names_what_one_sample_cannot_do(tmp_path):
    onnx.save(conv_model(), str(tmp_path / "m.onnx"))
    run = npu_eval(tmp_path / "m.onnx", "--calibration", "1", "--evaluation", "1", "--methods", "ALL", "--tensors",
                   "--search-keep-float")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert "model {}, inputs x[1, 3, 8, 8], 1 calibration and 1 evaluation samples (generated)".format(
        tmp_path / "m.onnx") in lines
    assert any(line.startswith("calibration of the 10 methods: one pass over the 1 calibration sample in ")
               for line in lines), run.stdout
    figures = [line for line in lines if line.startswith("  output 'y' [1, 2, 8, 8]: SQNR ")]
    assert len(figures) == 10 and all(math.isfinite(float(f.split("SQNR ")[1].split(" dB")[0])) for f in figures)
    assert sum("no step is tried, give more evaluation samples" in line for line in lines) == 10
    assert all(line.endswith("1 evaluation sample is too few to choose a remedy on some and measure its gain on "
                             "others (it needs 5): give more evaluation samples")
               for line in lines if line.startswith("      'y' (Conv 'conv2')"))
    (best,) = [line for line in lines if line.startswith("best method by SQNR: output 'y' ")]
    assert best.endswith(" on this one sample)"), best


@pytest.mark.parametrize("args, text", [
    (["--calibration", "0"], "error: --calibration needs a count of at least 1, not '0'"),
    (["--evaluation", "0"], "error: --evaluation needs a count of at least 1, not '0'"),
    (["--calibration-data", "one.npy", "--calibration", "2"],
     "error: one.npy: holds 1 sample of input 'x' but 2 are asked for: ask for 1 or fewer, or give more samples"),
    (["--search-time", "0"], "error: --search-time needs the seconds the search may take, more than 0 (such as 600), "
                             "not '0'"),
    (["--methods", ""], "error: unknown calibration method ''; known: " + ", ".join(METHODS)),
])
def test_npu_eval_refuses_counts_past_the_samples_naming_the_option(tmp_path, args, text):
    onnx.save(conv_model(), str(tmp_path / "m.onnx"))
    np.save(tmp_path / "one.npy", uniform(1, 1)[0][0])
    run = npu_eval("m.onnx", "--methods", "MIN_MAX_ASYM", *args, cwd=tmp_path)
    assert (run.returncode, run.stderr.strip()) == (2, text), run.stdout


def test_npu_eval_reads_a_single_sample_file_of_a_fixed_batch_and_refuses_fewer(tmp_path):
    onnx.save(conv_model(4), str(tmp_path / "m4.onnx"))
    np.save(tmp_path / "short.npy", np.zeros((2, 3, 8, 8), np.float32))
    np.save(tmp_path / "full.npy", uniform(1, 1, (4, 3, 8, 8))[0][0])
    short = npu_eval(tmp_path / "m4.onnx", "--calibration-data", tmp_path / "short.npy", "--evaluation", "1")
    assert (short.returncode, short.stderr.strip()) == (2, "error: {}: shape [2, 3, 8, 8] holds no samples of input 'x' "
                                                           "[4, 3, 8, 8]: give [N, 4, 3, 8, 8] for N samples, or "
                                                           "[4, 3, 8, 8] for one".format(tmp_path / "short.npy"))
    full = npu_eval(tmp_path / "m4.onnx", "--methods", "SQNR_SYM", "--calibration-data", tmp_path / "full.npy",
                    "--evaluation-data", tmp_path / "full.npy")
    assert full.returncode == 0, full.stdout + full.stderr
    assert "1 calibration and 1 evaluation samples (read)" in full.stdout
    assert "  output 'y' [4, 2, 8, 8]: SQNR " in full.stdout


def test_npu_eval_evaluates_a_method_named_twice_once(tmp_path):
    onnx.save(conv_model(), str(tmp_path / "m.onnx"))
    run = npu_eval(tmp_path / "m.onnx", "--methods", "MIN_MAX_ASYM,min_max_asym", "--calibration", "1", "--evaluation",
                   "1")
    assert run.returncode == 0, run.stdout + run.stderr
    assert [line.split(":")[0] for line in run.stdout.splitlines() if line.startswith("MIN_MAX_ASYM: ")] == [
        "MIN_MAX_ASYM"]
    # One method: nothing to compare it with.
    assert not any(line.startswith("best method") for line in run.stdout.splitlines()), run.stdout


def main_job(*args):
    return subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), *map(str, args)],
                          capture_output=True, text=True, env=dict(os.environ), timeout=300)


def test_main_job_with_one_sample_per_folder(tmp_path):
    onnx.save(conv_model(), str(tmp_path / "m.onnx"))
    for name, seed in (("cal", 1), ("ev", 2)):
        (tmp_path / name).mkdir()
        np.save(tmp_path / name / "a.npy", uniform(seed, 1)[0][0])
    out = tmp_path / "out"
    run = main_job(tmp_path / "m.onnx", "--out", out, "--calibration-data", tmp_path / "cal", "--methods",
                   "ENTROPY_ASYM,SQNR_SYM,entropy_asym", "--eval", "--evaluation-data", tmp_path / "ev", "--tensors")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].endswith(", inputs x[1, 3, 8, 8], 1 calibration sample"), lines[0]
    assert sorted(p.name for p in out.glob("*.dfg")) == ["m.entropy_asym.dfg", "m.sqnr_sym.dfg"]
    assert "1 calibration and 1 evaluation samples (read)" in run.stdout
    assert len([line for line in lines if line.startswith("  output 'y' [1, 2, 8, 8]: SQNR ")]) == 2, run.stdout
    # A count past what the files hold is refused as npu_eval refuses it: a usage error (exit 2), not a failed run.
    short = "error: {}: holds 1 sample of input 'x' but 2 are asked for: ask for 1 or fewer, or give more samples\n"
    for args, path in [(["--calibration-data", tmp_path / "cal", "--samples", "2"], tmp_path / "cal"),
                       (["--eval", "--evaluation-data", tmp_path / "ev", "--eval-samples", "2"], tmp_path / "ev")]:
        more = main_job(tmp_path / "m.onnx", "--out", tmp_path / "more", "--methods", "SQNR_SYM", *args)
        assert (more.returncode, more.stderr) == (2, short.format(path)), more.stdout + more.stderr
        assert not (tmp_path / "more").exists()


# The main job tells a count past the files (exit 2) from any other sample refusal (exit 1) by the
# module's own words for it, kept in one place: a copy in the script would go stale when they change.
def test_main_job_tells_too_few_samples_by_the_modules_own_words(tmp_path):
    import quorvia_quantizer_impl as q
    np.save(tmp_path / "one.npy", uniform(1, 1)[0][0])
    with pytest.raises(RuntimeError) as short:
        q._read_npy_samples([("x", list(np.load(tmp_path / "one.npy").shape), 1)], [str(tmp_path / "one.npy")], 2)
    assert q._SAMPLES_ASKED_FOR in str(short.value), str(short.value)
    assert q._SAMPLES_ASKED_FOR.strip() not in (SOURCE_DIR / "scripts" / "main_job_core.py").read_text()


SEEN = ("warning: the 1 evaluation sample is a calibration sample, whose figures favour the ranges fitted to it: give "
        "evaluation samples that the calibration did not see")


@pytest.mark.parametrize("writer", ["npu_eval", "module"])
@pytest.mark.parametrize("reader", ["npu_eval", "npu_eval search", "module"])
@pytest.mark.parametrize("seen", [True, False])
def test_a_ranges_file_knows_its_calibration_sample_when_it_is_evaluated_again(tmp_path, writer, reader, seen):
    # Calibrated on one sample and saved, the file's ranges evaluated on that very sample: its figures
    # favour them, as when the calibration runs in the same call.
    model, calibration = conv_model(), uniform(1, 1)
    onnx.save(model, str(tmp_path / "m.onnx"))
    np.save(tmp_path / "cal.npy", calibration[0][0])
    evaluation = calibration if seen else uniform(2, 1)
    np.save(tmp_path / "ev.npy", evaluation[0][0])
    ranges = tmp_path / "r.ranges"
    if writer == "npu_eval":
        saved = npu_eval("m.onnx", "--methods", "MIN_MAX_ASYM", "--calibration-data", "cal.npy", "--evaluation", "1",
                         "--save-ranges", ranges, cwd=tmp_path)
        assert saved.returncode == 0, saved.stdout + saved.stderr
    else:
        calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.keep_all_methods()
        calibrator.collect_data(calibration)
        calibrator.save_ranges(str(ranges))
    if reader == "module":
        calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.load_ranges(str(ranges))
        said = q.evaluate(q.quantize(model, calibrator.compute_range()), model, evaluation)["warnings"]
    else:
        run = npu_eval("m.onnx", "--methods", "MIN_MAX_ASYM", "--ranges", ranges, "--evaluation-data", "ev.npy",
                       *(["--search-keep-float"] if reader.endswith("search") else []), cwd=tmp_path)
        assert run.returncode == 0, run.stdout + run.stderr
        said = [line.strip() for line in run.stdout.splitlines()]
    # The search says it again beside its own lines.
    assert said.count(SEEN) == ((2 if reader.endswith("search") else 1) if seen else 0), said


@pytest.mark.parametrize("count, timed", [(1, False), (4, False), (5, True)])
def test_search_keep_float_gives_no_host_time_it_did_not_measure(count, timed):
    # Under 5 evaluation samples no step can be tried, so nothing is timed: no figure of 0 s.
    baseline = search_of(evaluation=uniform(6, count))["baseline"]
    # A baseline the search timed carries a figure; one it never timed says so (NaN), not 0 s.
    assert math.isnan(baseline["host_seconds"]) != timed, baseline


def argmax_model():
    """conv_model's y -> ReduceMean 'mean' over the pixels -> ArgMax 'am' -> k [1] (int64), beside y."""
    model = conv_model()
    model.graph.node.extend([helper.make_node("ReduceMean", ["y"], ["m"], name="mean", axes=[2, 3], keepdims=0),
                             helper.make_node("ArgMax", ["m"], ["k"], name="am", axis=1, keepdims=0)])
    model.graph.output.append(helper.make_tensor_value_info("k", TensorProto.INT64, [1]))
    return onnx.shape_inference.infer_shapes(model)


@pytest.mark.parametrize("outputs, samples, said", [
    # One sample gives an ArgMax one class: its line gives equal values, no SQNR, and so does the warning.
    (["k"], uniform(9, 1), "warning: the float model's output 'k' spans only [1, 1] over the evaluation samples, so "
                           "its share of equal values and errors say little: evaluate on inputs that move it "
                           "(--evaluation-data)"),
    (["y"], constant(0.0), "warning: the float model's output 'y' spans only [0, 0] over the evaluation samples, so "
                           "its SQNR and errors say little: evaluate on inputs that move it (--evaluation-data)"),
    (["y", "k"], constant(0.0), "warning: the float model's outputs 'y' [0, 0] and 'k' [0, 0] each span only that "
                                "range over the evaluation samples, so their SQNR or share of equal values and errors "
                                "say little: evaluate on inputs that move them (--evaluation-data)"),
], ids=["an ArgMax", "a real output", "both"])
def test_an_output_that_one_sample_leaves_flat_is_warned_of_by_the_figure_its_line_gives(outputs, samples, said):
    model = argmax_model()
    kept = [o for o in model.graph.output if o.name in outputs]
    del model.graph.output[:]
    model.graph.output.extend(kept)
    graph = q.quantize(model, ranges_of(model, "MIN_MAX_ASYM", uniform(1, 1)))
    report = q.evaluate(graph, model, samples)
    assert said in report["warnings"], report["warnings"]
