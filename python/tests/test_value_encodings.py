"""One model with its initializers stored in each of ONNX's forms (raw_data, the typed fields, an external file)
goes the same way through every road: the same ranges, the same IR bytes, the same results."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

SAMPLES = [[np.random.default_rng(k).uniform(-1, 1, [1, 3, 8, 8]).astype(np.float32)] for k in range(3)]


def model(typed, tail="Identity"):
    """x -> Conv(w, b) -> Relu -> Add(Cast(a double)) -> Reshape(an int64 shape) -> MatMul(m) -> tail: every initializer
    in raw_data, or each in the typed field of its element type (float_data, double_data, int64_data, int32_data).
    The tail Gather, with an int32 index, is left to ONNX Runtime and carries its index inside its own model."""
    rng = np.random.default_rng(5)

    def tensor(values, name):
        if not typed:
            return numpy_helper.from_array(values, name)
        return helper.make_tensor(name, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[values.dtype], values.shape,
                                  values.ravel().tolist())

    initializers = [tensor((rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w"),
                    tensor((rng.standard_normal(4) * 0.1).astype(np.float32), "b"),
                    tensor(rng.standard_normal((1, 4, 1, 1)), "d"),
                    tensor(np.array([1, 256], np.int64), "shape"),
                    tensor((rng.standard_normal((256, 10)) * 0.1).astype(np.float32), "m"),
                    tensor(np.array([0, 2, 4], np.int32), "idx")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Cast", ["d"], ["df"], to=TensorProto.FLOAT, name="cast"),
             helper.make_node("Add", ["r", "df"], ["a"], name="add"),
             helper.make_node("Reshape", ["a", "shape"], ["flat"], name="reshape"),
             helper.make_node("MatMul", ["flat", "m"], ["mm"], name="matmul")]
    if tail == "Gather":
        nodes.append(helper.make_node("Gather", ["mm", "idx"], ["y"], axis=1, name="tail"))
        y = [1, 3]
    else:
        nodes.append(helper.make_node("Identity", ["mm"], ["y"], name="tail"))
        initializers.pop()
        y = [1, 10]
    v = helper.make_tensor_value_info
    m = helper.make_model(helper.make_graph(nodes, "g", [v("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                                            [v("y", TensorProto.FLOAT, y)], initializers),
                          opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def saved(tmp_path, form, tail):
    """The model in `form`, folded (the double Cast becomes a float constant) and saved: its path."""
    folder = tmp_path / form
    folder.mkdir()
    path = folder / "m.onnx"
    if form == "external":
        onnx.save(model(False, tail), str(path), save_as_external_data=True, location="m.weights", size_threshold=0)
    else:
        onnx.save(model(form == "typed", tail), str(path))
    folded = folder / "folded.onnx"
    folded.write_bytes(bytes(q.fold_onnx_constants(str(path))))
    return str(folded)


def roads(path, keep):
    calibrator = q.Calibrator(path, CM.MIN_MAX_ASYM)
    calibrator.collect_data(SAMPLES)
    ranges = calibrator.compute_range()
    quantized = q.quantize(path, ranges)
    kept = q.quantize_keeping_float(path, ranges, [keep])
    outputs = [[a.tobytes() for a in q.run_on_host(g, s)] for g in (quantized, kept) for s in SAMPLES]
    return ranges, bytes(quantized), bytes(kept), outputs


@pytest.mark.parametrize("keep", ["conv", "matmul"])
def test_every_form_of_the_values_gives_the_same_ranges_ir_bytes_and_results(tmp_path, keep):
    raw, typed, external = (roads(saved(tmp_path, form, "Identity"), keep) for form in ("raw", "typed", "external"))
    assert raw[0] == typed[0] == external[0]
    assert raw[1] == typed[1] == external[1]
    assert raw[3] == typed[3] == external[3]
    # A node kept float runs on ONNX Runtime from a model of its own that holds a copy of each initializer it reads,
    # as the model stores it: the bytes of that copy follow the form, its values do not.
    assert raw[2] == external[2]
    assert raw[2] != typed[2]


def test_a_node_left_to_onnx_runtime_gives_the_same_results_whatever_form_its_index_is_in(tmp_path):
    raw, typed = (roads(saved(tmp_path, form, "Gather"), "conv") for form in ("raw", "typed"))
    assert raw[0] == typed[0]
    assert raw[3] == typed[3]
    # The index travels in the Gather's own model as given: raw_data holds 0, 2, 4 in twelve bytes, int32_data packs
    # them in three; nothing else differs.
    assert len(raw[1]) - len(typed[1]) == 12 - 3
