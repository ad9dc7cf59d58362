"""Calibrator over ONNX node tests and small generated models."""
import math
import re
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

from conftest import NODE_TESTS, qlinear_conv_model


def node_test(name):
    """(model bytes, [inputs], [expected outputs]) of an ONNX node test's first data set."""
    folder = NODE_TESTS / name
    data = folder / "test_data_set_0"

    def read(prefix):
        out = []
        for path in sorted(data.glob(prefix + "_*.pb")):
            tensor = TensorProto()
            tensor.ParseFromString(path.read_bytes())
            out.append(numpy_helper.to_array(tensor))
        return out

    return (folder / "model.onnx").read_bytes(), read("input"), read("output")


def model_bytes(nodes, inputs, outputs, value_info=(), initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, value_info=list(value_info),
                              initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model.SerializeToString()


def float_info(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


# x -> Relu -> y -> Neg -> z; outputs declared as (z, y): y is computed first.
TWO_OUTPUTS = model_bytes(
    [helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Neg", ["y"], ["z"])],
    [float_info("x", [1, 3])], [float_info("z", [1, 3]), float_info("y", [1, 3])])


def test_relu_node_test_keys_outputs_and_min_max():
    model, inputs, outputs = node_test("test_relu")
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    returned = calibrator._collect_data_and_return_outputs([inputs])
    assert len(returned) == 1 and len(returned[0]) == 1
    array, typestr = returned[0][0]
    assert typestr == "f4"
    np.testing.assert_array_equal(array, outputs[0])
    ranges = calibrator.compute_range()
    assert set(ranges) == {"x", "y"}
    x = inputs[0].astype(np.float64)
    assert ranges["x"] == (x.min(), x.max())
    assert ranges["y"] == (0.0, x.max())


def test_collect_twice_and_declared_output_order():
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)
    sample = [np.array([[-1.0, 0.5, 2.0]], dtype=np.float32)]
    [[(z, z_type), (y, y_type)]] = calibrator._collect_data_and_return_outputs([sample])
    np.testing.assert_array_equal(z, [[-0.0, -0.5, -2.0]])
    np.testing.assert_array_equal(y, [[0.0, 0.5, 2.0]])
    assert (z_type, y_type) == ("f4", "f4")
    assert calibrator.compute_range()["x"] == (-1.0, 2.0)
    calibrator.collect_data(iter([[np.array([[4.0, 0.0, 0.0]], dtype=np.float32)]]))
    ranges = calibrator.compute_range(False)
    assert ranges["x"] == (-1.0, 4.0) and ranges["z"] == (-4.0, 0.0)


def test_integer_node_outputs_are_not_calibrated():
    model = model_bytes([helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Relu", ["x"], ["y"])],
                        [float_info("x", [2, 2])], [float_info("s", [2], TensorProto.INT64), float_info("y", [2, 2])])
    calibrator = q.Calibrator(model, CM.ENTROPY_SYM)
    [[(shape, typestr), _]] = calibrator._collect_data_and_return_outputs([[np.ones((2, 2), np.float32)]])
    assert typestr == "i8" and shape.tolist() == [2, 2]
    assert set(calibrator.compute_range()) == {"x", "y"}


@pytest.mark.parametrize("method", [getattr(CM, n) for n in dir(CM) if n.isupper()])
def test_every_method_gives_a_range(method):
    calibrator = q.Calibrator(TWO_OUTPUTS, method)
    # Values of both signs on few bins: the asymmetric searches stay quick.
    calibrator.collect_data([[np.array([[-1.0, 0.25, 2.0]], np.float32) * k] for k in range(1, 5)])
    ranges = calibrator.compute_range()
    assert set(ranges) == {"x", "y", "z"}
    for low, high in ranges.values():
        assert math.isfinite(low) and math.isfinite(high) and low <= high


@pytest.mark.parametrize("method, percentage, error", [
    (CM.PERCENTILE_SYM, 150, "`percentage` was not between 0 and 100: 150"),
    (CM.PERCENTILE_ASYM, -0.5, "`percentage` was not between 0 and 100: -0.5"),
    (CM.PERCENTILE_ASYM, float("nan"), "`percentage` was not between 0 and 100: NaN"),
    (CM.MIN_MAX_ASYM, 150, None),
    (CM.PERCENTILE_SYM, None, None),
    (CM.PERCENTILE_SYM, 100, None),
])
def test_percentage(method, percentage, error):
    if error is None:
        q.Calibrator(TWO_OUTPUTS, method, percentage=percentage)
    else:
        with pytest.raises(ValueError) as info:
            q.Calibrator(TWO_OUTPUTS, method, percentage)
        assert str(info.value) == error


@pytest.mark.parametrize("method, percentage, said", [
    (CM.PERCENTILE_ASYM, 0, "percentage 0 keeps 0% of each tensor's values, so its ranges shrink toward a point: "
                            "PERCENTILE_ASYM takes a percentage from 0 to 100, not a fraction (99.99 keeps 99.99% of the values)"),
    (CM.PERCENTILE_SYM, 0.9999, "percentage 0.9999 keeps 0.9999% of each tensor's values"),
    (CM.PERCENTILE_SYM, 1.5, None),
    (CM.MIN_MAX_ASYM, 0, None),
])
def test_a_percentage_that_keeps_almost_no_values_is_taken_with_a_warning(method, percentage, said):
    # Legal (0 to 100), but every range shrinks toward a point: most likely a fraction meant as a percentage.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calibrator = q.Calibrator(TWO_OUTPUTS, method, percentage)
    texts = [str(w.message) for w in caught]
    if said is None:
        assert texts == []
    else:
        assert len(texts) == 1 and texts[0].startswith(said)
    calibrator.collect_data([[np.array([[-1.0, 0.25, 2.0]], np.float32)]])
    assert calibrator.compute_range()


# What compute_range says of a calibrator that collected nothing.
NOTHING_COLLECTED = "^compute_range has no range to give: no float tensor has collected values$"


@pytest.mark.parametrize("sample, error, text", [
    ([np.zeros((1, 3), np.float32)] * 2, ValueError, "expected 1 input(s) but got 2"),
    ([], ValueError, "expected 1 input(s) but got 0"),
    ([np.zeros((1, 3), np.float64)], NotImplementedError, "not implemented: "),
    ([[[0.0, 0.0, 0.0]]], NotImplementedError, "not implemented: "),
    ([np.zeros((3, 1), np.float32)], ValueError,
     "a tensor of shape [3, 1] (float32) is invalid for input of shape [1, 3] (float32)"),
    ([np.zeros((1, 3), np.uint8)], ValueError,
     "a tensor of shape [1, 3] (uint8) is invalid for input of shape [1, 3] (float32)"),
    (np.zeros((1, 3), np.float32)[0, 0], TypeError, ""),
])
def test_bad_samples_collect_nothing(sample, error, text):
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)
    with pytest.raises(error) as info:
        calibrator.collect_data([sample])
    assert str(info.value).startswith(text)
    with pytest.warns(UserWarning, match=NOTHING_COLLECTED):
        assert calibrator.compute_range() == {}


@pytest.mark.parametrize("collect", ["collect_data", "_collect_data_and_return_outputs"])
def test_a_sample_of_the_wrong_shape_is_named_by_its_place_in_the_call(collect):
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)
    good, bad = [np.zeros((1, 3), np.float32)], [np.zeros((3, 1), np.float32)]
    getattr(calibrator, collect)([good])
    # Counted from 0 in the call, as the other sample refusals count: the fixed text first, then which
    # input of which sample, and what to give it.
    with pytest.raises(ValueError) as info:
        getattr(calibrator, collect)([good, good, bad, good])
    assert str(info.value) == "a tensor of shape [3, 1] (float32) is invalid for input of shape [1, 3] (float32)"
    assert str(info.value.__cause__) == "input 'x' takes arrays of shape [1, 3] (float32), and sample 2 (counted from " \
        "0) gives it one of shape [3, 1] (float32): give it an array of that shape and type (numpy.float32)"


def test_a_failing_sample_keeps_the_samples_before_it_and_asks_for_none_after():
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)
    asked = []

    def dataset():
        for k in range(5):
            asked.append(k)
            if k == 2:
                yield [np.zeros((3, 1), np.float32)]
            yield [np.array([[float(k), 0.0, 0.0]], np.float32)]

    with pytest.raises(ValueError):
        calibrator.collect_data(dataset())
    assert asked == [0, 1, 2]
    assert calibrator.compute_range()["x"] == (0.0, 1.0)


