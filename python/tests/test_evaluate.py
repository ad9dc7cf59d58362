"""evaluate and run_float against npu_eval and numpy; models by path or message with their shapes inferred (and
input_shapes); the small faults of samples and keep_float."""
import math
import pathlib
import subprocess
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import DEMO_MODEL, error_of

TOOLS = pathlib.Path(q.__file__).resolve().parents[1] / "tools"
MIN_MAX = q.CalibrationMethod.MIN_MAX_ASYM


def model(nodes, inputs, outputs, initializers=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def tensor(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def relu_sigmoid(dims=(1, 4)):
    """y = sigmoid(relu(x)), without value information for h (as exporters often leave it)."""
    return model([helper.make_node("Relu", ["x"], ["h"], name="relu"), helper.make_node("Sigmoid", ["h"], ["y"], name="sig")],
                 [tensor("x", list(dims))], [tensor("y", list(dims))])


@pytest.fixture(scope="module")
def block_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("blocks")
    for name in ("classifier", "gelu_mlp"):
        subprocess.run([str(TOOLS / "npu_block_model"), name, str(folder / (name + ".onnx"))], check=True)
    return folder


def calibrated(m, samples, **kw):
    c = q.Calibrator(m, MIN_MAX, **kw)
    c.collect_data(samples)
    return c.compute_range()


def npu_eval(m, cal, ev, tmp_path):
    """npu_eval's printed lines on the same samples (saved as .npy), the model as given (no folding)."""
    np.save(tmp_path / "cal.npy", cal)
    np.save(tmp_path / "ev.npy", ev)
    result = subprocess.run([str(TOOLS / "npu_eval"), str(m), "--no-fold", "--methods", "MIN_MAX_ASYM", "--no-placement",
                             "--calibration-data", str(tmp_path / "cal.npy"), "--evaluation-data", str(tmp_path / "ev.npy")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("far", [False, True], ids=["in_range", "far_outside"])
def test_evaluate_gives_npu_eval_figures_and_warnings(tmp_path, far):
    # The demo model (its shapes inferred from the path) on samples that npu_eval reads too; evaluation samples far
    # outside the calibrated range make npu_eval warn, which evaluate gives alike.
    rng = np.random.default_rng(3)
    cal = rng.random((4, 1, 3, 48, 192), dtype=np.float32)
    ev = rng.random((5, 1, 3, 48, 192), dtype=np.float32) * (40 if far else 1)
    graph = q.quantize(DEMO_MODEL, calibrated(DEMO_MODEL, [[s] for s in cal]))
    result = q.evaluate(graph, DEMO_MODEL, [{"x": s} for s in ev])
    lines = npu_eval(DEMO_MODEL, cal, ev, tmp_path)
    (output,) = result["outputs"]
    assert "  " + output["line"] in lines
    sqnr = float(output["line"].split("SQNR ")[1].split(" dB")[0])
    assert (output["name"], output["shape"], round(output["sqnr_db"], 2)) == ("softmax_0.tmp_0", [1, 2], sqnr)
    assert output["top1"][1] == 5 and 0 <= output["float_min"] <= output["float_max"] <= 1
    # npu_eval names the method where evaluate names the graph.
    printed = [line.strip().replace("MIN_MAX_ASYM's", "the graph's") for line in lines if line.startswith("  warning: ")]
    assert result["warnings"] == printed
    assert any("far outside its calibrated range" in w for w in printed) == far


def test_evaluate_warns_when_its_samples_are_the_calibration_samples(tmp_path):
    # The ranges as compute_range gave them (a copy, in another order, serves too) lead back to the samples.
    rng = np.random.default_rng(5)
    cal = [[rng.random((1, 4), dtype=np.float32)] for _ in range(4)]
    other = [[rng.random((1, 4), dtype=np.float32)] for _ in range(3)]
    ranges = calibrated(relu_sigmoid(), cal)
    graph = q.quantize(relu_sigmoid(), dict(reversed(list(ranges.items()))))
    warning = ("warning: 2 of the 3 evaluation samples are calibration samples, whose figures favour the ranges fitted "
               "to them: give evaluation samples that the calibration did not see")
    assert q.evaluate(graph, relu_sigmoid(), [cal[1], other[0], {"x": cal[3][0]}])["warnings"][0] == warning
    assert not any("calibration samples" in w for w in q.evaluate(graph, relu_sigmoid(), other)["warnings"])
    # Ranges no calibration of this process gave: nothing to tell.
    moved = q.quantize(relu_sigmoid(), {k: (lo, hi * 2) for k, (lo, hi) in ranges.items()})
    assert not any("calibration samples" in w for w in q.evaluate(moved, relu_sigmoid(), cal)["warnings"])
    # npu_eval says it of files that hold calibration samples too (it said nothing, only its search did), once.
    onnx.save(relu_sigmoid(), str(tmp_path / "m.onnx"))
    lines = npu_eval(tmp_path / "m.onnx", np.stack([c[0] for c in cal]), np.stack([cal[1][0], other[0][0], cal[3][0]]),
                     tmp_path)
    assert lines.count(warning) == 1 and not any("calibration samples" in line
                                                 for line in npu_eval(tmp_path / "m.onnx", np.stack([c[0] for c in cal]),
                                                                      np.stack([o[0] for o in other]), tmp_path))
    # Inputs of no values make every sample alike: the search (here and in npu_eval) calibrated on 2 does not say
    # that all 6 evaluated are calibration samples, nor asks for others.
    empty = relu_sigmoid((0, 4))
    cal, evaluation = [[np.zeros((0, 4), np.float32)]] * 2, [[np.zeros((0, 4), np.float32)]] * 6
    alike = ("the 6 evaluation samples and the 2 calibration samples are all alike: the model's inputs hold no "
             "values (a dimension of 0), so no other samples could differ")
    assert q.search_keep_float(empty, cal, evaluation=evaluation)["warnings"][0] == alike
    onnx.save(empty, str(tmp_path / "empty.onnx"))
    run = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "empty.onnx"), "--methods", "MIN_MAX_ASYM", "--calibration",
                          "2", "--evaluation", "6", "--search-keep-float"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and "  " + alike in run.stdout.splitlines(), run.stdout + run.stderr


SEEN = "evaluation samples are calibration samples"
SAID = {0: [], 1: ["warning: 1 of the 2 evaluation samples is a calibration sample"],
        2: [f"warning: 2 of the 2 {SEEN}"]}


def regrouped_rows():
    """Six rows, four others no calibration sees, and the first four as singles and as pairs."""
    rows = np.random.default_rng(8).random((6, 4), dtype=np.float32)
    unseen = np.random.default_rng(9).random((4, 4), dtype=np.float32)
    return rows, unseen, [[r[None]] for r in rows[:4]], [[rows[0:2]], [rows[2:4]]]


def test_the_calibration_s_rows_regrouped_in_batches_are_warned_of(tmp_path):
    # The same rows in samples of another batch, or grouped otherwise, are the data the calibration saw; the check
    # compared whole samples only and said nothing. Rows it did not see stay unwarned.
    rows, unseen, singles, pairs = regrouped_rows()
    for calibrated_at, calibration, evaluated_at, evaluation, seen in [
        (1, singles, 2, [[rows[1:3]], [unseen[0:2]]], 1),    # singles regrouped in pairs
        (2, pairs, 1, [[rows[3:4]], [unseen[0:1]]], 1),      # pairs split to singles
        (2, pairs, 2, [[rows[[1, 2]]], [rows[[3, 0]]]], 2),  # pairs regrouped
        (2, pairs, 2, [[rows[4:6]], [unseen[0:2]]], 0),      # rows the calibration did not see
    ]:
        ranges = calibrated(relu_sigmoid((calibrated_at, 4)), calibration)
        graph = q.quantize(relu_sigmoid((evaluated_at, 4)), ranges)
        said = [w.split(",")[0] for w in q.evaluate(graph, relu_sigmoid((evaluated_at, 4)), evaluation)["warnings"]
                if "calibration sample" in w]
        assert said == SAID[seen], (calibrated_at, evaluated_at, said)
    # A ranges file keeps the digests of single samples (its format as it was): they are found in pairs too.
    c = q.Calibrator(relu_sigmoid(), MIN_MAX)
    c.keep_all_methods()
    c.collect_data(singles)
    c.save_ranges(str(tmp_path / "r.ranges"))
    loaded = q.Calibrator(relu_sigmoid(), MIN_MAX)
    loaded.load_ranges(str(tmp_path / "r.ranges"))
    graph = q.quantize(relu_sigmoid((2, 4)), loaded.compute_range())
    assert any(SEEN in w for w in q.evaluate(graph, relu_sigmoid((2, 4)), pairs)["warnings"])
    # npu_eval, its samples of one batch: calibrated on two pairs, evaluated on the same rows paired otherwise.
    onnx.save(relu_sigmoid((2, 4)), str(tmp_path / "m.onnx"))
    lines = npu_eval(tmp_path / "m.onnx", rows[:4].reshape(2, 2, 4), rows[[1, 2, 3, 0]].reshape(2, 2, 4), tmp_path)
    assert any(line.startswith(f"warning: 2 of the 2 {SEEN}") for line in lines), lines
    lines = npu_eval(tmp_path / "m.onnx", rows[:4].reshape(2, 2, 4), np.stack([rows[4:6], unseen[0:2]]), tmp_path)
    assert not any("calibration sample" in line for line in lines), lines


def without_row_digests(path, rows):
    """The ranges file of `rows` rows' digests as the builds before them wrote it: the second version, its samples'
    digests last."""
    data = bytearray(path.read_bytes())
    version_at = len(b"npu-ranges\n")
    assert data[version_at] == 3
    count_at = len(data) - 8 - 8 * rows - 8
    assert int.from_bytes(data[count_at:count_at + 8], "little") == rows
    body = data[:count_at]
    body[version_at] = 2
    h = 0xcbf29ce484222325
    for b in body:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    path.write_bytes(bytes(body) + h.to_bytes(8, "little"))


def test_the_calibration_s_rows_regrouped_are_warned_of_through_a_ranges_file(tmp_path):
    # A ranges file kept whole samples' digests only: rows calibrated in batches, read back and evaluated grouped
    # otherwise were not warned of, though the same calibration in the process was.
    rows, unseen, singles, pairs = regrouped_rows()
    for calibrated_at, calibration, evaluated_at, evaluation, seen in [
        (1, singles, 2, [[rows[1:3]], [unseen[0:2]]], 1),        # singles regrouped in pairs
        (2, pairs, 1, [[rows[3:4]], [unseen[0:1]]], 1),          # pairs split to singles
        (3, [[rows[0:3]]], 1, [[rows[2:3]], [unseen[0:1]]], 1),  # a batch of 3 split to singles
        (2, pairs, 2, [[rows[4:6]], [unseen[0:2]]], 0),          # rows the calibration did not see
    ]:
        c = q.Calibrator(relu_sigmoid((calibrated_at, 4)), MIN_MAX)
        c.keep_all_methods()
        c.collect_data(calibration)
        c.save_ranges(str(tmp_path / "r.ranges"))
        loaded = q.Calibrator(relu_sigmoid((calibrated_at, 4)), MIN_MAX)
        loaded.load_ranges(str(tmp_path / "r.ranges"))
        graph = q.quantize(relu_sigmoid((evaluated_at, 4)), loaded.compute_range())
        said = [w.split(",")[0] for w in q.evaluate(graph, relu_sigmoid((evaluated_at, 4)), evaluation)["warnings"]
                if "calibration sample" in w]
        assert said == SAID[seen], (calibrated_at, evaluated_at, said)

    def read_back(model, ranges, evaluation, *more):
        np.save(tmp_path / "ev.npy", evaluation)
        run = subprocess.run([str(TOOLS / "npu_eval"), str(model), "--no-fold", "--methods", "MIN_MAX_ASYM",
                              "--no-placement", "--ranges", str(ranges), "--evaluation-data", str(tmp_path / "ev.npy"),
                              *more], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        return [line.split(",")[0] for line in run.stdout.splitlines()
                if line.lstrip().startswith("warning: ") and "calibration sample" in line]

    # npu_eval reads its own file and the module's, whose model fixes the batch: the same rows grouped otherwise.
    for at, calibration, evaluation, seen in [
        (2, rows[:4].reshape(2, 2, 4), rows[[1, 2, 3, 0]].reshape(2, 2, 4), 2),
        (3, rows[:3][None], np.stack([rows[[2, 0, 1]], unseen[0:3]]), 1),
        (2, rows[:4].reshape(2, 2, 4), np.stack([rows[4:6], unseen[0:2]]), 0),
    ]:
        onnx.save(relu_sigmoid((at, 4)), str(tmp_path / "m.onnx"))
        np.save(tmp_path / "cal.npy", calibration)
        saved = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--methods",
                                "MIN_MAX_ASYM", "--no-placement", "--calibration-data", str(tmp_path / "cal.npy"),
                                "--evaluation", "1", "--save-ranges", str(tmp_path / "tool.ranges")],
                               capture_output=True, text=True, timeout=300)
        assert saved.returncode == 0, saved.stdout + saved.stderr
        c = q.Calibrator(str(tmp_path / "m.onnx"), MIN_MAX)
        c.keep_all_methods()
        c.collect_data([[s] for s in calibration])
        c.save_ranges(str(tmp_path / "module.ranges"))
        for ranges in ("tool.ranges", "module.ranges"):
            assert read_back(tmp_path / "m.onnx", tmp_path / ranges, evaluation) == SAID[seen], (at, ranges)
        # The search says it beside its own figures, indented, as of its own calibration.
        searched = read_back(tmp_path / "m.onnx", tmp_path / "tool.ranges", evaluation, "--search-keep-float")
        assert searched == SAID[seen] + ["  " + line for line in SAID[seen]], (at, searched)

    # A file of the builds before the rows' digests still loads, and warns by whole samples as it did: the same
    # pairs are found, the same rows paired otherwise are not.
    onnx.save(relu_sigmoid((2, 4)), str(tmp_path / "m.onnx"))
    c = q.Calibrator(str(tmp_path / "m.onnx"), MIN_MAX)
    c.keep_all_methods()
    c.collect_data(pairs)
    c.save_ranges(str(tmp_path / "old.ranges"))
    without_row_digests(tmp_path / "old.ranges", 4)
    assert read_back(tmp_path / "m.onnx", tmp_path / "old.ranges", rows[:4].reshape(2, 2, 4)) == SAID[2]
    assert read_back(tmp_path / "m.onnx", tmp_path / "old.ranges", rows[[1, 2, 3, 0]].reshape(2, 2, 4)) == []
    loaded = q.Calibrator(str(tmp_path / "m.onnx"), MIN_MAX)
    loaded.load_ranges(str(tmp_path / "old.ranges"))
    graph = q.quantize(relu_sigmoid((2, 4)), loaded.compute_range())
    for evaluation, seen in [(pairs, 2), ([[rows[[1, 2]]], [rows[[3, 0]]]], 0)]:
        said = [w.split(",")[0] for w in q.evaluate(graph, relu_sigmoid((2, 4)), evaluation)["warnings"]
                if "calibration sample" in w]
        assert said == SAID[seen], said


def test_evaluate_without_input_shapes_gives_the_graph_s_dims_as_the_fix():
    # A graph quantized at batch 3 of a model with an open batch: the fix said [1, 4], which the graph refuses.
    open_model = relu_sigmoid(("N", 4))
    x = np.random.default_rng(10).random((3, 4), dtype=np.float32)
    at_3 = {"x": [3, 4]}
    graph = q.quantize(open_model, calibrated(open_model, [[x]], input_shapes=at_3), input_shapes=at_3)
    assert error_of(lambda: q.evaluate(graph, open_model, [[x]])) == (
        "ValueError", "input 'x' has an unknown dimension [N, 4]: fix it with input_shapes={'x': [3, 4]}, the dims the "
        "graph was quantized with")
    # The advice holds: with it, the graph is evaluated.
    assert q.evaluate(graph, open_model, [[x]], input_shapes=at_3)["outputs"][0]["shape"] == [3, 4]


def test_evaluate_notes_a_sample_given_twice_as_npu_eval_does(tmp_path):
    # Its figures count the repeat again (as npu_eval's do): npu_eval says so before them, evaluate said nothing.
    rng = np.random.default_rng(6)
    cal, ev = (rng.random((n, 1, 4), dtype=np.float32) for n in (4, 3))
    graph = q.quantize(relu_sigmoid(), calibrated(relu_sigmoid(), [[x] for x in cal]))
    onnx.save(relu_sigmoid(), str(tmp_path / "m.onnx"))
    given = np.concatenate([ev, ev[:1]])
    note = next(line for line in npu_eval(tmp_path / "m.onnx", cal, given, tmp_path) if line.startswith("note: 1 of the 4"))
    assert note in q.evaluate(graph, relu_sigmoid(), [[x] for x in given])["warnings"]
    assert not any(w.startswith("note: ") for w in q.evaluate(graph, relu_sigmoid(), [[x] for x in ev])["warnings"])


def test_evaluate_takes_block_models_and_refuses_what_it_cannot_measure(block_models):
    path = block_models / "gelu_mlp.onnx"
    samples = [[np.random.default_rng(k).random((1, 8, 16), dtype=np.float32)] for k in range(3)]
    graph = q.quantize(onnx.load(str(path)), calibrated(str(path), samples))
    result = q.evaluate(graph, path, samples)
    assert [o["name"] for o in result["outputs"]] == [o.name for o in onnx.load(str(path)).graph.output]
    assert all(o["sqnr_db"] > 10 for o in result["outputs"]), result
    # The float range and RMS are those of run_float's outputs.
    floats = np.concatenate([r[0].ravel() for r in q.run_float(path, samples)]).astype(np.float64)
    o = result["outputs"][0]
    assert (o["float_min"], o["float_max"]) == (floats.min(), floats.max())
    assert o["float_rms"] == pytest.approx(np.sqrt(np.mean(floats ** 2)), rel=1e-12)
    for call, kind, text in [
        (lambda: q.evaluate(graph, path, []), "ValueError", "samples holds no sample: give a list of at least one sample"),
        (lambda: q.evaluate(graph, path, {"x": samples[0][0]}), "TypeError",
         "argument 'samples': a dict is one sample (its keys are input names, which iterating it would give): give an "
         "iterable of samples, such as a list of one: [sample]"),
        (lambda: q.evaluate(graph, path, [samples[0], [np.ones((1, 8, 16))]]), "ValueError",
         "sample 1 of samples: input 'x' expects a numpy array of float32, got float64"),
        (lambda: q.evaluate(path, path, samples), "TypeError",
         "argument 'graph': 'PosixPath' object cannot be converted to 'Graph'"),
        (lambda: q.run_float(path, [samples[0][0]]), "TypeError",
         "sample 0 of samples: argument 'samples': an array stands for one input"),
    ]:
        got_kind, got_text = error_of(call)
        assert (got_kind, got_text[:len(text)]) == (kind, text)


@pytest.mark.parametrize("model_dims,quantized_with,evaluated_with", [
    (("N", 4), {"x": [3, 4]}, {"x": [2, 4]}),  # the open dim fixed otherwise than for the graph
    ((2, 4), {}, {}),  # another model than the graph's, its input of other dims
])
def test_evaluate_of_a_model_whose_input_is_not_the_graphs_names_the_input_and_the_remedy(model_dims, quantized_with,
                                                                                        evaluated_with):
    # It said "sample 0 has 8 values for a graph input of shape [3, 4]", counting the input as a sample.
    graph_model = relu_sigmoid(model_dims if quantized_with else (3, 4))
    x3 = np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4)
    graph = q.quantize(graph_model, calibrated(graph_model, [[x3]], input_shapes=quantized_with or None),
                       input_shapes=quantized_with or None)
    x2 = x3[:2].copy()
    kind, text = error_of(lambda: q.evaluate(graph, relu_sigmoid(model_dims), [[x2]], input_shapes=evaluated_with or None))
    assert (kind, text) == ("RuntimeError", "input 'x' [2, 4] of the model has 8 values, where the quantized graph's "
                            "input 0 has the shape [3, 4]: give the model the graph was quantized from, with the input shapes it "
                            "was quantized with (input_shapes, --input-shape)")


@pytest.mark.parametrize("other, text", [
    # Its output's count mismatch was said to come from dims "each run's ... (a Loop's condition or trip count, say)",
    # of a model holding no Loop and outputs of static dims.
    (model([helper.make_node("ReduceSum", ["x"], ["y"], keepdims=1)], [tensor("x", [1, 4])], [tensor("y", [1, 1])]),
     "output 'y' [1, 1] of the model has 1 value, where the quantized graph's output 0 has the shape [1, 4]: give "
     "the model the graph was quantized from, with the input shapes it was quantized with (input_shapes, "
     "--input-shape)"),
    # A sample that suits the model was refused as "expected 1 input(s) but got 2".
    (model([helper.make_node("Add", ["x", "u"], ["y"])], [tensor("x", [1, 4]), tensor("u", [1, 4])], [tensor("y", [1, 4])]),
     "the quantized graph has 1 input but the model 2: give the model the graph was quantized from"),
], ids=["output", "inputs"])
def test_evaluate_of_another_model_than_the_graphs_says_so_before_any_run(other, text):
    x = np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)
    graph = q.quantize(relu_sigmoid(), calibrated(relu_sigmoid(), [[x]]))
    sample = [x] * len(other.graph.input)
    assert error_of(lambda: q.evaluate(graph, other, [sample])) == ("RuntimeError", text)
    if len(sample) > 1:
        # A NaN in the model's first input was refused by the graph's input positions, as if the model were the graph's.
        assert error_of(lambda: q.evaluate(graph, other, [[np.full_like(x, np.nan)] + sample[1:]])) == ("RuntimeError", text)


