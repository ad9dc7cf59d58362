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