def test_non_contiguous_arrays_are_read_in_row_major_order():
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)
    x = np.array([[1.0], [-2.0], [3.0]], dtype=np.float32).T  # a transposed view
    [[_, (y, _)]] = calibrator._collect_data_and_return_outputs([[x]])
    np.testing.assert_array_equal(y, [[1.0, 0.0, 3.0]])


def test_empty_dataset_and_progress_bar(capsys):
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.SQNR_SYM)
    assert calibrator.collect_data([]) is None
    with pytest.warns(UserWarning, match=NOTHING_COLLECTED):
        assert calibrator.compute_range(True) == {}
    err = capsys.readouterr().err
    assert "| 0/0 tensors [" in err and "\x1b" not in err
    calibrator.collect_data([[np.ones((1, 3), np.float32)]])
    calibrator.compute_range(verbose=True)
    err = capsys.readouterr().err
    assert err.startswith("100%|" + "#" * 40 + "| 3/3 tensors [")
    assert calibrator.compute_range(None) and capsys.readouterr().err == ""
    with pytest.raises(TypeError):
        calibrator.compute_range(1)


def test_reentrant_use_fails_at_once():
    calibrator = q.Calibrator(TWO_OUTPUTS, CM.MIN_MAX_ASYM)

    def dataset():
        calibrator.compute_range()
        yield [np.ones((1, 3), np.float32)]

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        calibrator.collect_data(dataset())
    with pytest.warns(UserWarning, match=NOTHING_COLLECTED):
        assert calibrator.compute_range() == {}


