"""Settings other than the defaults, alone and in the pairs that interact, through the module, npu_eval and the
environment: each row is taken with the right numbers, or refused with a text that names what to change."""
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, npu_eval_program

CM = q.CalibrationMethod
ALL_METHODS = [CM.MIN_MAX_ASYM, CM.MIN_MAX_SYM, CM.ENTROPY_ASYM, CM.ENTROPY_SYM, CM.PERCENTILE_ASYM,
               CM.PERCENTILE_SYM, CM.MSE_ASYM, CM.MSE_SYM, CM.SQNR_ASYM, CM.SQNR_SYM]


def depthwise_relu6(bias):
    """x [1, 4, 8, 8] -> depthwise Conv 3x3 -> Clip(0, 6) -> y: the Clip fuses into the convolution, which then writes
    y's codes from x's directly. A bias of -100 makes y 0 on every sample."""
    rng = np.random.default_rng(0)
    w = rng.normal(size=(4, 1, 3, 3)).astype(np.float32) * np.arange(1, 5, dtype=np.float32).reshape(4, 1, 1, 1)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], group=4, pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("Clip", ["c", "lo", "hi"], ["y"], name="clip")]
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.asarray(bias, np.float32), "b"),
             numpy_helper.from_array(np.array(0, np.float32), "lo"), numpy_helper.from_array(np.array(6, np.float32), "hi")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    return onnx.shape_inference.infer_shapes(model).SerializeToString()


MODEL = depthwise_relu6(np.random.default_rng(1).normal(size=4))
DEAD = depthwise_relu6(np.full(4, -100.0))
SAMPLES = [[np.random.default_rng(k).normal(size=(1, 4, 8, 8)).astype(np.float32)] for k in range(4)]


def ranges_of(method, percentage=None, model=MODEL, samples=SAMPLES[:2]):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a percentage of 1 or less warns; the rows look at what it gives
        calibrator = q.Calibrator(model, method, percentage)
    calibrator.collect_data(samples)
    return calibrator.compute_range()


def lowest_sqnr(graph, model=MODEL, samples=SAMPLES):
    worst = math.inf
    runs = q.run_float(model, samples)
    assert len(runs) == len(samples)
    for sample, floats in zip(samples, runs):
        outputs = q.run_on_host(graph, sample)
        assert len(outputs) == len(floats)
        for want, got in zip(floats, outputs):
            want, got = np.asarray(want, np.float64), np.asarray(got, np.float64)
            worst = min(worst, 10 * math.log10((want ** 2).sum() / max(((want - got) ** 2).sum(), 1e-300)))
    return worst


def causes(error):
    """The texts of an error and of its causes, outermost first."""
    texts = []
    while error is not None:
        texts.append(str(error))
        error = error.__cause__
    return texts


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the row reads the text
        return " | ".join(causes(error))
    raise AssertionError("no error")


# A range the NPU's requantization cannot join to its neighbour's (a tensor that was 0 on every sample, a range of
# +-1e30 given by hand) is taken by quantize, as the format allows; the host run then fails with the arithmetic's
# overflow, and says which two ranges and what to do.
GAP = "whose steps lie too far apart for the NPU's 32-bit multiplier: calibrate on samples on which both spread their " \
      "values, or give them ranges of like widths"
DEAD_Y = "operator DepthwiseConv2d 'y' requantizes between the ranges of 'y' (0, 0) (its samples held no other value " \
         "than 0) and 'x' "


def row_every_method_with_the_fused_relu6():
    for method in ALL_METHODS:
        ranges = ranges_of(method)
        # A Relu6's output is never negative: a symmetric method that gave it (-6, 6) would spend half its codes.
        assert ranges["y"][0] == 0 and 5.9 < ranges["y"][1] <= 6, (method, ranges["y"])
        assert lowest_sqnr(q.quantize(MODEL, ranges)) > 25, method


