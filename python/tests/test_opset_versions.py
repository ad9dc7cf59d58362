"""One model written at several opsets goes through the same way: the same operators on the NPU and, where ONNX
Runtime computes the same, the same host-run bytes."""
import json
import pathlib
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper, version_converter

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR


def conv_upsample(opset):
    """Conv -> Upsample (nearest, by 2) as an exporter writes it at opset 7 (scales attribute) or 9 (scales input)."""
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.uniform(-0.5, 0.5, [4, 3, 3, 3]).astype(np.float32), "w")]
    if opset >= 9:
        up = helper.make_node("Upsample", ["c", "s"], ["y"], mode="nearest")
        inits.append(numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "s"))
    else:
        up = helper.make_node("Upsample", ["c"], ["y"], mode="nearest", scales=[1.0, 1.0, 2.0, 2.0])
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), up], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 16, 16])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 4
    return model


def through(model):
    """(operators on the NPU, on ONNX Runtime, the host run's bytes) of the folded model."""
    folded = onnx.shape_inference.infer_shapes(onnx.load_from_string(q.fold_onnx_constants(model.SerializeToString())))
    rng = np.random.default_rng(0)
    samples = [[rng.uniform(-1, 1, [1, 3, 8, 8]).astype(np.float32)] for _ in range(3)]
    calibrator = q.Calibrator(folded, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data(samples[:2])
    graph = q.quantize(folded, calibrator.compute_range())
    placed = q.placement(graph, folded=True)
    return dict(placed.on_npu), dict(placed.on_host), q.run_on_host(graph, samples[2])[0].tobytes()


# (how the model is written, at which opset): as an exporter writes it, or through ONNX's version converter.
ROWS = [("written", 7), ("written", 8), ("written", 9), ("converted", 10), ("converted", 13), ("converted", 17)]


@pytest.fixture(scope="module")
def at_opset_10():
    return through(version_converter.convert_version(conv_upsample(7), 10))


@pytest.mark.parametrize("form,opset", ROWS, ids=["%s at %d" % r for r in ROWS])
def test_an_upsample_runs_on_the_npu_at_every_opset(form, opset, at_opset_10):
    model = conv_upsample(opset) if form == "written" else version_converter.convert_version(conv_upsample(7), opset)
    on_npu, on_host, host = through(model)
    assert on_host == {}
    assert on_npu == at_opset_10[0] and "Resize" in on_npu
    assert host == at_opset_10[2]


def test_the_opset_sweep_finds_each_opset_going_through_as_the_model_written(tmp_path):
    # Two of its models over the opsets the converter takes them to: every one a pass, none a finding.
    out = tmp_path / "sweep.jsonl"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "opset_sweep.py"), "--only",
                          "upsample_scales,if_branch_forms", "--opsets", "7-11", "--out", str(out), "--tools",
                          str(pathlib.Path(q.__file__).resolve().parents[1] / "tools")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    records = {(r["model"], r["opset"]): r["class"] for r in map(json.loads, out.read_text().splitlines())}
    assert {k: c for k, c in records.items() if k[0] == "upsample_scales"} == {
        ("upsample_scales", v): "passes" for v in range(7, 12)}
    # The converter takes no Upsample of an input's scales down to opset 8: listed as skipped, not ours.
    assert records[("if_branch_forms", 8)] == "skipped" and records[("if_branch_forms", 10)] == "passes"