@pytest.mark.parametrize("model, error, text", [
    (b"\x0a", ValueError, "failed to decode Protobuf message: "),
    (bytearray(TWO_OUTPUTS), TypeError, "argument 'model'"),
    # A declared output that no node computes.
    (model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1])],
                 [float_info("y", [1]), float_info("w", [1])]),
     ValueError, "failed to find information on tensor 'w' in the `input`, `output`, and `value_info` fields"),
    # A node output without value information.
    (model_bytes([helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Relu", ["h"], ["y"])],
                 [float_info("x", [1])], [float_info("y", [1])]),
     RuntimeError, "failed to find information on value 'h' in the `output` and `value_info` fields of the graph"),
    # ONNX Runtime needs static input shapes and element types it can hand over.
    (model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", ["N", 3])], [float_info("y", ["N", 3])]),
     RuntimeError, "failed to count the elements of the 0-th input tensor 'x'"),
    (model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1, 3], TensorProto.FLOAT16)],
                 [float_info("y", [1, 3], TensorProto.FLOAT16)]),
     RuntimeError, "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"),
])
def test_construction_errors(model, error, text):
    with pytest.raises(error) as info:
        q.Calibrator(model, CM.MIN_MAX_ASYM)
    assert str(info.value).startswith(text)


# Valid ONNX that the calibration cannot return (it returns node outputs): an output that is the
# model's input, or one of its initializers. Beneath the fixed text, which says it was not found, a
# cause says where it was looked for, what it is instead and what to give: the cause once said the
# output "is the model's input" right after the text said it is not in the `input` field.
GIVE_IT = "give it through a node (an Identity to an output of another name) or leave it out of the outputs"
COMPUTE_IT = "compute it with a node (an Identity to an output of another name) or leave it out of the outputs"


