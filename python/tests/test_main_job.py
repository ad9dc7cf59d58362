"""The main job script over a small model: one IR file and one drawing per method, and a summary."""
import os
import re
import subprocess
import sys

import onnx

from conftest import NODE_TESTS, SOURCE_DIR, qlinear_conv_model


def test_main_job_writes_one_file_pair_per_method(tmp_path):
    model = NODE_TESTS / "test_conv_with_strides_padding" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM"],
                         capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "model.min_max_asym.dfg", "model.min_max_asym.dot", "model.percentile_sym.dfg", "model.percentile_sym.dot"]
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


def test_main_job_evaluates_the_quantized_graphs(tmp_path):
    model = NODE_TESTS / "test_sigmoid" / "model.onnx"
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(model), "--out",
                          str(tmp_path), "--samples", "2", "--methods", "MIN_MAX_ASYM,PERCENTILE_SYM", "--eval",
                          "--eval-samples", "3"], capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 calibration and 3 evaluation samples (generated)" in run.stdout
    figures = [line for line in run.stdout.splitlines() if line.startswith("  output ")]
    assert len(figures) == 2, run.stdout
    assert all(" dB, max abs error " in line and "; float output in [" in line for line in figures), figures
    assert run.stdout.splitlines()[-1].startswith("best method by SQNR: output '"), run.stdout
    for method in ("MIN_MAX_ASYM", "PERCENTILE_SYM"):
        line = next(line for line in run.stdout.splitlines() if line.startswith(method + ": 2 ranges, calibrated"))
        # The plan is timed apart from the runs it serves.
        assert re.fullmatch(method + r": 2 ranges, calibrated in [0-9.]+ s; quantized in [0-9.]+ s; "
                            r"planned in [0-9.]+ s; host run in [0-9.]+ s", line), line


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