def row_percentile_100_holds_every_value():
    values = ranges_of(CM.MIN_MAX_ASYM)
    for method in (CM.PERCENTILE_ASYM, CM.PERCENTILE_SYM):
        ranges = ranges_of(method, 100)
        for name, (lo, hi) in values.items():
            assert ranges[name][0] <= lo and hi <= ranges[name][1], (method, name, ranges[name], (lo, hi))


def row_a_tensor_zero_on_every_sample_is_refused_by_every_run():
    graph = q.quantize(DEAD, ranges_of(CM.MIN_MAX_ASYM, model=DEAD))
    for call in (lambda: q.run_on_host(graph, SAMPLES[0]), lambda: q.evaluate(graph, DEAD, SAMPLES)):
        text = raised(call)
        assert DEAD_Y in text and GAP in text and text.endswith("attempt to multiply with overflow"), text


def row_npu_eval_names_the_ranges_too(tmp_path):
    path = tmp_path / "dead.onnx"
    path.write_bytes(DEAD)
    ran = subprocess.run([npu_eval_program(), str(path), "--methods", "MIN_MAX_SYM", "--calibration", "1",
                          "--evaluation", "1"], capture_output=True, text=True, timeout=300)
    assert ran.returncode == 1, ran.stderr
    assert DEAD_Y in ran.stdout + ran.stderr and GAP in ran.stdout + ran.stderr, ran.stdout + ran.stderr


def row_a_range_given_wide_beyond_its_neighbours():
    graph = q.quantize(MODEL, dict(ranges_of(CM.MIN_MAX_SYM), x=(-1e30, 1e30)))
    text = raised(lambda: q.run_on_host(graph, SAMPLES[0]))
    assert "'x' (-1000000000000000000000000000000, 1000000000000000000000000000000)" in text and GAP in text, text


def row_without_quantize_gives_the_same_numbers():
    ranges = ranges_of(CM.MIN_MAX_SYM)
    # The graph takes x's uint8 codes; run_on_host still takes the model's float32 values and makes them.
    kept, bare = q.quantize(MODEL, ranges), q.quantize(MODEL, ranges, with_quantize=False)
    assert bytes(kept) != bytes(bare)
    for sample in SAMPLES:
        assert [a.tobytes() for a in q.run_on_host(kept, sample)] == [b.tobytes() for b in q.run_on_host(bare, sample)]


def row_a_pixel_output_whose_range_passes_0_to_1_is_said():
    ranges = ranges_of(CM.MIN_MAX_SYM)
    said = "normalized_pixel_outputs lists output 0 'y', whose range (0, 6) passes the 0.0 to 1.0 of pixels: its uint8 " \
           "codes 0 to 255 stand for 0.0 to 1.0, so its values past them come out as 0.0 or 1.0 (codes 0 or 255); list " \
           "only outputs of pixels from 0.0 to 1.0, or leave its position out of the list"
    # Within half a code of the ends a value takes the end's code anyway: nothing to say.
    for y, expected in [((0.0, 6.0), [said]), ((0.0, 1.0), []), ((-0.001, 1.001), [])]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            graph = q.quantize(MODEL, dict(ranges, y=y), normalized_pixel_outputs=[0, 0])
        assert [str(w.message) for w in caught] == expected, y
        if expected:  # as it says: the model's values past 1.0 come out as 1.0
            got, = q.run_on_host(graph, SAMPLES[0])
            want, = q.run_float(MODEL, SAMPLES[:1])[0]
            assert (want > 1.1).any() and (np.asarray(got)[want > 1.1] == 1.0).all()


def row_a_loaded_ranges_file_with_another_percentage_and_keep_float(tmp_path):
    writer = q.Calibrator(MODEL, CM.PERCENTILE_ASYM)  # 99.99
    writer.keep_all_methods()
    writer.collect_data(SAMPLES[:2])
    writer.save_ranges(str(tmp_path / "r"))
    reader = q.Calibrator(MODEL, CM.PERCENTILE_ASYM, 50)
    reader.load_ranges(str(tmp_path / "r"))
    loaded = reader.compute_range()
    assert loaded == ranges_of(CM.PERCENTILE_ASYM, 50)
    for keep in (["clip"], ["conv"], ["c"]):
        assert bytes(q.quantize_keeping_float(MODEL, loaded, keep)) == \
            bytes(q.quantize_keeping_float(MODEL, ranges_of(CM.PERCENTILE_ASYM, 50), keep)), keep


