"""ONNX's own node-test models (shipped with the onnx package) through the quantize side: calibrate, quantize, host
run against the float run; the models here are ones the tools refused or got wrong."""
import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

NODE_MODELS = pathlib.Path(onnx.__file__).parent / "backend" / "test" / "data" / "node"


def node_inputs(name):
    out = []
    for path in sorted((NODE_MODELS / name / "test_data_set_0").glob("input_*.pb")):
        tensor = TensorProto()
        tensor.ParseFromString(path.read_bytes())
        out.append(numpy_helper.to_array(tensor))
    return out


def quantized_against_float(model, sample):
    """The host run of `model` (calibrated on `sample`) and its float run, output by output."""
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM)
    calibrator.collect_data([sample])
    graph = q.quantize(model, calibrator.compute_range())
    return q.run_on_host(graph, sample), q.run_float(model, [sample])[0]


def sqnr_db(ref, got):
    noise = float(np.sum((ref.astype(np.float64) - got) ** 2))
    return np.inf if noise == 0 else 10 * np.log10(float(np.sum(ref.astype(np.float64) ** 2)) / noise)


# Folding the Slice of a Shape that these take leaves an empty constant as Concat's first input; shape inference took
# its count of values for its rank and refused the folded model ("axis must be in [-rank, rank-1]"), so the tools,
# which fold first, refused these models.
@pytest.mark.parametrize("name", ["test_layer_normalization_2d_axis_negative_2_expanded",
                                  "test_layer_normalization_3d_axis_negative_3_epsilon_expanded",
                                  "test_layer_normalization_4d_axis_negative_4_expanded"])
def test_folded_models_with_an_empty_shape_constant_quantize(name):
    folded = onnx.load_from_string(q.fold_onnx_constants(str(NODE_MODELS / name / "model.onnx")))
    host, floats = quantized_against_float(folded, node_inputs(name))
    assert [h.shape for h in host] == [f.shape for f in floats]
    assert all(30 < sqnr_db(f, h) for f, h in zip(floats, host))


def test_concat_after_an_empty_constant_keeps_the_shape_it_joins():
    # y = Reshape(x, Concat([], Shape(x))): the joined shape is x's own, which the Reshape's output must get.
    nodes = [helper.make_node("Shape", ["x"], ["s"]),
             helper.make_node("Concat", ["none", "s"], ["shape"], axis=0),
             helper.make_node("Reshape", ["x", "shape"], ["r"]),
             helper.make_node("Relu", ["r"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              initializer=[numpy_helper.from_array(np.zeros([0], np.int64), "none")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    host, floats = quantized_against_float(model, [x])
    assert host[0].shape == floats[0].shape == (2, 3)
    assert sqnr_db(floats[0], host[0]) > 30


# A model of ONNX's training steps has no opset import of the default domain: the fixed text came alone, the node it
# stops only in the cause and nothing said what to do.
@pytest.mark.parametrize("name, op_type, writes", [("test_adagrad", "Adagrad", "X_new"), ("test_adam", "Adam", "X_new")])
def test_a_training_model_is_refused_naming_its_node_and_what_to_do(name, op_type, writes):
    with pytest.raises(RuntimeError) as refused:
        q.quantize(str(NODE_MODELS / name / "model.onnx"), {})
    article = "an" if op_type[0] in "AEIOU" else "a"
    assert str(refused.value) == (
        "could not find an ONNX OpSet version number in ModelProto.opset_import: "
        "[OperatorSetIdProto { domain: \"ai.onnx.preview.training\", version: 1 }]: "
        "the failing node is %s %s without a name, writing '%s'; the operators of ONNX's training domain "
        "(ai.onnx.preview.training) are not taken: export the model for inference, without its training steps"
        % (article, op_type, writes))
    assert "the failing node is" in str(refused.value.__cause__)