@pytest.mark.parametrize("nodes, outputs, initializers, name, what", [
    (1, [float_info("y", [1, 2]), float_info("x", [1, 2])], [], "x", "the model's input 'x' itself; " + GIVE_IT),
    (0, [float_info("x", [1, 2])], [], "x", "the model's input 'x' itself; " + GIVE_IT),
    (1, [float_info("y", [1, 2]), float_info("c", [2])], [numpy_helper.from_array(np.ones(2, np.float32), "c")], "c",
     "the initializer 'c', a constant; " + COMPUTE_IT),
])
def test_an_output_that_no_node_computes_is_refused_with_what_it_is(nodes, outputs, initializers, name, what):
    model = model_bytes([helper.make_node("Relu", ["x"], ["y"])][:nodes], [float_info("x", [1, 2])], outputs,
                        initializers=initializers)
    with pytest.raises(ValueError) as info:
        q.Calibrator(model, CM.MIN_MAX_ASYM)
    assert str(info.value) == (f"failed to find information on tensor '{name}' in the `input`, `output`, and "
                               f"`value_info` fields of the ONNX model")
    assert str(info.value.__cause__) == (f"the calibration looks there for the tensors that nodes compute, and output "
                                         f"'{name}' is none of them: it is {what}")
    # The tools' check of the model says the same before any method starts; of a graph without nodes, that it has
    # none (both tools, one text).
    with pytest.raises(RuntimeError) as checked:
        q._check_model(model)
    if nodes == 0:
        assert (str(checked.value), checked.value.__cause__) == (
            "the model holds a graph without nodes, so there is nothing to calibrate or quantize: give a model whose "
            "nodes compute its outputs", None)
    else:
        assert (str(checked.value), str(checked.value.__cause__)) == (str(info.value), str(info.value.__cause__))


def test_float16_intermediate_is_refused_when_the_run_returns_it():
    model = model_bytes([helper.make_node("Cast", ["x"], ["h"], to=TensorProto.FLOAT16),
                         helper.make_node("Cast", ["h"], ["y"], to=TensorProto.FLOAT)],
                        [float_info("x", [1, 3])], [float_info("y", [1, 3])],
                        value_info=[float_info("h", [1, 3], TensorProto.FLOAT16)])
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    with pytest.raises(RuntimeError, match="FLOAT16") as info:
        calibrator.collect_data([[np.ones((1, 3), np.float32)]])
    # The fixed text first, then the tensor and what to give instead.
    assert info.value.__cause__ is None
    assert str(info.value) == "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: " + (
        "tensor 'h' (the output of a Cast without a name, writing 'h') is float16, and the calibrator reads no float16 values "
        "(it reads float32, int8, uint8, int32, int64 and bool): calibrate the model in float32 instead (export it "
        "without mixed precision, so that no float16 value is left between its nodes)")


def test_calibration_method_must_be_a_member():
    with pytest.raises(TypeError):
        q.Calibrator(TWO_OUTPUTS, 0)


def test_double_node_output_is_refused_by_the_executor():
    model = model_bytes([helper.make_node("Cast", ["x"], ["d"], to=TensorProto.DOUBLE),
                         helper.make_node("Cast", ["d"], ["y"], to=TensorProto.FLOAT)],
                        [float_info("x", [1, 3])], [float_info("y", [1, 3])],
                        value_info=[float_info("d", [1, 3], TensorProto.DOUBLE)])
    with pytest.raises(RuntimeError):
        q.Calibrator(model, CM.MIN_MAX_ASYM)


def test_a_model_with_integer_operators_calibrates_its_float_tensors_and_quantizes():
    model = qlinear_conv_model().SerializeToString()
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    samples = [[np.random.default_rng(k).uniform(-1, 1, (1, 2, 3, 3)).astype(np.float32)] for k in range(3)]
    outputs = calibrator._collect_data_and_return_outputs(samples)
    ranges = calibrator.compute_range()
    # The uint8 tensors between QuantizeLinear and DequantizeLinear get no calibrator.
    assert set(ranges) == {"x", "yd", "y"}
    x = np.concatenate([s[0] for s in samples]).astype(np.float64)
    y = np.concatenate([o[0][0] for o in outputs]).astype(np.float64)
    assert ranges["x"] == (x.min(), x.max())
    assert ranges["y"] == (0.0, y.max())
    graph = q.quantize(model, ranges)
    assert bytes(graph)[:3] == b"dfg" and " Conv2d" in graph._to_dot()