def row_a_tensor_given_out_at_two_places_is_right_at_both():
    # The passes that replace a tensor (no-op removal, deduplication) move the first place that names it; the second
    # must still be computed, and alike.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4, 4])
    shape = numpy_helper.from_array(np.array([1, 4, 4, 4], np.int64), "s")
    relu = helper.make_node("Relu", ["x"], ["r"])
    cases = [(["y", "y"], [relu, helper.make_node("Reshape", ["r", "s"], ["y"])]),
             (["y", "r", "y"], [relu, helper.make_node("Identity", ["r"], ["y"])]),
             (["a", "b", "b"], [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Relu", ["x"], ["b"])])]
    sample = [np.random.default_rng(5).normal(size=(1, 4, 4, 4)).astype(np.float32)]
    for outputs, nodes in cases:
        graph = helper.make_graph(nodes, "g", [x], [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 4, 4])
                                                    for n in outputs], [shape])
        model = onnx.shape_inference.infer_shapes(
            helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])).SerializeToString()
        calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
        calibrator.collect_data([sample])
        got = q.run_on_host(q.quantize(model, calibrator.compute_range()), sample)
        assert len(got) == len(outputs), outputs
        for place, (value, want) in enumerate(zip(got, q.run_float(model, [sample])[0])):
            assert np.abs(np.asarray(value, np.float64) - want).max() < 0.02, (outputs, place)


# What a process computes, hashed: ranges, graph bytes, host outputs and evaluate's lines of four methods.
DIGEST = r"""
import hashlib, sys, warnings
sys.path.insert(0, sys.argv[1])
import test_settings_sweep as t, quorvia_quantizer_impl as q
results, graphs = hashlib.sha256(), hashlib.sha256()
for method in (q.CalibrationMethod.MIN_MAX_ASYM, q.CalibrationMethod.ENTROPY_SYM, q.CalibrationMethod.PERCENTILE_SYM,
               q.CalibrationMethod.MSE_ASYM):
    ranges = t.ranges_of(method)
    graph = q.quantize(t.MODEL, ranges)
    results.update(repr(sorted(ranges.items())).encode())
    graphs.update(bytes(graph))
    for sample in t.SAMPLES:
        results.update(b"".join(a.tobytes() for a in q.run_on_host(graph, sample)))
    results.update(repr([o["line"] for o in q.evaluate(graph, t.MODEL, t.SAMPLES)["outputs"]]).encode())
print(results.hexdigest(), graphs.hexdigest())
"""