@pytest.mark.parametrize("call", ["evaluate", "search samples", "search evaluation"])
def test_a_sample_holding_nan_is_refused_where_the_graph_makes_codes_of_it(call):
    # npu_eval refuses such a file's sample; evaluate printed "SQNR nan dB, max abs error nan" without a word.
    m = relu_sigmoid()
    good = [np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]
    bad = [good[0], good[0].copy()]
    bad[1][0, 2] = np.nan
    argument = "evaluation" if call == "search evaluation" else "samples"
    with pytest.raises(ValueError) as info:
        if call == "evaluate":
            q.evaluate(q.quantize(m, calibrated(m, [good])), m, [[x] for x in bad])
        elif call == "search samples":
            q.search_keep_float(m, [[x] for x in bad], evaluation=[good])
        else:
            q.search_keep_float(m, [good], evaluation=[[x] for x in bad])
    assert str(info.value) == ("sample 1 of " + argument + " (counted from 0) holds NaN at element [0, 2]"
                               " of input 'x' [1, 4]: give finite values, or leave the sample out")
    # Computing on it stays possible: run_float gives ONNX Runtime's values.
    assert np.isnan(q.run_float(m, [[bad[1]]])[0][0][0, 2])


def test_an_infinity_in_a_sample_is_a_value_past_the_range_for_evaluate_and_the_search():
    # It was refused ("holds inf at element [0, 2]"), as a NaN is: its code is the range's bound, as 1e30's, and the
    # float model's value is ONNX Runtime's, so the figures are those of 1e30 in its place.
    m = relu_sigmoid()
    good = [np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]
    graph = q.quantize(m, calibrated(m, [good]))
    for big in (np.inf, -np.inf):
        x, far = good[0].copy(), good[0].copy()
        x[0, 2], far[0, 2] = big, np.sign(big) * 1e30
        got, want = (q.evaluate(graph, m, [good, [v]])["outputs"][0]["line"] for v in (x, far))
        assert got == want and "SQNR " in got, got
        # (A calibration leaves an infinity out of the ranges, and 1e30 in: the search calibrates on finite samples.)
        found = q.search_keep_float(m, [good], evaluation=[good, [x], [x], good])
        assert found["baseline"]["output_db"] == q.search_keep_float(
            m, [good], evaluation=[good, [far], [far], good])["baseline"]["output_db"]
    # Its calibration takes one too, left out of the ranges as a calibrator leaves it.
    x = good[0].copy()
    x[0, 2] = np.inf
    assert q.search_keep_float(m, [good, [x]], evaluation=[good])["keep_float"] == []


def masked_softmax():
    """y = Softmax(Relu(x) + mask) over rows of 4: the mask (0 or -inf) only ONNX Runtime reads once Add and Softmax
    are kept in float."""
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["r", "mask"], ["s"], name="add"),
                  helper.make_node("Softmax", ["s"], ["y"], name="softmax", axis=-1)],
                 [tensor("x", [2, 4]), tensor("mask", [2, 4])], [tensor("y", [2, 4])])


def test_an_attention_mask_of_infinities_that_only_onnx_runtime_reads_is_evaluated(tmp_path):
    # An attention mask of -inf (and NaN) that the graph makes no code of was refused by evaluate; a fully masked row's
    # Softmax is NaN on both sides, equal, and the figures are those of the other values, saying so.
    m = masked_softmax()
    rng = np.random.default_rng(5)
    x = [rng.random((2, 4), dtype=np.float32) for _ in range(3)]
    partial = np.array([[0, 0, -np.inf, 0], [0, -np.inf, 0, 0]], np.float32)
    graph = q.quantize_keeping_float(m, calibrated(m, [[v, np.zeros((2, 4), np.float32)] for v in x]), ["add", "softmax"])
    nan_mask = partial.copy()
    nan_mask[1, 0] = np.nan
    report = q.evaluate(graph, m, [[x[0], partial], [x[1], nan_mask]])
    assert report["outputs"][0]["nan_errors"] == 0 and np.isfinite(report["outputs"][0]["sqnr_db"]), report["outputs"]
    assert report["outputs"][0]["line"].endswith("; 4 of 16 values are the same infinity or NaN on both sides, left out "
                                                 "of the figures"), report["outputs"][0]["line"]
    # Nothing clips the mask, whatever its calibrated range ([0, 0]): no warning says the graph does.
    assert not any("'mask'" in w for w in report["warnings"]), report["warnings"]
    full = partial.copy()
    full[1] = -np.inf
    report = q.evaluate(graph, m, [[x[0], partial], [x[2], full]])
    out = report["outputs"][0]
    assert q.run_float(m, [[x[2], full]])[0][0][1].tolist() == [pytest.approx(np.nan, nan_ok=True)] * 4
    assert np.isfinite(out["sqnr_db"]) and out["nan_errors"] == 0 and out["non_finite_equal"] == 4, out
    assert out["line"].endswith("; 4 of 16 values are the same infinity or NaN on both sides, left out of the figures")
    # npu_eval reads the same files and gives the same line; a NaN in its mask was refused when read.
    onnx.save(m, str(tmp_path / "m.onnx"))
    for name, values in (("cx", x), ("cm", [np.zeros((2, 4), np.float32)] * 3), ("ex", [x[0], x[1]]),
                         ("em", [partial, nan_mask])):
        np.save(tmp_path / (name + ".npy"), np.stack(values))
    tool = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                           "--keep-float", "add,softmax", "--calibration-data", "{0}/cx.npy,{0}/cm.npy".format(tmp_path),
                           "--evaluation-data", "{0}/ex.npy,{0}/em.npy".format(tmp_path)], capture_output=True, text=True)
    assert tool.returncode == 0, tool.stdout + tool.stderr
    report = q.evaluate(graph, m, [[x[0], partial], [x[1], nan_mask]])
    assert "  " + report["outputs"][0]["line"] in tool.stdout.splitlines(), tool.stdout
    # Without the mask's path kept in float, the NPU's Add makes codes of it: -inf is the bound's code, NaN refused.
    plain = q.quantize(m, calibrated(m, [[v, np.zeros((2, 4), np.float32)] for v in x]))
    report = q.evaluate(plain, m, [[x[0], partial]])
    assert "SQNR" in report["outputs"][0]["line"]
    assert report["warnings"] == ["warning: evaluation input 'mask' spans [-inf, 0], far outside its calibrated range "
                                  "[0, 0]: the quantized graph clips it; calibrate on inputs like the evaluation's"]
    with pytest.raises(ValueError, match=r"^sample 0 of samples \(counted from 0\) holds NaN at element \[1, 0\] "
                                         r"of input 'mask' \[2, 4\]: give finite values"):
        q.evaluate(plain, m, [[x[0], nan_mask]])
    tool = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                           "--calibration-data", "{0}/cx.npy,{0}/cm.npy".format(tmp_path),
                           "--evaluation-data", "{0}/ex.npy,{0}/em.npy".format(tmp_path)], capture_output=True, text=True)
    assert tool.returncode == 2 and tool.stderr == ("error: {}/em.npy: sample 1 (counted from 0) holds NaN at element "
                                                    "[1, 0] of input 'mask' [2, 4]: give finite values, or leave the "
                                                    "sample out\n".format(tmp_path)), tool.stderr