def qdq_gemm(bias):
    """x [1, 16] -> QuantizeLinear/DequantizeLinear -> Gemm with an Int8 weight [16, 8] dequantized
    per tensor (and an Int32 bias) -> y, a float output: ONNX Runtime's QGemm takes in both
    DequantizeLinear nodes whose outputs the calibration exposes."""
    # Within +-63: ONNX Runtime's Uint8 x Int8 products sum in pairs that saturate at 16 bits.
    w = np.random.default_rng(0).integers(-63, 64, size=(16, 8)).astype(np.int8)
    inits = [numpy_helper.from_array(w, "w_q"), numpy_helper.from_array(np.array(0.01, np.float32), "w_s"),
             numpy_helper.from_array(np.array(0, np.int8), "w_z"),
             numpy_helper.from_array(np.array(0.02, np.float32), "x_s"),
             numpy_helper.from_array(np.array(128, np.uint8), "x_z")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_s", "x_z"], ["x_q"]),
             helper.make_node("DequantizeLinear", ["x_q", "x_s", "x_z"], ["x_dq"]),
             helper.make_node("DequantizeLinear", ["w_q", "w_s", "w_z"], ["w_dq"])]
    if bias:
        inits += [numpy_helper.from_array(np.arange(-40, 40, 10, dtype=np.int32), "b_q"),
                  numpy_helper.from_array(np.array(0.0002, np.float32), "b_s"),
                  numpy_helper.from_array(np.array(0, np.int32), "b_z")]
        nodes.append(helper.make_node("DequantizeLinear", ["b_q", "b_s", "b_z"], ["b_dq"]))
    nodes.append(helper.make_node("Gemm", ["x_dq", "w_dq"] + (["b_dq"] if bias else []), ["y"]))
    model = onnx.shape_inference.infer_shapes(onnx.load_from_string(model_bytes(
        nodes, [float_info("x", [1, 16])], [float_info("y", [1, 8])], initializers=inits)))
    return model.SerializeToString(), w


@pytest.mark.parametrize("memory", [None, "256"], ids=["one run", "small budget"])
@pytest.mark.parametrize("bias", [False, True], ids=["no bias", "bias"])
def test_qdq_gemm_dequantized_operands_get_numpys_ranges(bias, memory, monkeypatch):
    if memory:
        monkeypatch.setenv("NPU_CALIBRATION_MEMORY", memory)
    model, w = qdq_gemm(bias)
    samples = [[np.random.default_rng(k).uniform(-1, 1, (1, 16)).astype(np.float32)] for k in range(4)]
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    # The first sample alone, the others side by side.
    [[(y, _)]] = calibrator._collect_data_and_return_outputs(samples[:1])
    calibrator.collect_data(samples[1:])
    ranges = calibrator.compute_range()
    w_dq = (w.astype(np.float32) - np.float32(0)) * np.float32(0.01)
    x = np.concatenate([s[0] for s in samples])
    x_dq = (np.clip(np.round(x / np.float32(0.02)) + 128, 0, 255) - 128).astype(np.float32) * np.float32(0.02)
    assert ranges["w_dq"] == (float(w_dq.min()), float(w_dq.max()))
    assert ranges["x_dq"] == (float(x_dq.min()), float(x_dq.max()))
    want = x_dq[:1].astype(np.float64) @ w_dq.astype(np.float64)
    if bias:
        want += np.arange(-40, 40, 10) * 0.0002
    np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-5)


def test_the_groups_line_names_a_tensor_of_the_model(monkeypatch):
    # ONNX Runtime runs a convolution over its own copy of x in its channel-blocked layout (4 KiB where x holds
    # 384 bytes); the line named that copy, 'reorder_token_...', as a node output of the model.
    monkeypatch.setenv("NPU_CALIBRATION_MEMORY", "256")
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    model = model_bytes([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                         helper.make_node("Relu", ["c"], ["y"])],
                        [float_info("x", [1, 3, 8, 4])], [float_info("y", [1, 4, 8, 4])], [float_info("c", [1, 4, 8, 4])],
                        initializers=[w])
    text = q.Calibrator(model, CM.MIN_MAX_ASYM)._groups_text()
    # Where ONNX Runtime keeps the plain layout (a processor its blocked kernels do not serve), c or y is named as is.
    said = re.search(r"as node output '([^']*)'( \(in ONNX Runtime's channel-blocked layout, its tensor 'reorder[^']*'\))? "
                     r"alone holds", text)
    assert said and said.group(1) in ("c", "y"), text


