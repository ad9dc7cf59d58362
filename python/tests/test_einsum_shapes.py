"""Einsum models, whose output dims ONNX's own inference leaves open, through calibration, quantization and the host run."""
import numpy as np
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q

# As transformers export them: attention scores, batched products, dots, transposes, ellipses, diagonals and
# traces, implicit outputs (those of upper-case letters once crashed ONNX's inference).
EQUATIONS = {
    "bhid,bhjd->bhij": [(1, 2, 3, 4), (1, 2, 5, 4)],
    "bij,bjk->bik": [(2, 3, 4), (1, 4, 5)],
    "i,i->": [(4,), (4,)],
    "ij->ji": [(3, 4)],
    "...ij,...jk->...ik": [(2, 1, 3, 4), (2, 5, 4, 2)],
    "...ii->...i": [(2, 3, 3)],
    "ii": [(3, 3)],
    "ij,jk": [(3, 4), (4, 5)],
    "bA,Ac": [(3, 4), (4, 5)],
    # An upper-case letter used once, which ONNX Runtime 1.13 refuses in the implicit form: it runs
    # in the explicit one, upper case ordered first as numpy orders it.
    "iJ": [(2, 3)],
    "Ab,bc": [(2, 3), (3, 4)],
    "Ba,ab": [(2, 3), (3, 2)],
    "...Ji": [(2, 3, 4)],
    "ij,jk,kl->il": [(2, 3), (3, 4), (4, 2)],
}


def einsum_model(equation, shapes):
    names = ["x%d" % k for k in range(len(shapes))]
    graph = helper.make_graph(
        [helper.make_node("Einsum", names, ["e"], equation=equation, name="einsum"), helper.make_node("Relu", ["e"], ["y"])],
        "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s)) for n, s in zip(names, shapes)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("equation", list(EQUATIONS))
def test_an_einsum_of_static_inputs_calibrates_quantizes_and_runs_as_onnx_runtime_runs_it(equation):
    shapes = EQUATIONS[equation]
    model = einsum_model(equation, shapes)
    rng = np.random.default_rng(3)
    samples = [[rng.standard_normal(s).astype(np.float32) for s in shapes] for _ in range(2)]
    given = model.SerializeToString()
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data(samples)
    graph = q.quantize(model, calibrator.compute_range())
    assert q.placement(graph).on_host["Einsum"]["count"] == 1
    assert model.SerializeToString() == given  # the user's model keeps its own equation
    want = np.maximum(np.einsum(equation, *samples[0]), 0)
    [reference] = q.run_float(model, [samples[0]])[0]
    [got] = q.run_on_host(graph, samples[0])
    assert reference.shape == got.shape == want.shape
    np.testing.assert_allclose(reference, want, rtol=1e-5, atol=1e-5)
    # Relu's output is quantized to 8 bits over the calibrated range.
    np.testing.assert_allclose(got, reference, atol=(reference.max() + 1e-3) / 50)


def test_an_einsum_whose_equation_does_not_fit_its_inputs_is_refused_for_its_open_shape():
    model = einsum_model("bij,bjk->bik", [(2, 3, 4), (3, 4, 5)])
    with pytest.raises(RuntimeError, match="tensor 'e' \\(the output of node 'einsum' \\(Einsum\\)\\).* keeps the shape "
                                           "\\[\\?, \\?, \\?\\] with every input's shape static: .*calibration needs static shapes"):
        q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)


def test_an_implicit_einsum_beyond_the_lower_case_runs_in_a_loop_body_and_as_a_constant():
    # ONNX Runtime runs the Loop whole (its body with it) and folds the Einsum of a weight.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    body = helper.make_graph(
        [helper.make_node("Identity", ["c"], ["c_out"]), helper.make_node("Einsum", ["x"], ["e"], equation="iJ")],
        "body", [helper.make_tensor_value_info("i", TensorProto.INT64, []), helper.make_tensor_value_info("c", TensorProto.BOOL, [])],
        [helper.make_tensor_value_info("c_out", TensorProto.BOOL, []), helper.make_tensor_value_info("e", TensorProto.FLOAT, [3, 2])])
    w = np.arange(6, dtype=np.float32).reshape(3, 2)
    graph = helper.make_graph(
        [helper.make_node("Loop", ["n", "t"], ["scan"], body=body, name="loop"),
         helper.make_node("Einsum", ["w"], ["we"], equation="Ab", name="weight"),
         helper.make_node("Squeeze", ["scan", "zero"], ["s"]), helper.make_node("Add", ["s", "we"], ["y"])],
        "g", [x], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 2])],
        [helper.make_tensor("n", TensorProto.INT64, [], [1]), helper.make_tensor("t", TensorProto.BOOL, [], [True]),
         helper.make_tensor("zero", TensorProto.INT64, [1], [0]), helper.make_tensor("w", TensorProto.FLOAT, [3, 2], w.ravel())])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    sample = [np.random.default_rng(5).standard_normal((2, 3)).astype(np.float32)]
    want = np.einsum("iJ", sample[0]) + w
    [reference] = q.run_float(model, [sample])[0]
    np.testing.assert_allclose(reference, want, rtol=1e-6, atol=1e-6)
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([sample])
    [got] = q.run_on_host(q.quantize(model, calibrator.compute_range()), sample)
    np.testing.assert_allclose(got, reference, atol=(np.abs(reference).max() + 1e-3) / 50)