def masked_sigmoid(dims=(2, 4), p="p"):
    """y = Sigmoid(Softmax(Relu(x) + mask)) over rows of dims[1]: a fully masked row's Softmax is NaN."""
    return model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["r", "mask"], ["s"], name="add"),
                  helper.make_node("Softmax", ["s"], [p], name="softmax", axis=-1),
                  helper.make_node("Sigmoid", [p], ["y"], name="sig")],
                 [tensor("x", list(dims)), tensor("mask", list(dims))], [tensor("y", list(dims))])


@pytest.mark.parametrize("dims", [(2, 100), (3, 65), (5, 17)], ids=["second block", "third block", "past the blocks"])
def test_a_nan_crossing_is_found_where_it_first_stands_in_a_long_tensor(dims):
    # The check reads a crossing's values 64 at a time: its first NaN (the last row's first value) lies in a later
    # block, or in the values past the last whole block.
    m = masked_sigmoid(dims)
    rng = np.random.default_rng(8)
    open_mask = np.zeros(dims, np.float32)
    graph = q.quantize_keeping_float(m, calibrated(m, [[rng.random(dims, dtype=np.float32), open_mask]]), ["add", "softmax"])
    full = open_mask.copy()
    full[-1] = -np.inf
    x = rng.random(dims, dtype=np.float32)
    q.run_on_host(graph, [x, open_mask])
    with pytest.raises(RuntimeError, match=r"makes NaN at element \[{}, 0\] of 'p' \[{}, {}\]".format(dims[0] - 1, *dims)):
        q.run_on_host(graph, [x, full])


def test_the_search_tries_the_writer_of_what_a_softmax_kept_in_float_reads():
    # A Softmax kept in float as given still reads its Add's 8-bit codes, which clip the mask's -inf to its range [0, 0]:
    # the Add is a candidate, as it is beside a Softmax the search tries itself.
    m = masked_softmax()
    rng = np.random.default_rng(3)
    mask = np.zeros((2, 4), np.float32)
    mask[:, 2:] = -np.inf
    cal = [[rng.random((2, 4), dtype=np.float32), mask] for _ in range(4)]
    ev = [[rng.random((2, 4), dtype=np.float32), mask] for _ in range(30)]
    found = q.search_keep_float(m, cal, evaluation=ev, keep_float="softmax", budget=float("inf"))
    assert found["keep_float"] == ["softmax", "add"], found["lines"]
    assert found["steps"][0]["confirm_db"][0] > found["baseline"]["confirm_db"][0] + 10, found["lines"]
    # In the form Python takes it, not npu_eval's option (--keep-float softmax,add).
    assert found["lines"][-1] == "  to reuse: keep_float=['softmax', 'add']", found["lines"]


def masked_max_pool(add="add"):
    """y = MaxPool(x + mask) / 2 over pairs along the last axis: a MaxPool, no lookup, reads the mask's Add."""
    return model([helper.make_node("Add", ["x", "mask"], ["s"], name=add),
                  helper.make_node("MaxPool", ["s"], ["m"], name="pool", kernel_shape=[1, 2], strides=[1, 2]),
                  helper.make_node("Mul", ["m", "w"], ["y"], name="out")],
                 [tensor("x", [1, 2, 1, 8]), tensor("mask", [1, 2, 1, 8])], [tensor("y", [1, 2, 1, 4])],
                 [numpy_helper.from_array(np.array([0.5], np.float32), "w")])


def test_the_search_tries_the_mask_add_that_no_sqnr_ranks():
    # The mask's -inf has no code in its calibrated range [0, 0]: on the NPU the MaxPool reads every masked value as
    # unmasked. The Add's float values hold -inf where its codes cannot, so it has no SQNR and no figure ranked it; it
    # was tried only with its reader, through the MaxPool's loss. Tried first now, alone it is the remedy: kept in float,
    # it hands the NPU's MaxPool the -inf as the lowest code, which no pair's maximum takes.
    m = masked_max_pool()
    rng = np.random.default_rng(3)
    mask = np.zeros((1, 2, 1, 8), np.float32)
    mask[..., 1::2] = -np.inf
    cal = [[rng.random((1, 2, 1, 8), dtype=np.float32) * 2 - 1, mask] for _ in range(6)]
    ev = [[rng.random((1, 2, 1, 8), dtype=np.float32) * 2 - 1, mask] for _ in range(30)]
    found = q.search_keep_float(m, cal, evaluation=ev, budget=math.inf)
    assert found["candidates"][:2] == ["operator add", "tensor s"], found["candidates"]
    assert found["keep_float"] == ["add"], found["lines"]
    assert found["lines"][1].startswith("  step 1: keep operator add in float ('s' has no SQNR: the float model's holds an "
                                        "infinity that the quantized graph's does not): "), found["lines"]
    assert found["steps"][0]["host_operators"] == 1, found["lines"]
    # The float run bears it out on every sample, the confirming ones too.
    ranges = calibrated(m, cal)
    floats = [r[0] for r in q.run_float(m, ev)]

    def error(keep):
        graph = q.quantize_keeping_float(m, ranges, keep)
        return max(np.abs(q.run_on_host(graph, s)[0] - f).max() for s, f in zip(ev, floats))
    assert error(["add"]) < error([]) / 10, (error(["add"]), error([]))
    # The set to reuse is written as Python takes it, a name with a quote as repr writes it.
    assert found["lines"][-1] == "  to reuse: keep_float=['add']", found["lines"]
    quoted = q.search_keep_float(masked_max_pool("it's"), cal, evaluation=ev, budget=math.inf)
    assert quoted["keep_float"] == ["it's"] and quoted["lines"][-1] == '  to reuse: keep_float=["it\'s"]', quoted["lines"]


def test_the_candidate_count_bounds_the_tensors_without_an_sqnr_and_the_ranked_ones_after_them():
    # Both the Add's and the Mul's values hold -inf: with candidates=1 only the first of them is tried (both forms), and
    # the ranked tensor after them still gets its forms, counted apart from theirs; the output's writer comes last.
    m = model([helper.make_node("Add", ["x", "mask"], ["s"], name="add"),
               helper.make_node("Mul", ["s", "three"], ["s2"], name="scale"),
               helper.make_node("MaxPool", ["s2"], ["m"], name="pool", kernel_shape=[1, 2], strides=[1, 2]),
               helper.make_node("Mul", ["m", "w"], ["y"], name="out")],
              [tensor("x", [1, 2, 1, 8]), tensor("mask", [1, 2, 1, 8])], [tensor("y", [1, 2, 1, 4])],
              [numpy_helper.from_array(np.array([3], np.float32), "three"),
               numpy_helper.from_array(np.array([0.5], np.float32), "w")])
    rng = np.random.default_rng(3)
    mask = np.zeros((1, 2, 1, 8), np.float32)
    mask[..., 1::2] = -np.inf
    cal = [[rng.random((1, 2, 1, 8), dtype=np.float32) * 2 - 1, mask] for _ in range(6)]
    ev = [[rng.random((1, 2, 1, 8), dtype=np.float32) * 2 - 1, mask] for _ in range(30)]
    found = q.search_keep_float(m, cal, evaluation=ev, budget=math.inf, candidates=1)
    assert found["candidates"] == ["operator add", "tensor s", "operator add,scale,pool", "tensor m", "operator out"]


def test_a_nan_the_model_makes_on_onnx_runtime_is_refused_where_it_crosses_into_a_code(tmp_path):
    # A fully masked row's Softmax (left to ONNX Runtime) is NaN; the NPU's Sigmoid read the Quantize's code of it, the
    # zero point's, and run_on_host gave 0.5 for the row without a word. Now the run fails naming the node, the crossing
    # and the remedy, which holds: keeping the tensor in float keeps its reader on ONNX Runtime too. It names the ONNX
    # nodes either side (it named the operators 'p' and the Quantize 'p' inserted), and the sample as evaluate names it.
    m = masked_sigmoid()
    rng = np.random.default_rng(5)
    x = [rng.random((2, 4), dtype=np.float32) for _ in range(3)]
    ranges = calibrated(m, [[v, np.zeros((2, 4), np.float32)] for v in x])
    graph = q.quantize_keeping_float(m, ranges, ["add", "softmax"])
    full = np.zeros((2, 4), np.float32)
    full[1] = -np.inf
    q.run_on_host(graph, [x[0], np.zeros((2, 4), np.float32)])  # a finite Softmax crosses as before
    said = ("node 'softmax' (Softmax), left to ONNX Runtime, makes NaN{} at element [1, 0] of 'p' [2, 4], which the NPU "
            "side reads (node 'sig' (Sigmoid)): a NaN has no code, and it would be read as the zero point's value: keep "
            "'p' in float: quantize_keeping_float with keep_float=['p'] keeps it on ONNX Runtime with its readers, or leave "
            "out the samples on which the model makes NaN there")
    with pytest.raises(RuntimeError) as info:
        q.run_on_host(graph, [x[0], full])
    assert str(info.value) == said.format("")
    with pytest.raises(RuntimeError) as info:
        q.evaluate(graph, m, [[x[1], np.zeros((2, 4), np.float32)], [x[0], full]])
    assert str(info.value) == said.format(" on sample 1 of samples (counted from 0)")
    # A name holding a quote is written as repr writes it, so that the line pasted into Python runs.
    quoted = masked_sigmoid(p="it's")
    quoted_graph = q.quantize_keeping_float(quoted, calibrated(quoted, [[v, np.zeros((2, 4), np.float32)] for v in x]),
                                            ["add", "softmax"])
    for call in (lambda: q.run_on_host(quoted_graph, [x[0], full]), lambda: q.evaluate(quoted_graph, quoted, [[x[0], full]])):
        kind, text = error_of(call)
        assert kind == "RuntimeError" and "quantize_keeping_float with keep_float=[\"it's\"] keeps it on ONNX Runtime" in text, text
    # npu_eval names the sample in its file, as its refusal of a NaN in an input does.
    onnx.save(m, str(tmp_path / "m.onnx"))
    for name, values in (("cx", x), ("cm", [np.zeros((2, 4), np.float32)] * 3), ("ex", [x[1], x[0]]),
                         ("em", [np.zeros((2, 4), np.float32), full])):
        np.save(tmp_path / (name + ".npy"), np.stack(values))
    tool = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                           "--keep-float", "add,softmax", "--calibration-data", "{0}/cx.npy,{0}/cm.npy".format(tmp_path),
                           "--evaluation-data", "{0}/ex.npy,{0}/em.npy".format(tmp_path)], capture_output=True, text=True)
    assert " makes NaN on {}/ex.npy: sample 1 (counted from 0) at element [1, 0] of 'p' [2, 4], which the NPU side reads " \
        "(node 'sig' (Sigmoid)): ".format(tmp_path) in tool.stdout + tool.stderr, tool.stdout + tool.stderr
    assert "keep 'p' in float: --keep-float p keeps it on ONNX Runtime with its readers" in tool.stdout + tool.stderr
    kept = q.quantize_keeping_float(m, ranges, ["add", "softmax", "p"])
    assert np.isnan(q.run_on_host(kept, [x[0], full])[0][1]).all()


@pytest.mark.parametrize("kept, order, reader", [
    (["add", "softmax", "exp"], ["exp", "tanh", "sig"], "node 'sig' (Sigmoid)"),
    (["add", "softmax"], ["exp", "tanh", "sig"], "node 'exp' (Exp)"),
    (["add", "softmax", "exp"], ["sig", "exp", "tanh"], "node 'sig' (Sigmoid)"),
], ids=["first-reader-kept-float", "first-reader-on-npu", "npu-reader-first"])
def test_a_nan_crossing_names_a_reader_on_the_npu_side(kept, order, reader):
    # 'p' has two readers, Exp and Sigmoid; Exp's own output 'e' crosses too when it stays on ONNX Runtime. The text
    # named Exp, kept in float, as the NPU side's reader of 'p' when it came first: a Quantize of 'e' is the NPU's too.
    nodes = {"exp": helper.make_node("Exp", ["p"], ["e"], name="exp"),
             "tanh": helper.make_node("Tanh", ["e"], ["t"], name="tanh"),
             "sig": helper.make_node("Sigmoid", ["p"], ["y"], name="sig")}
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["r", "mask"], ["s"], name="add"),
               helper.make_node("Softmax", ["s"], ["p"], name="softmax", axis=-1)] + [nodes[k] for k in order],
              [tensor("x", [2, 4]), tensor("mask", [2, 4])], [tensor("t", [2, 4]), tensor("y", [2, 4])])
    rng = np.random.default_rng(5)
    x = [rng.random((2, 4), dtype=np.float32) for _ in range(3)]
    graph = q.quantize_keeping_float(m, calibrated(m, [[v, np.zeros((2, 4), np.float32)] for v in x]), kept)
    full = np.zeros((2, 4), np.float32)
    full[1] = -np.inf
    with pytest.raises(RuntimeError) as info:
        q.run_on_host(graph, [x[0], full])
    assert " of 'p' [2, 4], which the NPU side reads (" + reader + "): " in str(info.value), str(info.value)