@pytest.mark.parametrize("described", [None, ["b", "c", "h", "w"]], ids=["undescribed", "symbols"])
def test_a_reshape_to_folded_dims_crosses_the_groups_with_its_shape(described, monkeypatch):
    # Folded, the Reshape's dims are an initializer and ONNX Runtime's saved graph leaves its output undescribed (or
    # keeps the model's symbols): the next group's session took the tensor crossing to it as a scalar and read its
    # first element alone (y's range one value), or could not size it and the calibration ran whole.
    dims = [numpy_helper.from_array(np.array([1, 64], np.int64), "s1"), numpy_helper.from_array(np.array([16, 16], np.int64), "s2")]
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Concat", ["s1", "s2"], ["shape"], axis=0),
             helper.make_node("Reshape", ["a", "shape"], ["r"]), helper.make_node("Neg", ["r"], ["n"]),
             helper.make_node("Sigmoid", ["n"], ["y"])]
    model = q.fold_onnx_constants(onnx.shape_inference.infer_shapes(onnx.load_from_string(model_bytes(
        nodes, [float_info("x", [1, 64, 256])], [float_info("y", described)],
        [float_info(t, described) for t in ("r", "n")], initializers=dims))).SerializeToString())
    samples = [[np.random.default_rng(k).standard_normal((1, 64, 256)).astype(np.float32)] for k in range(2)]
    whole = q.Calibrator(model, CM.MIN_MAX_ASYM)
    whole.collect_data(samples)
    monkeypatch.setenv("NPU_CALIBRATION_MEMORY", "200K")
    grouped = q.Calibrator(model, CM.MIN_MAX_ASYM)
    assert grouped._groups_text().startswith("calibration runs each sample in 2 groups"), grouped._groups_text()
    grouped.collect_data(samples)
    assert grouped.compute_range() == whole.compute_range()
    a = np.maximum(np.concatenate([s[0] for s in samples]), 0)
    assert grouped.compute_range()["y"] == pytest.approx((float((1 / (1 + np.exp(a))).min()), 0.5), rel=1e-6)


