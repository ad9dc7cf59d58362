"""Models whose matrix products take their weights from initializers: the weights' reshapes and
transpositions fold into constants, so every calibration method quantizes them."""
import re

import numpy as np
import onnx
import pytest
from onnx import helper

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

from test_calibrator import model_bytes, float_info

ALL_METHODS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM",
               "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]


def weight(name, shape, seed):
    rng = np.random.default_rng(seed)
    return onnx.numpy_helper.from_array((rng.standard_normal(shape) * 0.1).astype(np.float32), name)


# x [8, 64] -> Gemm with w [64, 32] and b [32] -> y [8, 32].
ONE_GEMM = model_bytes(
    [helper.make_node("Gemm", ["x", "w", "b"], ["y"])],
    [float_info("x", [8, 64])], [float_info("y", [8, 32])], [],
    [weight("w", [64, 32], 1), weight("b", [32], 2)])

# x [8, 64] -> Gemm -> Relu -> Gemm (transposed weight) -> Sigmoid -> Gemm -> y [8, 10].
THREE_LAYERS = model_bytes(
    [helper.make_node("Gemm", ["x", "w1", "b1"], ["h1"]),
     helper.make_node("Relu", ["h1"], ["a1"]),
     helper.make_node("Gemm", ["a1", "w2", "b2"], ["h2"], transB=1),
     helper.make_node("Sigmoid", ["h2"], ["a2"]),
     helper.make_node("Gemm", ["a2", "w3", "b3"], ["y"], alpha=0.5, beta=2.0)],
    [float_info("x", [8, 64])], [float_info("y", [8, 10])],
    [float_info("h1", [8, 48]), float_info("a1", [8, 48]), float_info("h2", [8, 24]), float_info("a2", [8, 24])],
    [weight("w1", [64, 48], 3), weight("b1", [48], 4), weight("w2", [24, 48], 5), weight("b2", [24], 6),
     weight("w3", [24, 10], 7), weight("b3", [10], 8)])


def kinds_of(dot):
    return sorted(re.findall(r"O\d+\] ([A-Za-z0-9_]+)", dot))


def calibrated(model, method):
    calibrator = q.Calibrator(model, getattr(CM, method))
    rng = np.random.default_rng(0)
    calibrator.collect_data([[rng.standard_normal((8, 64)).astype(np.float32)] for _ in range(3)])
    return calibrator.compute_range()


@pytest.mark.parametrize("model, convolutions", [(ONE_GEMM, 1), (THREE_LAYERS, 3)], ids=["one_gemm", "three_layers"])
@pytest.mark.parametrize("method", ALL_METHODS)
def test_initializer_weights_fold_and_quantize(model, convolutions, method):
    graph = q.quantize(model, calibrated(model, method))
    dot = graph._to_dot()
    kinds = kinds_of(dot)
    # Every product became a quantized 1x1 convolution over folded constant weights: no
    # transposition is left, and no float tensor other than the graph's ends lacks data.
    assert kinds.count("Conv2d") == convolutions
    assert "Transpose" not in kinds
    assert "Gemm" not in kinds and "MatMul" not in kinds
    unfilled_floats = re.findall(r'tensor_\d+ \[label="T\d+\] (?!in#|out#)\\lf32\\l[^"]*no buffer', dot)
    assert unfilled_floats == [], unfilled_floats
    data = bytes(graph)
    assert data[0:3] == b"dfg" and bytes(graph) == data