def test_search_keep_float_leaves_out_a_trial_that_hands_the_npu_side_a_nan():
    # Keeping the Softmax in float hands a fully masked row's NaN to the NPU's Sigmoid: that candidate's trial ended the
    # whole search. It is left out, saying why, and the search goes on; the caller's own keep set doing so ends it.
    m = masked_sigmoid().SerializeToString()
    rng = np.random.default_rng(5)
    calibration = [[rng.random((2, 4), dtype=np.float32) * 4 - 2, np.zeros((2, 4), np.float32)] for _ in range(6)]
    evaluation = []
    for k in range(12):
        mask = np.zeros((2, 4), np.float32)
        mask[0, k % 4] = -np.inf
        if k % 3 == 2:  # among the confirming samples only, which the ranking does not run
            mask[1] = -np.inf
        evaluation.append([rng.random((2, 4), dtype=np.float32) * 4 - 2, mask])
    found = q.search_keep_float(m, calibration, evaluation=evaluation, keep_float=["add"], budget=math.inf)
    assert "failed" not in found["lines"][0], found["lines"]
    left = [w for w in found["warnings"] if " is left out, as what it keeps in float hands the NPU side a NaN: " in w]
    # The Add's tensor, which has no SQNR, keeps the Add and the Softmax as operator add,softmax did, and first.
    assert [w.split(" is left out")[0] for w in left] == ["warning: the trial of tensor s",
                                                         "warning: the trial of operator softmax"], found["lines"]
    assert all("node 'softmax' (Softmax), left to ONNX Runtime, makes NaN on sample 2 " in w for w in left), left
    # The remedy in Python's words, as run_on_host and evaluate give it (it said "--keep-float p").
    python_words = "keep 'p' in float: quantize_keeping_float with keep_float=['p'] keeps it on ONNX Runtime with its readers"
    assert all(python_words in w for w in left), left
    assert found["steps"] and "softmax" not in found["keep_float"], found["lines"]
    with pytest.raises(RuntimeError, match=r"^node 'softmax' \(Softmax\), left to ONNX Runtime, makes NaN on sample 2 ") as info:
        q.search_keep_float(m, calibration, evaluation=evaluation, keep_float=["add", "softmax"], budget=math.inf)
    assert python_words in str(info.value), str(info.value)
    # Met first by the ranking (a choosing sample's), the same words.
    choosing = [[x, np.where(np.arange(2)[:, None] == 1, -np.inf, mask).astype(np.float32)] if k == 0 else [x, mask]
                for k, (x, mask) in enumerate(evaluation)]
    with pytest.raises(RuntimeError, match=r"^node 'softmax' \(Softmax\), left to ONNX Runtime, makes NaN on sample 0 ") as info:
        q.search_keep_float(m, calibration, evaluation=choosing, keep_float=["add", "softmax"], budget=math.inf)
    assert python_words in str(info.value), str(info.value)


def test_run_on_host_refuses_a_nan_it_would_make_a_code_of():
    # It returned the value of the zero point's code that its quantized input made of a NaN, as though the model gave it.
    m = relu_sigmoid()
    good = [np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]
    graph = q.quantize(m, calibrated(m, [good]))
    x = good[0].copy()
    x[0, 2] = np.nan
    q.run_on_host(graph, good)  # a finite sample runs; the refused one leaves the planned run as it was
    with pytest.raises(ValueError) as info:
        q.run_on_host(graph, {"x": x})
    assert str(info.value) == ("argument 'inputs' holds NaN at element [0, 2] of input 'x' [1, 4]: "
                               "give finite values, or leave the sample out")
    # An infinity is a value past the range, whose code is the bound's, as 1e30's is.
    for big in (np.inf, -np.inf):
        x[0, 2], far = big, good[0].copy()
        far[0, 2] = np.sign(big) * 1e30
        assert np.array_equal(q.run_on_host(graph, [x])[0], q.run_on_host(graph, [far])[0])
    # An input only ONNX Runtime reads (an attention mask of -inf) gets what the model does with it, NaN too.
    kept = q.quantize_keeping_float(m, calibrated(m, [good]), ["Relu", "Sigmoid"])
    for value in (np.nan, np.inf, -np.inf):
        x[0, 2] = value
        np.testing.assert_array_equal(q.run_on_host(kept, [x])[0], q.run_float(m, [[x]])[0][0])
    # A NaN that ONNX Runtime hands on to the NPU side (Neg stays on ONNX Runtime, Sigmoid is the NPU's) is refused
    # too: it came out as 0.5.
    neg = model([helper.make_node("Neg", ["x"], ["h"], name="neg"), helper.make_node("Sigmoid", ["h"], ["y"], name="sig")],
                [tensor("x", [1, 4])], [tensor("y", [1, 4])])
    x[0, 2] = np.nan
    with pytest.raises(ValueError, match=r"^argument 'inputs' holds NaN at element \[0, 2\] of input 'x'"):
        q.run_on_host(q.quantize(neg, calibrated(neg, [good])), [x])


FLOAT_RUN_READS = (" values (it reads float32, uint8, int8, uint16, int16, int32, int64, bool, float16, float64, uint32 "
                   "and uint64): ")


@pytest.mark.parametrize("to, layer, cause", [
    (TensorProto.BFLOAT16, "BFLOAT16", "bfloat16, and the float run reads no bfloat16" + FLOAT_RUN_READS + "run the "
     "model in float32 instead (export it with a float32 output in place of the bfloat16 one, and cast that output to "
     "bfloat16 after the run)"),
    (TensorProto.STRING, "STRING", "string, and the float run reads no string" + FLOAT_RUN_READS + "no calibration or "
     "NPU operator takes string values: keep the model on ONNX Runtime unquantized, or calibrate and quantize the part "
     "without them as a model of its own"),
], ids=["bfloat16", "string"])
def test_run_float_names_the_output_it_cannot_read(to, layer, cause):
    # Our ONNX Runtime layer's text alone named no tensor (npu_eval printed just that): beneath it, which one, in
    # ONNX's words, and what to give instead.
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Cast", ["r"], ["y"], name="narrow", to=to)],
              [tensor("x", [1, 4])], [tensor("y", [1, 4], to)])
    with pytest.raises(RuntimeError) as info:
        q.run_float(m, [[np.ones((1, 4), np.float32)]])
    assert str(info.value) == "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_" + layer + ": tensor 'y' is " + cause
    assert info.value.__cause__ is None


@pytest.mark.parametrize("to, dtype", [(TensorProto.FLOAT16, np.float16), (TensorProto.UINT32, np.uint32)],
                         ids=["float16", "uint32"])
def test_run_float_returns_the_outputs_own_type(to, dtype):
    # Once refused as outputs the float run could not read: the model's float16 or uint32 values, as NumPy casts them.
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("Cast", ["r"], ["y"], name="narrow", to=to)],
              [tensor("x", [1, 4])], [tensor("y", [1, 4], to)])
    x = np.array([[-1.5, 0.25, 3.0, 70000.0]], np.float32)
    (y,), = q.run_float(m, [[x]])
    assert y.dtype == dtype and np.array_equal(y, np.maximum(x, 0).astype(dtype))


def test_run_float_equals_numpy():
    # Exact operations in float32 and an int64 output: the float run's values bit for bit, in the outputs' own types.
    two = numpy_helper.from_array(np.float32(2), "two")
    m = model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Mul", ["r", "two"], ["y"]),
               helper.make_node("Transpose", ["x"], ["t"], perm=[1, 0]), helper.make_node("Shape", ["t"], ["s"])],
              [tensor("x", [2, 3])], [tensor("y", [2, 3]), tensor("t", [3, 2]), tensor("s", [2], TensorProto.INT64)],
              [two])
    xs = [np.random.default_rng(k).standard_normal((2, 3)).astype(np.float32) for k in range(3)]
    got = q.run_float(m, [[xs[0]], {"x": xs[1]}, (xs[2],)])
    assert len(got) == 3
    for x, (y, t, s) in zip(xs, got):
        assert (y.dtype, t.dtype, s.dtype) == (np.float32, np.float32, np.int64)
        assert np.array_equal(y, np.maximum(x, 0) * np.float32(2)) and np.array_equal(t, x.T)
        assert s.tolist() == [3, 2]


def test_integer_and_bool_outputs_are_measured_by_their_equal_values(tmp_path):
    # The index of the largest value (int64, on the NPU) and a comparison (bool, on ONNX Runtime, of the NPU's Relu):
    # their SQNR and top-1 agreement (each row of 16 indexes taken as a classifier's) were printed as figures. The
    # model's own uint8 codes (a QuantizeLinear's) were compared with the quantized graph's dequantized values: no
    # value equal, a max error of 177 codes, where run_on_host gives the codes.
    c = numpy_helper.from_array(np.float32(0.5), "c")
    scale, zero = numpy_helper.from_array(np.float32(0.02), "s"), numpy_helper.from_array(np.uint8(128), "z")
    m = model([helper.make_node("ArgMax", ["x"], ["i"], axis=1, keepdims=0), helper.make_node("Relu", ["x"], ["r"]),
               helper.make_node("Greater", ["r", "c"], ["b"]), helper.make_node("Tanh", ["x"], ["t"]),
               helper.make_node("QuantizeLinear", ["t", "s", "z"], ["u"])],
              [tensor("x", [16, 64])],
              [tensor("i", [16], TensorProto.INT64), tensor("b", [16, 64], TensorProto.BOOL), tensor("t", [16, 64]),
               tensor("u", [16, 64], TensorProto.UINT8)], [c, scale, zero])
    rng = np.random.default_rng(2)
    cal, ev = ([[rng.standard_normal((16, 64)).astype(np.float32)] for _ in range(n)] for n in (4, 3))
    graph = q.quantize(m, calibrated(m, cal))
    result = q.evaluate(graph, m, ev)
    want, got = q.run_float(m, ev), [q.run_on_host(graph, s) for s in ev]
    for k, name, kind in [(0, "i", "int64"), (1, "b", "bool"), (3, "u", "uint8")]:
        out = result["outputs"][k]
        same = sum(int((np.asarray(g[k]) == w[k]).sum()) for g, w in zip(got, want))
        size = sum(w[k].size for w in want)
        low = min(w[k].min() for w in want).astype(np.float64)
        high = max(w[k].max() for w in want).astype(np.float64)
        assert (out["sqnr_db"], out["top1"], out["equal_values"]) == (None, None, same), out
        assert out["line"].startswith("output '%s' %s: %s values, equal on %d of %d (%.1f%%), max abs error " % (
            name, out["shape"], kind, same, size, 100 * same / size)), out["line"]
        assert out["line"].endswith("(no SQNR or top-1 agreement: %s values are compared for equality); float output in "
                                    "[%g, %g]" % (kind, low, high)), out["line"]
    assert result["outputs"][1]["equal_values"] < 16 * 64 * 3  # flags that the NPU's Relu moves across 0.5
    assert result["outputs"][3]["equal_values"] > 16 * 64 * 3 // 2 and result["outputs"][3]["max_abs_error"] == 1
    # A real output keeps its figures, with no count of equal values.
    tanh = result["outputs"][2]
    assert tanh["sqnr_db"] > 20 and tanh["equal_values"] is None and tanh["line"].startswith("output 't' [16, 64]: SQNR ")
    assert not any("'i'" in w or "'b'" in w or "'u'" in w for w in result["warnings"]), result["warnings"]
    # A search metric gets the codes too (it got the dequantized values beside the float model's codes).
    seen = []
    q.search_keep_float(m, cal, evaluation=ev, metric=lambda o, f: seen.append(max(
        float(np.abs(a[3] - b[3]).max()) for a, b in zip(o, f))) or 0.0)
    assert seen and max(seen) <= 1, seen
    # npu_eval prints the same lines; its SQNR guard and its ranking of methods by SQNR leave such outputs to them
    # (they failed the run on the bool output's SQNR and ranked methods by the indexes' 'inf dB').
    onnx.save(m, str(tmp_path / "m.onnx"))
    np.save(tmp_path / "cal.npy", np.stack([x for [x] in cal]))
    np.save(tmp_path / "ev.npy", np.stack([x for [x] in ev]))
    run = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--min-sqnr", "30",
                          "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--calibration-data", str(tmp_path / "cal.npy"),
                          "--evaluation-data", str(tmp_path / "ev.npy")], capture_output=True, text=True, timeout=120)
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and "  " + result["outputs"][0]["line"] in lines, run.stdout + run.stderr
    assert "  MIN_MAX_ASYM: output 'b' (bool) is not held to the SQNR guard: its values are compared for equality, " \
           "%d of 3072 equal" % result["outputs"][1]["equal_values"] in lines, run.stdout
    (best,) = [line for line in lines if line.startswith("best method by SQNR")]
    assert best.startswith("best method by SQNR: output 't' ") and not any(n in best for n in ("'i'", "'b'", "'u'")), best


