"""A transposed convolution with dilations 2, which the NPU takes but the host model cannot compute: the import
leaves it to ONNX Runtime with its reason, so that the quantized graph runs on the host and npu_eval and the main
job evaluate it (each failed naming the node and the keep-float remedy)."""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, quantized_whole

REASON = "'ConvTranspose' with the dilation (H: 2, W: 2) cannot be accelerated yet: only with dilation 1"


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
def test_the_dilated_transposed_convolution_runs_on_onnx_runtime_with_its_reason(model):
    model = model()
    x = np.random.default_rng(1).random((1, 2, 5, 5), dtype=np.float32)
    graph = quantized_whole(model, x)
    # The placement counts the reason with its numbers in place holders.
    assert q.placement(graph).on_host["ConvTranspose"] == {"count": 1, "reasons": {
        "'ConvTranspose' with the dilation (H: <n>, W: <n>) cannot be accelerated yet: only with dilation <n>": 1}}
    [z] = q.run_on_host(graph, [x])
    np.testing.assert_allclose(z, q.run_float(model, [[x]])[0][0], atol=0.05)


def test_the_main_job_evaluates_it_without_a_remedy(tmp_path):
    path = tmp_path / "dilated.onnx"
    onnx.save(dilated_model(), str(path))
    job = [sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), str(path), "--out", str(tmp_path / "out"),
           "--samples", "2", "--methods", "MIN_MAX_ASYM", "--eval", "--eval-samples", "2"]
    run = subprocess.run(job, capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert run.returncode == 0 and "cannot compute" not in run.stdout + run.stderr, run.stdout + run.stderr
    assert REASON in run.stdout + run.stderr, run.stdout + run.stderr