def held_graph_of_constants(kind):
    """x -> Relu -> Neg -> b beside a value 'held' whose size only the run of a node holding graphs gives, from constants
    alone: an If of a constant condition whose branches give [1, 4] and [1, 2], or a Loop of 3 trips stacking a constant
    row."""
    inits = [numpy_helper.from_array(np.ones((1, 4), np.float32), "k4"), numpy_helper.from_array(np.ones((1, 2), np.float32), "k2")]
    if kind == "If":
        inits.append(numpy_helper.from_array(np.array(True), "cond"))
        branches = {b: helper.make_graph([helper.make_node("Identity", [k], [b])], b, [], [float_info(b, dims)])
                    for b, k, dims in [("then_branch", "k4", [1, 4]), ("else_branch", "k2", [1, 2])]}
        holder = helper.make_node("If", ["cond"], ["held"], **branches)
    else:
        inits.append(numpy_helper.from_array(np.array(3, np.int64), "n"))
        body = helper.make_graph([helper.make_node("Identity", ["c_in"], ["c_out"]), helper.make_node("Identity", ["k4"], ["row"])],
                                 "body", [float_info("i", [], TensorProto.INT64), float_info("c_in", [], TensorProto.BOOL)],
                                 [float_info("c_out", [], TensorProto.BOOL), float_info("row", [1, 4])])
        holder = helper.make_node("Loop", ["n", ""], ["held"], body=body)
    return model_bytes([holder, helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Neg", ["a"], ["b"])],
                       [float_info("x", [1, 8])], [float_info("held", None), float_info("b", [1, 8])],
                       [float_info("a", [1, 8])], inits)


@pytest.mark.parametrize("kind", ["If", "Loop"])
def test_the_groups_line_gives_no_folding_remedy_for_a_size_a_held_graph_gives(kind, monkeypatch):
    # Folding folds no Loop or Scan: the line advised it for their sizes from constants, and a folded model got the
    # same line. An If of a constant condition gives way to its branch once folded: folding is the remedy there, and
    # the folded model's sizes are known.
    monkeypatch.setenv("NPU_CALIBRATION_MEMORY", "64")
    model = held_graph_of_constants(kind)
    texts = [q.Calibrator(m, CM.MIN_MAX_ASYM)._groups_text() for m in (model, q.fold_onnx_constants(model))]
    assert "tensor 'held' has a size that ONNX Runtime gives only at run time" in texts[0]
    if kind == "If":
        assert texts[0].endswith("; folding the constants such sizes are computed from (fold_onnx_constants; the tools "
                                 "fold unless given --no-fold) can fix them"), texts[0]
        assert texts[1] == "calibration runs each sample in 2 groups of node outputs to keep within 64 bytes " \
                           "(NPU_CALIBRATION_MEMORY); the largest holds 64 bytes"
        return
    assert texts[0] == texts[1]
    assert texts[0].endswith("; its size follows what an If, Loop or Scan gives at the run (a Loop's trips, an If's "
                             "branch), which folding leaves to the run, or the samples' values, so leave room for the "
                             "largest they make"), texts[0]


def loop_then_mul(output_dims):
    """x -> Loop (three times + 0.25) -> y -> Mul 2 -> z: shape inference leaves y without a shape."""
    body = helper.make_graph(
        [helper.make_node("Add", ["s_in", "k"], ["s_out"]), helper.make_node("Identity", ["c_in"], ["c_out"])], "body",
        [float_info("i", [], TensorProto.INT64), float_info("c_in", [], TensorProto.BOOL), float_info("s_in", [1, 4])],
        [float_info("c_out", [], TensorProto.BOOL), float_info("s_out", [1, 4])])
    return model_bytes(
        [helper.make_node("Loop", ["n", "", "x"], ["y"], body=body), helper.make_node("Mul", ["y", "two"], ["z"])],
        [float_info("x", [1, 4])], [float_info("z", output_dims)],
        initializers=[numpy_helper.from_array(np.array(3, np.int64), "n"),
                      numpy_helper.from_array(np.float32(0.25), "k"), numpy_helper.from_array(np.float32(2), "two")])


@pytest.mark.parametrize("output_dims", [[1, 4], None], ids=["output shaped", "output of no shape"])
def test_a_tensor_of_unknown_rank_is_calibrated_by_all_its_values(output_dims):
    # ONNX Runtime declares a tensor of unknown rank as a scalar: the calibration split the model at
    # the Loop's output (of unknown size) and fed the Mul its first element alone, so that z's range
    # was (1.7, 1.7), and a declared z of no shape came back as the scalar 1.7.
    x = np.array([[0.1, 0.2, 0.3, 0.4]], np.float32)
    calibrator = q.Calibrator(onnx.load_from_string(loop_then_mul(output_dims)), CM.MIN_MAX_ASYM)  # shapes inferred
    [[(z, _)]] = calibrator._collect_data_and_return_outputs([[x]])
    np.testing.assert_allclose(z, (x + 0.75) * 2, rtol=1e-6)
    ranges = calibrator.compute_range()
    assert ranges["y"] == pytest.approx((0.85, 1.15)) and ranges["z"] == pytest.approx((1.7, 2.3))


def test_docstrings():
    assert q.Calibrator.__text_signature__ == "(model, calibration_method, percentage=99.99)"
    assert q.Calibrator.__doc__.startswith("A calibrator, which collects the values of tensors in an ONNX model\n")
    assert q.Calibrator.collect_data.__text_signature__ == "(self, calibration_dataset)"
    assert q.Calibrator.compute_range.__doc__.startswith("Estimate the ranges of the tensors")
    assert q.Calibrator._collect_data_and_return_outputs.__doc__.endswith("tuples of `numpy.ndarray`s and `typestr`s.")