def test_the_search_steers_by_real_outputs_sqnr_and_else_by_the_share_of_equal_values(tmp_path):
    # The search steered by, and printed, the SQNR of indexes and flags: 'i' inf dB, 'b' 20.93 dB, the bool output
    # the lowest that steered. Beside a real output they are shown by their share of equal values and not steered
    # by; where they are all there is, that share steers, its gains in points.
    c = numpy_helper.from_array(np.float32(0.5), "c")
    rng = np.random.default_rng(2)
    cal, ev = ([[rng.standard_normal((16, 64)).astype(np.float32)] for _ in range(n)] for n in (4, 30))
    mixed = model([helper.make_node("ArgMax", ["x"], ["i"], axis=1, keepdims=0), helper.make_node("Relu", ["x"], ["r"]),
                   helper.make_node("Greater", ["r", "c"], ["b"]), helper.make_node("Tanh", ["x"], ["t"])],
                  [tensor("x", [16, 64])],
                  [tensor("i", [16], TensorProto.INT64), tensor("b", [16, 64], TensorProto.BOOL), tensor("t", [16, 64])],
                  [c])
    found = q.search_keep_float(mixed, cal, evaluation=ev[:9], budget=float("inf"))
    base = found["baseline"]
    assert found["steered_by"] == "sqnr" and np.isnan(base["output_db"][:2]).all() and base["output_db"][2] > 30
    assert np.isnan(base["output_equal"][2]) and 0.99 < base["output_equal"][1] < 1, base
    assert "  not steering by 'i', 'b': integer or bool values, compared for equality (their share of equal values " \
           "is shown), which no SQNR measures" in found["lines"], found["lines"]
    assert ", from 'i' 100.0% / 100.0% equal, 'b' " in found["lines"][0] and " equal, 't' " in found["lines"][0]
    reached = q.search_keep_float(mixed, cal, evaluation=ev[:9], target_db=-100)
    assert reached["stopped"] == "every output but 'i', 'b' (compared for equality) reaches -100.00 dB", reached["lines"]
    # Indexes alone: their share of equal values on the choosing samples, as run_on_host and run_float give them.
    only = model([helper.make_node("Tanh", ["x"], ["t"], name="tanh"),
                  helper.make_node("ArgMax", ["t"], ["i"], axis=1, keepdims=0, name="am")],
                 [tensor("x", [16, 64])], [tensor("i", [16], TensorProto.INT64)])
    found = q.search_keep_float(only, cal, evaluation=ev, budget=float("inf"), target_db=30)
    graph = q.quantize(only, calibrated(only, cal))
    share = lambda part: np.mean([q.run_on_host(graph, ev[k])[0] == q.run_float(only, [ev[k]])[0][0] for k in part])
    assert found["steered_by"] == "equal_values" and found["keep_float"] == ["tanh"], found["lines"]
    assert found["baseline"]["output_equal"][0] == pytest.approx(share(found["choosing"]), abs=1e-12)
    [step] = found["steps"]
    assert step["output_equal"] == [1.0] and np.isnan(step["gain_db"]) and np.isnan(found["confirm_gain_db"])
    assert step["gain_equal"] == pytest.approx(1 - share(found["choosing"]), abs=1e-12), step
    assert found["confirm_gain_equal"] == pytest.approx(1 - share(found["confirming"]), abs=1e-12)
    # The bound its checking gain passed, as the line prints it (check_threshold, in dB, has none).
    text = "\n".join(found["lines"])
    assert np.isnan(step["check_threshold"]) and \
        "widened to %.2f points for the 1 candidate" % (100 * step["check_threshold_equal"]) in text, (step, text)
    assert "  steering by the lowest share of equal values, of 'i' (int64): no real output moves" in text, text
    assert "warning: the target of 30.00 dB is an SQNR, which the outputs steered by" in text, text
    assert " dB choosing" not in text and " points choosing, +" in text and "at 100.0% equal" in text, text
    # Beside a metric and max_drop the target is set aside too, and the search stops within the drop.
    agree = lambda outs, floats: float(np.mean([np.mean(a[0] == b[0]) for a, b in zip(outs, floats)]))
    within = q.search_keep_float(only, cal, evaluation=ev, budget=float("inf"), target_db=30, metric=agree, max_drop=0.01)
    assert "  warning: the target of 30.00 dB is an SQNR, which the outputs it would hold for, of integer or bool " \
        "values, have none of: the search stops without it once the metric '<lambda>' is within 0.01 of the float " \
        "model's" in within["lines"] and within["stopped"].startswith("the metric '<lambda>' is within"), within["lines"]
    # npu_eval's ranking measured its remedy by the indexes' SQNR ("gains +inf dB ... on 'i'"): it names none so.
    onnx.save(only, str(tmp_path / "only.onnx"))
    run = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "only.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                          "--evaluation", "12", "--tensors"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "no remedy named: the output 'i' holds integer or bool values, which are compared " \
        "for equality and have no SQNR to gain in" in run.stdout and " dB on 'i'" not in run.stdout, run.stdout
    # Beside a real output the indexes are left out of the ranking's figure, and its text says so: its remedy gains on
    # 't' (by the indexes' SQNR, far below the Tanh's, it gained on 'i'; then it named 't' alone, as if 'i' were none).
    beside = model([helper.make_node("Tanh", ["x"], ["t"], name="tanh"),
                    helper.make_node("ArgMax", ["t"], ["i"], axis=1, keepdims=0, name="am")],
                   [tensor("x", [16, 64])], [tensor("t", [16, 64]), tensor("i", [16], TensorProto.INT64)])
    onnx.save(beside, str(tmp_path / "beside.onnx"))
    run = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "beside.onnx"), "--no-fold", "--methods",
                          "MIN_MAX_ASYM", "--evaluation", "12", "--tensors"], capture_output=True, text=True, timeout=120)
    (remedy,) = [line for line in run.stdout.splitlines() if "--keep-float tanh gains " in line]
    assert run.returncode == 0 and " on the lowest output ('t' as given; left out, compared for equality: 'i')" in remedy \
        and " on 'i'" not in remedy, run.stdout


def test_an_output_of_no_shape_takes_the_dims_onnx_runtime_gives_it():
    # A Loop's carried value that grows from trip to trip has no shape after shape inference, nor has what is computed
    # from it. run_float refused such an output ("has no shape in the model ... declare the output's shape"), which no
    # declaration can give: its dims are the run's. A body that keeps the shape it takes gives the value its shape.
    def nodes(carried, grows=False):
        step = helper.make_node("Concat", ["s_in", "s_in"], ["s_out"], axis=0) if grows else \
            helper.make_node("Identity", ["s_in"], ["s_out"])
        body = helper.make_graph(
            [step, helper.make_node("Identity", ["c_in"], ["c_out"])], "body",
            [tensor("i", [], TensorProto.INT64), tensor("c_in", [], TensorProto.BOOL), tensor("s_in", carried)],
            [tensor("c_out", [], TensorProto.BOOL), tensor("s_out", carried)])
        return [helper.make_node("Loop", ["n", "", "x"], ["y"], body=body), helper.make_node("Neg", ["y"], ["z"])]
    n = numpy_helper.from_array(np.array(2, np.int64), "n")
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    [[z]] = q.run_float(model(nodes(None, grows=True), [tensor("x", [1, 4])], [tensor("z", None)], [n]), [[x]])
    assert np.array_equal(z, -np.tile(x, (4, 1)))
    for carried, declared in ((None, [1, 4]), ([1, 4], None), (None, None)):
        [[z]] = q.run_float(model(nodes(carried), [tensor("x", [1, 4])], [tensor("z", declared)], [n]), [[x]])
        assert np.array_equal(z, -x)


def test_an_output_onnx_runtime_gives_other_dims_than_declared_is_said_so():
    # ReduceSum over an axis of size 0 keeps it as 1 (the sum of nothing, 0), as shape inference and the host run
    # give it, but ONNX Runtime 1.13.1 gives it no values: the Calibrator said "an output holds 0 bytes but its shape
    # needs 4", naming nothing, and evaluate blamed a Loop's values once quantized. (It reads x reshaped by its own
    # Shape, whose dims no inference gives: the runtime form that pads a known empty axis cannot be written, nor, before
    # opset 8 (no Expand to spread its fill), the one guarded by the run's sizes.)
    one = numpy_helper.from_array(np.float32(1), "one")
    m = model([helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Reshape", ["x", "s"], ["x2"]),
               helper.make_node("ReduceSum", ["x2"], ["r"], axes=[1], keepdims=1), helper.make_node("Add", ["r", "one"], ["y"])],
              [tensor("x", [1, 0])], [tensor("y", [1, 1])], [one], opset=7)
    x = np.zeros((1, 0), np.float32)
    calibrator = q.Calibrator(m, MIN_MAX)
    kind, text = error_of(lambda: calibrator._collect_data_and_return_outputs([[x]]))
    assert (kind, text) == ("RuntimeError", "output 'y' came back from ONNX Runtime with 0 bytes where the dims the model "
                            "declares, [1, 1] (f4), need 4: ONNX Runtime gave it other dims than shape inference (some of "
                            "its kernels do over empty tensors): check what the nodes before it compute there, or leave it "
                            "out of the outputs")
    # Folded, the Shape is a constant and the host run knows the empty axis.
    graph = q.quantize(q.fold_onnx_constants(m), {"x": (0.0, 1.0), "x2": (0.0, 1.0), "r": (0.0, 1.0), "y": (0.0, 2.0)})
    kind, text = error_of(lambda: q.evaluate(graph, m, [[x]]))
    assert kind == "RuntimeError" and text.startswith(
        "output 'y' has 1 values on the host but 0 in the float model: ONNX Runtime's float run gave it other dims than "
        "the [1, 1] the model declares, which the host run gives"), text


def trip_loop():
    """y = Relu of a Loop's scan output, a row of c = Conv(x) per trip, n trips from the input n (no shape inference
    gives its dims), and z = Conv of the carried value: the model."""
    body = helper.make_graph(
        [helper.make_node("Identity", ["c_in"], ["c_out"]), helper.make_node("Add", ["acc", "c"], ["acc2"]),
         helper.make_node("Identity", ["acc2"], ["row"])], "body",
        [tensor("i", [], TensorProto.INT64), tensor("c_in", [], TensorProto.BOOL), tensor("acc", None)],
        [tensor("c_out", [], TensorProto.BOOL), tensor("acc2", None), tensor("row", None)])
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((2, 2, 1, 1)).astype(np.float32), "w")
    return model([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Loop", ["n", "", "c"], ["l", "rows"], body=body),
               helper.make_node("Relu", ["rows"], ["y"]), helper.make_node("Conv", ["l", "w"], ["z"])],
              [tensor("x", [1, 2, 4, 4]), tensor("n", [], TensorProto.INT64)], [tensor("y", None), tensor("z", None)], [w])


def test_a_loop_of_trips_the_sample_gives_none_included():
    # The trip count is an input: the scan output holds a row per trip, so its dims differ from sample to sample, and a
    # sample of no trips leaves it without elements. The host run failed on that sample with "calculating operator#4
    # failed.: operator OnnxRuntime 'y': operator inputs are not ready. OperatorOption: ..." (the empty scan output, of
    # a shape the Loop determined, counted as not yet computed), and evaluate with it.
    m = trip_loop()
    x = np.random.default_rng(1).random((1, 2, 4, 4), dtype=np.float32)
    samples = [{"x": x, "n": np.array(trips, np.int64)} for trips in (2, 3, 0, 1)]
    graph = q.quantize(m, calibrated(m, samples[:2]))
    hosts = [q.run_on_host(graph, sample) for sample in samples]
    for sample, got, expected in zip(samples, hosts, q.run_float(m, samples)):
        # ONNX Runtime gives the scan output of no trips the dims [0].
        assert got[0].shape == expected[0].shape == ((int(sample["n"]), 1, 2, 4, 4) if sample["n"] else (0,))
        assert all(np.allclose(g, e, atol=0.1) for g, e in zip(got, expected))  # x in steps of 0.01, times 16
    outputs = q.evaluate(graph, m, samples)["outputs"]
    assert all(o["sqnr_db"] > 30 for o in outputs)
    # The scan output's dims are each run's: its line said "output 'y' []", a scalar's.
    assert [o["shape"] for o in outputs] == [None, [1, 2, 4, 4]]
    assert outputs[0]["line"].startswith("output 'y' (of the dims each run gives): SQNR "), outputs[0]["line"]


def doubling_loop():
    """r = Relu(x) [1, 4]; a Loop doubles r until its largest value reaches 4 (at most 9 trips), its scan output stack
    (rows the body states [1, 4]) read by y = Sigmoid(stack), and its last value: the model, shapes inferred."""
    body = helper.make_graph(
        [helper.make_node("Mul", ["v", "two"], ["v2"]), helper.make_node("ReduceMax", ["v2"], ["top"], keepdims=0),
         helper.make_node("Less", ["top", "four"], ["go"]), helper.make_node("Identity", ["v2"], ["row"])], "body",
        [tensor("i", [], TensorProto.INT64), tensor("c", [], TensorProto.BOOL), tensor("v", [1, 4])],
        [tensor("go", [], TensorProto.BOOL), tensor("v2", [1, 4]), tensor("row", [1, 4])],
        [numpy_helper.from_array(np.float32(2), "two"), numpy_helper.from_array(np.float32(4), "four")])
    constants = [numpy_helper.from_array(np.array(9, np.int64), "n"), numpy_helper.from_array(np.array(True), "keep")]
    return onnx.shape_inference.infer_shapes(model(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"),
         helper.make_node("Loop", ["n", "keep", "r"], ["last", "stack"], body=body, name="loop"),
         helper.make_node("Sigmoid", ["stack"], ["y"])], [tensor("x", [1, 4])], [tensor("y", None), tensor("last", [1, 4])],
        constants))


