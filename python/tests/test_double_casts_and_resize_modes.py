"""Valid models with Double values or a Resize mode the NPU lacks, through npu_eval's every method and the module."""
import pathlib
import subprocess

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

TOOLS = pathlib.Path(q.__file__).resolve().parents[1] / "tools"
METHODS = 10


def conv_then(nodes, y_dims, opset=13, value_info=()):
    """x [1, 3, 4, 4] -> Conv 'conv' (3x3, pads 1) -> c -> the nodes -> y."""
    w = numpy_helper.from_array(np.random.RandomState(0).randn(3, 3, 3, 3).astype(np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1])] + nodes, "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_dims)], [w],
                              value_info=list(value_info))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def resize(opset):
    # Opset 11 asks for the roi even where the mode does not read it.
    m = conv_then([helper.make_node("Resize", ["c", "roi", "scales"], ["y"], name="up", mode="nearest",
                                    coordinate_transformation_mode="tf_half_pixel_for_nn")], [1, 3, 8, 8], opset)
    m.graph.initializer.extend([numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                                numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")])
    return m


def cast(name, src, dst, to):
    return helper.make_node("Cast", [src], [dst], name=name, to=to)


ROUND_TRIP = conv_then([cast("to_double", "c", "d", TensorProto.DOUBLE), cast("to_float", "d", "f", TensorProto.FLOAT),
                        helper.make_node("Relu", ["f"], ["y"], name="relu")], [1, 3, 4, 4])
# The Double value a Relu computes on is no round trip.
DOUBLE_RELU = conv_then([cast("to_double", "c", "d", TensorProto.DOUBLE), helper.make_node("Relu", ["d"], ["e"]),
                         cast("to_float", "e", "y", TensorProto.FLOAT)], [1, 3, 4, 4], opset=14)
DOUBLE_TEXT = ("not implemented: Double: tensor 'd' (the output of node 'to_double' (Cast)) and 1 more tensor are "
               "float64, and the calibrator reads no float64 values")


def npu_eval(m, tmp_path, *options):
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    return subprocess.run([str(TOOLS / "npu_eval"), str(path), "--methods", "ALL", "--calibration", "2",
                           "--evaluation", "2", *options], capture_output=True, text=True)


@pytest.mark.parametrize("m, line", [
    # Opset 11 is the first with the mode.
    (resize(11), "    Resize 1: 'Resize' with coordinate_transformation_mode 'tf_half_pixel_for_nn' cannot be "
                 "accelerated yet: the NPU's Resize has no such coordinate mode"),
    (resize(17), "    Resize 1: 'Resize' with coordinate_transformation_mode 'tf_half_pixel_for_nn' cannot be "
                 "accelerated yet: the NPU's Resize has no such coordinate mode"),
    (ROUND_TRIP, "no constant operators to fold before the import; simplified 1 operator (Cast to Double and back "
                 "removed 1)"),
], ids=["resize opset 11", "resize opset 17", "Cast to Double and back"])
def test_every_method_quantizes_the_model(tmp_path, m, line):
    run = npu_eval(m, tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert line in lines
    assert sum(1 for l in lines if "calibrated in" in l) == METHODS
    assert not [l for l in lines if "failed" in l]


def test_a_double_value_is_named_with_its_node(tmp_path):
    run = npu_eval(DOUBLE_RELU, tmp_path)
    assert run.returncode == 1
    failed = [l for l in run.stdout.splitlines() if ": failed: " in l]
    assert len(failed) == METHODS
    assert all(l.split(": failed: ", 1)[1].startswith(DOUBLE_TEXT) for l in failed), failed
    # Kept as given, the round trip is Double between its Casts and named alike.
    run = npu_eval(ROUND_TRIP, tmp_path, "--no-fold")
    assert "MIN_MAX_ASYM: failed: not implemented: Double: tensor 'd' (the output of node 'to_double' (Cast)) is " \
           "float64" in run.stdout


def test_the_module_calibrates_the_folded_round_trip_and_names_a_double_value():
    # As a message, whose shapes the Calibrator infers.
    folded = onnx.load_from_string(q.fold_onnx_constants(ROUND_TRIP.SerializeToString()))
    assert [n.op_type for n in folded.graph.node] == ["Conv", "Relu"]
    c = q.Calibrator(folded, q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data([[np.random.RandomState(1).rand(1, 3, 4, 4).astype(np.float32)]])
    assert set(c.compute_range()) >= {"x", "c", "y"}
    with pytest.raises(RuntimeError) as info:
        q.Calibrator(DOUBLE_RELU, q.CalibrationMethod.MIN_MAX_ASYM)
    # The fixed text goes on with the tensor and what to do (the message was the fixed text alone).
    assert str(info.value).startswith(DOUBLE_TEXT) and info.value.__cause__ is None


# y = Relu(c) and its Double copy, both declared outputs.
DOUBLE_OUTPUT = conv_then([helper.make_node("Relu", ["c"], ["y"], name="relu"), cast("to_double", "y", "yd", TensorProto.DOUBLE)],
                          [1, 3, 4, 4])
DOUBLE_OUTPUT.graph.output.append(helper.make_tensor_value_info("yd", TensorProto.DOUBLE, [1, 3, 4, 4]))
OUTPUT_REMEDY = "export it with a float32 output in place of the float64 one, and cast that output to float64 after the run"
BETWEEN_REMEDY = "export it so that no float64 value is left between its nodes"


def test_the_float_run_returns_a_double_output_and_npu_eval_names_it(tmp_path):
    x = np.random.RandomState(2).rand(1, 3, 4, 4).astype(np.float32)
    [[y, yd]] = q.run_float(DOUBLE_OUTPUT, [[x]])
    assert (y.dtype, yd.dtype) == (np.float32, np.float64)
    np.testing.assert_array_equal(yd, y.astype(np.float64))
    run = npu_eval(DOUBLE_OUTPUT, tmp_path)
    assert run.returncode == 1
    assert any(l.startswith("float model on ONNX Runtime: 2 samples") for l in run.stdout.splitlines()), run.stdout
    failed = [l.split(": failed: ", 1)[1] for l in run.stdout.splitlines() if ": failed: " in l]
    assert len(failed) == METHODS
    assert set(failed) == {"not implemented: Double: tensor 'yd' (the output of node 'to_double' (Cast)) is float64, and "
                           "the calibrator reads no float64 values (it reads float32, int8, uint8, int32, int64 and "
                           "bool): calibrate the model in float32 instead (export it with a float32 output in place of "
                           "the float64 one, and cast that output to float64 after the run)"}


# An integer round trip through Double, which no simplification removes.
ARGMAX_PAIR = conv_then([helper.make_node("ArgMax", ["c"], ["a"], name="argmax", axis=1, keepdims=1),
                         cast("to_double", "a", "ad", TensorProto.DOUBLE), cast("to_int", "ad", "ai", TensorProto.INT64),
                         helper.make_node("Relu", ["c"], ["y"], name="relu")], [1, 3, 4, 4])
ARGMAX_PAIR.graph.output.append(helper.make_tensor_value_info("ai", TensorProto.INT64, [1, 1, 4, 4]))


@pytest.mark.parametrize("m, named, remedy", [
    (DOUBLE_OUTPUT, "'yd', the output of node 'to_double' (Cast)", OUTPUT_REMEDY),
    (DOUBLE_RELU, "'d', the output of node 'to_double' (Cast)", BETWEEN_REMEDY),
    (ROUND_TRIP, "'d', the output of node 'to_double' (Cast)", BETWEEN_REMEDY),
    (ARGMAX_PAIR, "'ad', the output of node 'to_double' (Cast)", BETWEEN_REMEDY),
], ids=["Double output", "Relu on Double", "round trip kept", "integer pair"])
def test_quantize_names_a_double_tensor_and_its_node(m, named, remedy):
    ranges = {"x": (0.0, 1.0), "c": (-5.0, 5.0), "y": (0.0, 5.0), "f": (-5.0, 5.0)}
    for model in (m, m.SerializeToString()):
        with pytest.raises(RuntimeError) as info:
            q.quantize(model, ranges)
        said = str(info.value)
        assert said.startswith("unsupported type Double: ") and info.value.__cause__ is None, said
        assert ("the quantized graph holds no float64 values (it holds float32, float16, bfloat16, int8, uint8, int32, "
                "int64 and bool): quantize the model in float32 instead (" + remedy) in said
        assert said.endswith("the failing tensor is " + named)