def digest_under(variables):
    """(digest of the results, digest of the graphs, stderr) of the script above under `variables`."""
    env = dict(os.environ)
    for name in ("NPU_CPU_LEVEL", "NPU_CALIBRATION_MEMORY", "NPU_COMPILER_CONFIG_PATH"):
        env.pop(name, None)
    env.update(variables)
    ran = subprocess.run([sys.executable, "-c", DIGEST, os.path.dirname(os.path.abspath(__file__))], env=env,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    return (*ran.stdout.split(), ran.stderr)


def row_the_environment_changes_no_result():
    # SINGLE_THREAD_EXECUTOR is read by the zul runtime only, which this script never runs: zul's own tests hold it.
    default = digest_under({})
    assert default[2] == ""
    for variables in ({"NPU_CPU_LEVEL": "portable"}, {"NPU_CPU_LEVEL": "avx2"}, {"NPU_CPU_LEVEL": "simde-avx512"},
                      {"NPU_CALIBRATION_MEMORY": "1"}, {"NPU_CPU_LEVEL": "portable", "NPU_CALIBRATION_MEMORY": "1K"}):
        assert digest_under(variables) == default, variables
    # A level that names none is said once and ignored.
    assert digest_under({"NPU_CPU_LEVEL": "avx1024"}) == (
        *default[:2], "NPU_CPU_LEVEL=avx1024 is not one of portable, avx2, avx512, simde-avx2, simde-avx512: ignored\n")


def row_a_permuted_input_is_fed_in_the_models_order(tmp_path):
    # The graph takes x as NHWC; run_on_host and evaluate still take the model's NCHW arrays, with the same numbers.
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [[0, 2, 3, 1]]\n")
    default, permuted = digest_under({}), digest_under({"NPU_COMPILER_CONFIG_PATH": str(config)})
    assert permuted[0] == default[0] and permuted[1] != default[1] and permuted[2] == ""


# x -> Relu -> y, the graph giving out x at two places; ranges by hand, as the calibration takes no output that is an
# input. Printed: the largest difference from the float run of each output, the graph fed floats and fed codes.
GIVEN_OUT = r"""
import numpy as np, quorvia_quantizer_impl as q
from onnx import TensorProto, helper
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4, 4])
model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x],
                                            [x, helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 4]), x]),
                          opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
sample = [np.random.default_rng(2).uniform(-3, 3, (1, 4, 4, 4)).astype(np.float32)]
for with_quantize in (True, False):
    got = q.run_on_host(q.quantize(model, {"x": (-4.0, 4.0), "y": (0.0, 4.0)}, with_quantize), sample)
    print(*[float(np.abs(np.asarray(g, np.float64) - w).max()) for g, w in zip(got, q.run_float(model, [sample])[0])])
"""


def row_a_permuted_input_the_graph_also_gives_out_comes_out_in_the_models_order(tmp_path):
    # Fed floats, the graph quantizes x; fed codes (u8), it requantizes them: either way every place that gives x out
    # gives it in the model's order, within half of x's step (8 / 255).
    config = tmp_path / "compiler.yaml"
    config.write_text("permute_input: [[0, 2, 3, 1]]\n")
    env = dict(os.environ, NPU_COMPILER_CONFIG_PATH=str(config))
    ran = subprocess.run([sys.executable, "-c", GIVEN_OUT], env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    lines = [[float(v) for v in line.split()] for line in ran.stdout.splitlines()]
    assert len(lines) == 2 and all(len(line) == 3 for line in lines), ran.stdout
    assert all(v < 0.017 for line in lines for v in line), ran.stdout


def row_the_main_job_refuses_an_option_that_would_do_nothing(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(MODEL)
    ran = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path),
                          "--out", str(tmp_path / "out"), "--eval-program", "/bin/true"],
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 2 and ran.stdout == ""
    assert ran.stderr == "error: --eval-program names the npu_eval program that --eval runs: add --eval\n"
    assert not (tmp_path / "out").exists()


ROWS = [row_every_method_with_the_fused_relu6, row_percentile_100_holds_every_value,
        row_a_tensor_zero_on_every_sample_is_refused_by_every_run, row_npu_eval_names_the_ranges_too,
        row_a_range_given_wide_beyond_its_neighbours, row_without_quantize_gives_the_same_numbers,
        row_a_pixel_output_whose_range_passes_0_to_1_is_said,
        row_a_loaded_ranges_file_with_another_percentage_and_keep_float,
        row_a_tensor_given_out_at_two_places_is_right_at_both, row_the_environment_changes_no_result,
        row_a_permuted_input_is_fed_in_the_models_order,
        row_a_permuted_input_the_graph_also_gives_out_comes_out_in_the_models_order,
        row_the_main_job_refuses_an_option_that_would_do_nothing]


@pytest.mark.parametrize("row", ROWS, ids=[r.__name__[len("row_"):] for r in ROWS])
def test_setting(row, tmp_path):
    if "tmp_path" in row.__code__.co_varnames[:row.__code__.co_argcount]:
        row(tmp_path)
    else:
        row()