def test_a_loop_that_ends_when_its_body_says_gives_the_dims_each_run_gives():
    # ONNX's inference gives the stack [?, 1, 4], and what reads it the same. The Calibrator and run_float refused both
    # ("the shape of the 2-th output tensor 'stack' is invalid: [-1, 1, 4]", "give them in the model ... or export it
    # with static shapes"), which nothing given could fix: the trips are each sample's. They take the dims each run
    # gives, as for a value of no shape.
    m = doubling_loop()
    [stack] = [v for v in m.graph.value_info if v.name == "stack"]
    assert not stack.type.tensor_type.shape.dim[0].HasField("dim_value")
    samples = [[np.full((1, 4), v, np.float32)] for v in (0.3, 1.5, 0.6, 3.0)]
    graph = q.quantize(m, calibrated(m, samples))
    floats = q.run_float(m, samples)
    assert [f[0].shape[0] for f in floats] == [4, 2, 3, 1]  # trips
    for sample, expected in zip(samples, floats):
        got = q.run_on_host(graph, sample)
        assert [g.shape for g in got] == [e.shape for e in expected]
        assert all(np.allclose(g, e, atol=0.1) for g, e in zip(got, expected))  # x in steps of 0.01, times 16
    outputs = q.evaluate(graph, m, samples)["outputs"]
    assert [o["shape"] for o in outputs] == [None, [1, 4]] and all(o["sqnr_db"] > 30 for o in outputs)
    # Where quantization moves the largest value below 1 (a step of 1.3 / 255 makes 1 about 0.999), the host run
    # doubles once more than the float model: evaluate says which output, on which sample, why and what to do.
    big = [np.array([[1.3, 0, 0, 0]], np.float32)]
    graph = q.quantize(m, calibrated(m, [big]))
    one = [np.array([[1.0, 0, 0, 0]], np.float32)]
    assert (q.run_on_host(graph, one)[0].shape, q.run_float(m, [one])[0][0].shape) == ((3, 1, 4), (2, 1, 4))
    assert error_of(lambda: q.evaluate(graph, m, [big, one])) == ("RuntimeError", (
        "output 'y' has 12 values on the host but 8 in the float model: its dims are each run's (the quantized run "
        "gave it [3, 1, 4]), and on sample 1 (counted from 0) the values that decide them (a Loop's condition or trip "
        "count, say) "
        "came out otherwise once quantized: keep the nodes that compute them in float (e.g. 'loop' and 'relu': "
        "keep_float=['loop', 'relu'], --keep-float loop,relu), or leave the output out of the model's outputs"))
    # The nodes it names are a remedy that works: the Loop's first value stays float, and so do its trips.
    kept = q.quantize_keeping_float(m, calibrated(m, [big]), ["loop", "relu"])
    assert [o["name"] for o in q.evaluate(kept, m, [big, one])["outputs"]] == ["y", "last"]


def rows_if():
    """r = Relu(x) [3, 4]; b = If(sum(x) > 0) of r's first two rows [2, 4] or 2 * r [3, 4], read by y = Sigmoid(b);
    r an output too: the model, shapes inferred (b [?, 4])."""
    ints = lambda name, v: numpy_helper.from_array(np.array([v], np.int64), name)
    then = helper.make_graph([helper.make_node("Slice", ["r", "s", "e", "a"], ["t"])], "then", [], [tensor("t", [2, 4])],
                             [ints("s", 0), ints("e", 2), ints("a", 0)])
    other = helper.make_graph([helper.make_node("Mul", ["r", "two"], ["u"])], "else", [], [tensor("u", [3, 4])])
    scalars = [numpy_helper.from_array(np.float32(v), name) for name, v in (("zero", 0), ("two", 2))]
    return onnx.shape_inference.infer_shapes(model(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("ReduceSum", ["x"], ["m"], keepdims=0),
         helper.make_node("Greater", ["m", "zero"], ["c"]),
         helper.make_node("If", ["c"], ["b"], then_branch=then, else_branch=other, name="pick"),
         helper.make_node("Sigmoid", ["b"], ["y"], name="sig")], [tensor("x", [3, 4])], [tensor("y", None), tensor("r", [3, 4])],
        scalars))


def test_if_branches_of_different_shapes_give_the_dims_each_run_gives(tmp_path):
    # The branch the data takes fixes b's rows, so inference gives it [?, 4]. The Calibrator, run_float and so every
    # tool refused it ("its open dimensions come from If 'pick', whose branches give 'b' the shapes [2, 4] and [3, 4],
    # ... make both branches give the same shape"). b and what is computed from it take the dims each run gives; the
    # NPU, which needs them fixed, leaves the If and the Sigmoid to ONNX Runtime.
    m = rows_if()
    rng = np.random.default_rng(4)
    samples = [rng.random((3, 4), dtype=np.float32) - (0.2, 0.8)[i % 2] for i in range(6)]  # sums > 0, < 0 in turn
    graph = q.quantize(m, calibrated(m, [[s] for s in samples[:4]]))
    floats = q.run_float(m, [[s] for s in samples])
    assert [f[0].shape for f in floats] == [(2, 4), (3, 4)] * 3
    for sample, expected in zip(samples, floats):
        got = q.run_on_host(graph, [sample])
        assert [g.shape for g in got] == [e.shape for e in expected]
        assert all(np.allclose(g, e, atol=0.01) for g, e in zip(got, expected))
    outputs = q.evaluate(graph, m, [{"x": s} for s in samples])["outputs"]
    assert [o["shape"] for o in outputs] == [None, [3, 4]] and all(o["sqnr_db"] > 30 for o in outputs)
    onnx.save(m, str(tmp_path / "if.onnx"))
    lines = npu_eval(tmp_path / "if.onnx", np.stack(samples[:4]), np.stack(samples), tmp_path)
    assert all("  " + o["line"] in lines for o in outputs), lines
    lines = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "if.onnx"), "--methods", "MIN_MAX_ASYM"],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    assert "    If 1: pick has dynamic shape" in lines and "    and 1 more kind for the same cause: Sigmoid 1" in lines, lines


def test_an_if_whose_flag_flips_once_quantized_names_the_if_and_the_node_of_its_flag():
    # c = sum(x) > 0 computed from r = Relu(x) - 0.5 on the NPU: a sum near 0 changes sign with r's rounding, and the
    # If takes the other branch (of other rows) on the host.
    ints = lambda name, v: numpy_helper.from_array(np.array([v], np.int64), name)
    then = helper.make_graph([helper.make_node("Slice", ["r", "s", "e", "a"], ["t"])], "then", [], [tensor("t", [2, 4])],
                             [ints("s", 0), ints("e", 2), ints("a", 0)])
    other = helper.make_graph([helper.make_node("Mul", ["r", "two"], ["u"])], "else", [], [tensor("u", [3, 4])])
    scalars = [numpy_helper.from_array(np.float32(v), name) for name, v in (("zero", 0), ("two", 2), ("half", 0.5))]
    m = onnx.shape_inference.infer_shapes(model(
        [helper.make_node("Relu", ["x"], ["p"], name="relu"), helper.make_node("Sub", ["p", "half"], ["r"], name="shift"),
         helper.make_node("ReduceSum", ["r"], ["m"], keepdims=0, name="score_sum"),
         helper.make_node("Greater", ["m", "zero"], ["c"], name="score_greater"),
         helper.make_node("If", ["c"], ["b"], then_branch=then, else_branch=other, name="pick"),
         helper.make_node("Sigmoid", ["b"], ["y"], name="sig")], [tensor("x", [3, 4])], [tensor("y", None)], scalars))
    calibration = [np.linspace(0, 1.7, 12, dtype=np.float32).reshape(3, 4)]
    graph = q.quantize(m, calibrated(m, [calibration]))
    # Sums of r's within a step or two of 0, one of which the codes of r move across it.
    near = [np.full((3, 4), 0.5 + d, np.float32) for d in (-3e-4, -1e-4, 1e-4, 3e-4, 6e-4, -6e-4)]
    flipped = [i for i, x in enumerate(near) if q.run_on_host(graph, [x])[0].shape != q.run_float(m, [[x]])[0][0].shape]
    assert flipped, "no sample flips the condition"
    kind, text = error_of(lambda: q.evaluate(graph, m, [[x] for x in near]))
    assert kind == "RuntimeError" and text.endswith(
        "came out otherwise once quantized: keep the nodes that compute them in float (e.g. 'pick', 'score_greater', "
        "'score_sum', 'shift' and 'relu': keep_float=['pick', 'score_greater', 'score_sum', 'shift', 'relu'], "
        "--keep-float pick,score_greater,score_sum,shift,relu), or leave the output out of the model's outputs"), text
    assert "on sample {} (counted from 0)".format(flipped[0]) in text
    # The remedy named works; the nearest nodes alone do not (the sum of quantized values still changes sign).
    ranges = calibrated(m, [calibration])
    assert error_of(lambda: q.evaluate(q.quantize_keeping_float(m, ranges, ["pick", "score_greater"]), m,
                                       [[x] for x in near]))[1].startswith("output 'y' has ")
    q.evaluate(q.quantize_keeping_float(m, ranges, ["pick", "score_greater", "score_sum", "shift", "relu"]), m,
               [[x] for x in near])


def agrees_on_the_dims_each_run_gives(m, samples, kind):
    """Quantizes m on three samples; `kind` runs on ONNX Runtime, and every sample's outputs take that run's dims."""
    graph = q.quantize(m, calibrated(m, samples[:3]))
    assert q.placement(graph).on_host[kind]["count"] == 1
    floats = q.run_float(m, samples)
    assert len({f[0].shape for f in floats}) == 3
    for sample, expected in zip(samples, floats):
        got = q.run_on_host(graph, sample)
        assert [g.shape for g in got] == [e.shape for e in expected]
        assert all(np.allclose(g, e, atol=0.01) for g, e in zip(got, expected))
    [output] = q.evaluate(graph, m, samples)["outputs"]
    assert output["shape"] is None and output["sqnr_db"] > 30, output


def sized_by_an_input(op):
    """r = Relu(x) [1, 1, 2, 2]; t = Tile or Resize of r by an input's values (Tile's repeats, Resize's sizes or
    scales), read by y = Sigmoid(t): the model, shapes inferred (t [?, ?, ?, ?]), and that input's values per sample."""
    node, by, values = {
        "tile": (helper.make_node("Tile", ["r", "by"], ["t"], name="tile"), tensor("by", [4], TensorProto.INT64),
                 [[1, 1, 1, 2], [1, 2, 3, 1], [2, 1, 1, 1]]),
        "resize_sizes": (helper.make_node("Resize", ["r", "", "", "by"], ["t"], name="resize", mode="nearest"),
                         tensor("by", [4], TensorProto.INT64), [[1, 1, 4, 4], [1, 1, 2, 6], [1, 1, 3, 2]]),
        "resize_scales": (helper.make_node("Resize", ["r", "", "by"], ["t"], name="resize", mode="nearest"),
                          tensor("by", [4]), [[1, 1, 2, 2], [1, 1, 1, 3], [1, 1, 1.5, 1]]),
    }[op]
    m = onnx.shape_inference.infer_shapes(model(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"), node, helper.make_node("Sigmoid", ["t"], ["y"], name="sig")],
        [tensor("x", [1, 1, 2, 2]), by], [tensor("y", None)]))
    dtype = np.int64 if by.type.tensor_type.elem_type == TensorProto.INT64 else np.float32
    return m, [np.array(v, dtype) for v in values]


@pytest.mark.parametrize("op", ["tile", "resize_sizes", "resize_scales"])
def test_a_tile_or_resize_by_an_input_s_values_gives_the_dims_each_run_gives(op):
    # ONNX's inference knows t's rank but not its dims, which the input's values fix. The Calibrator and run_float
    # refused it ("keeps the shape [?, ?, ?, ?] with every input's shape static: ... make the values it is computed from
    # constants of the model and fold them"), which no model that takes those values as an input can do. t and what is
    # computed from it take the dims each run gives, as the output of a Reshape by an input does; the NPU, which needs
    # them fixed, leaves the node and the Sigmoid to ONNX Runtime.
    m, values = sized_by_an_input(op)
    assert [d.HasField("dim_value") for v in m.graph.value_info if v.name == "t" for d in v.type.tensor_type.shape.dim] \
        == [False] * 4
    rng = np.random.default_rng(6)
    samples = [{"x": rng.random((1, 1, 2, 2), dtype=np.float32) - 0.3, "by": v} for v in values * 2]
    agrees_on_the_dims_each_run_gives(m, samples, "Tile" if op == "tile" else "Resize")


