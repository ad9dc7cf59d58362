"""Ranges that cannot be computed and range dictionaries that leave tensors out: a sample whose input
holds no finite value and a NaN is refused, a tensor without a finite value in a sample takes its
range from the others, and an empty or partial result is reported as a warning naming the tensors."""
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import onnx
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

from conftest import SOURCE_DIR
from test_calibrator import model_bytes, float_info

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"


def q_count(n):
    """The warnings' count of float tensors, its noun in agreement."""
    return "{} float tensor{}".format(n, "" if n == 1 else "s")

# x -> Relu -> y -> Neg -> z.
CHAIN = model_bytes([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Neg", ["y"], ["z"])],
                    [float_info("x", [1, 3])], [float_info("z", [1, 3])], [float_info("y", [1, 3])])
FULL = {"x": (-1.0, 1.0), "y": (0.0, 1.0), "z": (-1.0, 0.0)}


def quantize_warnings(ranges):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(CHAIN, ranges)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("values", [[np.nan] * 3, [np.nan, np.inf, -np.inf]])
@pytest.mark.parametrize("method", [CM.MIN_MAX_ASYM, CM.ENTROPY_SYM, CM.PERCENTILE_ASYM])
def test_a_sample_without_a_finite_value_and_with_a_nan_is_refused(values, method):
    calibrator = q.Calibrator(CHAIN, method)
    with pytest.raises(RuntimeError) as refused:
        calibrator.collect_data([[np.array([values], np.float32)]])
    assert str(refused.value) == ("tensor 'x' has no finite value in sample 0 (counted from 0; all its values are NaN "
                                  "or infinite); it is a graph input: check the values the sample gives it")
    # Nothing reached a range: compute_range says so, and then quantize does too.
    with pytest.warns(UserWarning, match="no range to give"):
        assert calibrator.compute_range() == {}
    # A sample with some finite values is collected as usual, its non-finite ones ignored.
    calibrator.collect_data([[np.array([[-1.0, 2.0, values[-1]]], np.float32)]])
    assert set(calibrator.compute_range()) == {"x", "y", "z"}
    # A refused sample is named by its place in the data set of the call.
    with pytest.raises(RuntimeError, match=r"^tensor 'x' has no finite value in sample 2 \(counted from 0; "):
        calibrator.collect_data([[np.ones((1, 3), np.float32)]] * 2 + [[np.array([values], np.float32)]])


# x -> Softmax -> p -> Relu -> y: one NaN in x's row makes the whole of p NaN.
SOFTMAX = model_bytes([helper.make_node("Softmax", ["x"], ["p"], name="sm", axis=-1), helper.make_node("Relu", ["p"], ["y"])],
                      [float_info("x", [1, 3])], [float_info("y", [1, 3])], [float_info("p", [1, 3])])


def test_a_node_output_wholly_nan_from_a_nan_in_the_sample_is_refused():
    # The NaN is the sample's, not the model's (a masked row holds -inf, not NaN): the sample is refused at p, naming
    # its node, and the calibrator keeps what it had.
    calibrator = q.Calibrator(SOFTMAX, CM.MIN_MAX_ASYM)
    fine = np.array([[0.0, 1.0, 2.0]], np.float32)
    calibrator.collect_data([[fine]])
    before = calibrator.compute_range()
    with pytest.raises(RuntimeError) as refused:
        calibrator.collect_data([[fine], [np.array([[np.nan, 1.0, 2.0]], np.float32)]])
    assert str(refused.value) == ("tensor 'p' has no finite value in sample 1 (counted from 0; all its values are NaN "
                                  "or infinite); it is the output of node 'sm' (Softmax): check the sample and what that "
                                  "node computes from it")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing named as a node's NaN
        assert calibrator.compute_range() == before


# What a calibration says of tensors some samples gave only NaN: how many, then each with its samples.
NAN_SAMPLES = ("takes the ranges of {} from part of the samples collected: in the others their values "
               "were all NaN (or NaN and infinite), a node's result without a number, which gave the ranges nothing (the "
               "host run refuses those samples where a node left to ONNX Runtime makes the NaN and the NPU reads it; "
               "where the NPU computes the node, its codes are finite): {}")
NAN_IN_Z = NAN_SAMPLES.format(q_count(1), "'z' (the output of node 'sub_1' (Sub)) in samples {} (counted from 0)")

OVERFLOWING = model_bytes([helper.make_node("Exp", ["x"], ["e"], name="exp_1"),
                           helper.make_node("Neg", ["e"], ["n"], name="neg"),
                           helper.make_node("Sub", ["e", "e"], ["z"], name="sub_1")],
                          [float_info("x", [1, 2])], [float_info("n", [1, 2]), float_info("z", [1, 2])],
                          [float_info("e", [1, 2])])


def test_middle_tensors_without_a_finite_value_are_named():
    # x -> Exp -> e -> Neg -> n, and z = e - e: a large x overflows e to +inf, n to -inf, and makes z NaN. The NaN
    # refused the sample at z, though a node's NaN is the model's to make (a fully masked row's Softmax); the sample is
    # collected, and e, n and z, none of them finite throughout, get no range: compute_range names them with their
    # nodes.
    calibrator = q.Calibrator(OVERFLOWING, CM.MIN_MAX_SYM)
    calibrator.collect_data([[np.full((1, 2), 1000.0, np.float32)]])
    with pytest.warns(UserWarning) as said:
        assert calibrator.compute_range() == {"x": (0.0, 1000.0)}  # all non-negative so far
    assert [str(w.message) for w in said] == [
        "compute_range gives no range for 3 float tensors whose values were all infinite or NaN in each sample "
        "collected, which stay float (what only operators left to ONNX Runtime read needs none; for one the NPU reads, "
        "give samples in which it is finite): 'e' (the output of node 'exp_1' (Exp)), 'n' (the output of node 'neg' "
        "(Neg)), 'z' (the output of node 'sub_1' (Sub))"]


def test_samples_without_a_finite_value_are_numbered_among_those_collected():
    # Over several calls, and past a refused sample, which has no number: z (NaN where x overflows) takes its range
    # from sample 0, and the warning names samples 1 and 2. e and n, infinite there, are not named: an infinity is a
    # value past the range.
    small, big = np.zeros((1, 2), np.float32), np.full((1, 2), 1000.0, np.float32)
    calibrator = q.Calibrator(OVERFLOWING, CM.MIN_MAX_ASYM)
    calibrator.collect_data([[small]])
    with pytest.raises(RuntimeError, match=r"^tensor 'x' has no finite value in sample 1 \(counted from 0; "):
        calibrator.collect_data([[big], [np.full((1, 2), np.nan, np.float32)]])
    calibrator.collect_data([[big]])
    said = "compute_range " + NAN_IN_Z
    with pytest.warns(UserWarning) as warned:
        assert set(calibrator.compute_range()) == {"x", "e", "n", "z"}
    assert [str(w.message) for w in warned] == [said.format("1, 2")]
    # Past ten, the rest are counted.
    calibrator.collect_data([[big]] * 11)
    with pytest.warns(UserWarning) as warned:
        calibrator.compute_range()
    assert [str(w.message) for w in warned] == [said.format("1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 3 more")]


# y = Relu(x) + Max(x, mask): the mask (0, or -inf where masked) is read by the Max alone, which ONNX Runtime runs.
MASKED = model_bytes([helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Max", ["x", "mask"], ["k"], name="max"),
                      helper.make_node("Add", ["h", "k"], ["y"])],
                     [float_info("x", [1, 4]), float_info("mask", [1, 4])], [float_info("y", [1, 4])],
                     [float_info("h", [1, 4]), float_info("k", [1, 4])])


def calibrated(model, method, samples):
    calibrator = q.Calibrator(model, method)
    calibrator.collect_data(samples)
    return calibrator.compute_range()


def masked_samples(masks):
    rng = np.random.default_rng(7)
    return [[rng.standard_normal((1, 4)).astype(np.float32) * 3, np.array(m, np.float32).reshape(1, 4)] for m in masks]


def assert_host_runs_as_float(graph, samples):
    for sample, [expected] in zip(samples, q.run_float(MASKED, samples)):
        [got] = q.run_on_host(graph, sample)
        np.testing.assert_allclose(got, expected, atol=0.1)  # 8 bits over about 15


@pytest.mark.parametrize("method", [CM.MIN_MAX_ASYM, CM.ENTROPY_SYM, CM.PERCENTILE_ASYM])
def test_a_tensor_infinite_in_a_whole_sample_takes_its_range_from_the_others(method):
    # A mask of -inf everywhere in one sample was refused ("tensor 'mask' has no finite value in sample 1"), though
    # infinities are left out of every range as it is, and saturate to its bounds on the host. That sample gives the
    # mask's range nothing; the other samples give it its range, and every other tensor takes all three.
    inf = -np.inf
    samples = masked_samples([[0, 0, 0, 0], [inf] * 4, [0, -1, inf, 0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ranges = calibrated(MASKED, method, samples)
        finite = calibrated(MASKED, method, [samples[0], samples[2]])
        unmasked = calibrated(MASKED, method, [samples[0], [samples[1][0], np.zeros((1, 4), np.float32)], samples[2]])
        assert set(ranges) == {"x", "mask", "h", "k", "y"}
        assert ranges["mask"] == finite["mask"] and (ranges["x"], ranges["h"]) == (unmasked["x"], unmasked["h"])
        assert_host_runs_as_float(q.quantize(MASKED, ranges), samples)


def test_a_tensor_infinite_in_every_sample_gets_no_range_and_is_named():
    # No sample gives the mask a finite value: no range is sound, and none is needed where only operators left to
    # ONNX Runtime read it; the host run takes its infinities in float.
    samples = masked_samples([[-np.inf] * 4] * 3)
    with pytest.warns(UserWarning) as said:
        ranges = calibrated(MASKED, CM.MIN_MAX_ASYM, samples)
    assert [str(w.message) for w in said] == [
        "compute_range gives no range for 1 float tensor whose values were all infinite or NaN in each sample "
        "collected, which stay float (what only operators left to ONNX Runtime read needs none; for one the NPU reads, "
        "give samples in which it is finite): 'mask' (a graph input)"]
    assert set(ranges) == {"x", "h", "k", "y"}
    with pytest.warns(UserWarning, match="^tensor_name_to_range gives no range for 1 float tensor of the model, "
                                         "which stays float: 'mask'$"):
        graph = q.quantize(MASKED, ranges)
    assert_host_runs_as_float(graph, samples)


NEVER_FINITE = ("gives no range for 1 float tensor whose values were all infinite or NaN in each sample collected, "
                "which stay float (what only operators left to ONNX Runtime read needs none; for one the NPU reads, give "
                "samples in which it is finite): 'mask' (a graph input)")


def test_a_saved_calibration_names_what_got_no_range_when_loaded(tmp_path):
    samples = masked_samples([[-np.inf] * 4] * 3)
    writer = q.Calibrator(MASKED, CM.MIN_MAX_ASYM)
    writer.keep_all_methods()
    writer.collect_data(samples)
    writer.save_ranges(tmp_path / "masked.ranges")
    loaded = q.Calibrator(MASKED, CM.ENTROPY_SYM)
    loaded.load_ranges(tmp_path / "masked.ranges")
    with pytest.warns(UserWarning) as said:
        assert set(loaded.compute_range()) == {"x", "h", "k", "y"}
    assert [str(w.message) for w in said] == ["compute_range " + NEVER_FINITE]
    # A sample giving the mask finite values after the load gives it a range, and the warning goes.
    loaded.collect_data(masked_samples([[0, -1, -np.inf, 0]]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert "mask" in loaded.compute_range()


def test_a_saved_calibration_names_the_samples_that_gave_nan_when_loaded(tmp_path):
    # z = e - e is NaN where x overflows e: the samples so are named after the load as before the save, and those
    # collected after the load follow them.
    small, big = np.zeros((1, 2), np.float32), np.full((1, 2), 1000.0, np.float32)
    writer = q.Calibrator(OVERFLOWING, CM.MIN_MAX_ASYM)
    writer.keep_all_methods()
    writer.collect_data([[small], [big], [small], [big]])
    writer.save_ranges(tmp_path / "z.ranges")
    loaded = q.Calibrator(OVERFLOWING, CM.ENTROPY_SYM)
    loaded.load_ranges(tmp_path / "z.ranges")
    with pytest.warns(UserWarning) as said:
        loaded.compute_range()
    assert [str(w.message) for w in said] == ["compute_range " + NAN_IN_Z.format("1, 3")]
    loaded.collect_data([[big]])
    with pytest.warns(UserWarning) as said:
        loaded.compute_range()
    assert [str(w.message) for w in said] == ["compute_range " + NAN_IN_Z.format("1, 3, 4")]
    # npu_eval says it on saving the calibration and on reading the file, and so does the main job.
    model = tmp_path / "z.onnx"
    model.write_bytes(OVERFLOWING)
    np.save(tmp_path / "x.npy", np.concatenate([small, big, small, big]))
    # Calibrating on the files, npu_eval names each sample by its file; the ranges file's are numbers.
    named = NAN_SAMPLES.format(q_count(1), "'z' (the output of node 'sub_1' (Sub)) in {0}: sample 1 (counted from 0), {0}: "
                                  "sample 3 (counted from 0)".format(tmp_path / "x.npy"))
    if NPU_EVAL.exists():
        for args, line in [(["--calibration-data", tmp_path / "x.npy", "--save-ranges", tmp_path / "e.ranges"], named),
                           (["--ranges", tmp_path / "e.ranges"], NAN_IN_Z.format("1, 3"))]:
            line = "warning: the calibration " + line
            result = subprocess.run([str(NPU_EVAL), str(model), "--evaluation", "2", "--methods", "MIN_MAX_ASYM"] +
                                    [str(a) for a in args], capture_output=True, text=True, timeout=300)
            assert result.stdout.splitlines().count(line) == 1, (args, result.stdout + result.stderr)
    job = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path / "out"), "--methods", "MIN_MAX_ASYM,MIN_MAX_SYM", "--calibration-data",
                          str(tmp_path / "x.npy"), "--save-ranges", str(tmp_path / "j.ranges")],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert job.returncode == 0, job.stdout + job.stderr
    assert NAN_IN_Z.format("1, 3") in job.stdout + job.stderr, job.stdout + job.stderr


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_npu_eval_names_what_got_no_range(tmp_path):
    model = tmp_path / "masked.onnx"
    model.write_bytes(MASKED)
    samples = masked_samples([[-np.inf] * 4] * 3)
    np.save(tmp_path / "x.npy", np.concatenate([s[0] for s in samples]))
    np.save(tmp_path / "mask.npy", np.concatenate([s[1] for s in samples]))
    data = ["--calibration-data", "{0}/x.npy,{0}/mask.npy".format(tmp_path)]
    ranges = tmp_path / "masked.ranges"
    line = "warning: the calibration " + NEVER_FINITE
    # One method, several sharing one calibration, the calibration saved, and the file read back: said once each.
    for args in [["--methods", "MIN_MAX_ASYM"] + data, ["--methods", "MIN_MAX_ASYM,ENTROPY_SYM"] + data,
                 ["--methods", "MIN_MAX_ASYM"] + data + ["--save-ranges", ranges],
                 ["--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--ranges", ranges]]:
        result = subprocess.run([str(NPU_EVAL), str(model), "--evaluation", "2"] + [str(a) for a in args],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.splitlines().count(line) == 1, (args, result.stdout)


def masked_attention(npu_reads):
    """p = Softmax(Relu(x) + mask) over rows of 4, y = Where(IsInf(mask), 0, p) + Relu(x), as exports write a masked
    attention; with npu_reads the Where takes Sigmoid(p), which the NPU computes. A sample masking every position
    makes p wholly NaN, which the Where makes finite again."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["r", "mask"], ["s"], name="add"),
             helper.make_node("Softmax", ["s"], ["p"], name="softmax", axis=-1),
             helper.make_node("IsInf", ["mask"], ["m"], name="isinf")]
    if npu_reads:
        nodes.append(helper.make_node("Sigmoid", ["p"], ["g"], name="sig"))
    nodes += [helper.make_node("Where", ["m", "zero", "g" if npu_reads else "p"], ["w"], name="where"),
              helper.make_node("Add", ["w", "r"], ["y"], name="out")]
    graph = helper.make_graph(nodes, "g", [float_info("x", [2, 4]), float_info("mask", [2, 4])], [float_info("y", [2, 4])],
                              initializer=[helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
@pytest.mark.parametrize("npu_reads", [False, True], ids=["only ONNX Runtime reads p", "the NPU reads p"])
@pytest.mark.parametrize("masked", [[1], [0, 1, 2]], ids=["NaN in 1 of 3", "NaN in all"])
def test_a_node_output_wholly_nan_in_a_sample_is_collected(npu_reads, masked, tmp_path):
    # Such a sample was refused ("tensor 'p' has no finite value in sample 1"), though the model runs on ONNX Runtime
    # and its output is finite. It is collected and p's range is the other samples'; with none, p gets no range and
    # stays float with its nodes. The graph keeps the Add and the Softmax in float, so that the host run makes the NaN
    # itself: where only ONNX Runtime reads it, every flow gives the float model's outputs; where the NPU would make a
    # code of it, the run ends naming the nodes.
    m = masked_attention(npu_reads)
    rng = np.random.default_rng(3)
    samples = []
    for k in range(3):
        mask = np.zeros((2, 4), np.float32)
        mask[0, 1] = -np.inf
        if k in masked:
            mask[:] = -np.inf
        samples.append([rng.random((2, 4), dtype=np.float32) * 2 - 1, mask])
    nan = ["p"] + (["g"] if npu_reads else [])
    what = {"p": "'p' (the output of node 'softmax' (Softmax))", "g": "'g' (the output of node 'sig' (Sigmoid))"}
    if len(masked) == 1:
        said = NAN_SAMPLES.format(q_count(len(nan)), "; ".join(what[n] + " in sample 1" for n in nan) + " (counted from 0)")
        # npu_eval names the sample by its first input's file.
        tool_said = NAN_SAMPLES.format(q_count(len(nan)), "; ".join(
            "{} in {}: sample 1 (counted from 0)".format(what[n], tmp_path / "x.npy") for n in nan))
    else:
        said = ("gives no range for {} whose values were all infinite or NaN in each sample collected, "
                "which stay float (what only operators left to ONNX Runtime read needs none; for one the NPU reads, give "
                "samples in which it is finite): 'mask' (a graph input), 's' (the output of node 'add' (Add)), {}").format(
                    q_count(2 + len(nan)), ", ".join(what[n] for n in nan))
    with pytest.warns(UserWarning) as warned:
        ranges = calibrated(m, CM.MIN_MAX_ASYM, samples)
    assert [str(w.message) for w in warned] == ["compute_range " + said]
    assert set(nan) <= set(ranges) if len(masked) == 1 else not set(nan) & set(ranges)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tensors without a range, named above
        graph = q.quantize_keeping_float(m, ranges, ["add", "softmax"])
    crossing = ("node 'softmax' (Softmax), left to ONNX Runtime, makes NaN{} at element [0, 0] of 'p' [2, 4], which the "
                "NPU side reads (node 'sig' (Sigmoid)): ")
    crosses = npu_reads and len(masked) == 1
    for k, (sample, [want]) in enumerate(zip(samples, q.run_float(m, samples))):
        assert np.isfinite(want).all()
        if crosses and k in masked:
            with pytest.raises(RuntimeError, match="^" + re.escape(crossing.format(""))):
                q.run_on_host(graph, sample)
        else:
            np.testing.assert_allclose(q.run_on_host(graph, sample)[0], want, atol=0.02)  # 8 bits over about 1.2
    if crosses:
        with pytest.raises(RuntimeError, match="^" + re.escape(crossing.format(" on sample 1 of samples (counted from 0)"))):
            q.evaluate(graph, m, samples)
    else:
        line = q.evaluate(graph, m, samples)["outputs"][0]["line"]
        assert "SQNR " in line and "NaN" not in line, line
    # npu_eval calibrates on the same files and says the same.
    onnx.save(m, str(tmp_path / "m.onnx"))
    for k, name in enumerate(["x", "mask"]):
        np.save(tmp_path / (name + ".npy"), np.stack([s[k] for s in samples]))
    data = "{0}/x.npy,{0}/mask.npy".format(tmp_path)
    tool = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                           "--keep-float", "add,softmax", "--calibration-data", data, "--evaluation-data", data],
                          capture_output=True, text=True, timeout=300)
    assert "warning: the calibration " + (tool_said if len(masked) == 1 else said) in tool.stdout.splitlines(), \
        tool.stdout
    if crosses:
        assert tool.returncode == 1 and ("MIN_MAX_ASYM: failed: " + crossing.format(
            " on {}/x.npy: sample 1 (counted from 0)".format(tmp_path))) in tool.stdout, tool.stdout + tool.stderr
    else:
        assert tool.returncode == 0 and "  " + line in tool.stdout.splitlines(), tool.stdout + tool.stderr


# y = Relu(Relu(x) + mask): the Add and the last Relu are NPU operators, which read the mask and k. The Einsum
# reading the mask too is ONNX Runtime's anyway.
MASKED_ON_NPU = model_bytes([helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Add", ["h", "mask"], ["k"]),
                             helper.make_node("Relu", ["k"], ["y"]),
                             helper.make_node("Einsum", ["mask"], ["e"], equation="ij->ij", name="copy")],
                            [float_info("x", [1, 4]), float_info("mask", [1, 4])], [float_info("y", [1, 4]), float_info("e", [1, 4])],
                            [float_info("h", [1, 4]), float_info("k", [1, 4])])


@pytest.mark.parametrize("masks, left_out", [
    ([[-np.inf] * 4] * 3, None),  # infinite in every sample: the calibration gives mask and k no range
    ([[0, -1, -2, 0]] * 3, ["mask", "k", "e"]),  # finite, and the ranges given leave them out
])
def test_tensors_without_a_range_that_the_npu_reads_stay_float_with_their_nodes(masks, left_out, tmp_path):
    # The NPU read them as codes of no range: -inf (or -1) out where the model gives 0. Their nodes go to ONNX Runtime
    # in float, as the warning says they stay, and the host run is the float run's.
    samples = masked_samples(masks)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ranges = calibrated(MASKED_ON_NPU, CM.MIN_MAX_ASYM, samples)
    for name in left_out or []:
        del ranges[name]
    assert set(ranges) == {"x", "h", "y"}
    with pytest.warns(UserWarning, match="^tensor_name_to_range gives no range for 3 float tensors of the model, "
                                         "which stay float: 'e', 'k', 'mask'$"):
        graph = q.quantize(MASKED_ON_NPU, ranges)
    why = {"count": 1, "reasons": {"it reads or writes a float tensor without a range, which stays float": 1}}
    # The first Relu stays on the NPU; the Einsum keeps its own reason.
    assert q.placement(graph).on_host == {"Add": why, "Relu": why, "Einsum": {
        "count": 1, "reasons": {"'Einsum' cannot be accelerated by OstrelA0 yet": 1}}}
    for sample, expected in zip(samples, q.run_float(MASKED_ON_NPU, samples)):
        for got, want in zip(q.run_on_host(graph, sample), expected):
            np.testing.assert_allclose(got, want, atol=0.05)
    if left_out:
        return
    # npu_eval, calibrating on the same samples, keeps the same nodes for the same reason.
    (tmp_path / "m.onnx").write_bytes(MASKED_ON_NPU)
    for k, name in enumerate(["x", "mask"]):
        np.save(tmp_path / (name + ".npy"), np.stack([s[k] for s in samples]))
    data = "{0}/x.npy,{0}/mask.npy".format(tmp_path)
    tool = subprocess.run([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--no-fold", "--methods", "MIN_MAX_ASYM",
                           "--calibration-data", data, "--evaluation-data", data], capture_output=True, text=True,
                          timeout=300)
    assert tool.returncode == 0, tool.stdout + tool.stderr
    lines = tool.stdout.splitlines()
    first = lines.index("  on ONNX Runtime (the host): 3 of 5 operators, by ONNX kind and the importer's reason:")
    assert lines[first + 1:first + 4] == ["    Add 1: " + next(iter(why["reasons"])),
                                          "    Einsum 1: 'Einsum' cannot be accelerated by OstrelA0 yet",
                                          "    Relu 1: " + next(iter(why["reasons"]))], tool.stdout


def test_the_search_warns_of_tensors_without_a_finite_value_in_every_call(capfd):
    # Its calibration's warning is the call's own, among its warnings and lines: not printed on stdout beside Python's,
    # nor once a process only.
    samples = masked_samples([[-np.inf] * 4] * 6)
    evaluation = masked_samples([[0, -1, -2, 0]] * 8)
    said = ("warning: the calibration gives no range for 3 float tensors whose values were all infinite or NaN in each "
            "sample collected, which stay float")
    for _ in range(2):
        found = q.search_keep_float(MASKED_ON_NPU, samples, evaluation=evaluation)
        assert [w for w in found["warnings"] if w.startswith(said)] == found["warnings"][:1], found["warnings"]
        assert "  " + found["warnings"][0] in found["lines"], found["lines"]
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("mode", ["nearest", "cubic"])  # a native Resize, and one left to ONNX Runtime
def test_an_empty_constant_needs_no_range(mode):
    # Resize at opset 11 with its roi an empty Constant, as opset 11 exports write it.
    nodes = [helper.make_node("Constant", [], ["roi"], value=helper.make_tensor("roi_value", TensorProto.FLOAT, [0], [])),
             helper.make_node("Constant", [], ["scales"],
                              value=helper.make_tensor("scales_value", TensorProto.FLOAT, [4], [1, 1, 2, 2])),
             helper.make_node("Resize", ["x", "roi", "scales"], ["y"], mode=mode)]
    graph = helper.make_graph(nodes, "g", [float_info("x", [1, 1, 2, 2])], [float_info("y", [1, 1, 4, 4])],
                              value_info=[float_info("roi", [0]), float_info("scales", [4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    model = model.SerializeToString()
    for method in [CM.MIN_MAX_ASYM, CM.ENTROPY_SYM, CM.PERCENTILE_ASYM]:
        calibrator = q.Calibrator(model, method)
        calibrator.collect_data([[np.random.default_rng(0).random((1, 1, 2, 2), np.float32)]])
        ranges = calibrator.compute_range()
        assert set(ranges) == {"x", "scales", "y"}
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            dot = q.quantize(model, ranges)._to_dot()
    if mode == "cubic":  # roi is a tensor of the graph: a range given for it anyway changes nothing
        assert q.quantize(model, {**ranges, "roi": (0.0, 1.0)})._to_dot() == dot


def test_complete_ranges_quantize_without_a_warning():
    assert quantize_warnings(FULL) == []


@pytest.mark.parametrize("ranges, left_out", [
    ({}, "3 float tensors of the model, which stay float: 'x', 'y', 'z'"),
    ({"x": (-1.0, 1.0), "y": (0.0, 1.0)}, "1 float tensor of the model, which stays float: 'z'"),  # the output
    ({"x": (-1.0, 1.0), "z": (-1.0, 0.0)}, "1 float tensor of the model, which stays float: 'y'"),  # a middle tensor
])
def test_tensors_without_a_range_are_named(ranges, left_out):
    assert quantize_warnings(ranges) == ["tensor_name_to_range gives no range for " + left_out]


def test_names_the_model_lacks_are_named_whatever_their_range():
    assert quantize_warnings({**FULL, "nowhere": (0.0, 1.0), "also": (1.0, -1.0), "nan": (np.nan, 1.0)}) == [
        "tensor_name_to_range names 3 tensors the model does not have, which are ignored: 'also', 'nan', 'nowhere'"]


def test_a_silu_s_sigmoid_output_is_a_tensor_of_the_model():
    # y = x * Sigmoid(x): the rewrite to one SiLU removes 's', which the model has all the same.
    model = model_bytes([helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Mul", ["x", "s"], ["y"])],
                        [float_info("x", [1, 3])], [float_info("y", [1, 3])])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, {"x": (-1.0, 1.0), "s": (0.0, 1.0), "y": (-0.3, 0.8)})
    assert [str(w.message) for w in caught] == []


def test_an_output_that_nothing_reads_is_a_tensor_of_the_model():
    # Split's second part is read by nothing: the Calibrator gives it a range like every node output, and quantize
    # said the model did not have it ("names 1 tensor(s) the model does not have, which are ignored: 'b'").
    model = model_bytes([helper.make_node("Split", ["x"], ["a", "b"], axis=1), helper.make_node("Relu", ["a"], ["y"])],
                        [float_info("x", [1, 4])], [float_info("y", [1, 2])],
                        [float_info("a", [1, 2]), float_info("b", [1, 2])])
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    calibrator.collect_data([[np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]])
    ranges = calibrator.compute_range()
    assert set(ranges) == {"x", "a", "b", "y"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, ranges)
    assert [str(w.message) for w in caught] == []
    # A name of no tensor is still said.
    with pytest.warns(UserWarning, match="^tensor_name_to_range names 1 tensor the model does not have, which is "
                                         "ignored: 'nowhere'$"):
        q.quantize(model, {**ranges, "nowhere": (0.0, 1.0)})


def test_an_initializer_is_a_tensor_of_the_model():
    # 'k' scales x (a weight the quantization reads), 'shape' (int64) is a Reshape's target, and 'spare' is read by
    # nothing: ranges named for them were said to be of tensors the model does not have.
    model = model_bytes([helper.make_node("Mul", ["x", "k"], ["m"]), helper.make_node("Reshape", ["m", "shape"], ["y"])],
                        [float_info("x", [1, 4])], [float_info("y", [2, 2])], [float_info("m", [1, 4])],
                        [numpy_helper.from_array(np.full((1, 4), 0.5, np.float32), "k"),
                         numpy_helper.from_array(np.array([2, 2], np.int64), "shape"),
                         numpy_helper.from_array(np.zeros(3, np.float32), "spare")])
    ranges = {"x": (-1.0, 1.0), "m": (-0.5, 0.5), "y": (-0.5, 0.5)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, {**ranges, "k": (0.5, 0.5), "shape": (2.0, 2.0), "spare": (0.0, 0.0), "nowhere": (0.0, 1.0)})
    assert [str(w.message) for w in caught] == [
        "tensor_name_to_range names 1 tensor the model does not have, which is ignored: 'nowhere'"]


def test_a_range_of_a_tensor_inside_an_if_is_said_to_be_of_a_graph_that_stays_float():
    # 't' is the then-branch's, which runs on ONNX Runtime in float with the If: its range is ignored, and quantize
    # said the model did not have it.
    then = helper.make_graph([helper.make_node("Relu", ["x"], ["t"])], "then", [], [float_info("t", [1, 4])])
    other = helper.make_graph([helper.make_node("Neg", ["x"], ["e"])], "else", [], [float_info("e", [1, 4])])
    model = model_bytes([helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
                         helper.make_node("Greater", ["m", "m"], ["c"]),
                         helper.make_node("If", ["c"], ["y"], name="pick", then_branch=then, else_branch=other)],
                        [float_info("x", [1, 4])], [float_info("y", [1, 4])])
    ranges = {"x": (-1.0, 1.0), "m": (-1.0, 1.0), "y": (-1.0, 1.0)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, {**ranges, "t": (0.0, 1.0), "nowhere": (0.0, 1.0)})
    assert [str(w.message) for w in caught] == [
        "tensor_name_to_range names 1 tensor the model does not have, which is ignored: 'nowhere'",
        "tensor_name_to_range names 1 tensor inside the graphs of If, Loop or Scan nodes, which run on ONNX Runtime "
        "in float with their node, so their ranges are ignored: 't' (inside node 'pick' (If))"]


def test_ranges_of_a_loop_bodys_own_values_are_said_to_be_inside_the_loop():
    # The body's input 'v', its node's output 'vo' and its own initializer 'kb' (deeper: inside an If in the body) are
    # the Loop's; 'kb' was said to be a tensor the model does not have.
    info = lambda n, t, d: helper.make_tensor_value_info(n, t, d)
    branch = lambda out: helper.make_graph([helper.make_node("Mul", ["v", "kb"], [out])], out, [], [float_info(out, [1, 4])],
                                           initializer=[numpy_helper.from_array(np.full((1, 4), 0.5, np.float32), "kb")])
    body = helper.make_graph([helper.make_node("If", ["c"], ["vo"], then_branch=branch("t"), else_branch=branch("e")),
                              helper.make_node("Identity", ["c"], ["co"])],
                             "body", [info("i", TensorProto.INT64, []), info("c", TensorProto.BOOL, []), float_info("v", [1, 4])],
                             [info("co", TensorProto.BOOL, []), float_info("vo", [1, 4])])
    model = model_bytes([helper.make_node("Relu", ["x"], ["r"]),
                         helper.make_node("Loop", ["n", "", "r"], ["y"], body=body, name="loop")],
                        [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                        initializers=[numpy_helper.from_array(np.array(2, np.int64), "n")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, {"x": (-1.0, 1.0), "r": (0.0, 1.0), "y": (0.0, 1.0), "kb": (0.0, 1.0), "v": (0.0, 1.0),
                           "vo": (0.0, 1.0)})
    assert [str(w.message) for w in caught] == [
        "tensor_name_to_range names 3 tensors inside the graphs of If, Loop or Scan nodes, which run on ONNX Runtime "
        "in float with their node, so their ranges are ignored: 'kb' (inside node 'loop' (Loop)), 'v' (inside node "
        "'loop' (Loop)), 'vo' (inside node 'loop' (Loop))"]


def test_a_constants_range_is_left_alone():
    # y = x + w, w an initializer: nothing is made of a range given for w, a reversed one included.
    model = model_bytes([helper.make_node("Add", ["x", "w"], ["y"])], [float_info("x", [1, 3])], [float_info("y", [1, 3])],
                        initializers=[helper.make_tensor("w", TensorProto.FLOAT, [1, 3], [1.0, 2.0, 3.0])])
    ranges = {"x": (-1.0, 1.0), "y": (0.0, 4.0)}
    dot = q.quantize(model, ranges)._to_dot()
    for w in [(1.0, -1.0), (np.nan, 1.0), (0.0, np.inf)]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert q.quantize(model, {**ranges, "w": w})._to_dot() == dot


def test_warnings_as_errors_raise():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            q.quantize(CHAIN, {})


# y = Relu(x), and x's shape as an int64 output of its own, computed from x (not folded).
WITH_SHAPE = model_bytes([helper.make_node("Relu", ["x"], ["y"], name="relu"), helper.make_node("Shape", ["x"], ["s"], name="shape")],
                         [float_info("x", [1, 3])], [float_info("y", [1, 3]), helper.make_tensor_value_info("s", TensorProto.INT64, [2])])


# y = Relu(x) given out as float16 by a Cast.
FLOAT16_OUT = model_bytes([helper.make_node("Relu", ["x"], ["r"]),
                           helper.make_node("Cast", ["r"], ["h"], name="cast", to=TensorProto.FLOAT16)],
                          [float_info("x", [1, 3])], [helper.make_tensor_value_info("h", TensorProto.FLOAT16, [1, 3])])


@pytest.mark.parametrize("case", ["written", "input", "float16"])
def test_a_range_for_a_tensor_not_float32_names_it_after_the_fixed_text(case):
    """The fixed text (the tensor's record and ' should be f32.') comes first; after it, in the same message, which
    tensor, the ONNX node that writes it, and to leave it out, where the record was all that was said outermost."""
    why = "float tensors take a range (integer tensors are not quantized)"
    if case == "input":
        m = model_bytes([helper.make_node("Cast", ["k"], ["kf"], name="cast", to=TensorProto.FLOAT),
                         helper.make_node("Add", ["x", "kf"], ["y"], name="add")],
                        [float_info("x", [1, 3]), helper.make_tensor_value_info("k", TensorProto.INT32, [1, 3])],
                        [float_info("y", [1, 3])])
        ranges, name, type_, writer = {"x": (0.0, 1.0), "kf": (0.0, 3.0), "y": (0.0, 4.0), "k": (0.0, 3.0)}, "k", "Int32", \
            "the model takes as an input"
    elif case == "written":
        m, ranges, name, type_, writer = WITH_SHAPE, {"x": (-1.0, 1.0), "y": (0.0, 1.0), "s": (0.0, 3.0)}, "s", "Int64", \
            "node 'shape' (Shape) gives it"
    else:
        m, ranges, name, type_, writer = FLOAT16_OUT, {"x": (-1.0, 1.0), "r": (0.0, 1.0), "h": (0.0, 1.0)}, "h", \
            "Float16", "node 'cast' (Cast) gives it"
        why = "float32 tensors take a range (a Float16 tensor is not quantized)"
    with pytest.raises(RuntimeError) as refused:
        q.quantize(m, ranges)
    said = str(refused.value)
    assert said.startswith("Tensor { ") and " should be f32. " in said, said
    assert said.split(" should be f32. ", 1)[1] == (
        "The ranges give a range to tensor '%s', which %s as %s: only %s, so leave it out of the ranges"
        % (name, writer, type_, why))
    del ranges[name]
    q.quantize(m, ranges)
