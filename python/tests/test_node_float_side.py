"""ONNX's own node tests through the float side (scripts/node_float_sweep.py per model): folding, the
float run of the model and of its folded form against ONNX's expected outputs, calibration and the
ranges file round trip."""
import importlib.util
import pathlib

import pytest

from conftest import SOURCE_DIR

ONNX_NODE_TESTS = pathlib.Path(__import__("onnx").__file__).parent / "backend" / "test" / "data" / "node"


def sweep():
    spec = importlib.util.spec_from_file_location("node_float_sweep", SOURCE_DIR / "scripts" / "node_float_sweep.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def one():
    if not ONNX_NODE_TESTS.is_dir():
        pytest.skip("the onnx package holds no node tests at {}".format(ONNX_NODE_TESTS))
    return lambda name: sweep().one(str(ONNX_NODE_TESTS / name))


# Every step passes. The expanded LayerNormalizations fold a Slice of nothing into an empty
# constant before a Concat, whose shape inference once refused the folded model.
@pytest.mark.parametrize("name", [
    "test_layer_normalization_2d_axis_negative_2_expanded",
    "test_layer_normalization_3d_axis_negative_3_epsilon_expanded",
    "test_layer_normalization_4d_axis_negative_4_expanded",
    "test_conv_with_strides_padding",
    "test_softmax_axis_1_expanded",
])
def test_float_side_passes(one, name):
    result = one(name)
    for step in ("fold", "run", "run_folded", "calibrate", "ranges_file"):
        assert result[step][0] == "ok", (step, result[step])


# Where ONNX's expected outputs are not ONNX Runtime's (random draws; its DFT's rounding, which may
# differ by CPU), ONNX Runtime's own run (its C API, nothing of ours between) misses them the same way.
@pytest.mark.parametrize("name", ["test_dft", "test_bernoulli_seed"])
def test_numbers_off_the_expected_ones_are_onnx_runtimes(one, name):
    result = one(name)
    if result["run"][0] != "ok":
        assert result["ort"] == result["run"]


# A node with an attribute that holds a type (IR version 8) reaches the checks without its value:
# the refusal says so, not that the user's node breaks its opset.
def test_type_attribute_refusal_says_it_is_ours():
    import numpy as np
    import quorvia_quantizer_impl as q
    model = str(ONNX_NODE_TESTS / "test_if_opt" / "model.onnx")
    if not pathlib.Path(model).exists():
        pytest.skip("the onnx package holds no test_if_opt")
    for call in (lambda: q.fold_onnx_constants(model), lambda: q.run_float(model, [[np.array(True)]])):
        with pytest.raises(RuntimeError) as refused:
            call()
        text = str(refused.value)
        assert text.startswith("an If without a name, writing 'sequence' is not a valid node of opset 16 "
                               "(Attribute 'type' is expected to have field 'type_proto'): an attribute that "
                               "holds a type (TYPE_PROTO, of IR version 8)"), text
        assert "keep the model on ONNX Runtime as it is" in text and "make it as the opset defines it" not in text


# StringNormalizer's kernel needs its locale installed (ONNX Runtime's default "en_US.UTF-8"): on a
# machine without it the refusal names the node and what to install, not a lambda of ONNX Runtime's.
def test_missing_locale_names_the_node_and_the_locale():
    import subprocess
    import quorvia_quantizer_impl as q
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
    if "en_us.utf8" in installed or "en_us.utf-8" in installed:
        pytest.skip("en_US.UTF-8 is installed here: ONNX Runtime sets the node up")
    model = str(ONNX_NODE_TESTS / "test_strnormalizer_export_monday_casesensintive_lower" / "model.onnx")
    with pytest.raises(RuntimeError) as refused:
        q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    assert str(refused.value).startswith(
        "ONNX Runtime could not set up a StringNormalizer without a name, writing 'y': the locale 'en_US.UTF-8' "), \
        str(refused.value)
    assert str(refused.value.__cause__).startswith("Failed to construct locale with name:en_US.UTF-8:")


def node_model(name):
    folder = ONNX_NODE_TESTS / name
    if not (folder / "model.onnx").exists():
        pytest.skip("the onnx package holds no {}".format(name))
    return folder


# run_float feeds and returns the model's own element types (float64, float16, the 16-bit and
# unsigned integers, in and out): its arrays are ONNX Runtime's own run's, bit for bit.
@pytest.mark.parametrize("name", [
    "test_einsum_batch_matmul",      # float64 in and out
    "test_cumsum_1d",                # float64 beside int32
    "test_max_float16",              # float16 in and out
    "test_cast_FLOAT16_to_DOUBLE",   # float16 in, float64 out
    "test_cast_FLOAT_to_FLOAT16",    # float32 in, float16 out
    "test_mod_mixed_sign_int16",
    "test_mod_uint16",
    "test_max_uint32",
    "test_mod_uint64",
])
def test_run_float_takes_the_models_own_types(name):
    import numpy as np
    import onnx
    import quorvia_quantizer_impl as q
    folder = node_model(name)
    tool = sweep()
    data = (folder / "model.onnx").read_bytes()
    model = onnx.load_from_string(data)
    sets, why = tool.samples_of(str(folder), model)
    assert sets, why
    inputs = tool.graph_io(model)[0]
    names = [i.name for i in inputs]
    types = [i.type.tensor_type.elem_type for i in inputs]
    got = q.run_float(str(folder / "model.onnx"), [ins for ins, _ in sets])
    runner = tool.OrtRun()
    for (ins, expected), arrays in zip(sets, got):
        reference = runner.run(data, names, ins, types)
        assert len(arrays) == len(reference)
        for g, r, e in zip(arrays, reference, expected):
            assert (g.dtype, g.shape) == (r.dtype, r.shape) == (e.dtype, e.shape)
            assert g.tobytes() == r.tobytes()
        assert tool.compare(expected, arrays) is None


# What run_float still refuses, and the Calibrator's refusal of the same type, which stays its own.
@pytest.mark.parametrize("name, samples, error, text", [
    # An array of another dtype than the input's: named with the dtype wanted.
    ("test_max_float64", [[__import__("numpy").ones(3, "float32")] * 2], ValueError,
     "sample 0 of samples: input 'data_0' expects a numpy array of float64, got float32 (convert it, e.g. "
     "numpy.asarray(value, numpy.float64))"),
    # NumPy holds no bfloat16 array, in or out.
    ("test_cast_BFLOAT16_to_FLOAT", [[__import__("numpy").ones((3, 4), "uint16")]], RuntimeError,
     "input 'input' has an element type run_float does not feed: bfloat16 (it feeds float32, int32, int8, uint8, "
     "int64, bool, float64, float16, int16, uint16, uint32 and uint64): run the model in float32 instead"),
    ("test_cast_FLOAT_to_BFLOAT16", [[__import__("numpy").ones((3, 4), "float32")]], RuntimeError,
     "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: tensor 'output' is bfloat16, and the float run reads "
     "no bfloat16 values"),
])
def test_run_float_refusals(name, samples, error, text):
    import quorvia_quantizer_impl as q
    model = str(node_model(name) / "model.onnx")
    with pytest.raises(error) as refused:
        q.run_float(model, samples)
    assert str(refused.value).startswith(text), str(refused.value)


def test_calibrator_still_refuses_what_only_the_float_run_feeds():
    import quorvia_quantizer_impl as q
    with pytest.raises(RuntimeError) as refused:
        q.Calibrator(str(node_model("test_max_float64") / "model.onnx"), q.CalibrationMethod.MIN_MAX_ASYM)
    assert str(refused.value).startswith(
        "not implemented: Double: input 'data_0' and 2 more tensors are float64, and the calibrator reads no float64 "
        "values (it reads float32, int8, uint8, int32, int64 and bool): calibrate the model in float32 instead"), \
        str(refused.value)


def test_the_output_names_onnx_runtime_allocates_go_back_to_its_allocator():
    # A worker runs thousands of sessions: every output name it was handed stayed allocated.
    import numpy as np
    from onnx import TensorProto, helper
    tool = sweep()
    runner = tool.OrtRun()
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["first"]), helper.make_node("Neg", ["x"], ["second"])],
                              "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2]) for n in ("first", "second")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    named, freed = [], []
    call = runner.call

    def watched(slot, args, *values):
        call(slot, args, *values)
        if slot == 37:  # SessionGetOutputName(session, index, allocator, &name)
            named.append(values[3]._obj.value)
        if slot == 76:  # AllocatorFree(allocator, pointer)
            freed.append(values[1].value)

    runner.call = watched
    x = np.array([-1, 2], np.float32)
    first, second = runner.run(model.SerializeToString(), ["x"], [x], [TensorProto.FLOAT])
    assert first.tolist() == [0, 2] and second.tolist() == [1, -2]
    assert len(named) == 2 and sorted(freed) == sorted(named)