def shaped_by_an_input(op):
    """r = Relu(x) [1, 1, 4, 4]; t = op of r (or, for Range and ConstantOfShape, of nothing but the values, times the
    mean of r) with an input `by` in the place that sizes it, read by y = Sigmoid(t): the model, shapes inferred (t of
    open dims), and `by`'s values per sample. Slice's other places are constants."""
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, np.int64), name)
    f32 = lambda name, v: numpy_helper.from_array(np.array(v, np.float32), name)
    mean = [helper.make_node("ReduceMean", ["r"], ["m"], keepdims=0, name="mean"),
            helper.make_node("Mul", ["t0", "m"], ["t"], name="mul")]
    nodes, by, inits, values = {
        "expand": ([helper.make_node("Expand", ["r", "by"], ["t"], name="op")], tensor("by", [4], TensorProto.INT64), [],
                   [[1, 1, 4, 4], [2, 1, 4, 4], [3, 2, 4, 4]]),
        "slice_starts": ([helper.make_node("Slice", ["r", "by", "ends", "axes"], ["t"], name="op")],
                         tensor("by", [1], TensorProto.INT64), [i64("ends", [4]), i64("axes", [3])], [[0], [1], [3]]),
        "slice_ends": ([helper.make_node("Slice", ["r", "starts", "by", "axes"], ["t"], name="op")],
                       tensor("by", [2], TensorProto.INT64), [i64("starts", [0, 0]), i64("axes", [2, 3])],
                       [[4, 4], [2, 3], [1, 4]]),
        "slice_axes": ([helper.make_node("Slice", ["r", "starts", "ends", "by"], ["t"], name="op")],
                       tensor("by", [1], TensorProto.INT64), [i64("starts", [0]), i64("ends", [2])], [[2], [3], [0]]),
        "slice_steps": ([helper.make_node("Slice", ["r", "starts", "ends", "axes", "by"], ["t"], name="op")],
                        tensor("by", [1], TensorProto.INT64), [i64("starts", [0]), i64("ends", [4]), i64("axes", [3])],
                        [[1], [2], [4]]),
        "pad": ([helper.make_node("Pad", ["r", "by"], ["t"], name="op")], tensor("by", [8], TensorProto.INT64), [],
                [[0, 0, 0, 0, 0, 0, 1, 1], [0, 0, 1, 0, 0, 0, 0, 2], [0, 1, 0, 0, 0, 0, 2, 0]]),
        "range": ([helper.make_node("Range", ["start", "by", "delta"], ["t0"], name="op")] + mean,
                  tensor("by", [], TensorProto.FLOAT), [f32("start", 0), f32("delta", 1)], [3.0, 5.0, 8.0]),
        "constant_of_shape": ([helper.make_node("ConstantOfShape", ["by"], ["t0"], name="op",
                                                value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.5]))] + mean,
                              tensor("by", [2], TensorProto.INT64), [], [[2, 3], [1, 5], [4, 4]]),
    }[op]
    m = model([helper.make_node("Relu", ["x"], ["r"], name="relu")] + nodes +
              [helper.make_node("Sigmoid", ["t"], ["y"], name="sig")], [tensor("x", [1, 1, 4, 4]), by], [tensor("y", None)],
              inits)
    if op.startswith("slice"):
        # ONNX's inference gives a Slice by values it does not know no shape; an exporter's gives it the rank.
        m.graph.value_info.append(tensor("t", [None] * 4))
    m = onnx.shape_inference.infer_shapes(m)
    dtype = np.int64 if by.type.tensor_type.elem_type == TensorProto.INT64 else np.float32
    return m, [np.array(v, dtype) for v in values]


@pytest.mark.parametrize("op", ["expand", "slice_starts", "slice_ends", "slice_axes", "slice_steps", "pad", "range",
                                "constant_of_shape"])
