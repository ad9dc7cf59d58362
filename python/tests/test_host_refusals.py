"""An operator the NPU takes but the host model cannot compute (a transposed convolution with dilations 2):
the main job warns when it quantizes, naming the ONNX node, and run_on_host and npu_eval name it when they fail."""
import os
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR

REASON = "TODO: transpose conv dilation HeightWidth { height: 2, width: 2 }"


def dilated_model():
    """x -> Relu -> ConvTranspose 'up' (dilations 2, a 3x3 filter) -> Relu -> z: the Relus fuse into the operators
    around them, so the transposed convolution's output is named after the last Relu's."""
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    w = numpy_helper.from_array(np.random.default_rng(0).random((2, 3, 3, 3), dtype=np.float32) - 0.5, "w")
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("ConvTranspose", ["r", "w"], ["y"], name="up", dilations=[2, 2]),
             helper.make_node("Relu", ["y"], ["z"], name="relu2")]
    graph = helper.make_graph(nodes, "g", [f("x", [1, 2, 5, 5])], [f("z", [1, 3, 9, 9])], initializer=[w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


@pytest.fixture(scope="module")
def quantized():
    model = dilated_model().SerializeToString()
    x = np.random.default_rng(1).random((1, 2, 5, 5), dtype=np.float32)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x]])
    return model, calibrator.compute_range(), x


def test_the_host_refusal_names_the_node_and_run_on_host_says_what_keeps_it_on_onnx_runtime(quantized):
    model, ranges, x = quantized
    with pytest.warns(UserWarning, match="the host model cannot compute operator Conv2dTranspose"):
        graph = q.quantize(model, ranges)
    [refusal] = q._host_refusals(graph)
    assert (refusal["kind"], refusal["node"], refusal["op_type"], refusal["reason"], refusal["keep"]) == (
        "Conv2dTranspose", "up", "ConvTranspose", REASON, "up"), refusal
    assert "ONNX node 'up', ConvTranspose" in refusal["line"] and REASON in refusal["line"], refusal
    assert refusal["line"].endswith("--keep-float up keeps it on ONNX Runtime"), refusal
    with pytest.raises(RuntimeError) as failure:
        q.run_on_host(graph, [x])
    # The calculator's text stays outermost; the cause names the node, the remedy and, last, the kernel's text.
    assert str(failure.value).startswith("calculating operator#") and str(failure.value).endswith(" failed.")
    cause = str(failure.value.__cause__)
    assert "(ONNX node 'up', ConvTranspose), which the host model cannot compute" in cause, cause
    assert "keep_float=['up'] keeps it on ONNX Runtime" in cause and cause.endswith(": " + REASON), cause
    # evaluate, which runs the graph on the host, fails with the same words.
    with pytest.raises(RuntimeError, match=r"\(ONNX node 'up', ConvTranspose\), which the host model cannot compute "
                                           r"\(quantize_keeping_float with keep_float=\['up'\] keeps it on ONNX Runtime\)"):
        q.evaluate(graph, model, [[x]])
    # Kept on ONNX Runtime as advised, the graph runs on the host.
    kept = q.quantize_keeping_float(model, ranges, ["up"])
    assert q._host_refusals(kept) == []
    [z] = q.run_on_host(kept, [x])
    assert z.shape == (1, 3, 9, 9)


def lone_model():
    """x -> ConvTranspose 'up' (dilations 2) -> y, as bytes without inferred shapes beyond the declared ones."""
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    w = numpy_helper.from_array(np.random.default_rng(2).random((2, 3, 3, 3), dtype=np.float32) - 0.5, "w")
    graph = helper.make_graph([helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="up", dilations=[2, 2])], "g",
                              [f("x", [1, 2, 5, 5])], [f("y", [1, 3, 9, 9])], initializer=[w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


@pytest.mark.parametrize("model", [lambda: dilated_model().SerializeToString(), lambda: lone_model().SerializeToString()],
                         ids=["between Relus", "alone"])
def test_quantize_warns_naming_the_node_and_run_on_host_names_it_in_its_cause(model):
    model = model()
    x = np.random.default_rng(1).random((1, 2, 5, 5), dtype=np.float32)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[x]])
    ranges = calibrator.compute_range()
    made = {}
    for name, quantize in [("quantize", lambda: q.quantize(model, ranges)),
                           ("keeping nothing", lambda: q.quantize_keeping_float(model, ranges, []))]:
        with pytest.warns(UserWarning) as caught:
            made[name] = quantize()
        [warning] = [str(w.message) for w in caught if "host model cannot compute" in str(w.message)]
        assert "(ONNX node 'up', ConvTranspose): " + REASON in warning, warning
        assert warning.endswith("quantize_keeping_float with keep_float=['up'] keeps it on ONNX Runtime"), warning
    with pytest.raises(RuntimeError) as failure:
        q.run_on_host(made["quantize"], [x])
    assert str(failure.value).startswith("calculating operator#") and str(failure.value).endswith(" failed.")
    cause = str(failure.value.__cause__)
    assert "(ONNX node 'up', ConvTranspose), which the host model cannot compute (quantize_keeping_float with " \
           "keep_float=['up'] keeps it on ONNX Runtime): " + REASON == cause[cause.index("(ONNX node"):], cause
    # Kept as the warning says, no word and a host run.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept = q.quantize_keeping_float(model, ranges, ["up"])
    assert q.run_on_host(kept, [x])[0].shape == (1, 3, 9, 9)


def test_the_main_job_warns_when_it_quantizes_and_npu_eval_names_the_node(tmp_path):
    path = tmp_path / "dilated.onnx"
    onnx.save(dilated_model(), str(path))
    job = [sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path), "--out", str(tmp_path / "out"),
           "--samples", "2", "--methods", "MIN_MAX_ASYM"]
    run = subprocess.run(job + ["--eval", "--eval-samples", "2"], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    warnings = [line for line in run.stderr.splitlines() if line.startswith("warning: the host model cannot compute")]
    assert len(warnings) == 1, run.stderr
    assert "operator Conv2dTranspose" in warnings[0] and "(ONNX node 'up', ConvTranspose)" in warnings[0], warnings
    assert REASON in warnings[0] and warnings[0].endswith("--keep-float up keeps it on ONNX Runtime"), warnings
    # The files are written; the evaluation fails the method with the node and the remedy named.
    assert (tmp_path / "out" / "dilated.min_max_asym.dfg").exists()
    failed = [line for line in run.stdout.splitlines() if line.startswith("MIN_MAX_ASYM: failed: ")]
    assert len(failed) == 1, run.stdout
    assert "(ONNX node 'up', ConvTranspose), which the host model cannot compute (--keep-float up keeps it on " \
           "ONNX Runtime): " + REASON in failed[0], failed
    assert run.returncode == 1 and run.stderr.splitlines()[-1] == \
        "error: the evaluation failed (npu_eval's report is above)", run.stderr
    kept = subprocess.run(job + ["--keep-float", "up", "--eval", "--eval-samples", "2"], capture_output=True,
                          text=True, env=dict(os.environ), timeout=300)
    assert kept.returncode == 0 and "cannot compute" not in kept.stdout + kept.stderr, kept.stdout + kept.stderr