def test_an_operator_sized_by_an_input_s_values_gives_the_dims_each_run_gives(op, tmp_path):
    # As for a Tile or Resize: an Expand's shape, a Slice's starts, ends, axes or steps, a Pad's pads, a Range's limit or
    # a ConstantOfShape's shape fed by the sample leave t's dims open to ONNX's inference, and the Calibrator refused
    # them ("keeps the shape [...] with every input's shape static"). They are each run's; the node stays on ONNX
    # Runtime, and every tool agrees with run_float on each sample's dims.
    m, values = shaped_by_an_input(op)
    t = next(v for v in m.graph.value_info if v.name == ("t0" if op in ("range", "constant_of_shape") else "t"))
    assert not all(d.HasField("dim_value") for d in t.type.tensor_type.shape.dim)
    rng = np.random.default_rng(7)
    samples = [{"x": rng.random((1, 1, 4, 4), dtype=np.float32) - 0.3, "by": v} for v in values * 2]
    kind = {"expand": "Expand", "pad": "Pad", "range": "Range", "constant_of_shape": "ConstantOfShape"}.get(op, "Slice")
    agrees_on_the_dims_each_run_gives(m, samples, kind)
    # npu_eval, one file per input, says the same.
    onnx.save(m, tmp_path / "m.onnx")
    for name in ("x", "by"):
        np.save(tmp_path / f"{name}.npy", np.stack([s[name] for s in samples]))
    data = f"{tmp_path / 'x.npy'},{tmp_path / 'by.npy'}"
    result = subprocess.run([str(TOOLS / "npu_eval"), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                             "--calibration-data", data, "--evaluation-data", data], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"the first operator whose output shape is unknown: {kind} 'op'" in result.stdout, result.stdout
    assert "output 'y' (of the dims each run gives): SQNR" in result.stdout, result.stdout


def counted_by_an_input(op):
    """r = Relu(x) [1, 1, 4, 4]; t = op, whose output's length an input's values set (NonZero's and Unique's count of
    `by`'s values, times the mean of r; TopK of r by k = `by`; Compress of r by the condition `by`), read by
    y = Sigmoid(t): the model, shapes inferred, and `by`'s values per sample (three lengths)."""
    mean = [helper.make_node("ReduceMean", ["r"], ["m"], keepdims=0, name="mean"),
            helper.make_node("Mul", ["t0", "m"], ["t"], name="mul")]
    nodes, by, values = {
        "nonzero": ([helper.make_node("NonZero", ["by"], ["nz"], name="op"),
                     helper.make_node("Cast", ["nz"], ["t0"], to=TensorProto.FLOAT, name="cast")] + mean,
                    tensor("by", [4]), np.array([[1, 0, 0, 0], [1, 1, 0, 0], [0, 1, 1, 1]], np.float32)),
        "topk": ([helper.make_node("TopK", ["r", "by"], ["t", "ti"], axis=3, name="op")],
                 tensor("by", [1], TensorProto.INT64), np.array([[1], [2], [3]], np.int64)),
        "compress": ([helper.make_node("Compress", ["r", "by"], ["t"], axis=3, name="op")],
                     tensor("by", [4], TensorProto.BOOL), np.array([[1, 0, 0, 0], [1, 1, 0, 0], [0, 1, 1, 1]], bool)),
        "unique": ([helper.make_node("Unique", ["by"], ["t0"], name="op")] + mean, tensor("by", [4]),
                   np.array([[1, 1, 1, 1], [1, 2, 2, 2], [3, 2, 1, 3]], np.float32)),
    }[op]
    m = onnx.shape_inference.infer_shapes(model(
        [helper.make_node("Relu", ["x"], ["r"], name="relu")] + nodes + [helper.make_node("Sigmoid", ["t"], ["y"], name="sig")],
        [tensor("x", [1, 1, 4, 4]), by], [tensor("y", None)]))
    return m, list(values)


@pytest.mark.parametrize("op", ["nonzero", "topk", "compress", "unique"])
def test_an_operator_whose_output_s_length_an_input_s_values_set_gives_the_dims_each_run_gives(op):
    # No value in the model states how many of an input's values are not 0 (NonZero), differ (Unique) or are kept
    # (TopK by a fed k, Compress by a fed condition): the Calibrator refused them ("keeps the shape [...] with every
    # input's shape static: ... make the values it is computed from constants of the model and fold them"), which a
    # model taking those values as an input cannot do. They take each run's dims, as a Tile by an input's values does.
    m, values = counted_by_an_input(op)
    rng = np.random.default_rng(8)
    samples = [{"x": rng.random((1, 1, 4, 4), dtype=np.float32) - 0.3, "by": v} for v in values * 2]
    agrees_on_the_dims_each_run_gives(m, samples, {"nonzero": "NonZero", "topk": "TopK", "compress": "Compress",
                                                   "unique": "Unique"}[op])


def test_a_search_metric_takes_an_output_of_the_dims_each_run_gives_flat():
    # The metric's arrays were shaped by the dims the model declares, none for the scan output: the values of every
    # sample were copied into an array of one element ("corrupted double-linked list", the process ended).
    m = trip_loop()
    rng = np.random.default_rng(2)
    samples = [{"x": rng.random((1, 2, 4, 4), dtype=np.float32), "n": np.array(2, np.int64)} for _ in range(6)]
    seen = []

    def metric(outputs, floats):
        seen.extend((tuple(a.shape), tuple(b.shape)) for o, f in zip(outputs, floats) for a, b in zip(o, f))
        return -sum(float(np.abs(a - b).max()) for o, f in zip(outputs, floats) for a, b in zip(o, f))

    q.search_keep_float(m, samples[:2], evaluation=samples, metric=metric)
    assert seen and set(seen) == {((64,), (64,)), ((1, 2, 4, 4), (1, 2, 4, 4))}, set(seen)


def test_an_output_listed_twice_is_measured_by_the_search_and_every_tensor(tmp_path):
    # ONNX lets a graph list an output twice; the exposing copy of the float run lists it once, so the search and
    # npu_eval --tensors refused the model ("output 'y' is no node output of the model").
    f = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, 4, 4])
    m = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [f("x")], [f("y"), f("y")]),
                          opset_imports=[helper.make_opsetid("", 13)])
    path = tmp_path / "twice.onnx"
    onnx.save(m, str(path))
    rng = np.random.default_rng(4)
    samples = [{"x": rng.random((1, 3, 4, 4), dtype=np.float32) - 0.5} for _ in range(6)]
    found = q.search_keep_float(str(path), samples[:2], evaluation=samples)
    assert len(found["outputs"]) == 2 and len(found["baseline"]["output_db"]) == 2, found
    run = subprocess.run([str(TOOLS / "npu_eval"), str(path), "--methods", "MIN_MAX_ASYM", "--tensors", "--calibration", "2",
                          "--evaluation", "3"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert len([line for line in run.stdout.splitlines() if line.startswith("  output 'y' [1, 3, 4, 4]: SQNR ")]) == 2


def test_models_by_path_and_message_get_their_shapes_inferred(block_models):
    # The demo and the block models as exported carry no value information: by path and as an onnx.ModelProto their
    # shapes are inferred; the ranges are those of the model onnx's shape inference describes.
    rng = np.random.default_rng(1)
    for path, dims in [(DEMO_MODEL, (1, 3, 48, 192)), (block_models / "classifier.onnx", (1, 3, 16, 16)),
                       (block_models / "gelu_mlp.onnx", (1, 8, 16))]:
        samples = [[rng.random(dims, dtype=np.float32)] for _ in range(2)]
        proto = onnx.load(str(path))
        inferred = onnx.shape_inference.infer_shapes(proto).SerializeToString()
        ranges = calibrated(str(path), samples)
        assert ranges == calibrated(proto, samples) == calibrated(inferred, samples)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the Softmax output's range, where a model has one
            graphs = [bytes(q.quantize(m, ranges)) for m in (path, proto, inferred)]
        assert graphs[0] == graphs[1] == graphs[2]
    # Bytes are taken as they are: the fixed text, then what to do, its cause kept.
    error = pytest.raises(RuntimeError, q.Calibrator, relu_sigmoid().SerializeToString(), MIN_MAX).value
    assert str(error) == (
        "failed to find information on value 'h' in the `output` and `value_info` fields of the graph: infer its shapes "
        "first (onnx.shape_inference.infer_shapes) or give the model by path or as an onnx.ModelProto, whose shapes the "
        "Calibrator infers")
    assert "has no type and shape" in str(error.__cause__)
    assert calibrated(relu_sigmoid(), [[np.ones((1, 4), np.float32)]]).keys() == {"x", "h", "y"}


def test_input_shapes_fix_open_dims_as_npu_eval_does(tmp_path):
    m = relu_sigmoid(dims=("N", 4))
    path = tmp_path / "open.onnx"
    onnx.save(m, str(path))
    x = np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4)
    shapes = {"x": [3, 4]}
    ranges = calibrated(path, [[x]], input_shapes=shapes)
    # Bytes with shapes given are fixed and inferred too.
    assert ranges == calibrated(m.SerializeToString(), [[x]], input_shapes={"x": np.array([3, 4])})
    graph = q.quantize(m, ranges, input_shapes=shapes)
    assert q.run_on_host(graph, [x])[0].shape == (3, 4)
    assert np.allclose(q.run_float(path, [[x]], input_shapes=shapes)[0][0], 1 / (1 + np.exp(-np.maximum(x, 0))))
    assert q.evaluate(graph, path, [[x]], input_shapes=shapes)["outputs"][0]["shape"] == [3, 4]
    # Open dims left open, and shapes that do not suit the model, are named in the argument's words.
    fix = "input 'x' has an unknown dimension [N, 4]: fix it with input_shapes={'x': [1, 4]}, where 1 stands for the " \
          "size of 'N' in your data"
    for call, kind, text in [
        (lambda: q.Calibrator(path, MIN_MAX), "ValueError", fix),
        # Samples that fix the open dims are the fix that the call takes.
        (lambda: q.run_float(m, [[x]]), "ValueError",
         "input 'x' has an unknown dimension [N, 4]: fix it with input_shapes={'x': [3, 4]}, the dims of your samples"),
        (lambda: q.run_on_host(q.quantize(m, ranges), [x]), "ValueError",
         "run_on_host cannot feed the model's inputs: " + fix + ", given to quantize (or quantize_keeping_float), which "
         "made the graph"),
        # The float model's dims given to evaluate leave the graph's open (it ended in an internal text).
        (lambda: q.evaluate(q.quantize(m, ranges), path, [[x]], input_shapes=shapes), "ValueError",
         "evaluate cannot feed the model's inputs: " + fix + ", given to quantize (or quantize_keeping_float), which "
         "made the graph"),
        (lambda: q.Calibrator(path, MIN_MAX, input_shapes={"y": [3, 4]}), "ValueError",
         "input_shapes names 'y', which is no input of the model; its inputs: x"),
        (lambda: q.Calibrator(path, MIN_MAX, input_shapes={"x": [3]}), "ValueError",
         "input_shapes gives input 'x' 1 dimension but it has 2"),
        (lambda: q.Calibrator(path, MIN_MAX, input_shapes={"x": [3, 5]}), "ValueError",
         "input_shapes gives dimension 1 of input 'x' as 5 but the model fixes it at 4"),
        (lambda: q.Calibrator(path, MIN_MAX, input_shapes={"x": [0, 4]}), "ValueError",
         "input_shapes gives input 'x' dimension 0 as 0: give sizes of at least 1"),
        (lambda: q.Calibrator(path, MIN_MAX, input_shapes={"x": [2 ** 64, 4]}), "ValueError",
         "input_shapes gives dimension 0 of input 'x' as 18446744073709551615, more than a dimension holds (2^63 - 1)"),
        (lambda: q.quantize(path, ranges, input_shapes={"x": "3x4"}), "TypeError",
         "input_shapes gives input 'x' a 'str' object: give its dims as a list of whole numbers, such as [1, 3, 224, 224]"),
        (lambda: q.quantize(path, ranges, input_shapes={"x": [3, True]}), "TypeError",
         "input_shapes gives input 'x' a dimension that is a 'bool' object: give whole numbers"),
        (lambda: q.quantize(path, ranges, input_shapes=[("x", [3, 4])]), "TypeError",
         "argument 'input_shapes': 'list' object cannot be converted to 'PyDict': give {input name: [dims]}, such as "
         "{'x': [1, 3, 224, 224]}"),
    ]:
        assert error_of(call) == (kind, text)


def test_input_shapes_texts_name_every_open_input():
    # Several inputs: one dict in place of the tools' flags, the symbols they share said once.
    inputs = [tensor("a", ["N", 4]), tensor("b", ["N", 4]), tensor("c", [1, "K"]), tensor("d", None)]
    m = model([helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Add", ["s", "c"], ["t"]),
               helper.make_node("Add", ["t", "d"], ["y"])], inputs, [tensor("y", None)])
    assert error_of(lambda: q.run_float(m, [])) == (
        "ValueError", "inputs 'a' [N, 4], 'b' [N, 4], 'c' [1, K] and 'd' (no shape) have unknown dimensions: fix them "
        "with input_shapes={'a': [1, 4], 'c': [1, 1], 'd': [1, 3, 224, 224]}, where 1 stands for the size of 'N' (the "
        "shape of 'a' fixes it in 'b' too) and 'K' in your data, and [1, 3, 224, 224] stands for the dims of your data")


def test_numpy_scalars_feed_scalar_inputs_and_a_keep_float_string_is_one_name():
    # y = x * k with k a scalar int64 input, cast to float.
    m = model([helper.make_node("Cast", ["k"], ["kf"], to=TensorProto.FLOAT), helper.make_node("Mul", ["x", "kf"], ["y"])],
              [tensor("x", [1, 4]), tensor("k", [], TensorProto.INT64)], [tensor("y", [1, 4])])
    x = np.linspace(0, 1, 4, dtype=np.float32).reshape(1, 4)
    ranges = calibrated(m, [[x, np.int64(3)], {"x": x, "k": np.array([1, 2], np.int64)[1]}])
    assert ranges["y"] == (0.0, 3.0)
    graph = q.quantize(m, ranges)
    assert np.allclose(q.run_on_host(graph, [x, np.int64(2)])[0], 2 * x, atol=0.02)
    assert np.array_equal(q.run_float(m, [[x, np.int64(2)]])[0][0], 2 * x)
    # The search reads its samples with the same reader.
    found = q.search_keep_float(m, [[x, np.int64(3)]], evaluation=[{"x": x, "k": np.int64(j)} for j in range(5)], target_db=-100.0)
    assert found["stopped"] == "every output reaches -100.00 dB", found["lines"]
    assert error_of(lambda: q.search_keep_float(m, [[x, np.int32(2)]]))[1] == (
        "sample 0 of samples: input 'k' expects a numpy array of int64, got int32 (convert it, e.g. "
        "numpy.asarray(value, numpy.int64))")
    # A scalar of another type is named as the arrays are.
    assert error_of(lambda: q.run_on_host(graph, [x, np.int32(2)]))[1] == (
        "input 'k' expects a numpy array of int64, got int32 (convert it, e.g. numpy.asarray(value, numpy.int64))")
    # One dict for the whole data set: said so, where iterating it gave its keys as samples.
    c = q.Calibrator(m, MIN_MAX)
    for call in (c.collect_data, c._collect_data_and_return_outputs):
        assert error_of(lambda: call({"x": x, "k": np.int64(3)})) == (
            "TypeError", "argument 'calibration_dataset': a dict is one sample (its keys are input names, which "
            "iterating it would give): give an iterable of samples, such as a list of one: [sample]")
    # keep_float="Mul" is the list ["Mul"], not its letters.
    kept = q.placement(q.quantize_keeping_float(m, ranges, "Mul"))
    assert kept.on_host["Mul"]["reasons"] == {"kept in float as asked": 1}
    assert error_of(lambda: q.quantize_keeping_float(m, ranges, "Mull"))[1].startswith(
        "keep_float names 'Mull', which is neither a node name, an op type nor a tensor of the model")
    # So it is for the search, which refused a string ("give a list of names") though its type says Sequence[str].
    assert q.search_keep_float(m, [[x, np.int64(3)]], keep_float="Mul")["keep_float"] == ["Mul"]


def self_quotient():
    """y = e / e with e = 3 (x - 0.5): 1 wherever e is not 0 in float; on the NPU e's codes are 0 for x near 0.5,
    and the Div, kept in float, computes 0 / 0 there."""
    c = numpy_helper.from_array(np.array([0.5], np.float32), "c")
    k = numpy_helper.from_array(np.array([3.0], np.float32), "k")
    return model([helper.make_node("Sub", ["x", "c"], ["d"], name="sub"),
                  helper.make_node("Mul", ["d", "k"], ["e"], name="mul"),
                  helper.make_node("Div", ["e", "e"], ["y"], name="div")],
                 [tensor("x", [1, 64])], [tensor("y", [1, 64])], [c, k])


def test_a_nan_of_the_quantized_graph_is_said_where_the_figures_would_be(tmp_path):
    """The quantized graph's NaN beside a finite float output: the largest error is not the finite rest's ('max abs
    error 0'), no remedy's gain is figured over an SQNR the graph as given lacks ('-inf dB'), and the search's
    figures say that the output has no SQNR, not that it holds no values."""
    rng = np.random.default_rng(0)
    cal, ev = rng.random((8, 1, 64), dtype=np.float32), rng.random((12, 1, 64), dtype=np.float32)
    path = tmp_path / "self_quotient.onnx"
    onnx.save(self_quotient(), str(path))
    np.save(tmp_path / "cal.npy", cal)
    np.save(tmp_path / "ev.npy", ev)
    result = subprocess.run([str(TOOLS / "npu_eval"), str(path), "--no-fold", "--methods", "MIN_MAX_ASYM", "--no-placement",
                             "--keep-float", "div", "--tensors", "--search-keep-float", "--calibration-data",
                             str(tmp_path / "cal.npy"), "--evaluation-data", str(tmp_path / "ev.npy")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    text = result.stdout
    (line,) = [s for s in text.splitlines() if s.startswith("  output 'y'")]
    assert "no SQNR, the quantized graph's output holds NaN" in line, line
    assert ", max abs error NaN: the error is not a number on " in line and " of 768 values," in line, line
    assert "no remedy named: the graph as given has no SQNR on 'y' to gain over: the quantized graph's output holds " \
           "NaN" in text, text
    assert "-inf dB" not in text and "+inf dB" not in text, text
    assert "from 'y' no SQNR (the error is not a number on " in text and "'y' no values" not in text, text
    assert "the lowest steered output 'y' has no SQNR (the error is not a number on " in text, text
    # evaluate gives the same: no largest error, and how many are NaN.
    data = onnx.shape_inference.infer_shapes(self_quotient()).SerializeToString()
    graph = q.quantize_keeping_float(data, calibrated(data, [[s] for s in cal]), ["div"])
    (output,) = q.evaluate(graph, data, [[s] for s in ev])["outputs"]
    assert output["max_abs_error"] is None and output["nan_errors"] > 0, output
    assert "max abs error NaN: the error is not a number on %d of 768 values" % output["nan_errors"] in output["line"]


def quotient_beside_twice():
    """y = (x - 0.5) / w with w = 2 z, also an output. Kept in float, the Div reads w's 8-bit codes, 0 for a z of
    0.0001, and n = x - 0.5 exact: 0 / 0 where x is 0.5 (the float model's y is 0 there). On the NPU it is finite."""
    c = numpy_helper.from_array(np.array([0.5], np.float32), "c")
    k = numpy_helper.from_array(np.array([2.0], np.float32), "k")
    return model([helper.make_node("Sub", ["x", "c"], ["n"], name="num"),
                  helper.make_node("Mul", ["z", "k"], ["w"], name="twice"),
                  helper.make_node("Div", ["n", "w"], ["y"], name="div")],
                 [tensor("x", [1, 64]), tensor("z", [1, 64])], [tensor("y", [1, 64]), tensor("w", [1, 64])], [c, k])


def quotient_samples(count, nan_at=()):
    """Calibration samples whose x of 10 makes n's grid coarse (keeping n in float gains much), and `count`
    evaluation samples, those at `nan_at` holding the x and z that the Div kept in float makes 0 / 0 of."""
    rng = np.random.default_rng(0)
    draw = lambda k: (rng.random((k, 1, 64), dtype=np.float32), 0.1 + 0.9 * rng.random((k, 1, 64), dtype=np.float32))
    cal_x, cal_z = draw(8)
    cal_x[0, 0, 0] = 10
    ev_x, ev_z = draw(count)
    for j in nan_at:
        ev_x[j, 0, 3], ev_z[j, 0, 3] = 0.5, 0.0001
    return [[x, z] for x, z in zip(cal_x, cal_z)], [[x, z] for x, z in zip(ev_x, ev_z)]


def kept_set_line(lines):
    (line,) = [s for s in lines if s.startswith("  the kept set")]
    return line


def test_a_nan_that_a_kept_set_brings_in_is_said_as_such_and_gives_no_gain(tmp_path):
    """Keeping n in float gains on the samples that choose and check, and brings NaN into y on the confirming ones
    (the third of every three): the kept set's figure and gain read as '-inf dB', and so did the gain to reuse of
    the remedy chosen on the others; now no gain is printed where a side has none, and the line says why."""
    cal, ev = quotient_samples(12, nan_at=(2, 5, 8, 11))
    path = tmp_path / "quotient.onnx"
    onnx.save(quotient_beside_twice(), str(path))
    for name, samples in (("cal", cal), ("ev", ev)):
        for k, input_name in enumerate("xz"):
            np.save(tmp_path / f"{name}_{input_name}.npy", np.stack([s[k] for s in samples]))
    result = subprocess.run([str(TOOLS / "npu_eval"), str(path), "--no-fold", "--methods", "MIN_MAX_ASYM", "--no-placement",
                             "--tensors", "--search-keep-float", "--calibration-data",
                             f"{tmp_path / 'cal_x.npy'},{tmp_path / 'cal_z.npy'}", "--evaluation-data",
                             f"{tmp_path / 'ev_x.npy'},{tmp_path / 'ev_z.npy'}"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    text = result.stdout
    assert "inf dB" not in text and "nan dB" not in text and "nan " not in text, text
    brings = "it brings NaN into 'y' (the error is not a number on 4 of 512 values), where the graph as given has none"
    assert "--keep-float n has no gain on the 8 evaluation samples that did not choose it (" + brings in text, text
    # The best remedy advised is one that keeps y's figure.
    (best,) = [s for s in text.splitlines() if "the best remedy measured below" in s]
    assert "--keep-float n " not in best, best
    kept = kept_set_line(text.splitlines())
    assert kept.startswith("  the kept set on the 4 samples that confirm (which no step saw): no gain to reuse: the kept "
                           "set brings NaN into 'y' (the error is not a number on 4 of 256 values), where the baseline "
                           "has none: "), kept
    assert text.splitlines()[-1] == "  to reuse: --keep-float n (chosen on 8 evaluation samples and confirmed on 4, too " \
        "few to be sure it holds on others, and the samples that confirm show it bringing NaN into an output (the kept set's line))"
    found = q.search_keep_float(quotient_beside_twice(), cal, evaluation=ev)
    assert found["keep_float"] == ["n"] and np.isnan(found["confirm_gain_db"]), found["lines"]
    assert kept_set_line(found["lines"]) == kept


def test_the_kept_sets_printed_gain_is_the_results_and_few_samples_print_no_figure_unmeasured():
    """The kept set's gain is measured on the confirming samples alone (the third of every three): the printed one is
    the result's confirm_gain_db, the lowest steered output's gain there; 1, 2 or 3 samples take no step, and what
    they print is measured (no gain, no interval, no 'nan' or 'inf')."""
    m = quotient_beside_twice()
    cal, ev = quotient_samples(12)
    found = q.search_keep_float(m, cal, evaluation=ev)
    assert found["keep_float"] == ["n"], found["lines"]
    lowest = lambda step: min(step["confirm_db"])
    gain = lowest(found["steps"][-1]) - lowest(found["baseline"])
    assert found["confirming"] == [2, 5, 8, 11] and found["confirm_gain_db"] == pytest.approx(gain, abs=1e-9)
    kept = kept_set_line(found["lines"])
    assert ": the lowest steered output at %.2f dB, +%.2f dB (95%% interval" % (lowest(found["steps"][-1]), gain) in kept
    for count in (1, 2, 3):
        few = q.search_keep_float(m, cal, evaluation=ev[:count])
        text = "\n".join(few["lines"])
        assert few["steps"] == [] and np.isnan(few["confirm_gain_db"]), text
        assert "nan" not in text and "inf" not in text and "interval" not in text, text
        assert kept_set_line(few["lines"]) == ("  the kept set: nothing kept beyond what was given" if count < 3 else
                                               "  the kept set on the 1 sample that confirms: nothing kept beyond what "
                                               "was given, the lowest steered output at %.2f dB"
                                               % lowest(few["baseline"])), text
