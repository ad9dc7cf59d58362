"""Valid ONNX node forms (as ONNX's own node tests write them) that the NPU's operators cannot take stay on ONNX Runtime
with their reason, those they can take go to the NPU, and either way the quantized graph runs on the host like ONNX
Runtime's float run; invalid ones are refused at import, naming the node."""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import quantized_whole


def one_node_model(op, x, y, weight=None, **attrs):
    f = lambda name, dims: helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)
    inits = [] if weight is None else [numpy_helper.from_array(
        np.random.default_rng(3).random(weight, dtype=np.float32) - 0.5, "w")]
    node = helper.make_node(op, ["x"] + (["w"] if inits else []), ["y"], name="n", **attrs)
    graph = helper.make_graph([node], "g", [f("x", x)], [f("y", y)], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def dilated_pool(n, strides, y):
    return one_node_model("MaxPool", [1, 1, n, n], [1, 1, y, y], kernel_shape=[2, 2], dilations=[2, 2], strides=strides)


def padded_transpose(strides, output_shape):
    return one_node_model("ConvTranspose", [1, 1, 3, 3], [1, 2] + output_shape, weight=(1, 2, 3, 3),
                          kernel_shape=[3, 3], strides=strides, output_padding=[1, 1], output_shape=output_shape)


def resize_10(x, y, scales, mode):
    """A Resize of opset 10: inputs X and scales, no coordinate attributes."""
    model = one_node_model("Resize", x, y, mode=mode)
    model.graph.initializer.append(numpy_helper.from_array(np.array(scales, np.float32), "s"))
    model.graph.node[0].input.append("s")
    model.opset_import[0].version = 10
    return model


def clip_model(lo, hi):
    model = one_node_model("Clip", [1, 1, 4, 4], [1, 1, 4, 4])
    model.graph.initializer.extend([numpy_helper.from_array(np.float32(v), n) for n, v in (("lo", lo), ("hi", hi))])
    model.graph.node[0].input.extend(["lo", "hi"])
    return model


def pad_10(pads, **attrs):
    """A Pad of opset 10: its amounts (and fill value) are attributes."""
    x = [1, 2, 3, 3]
    model = one_node_model("Pad", x, [d + pads[k] + pads[k + 4] for k, d in enumerate(x)], pads=pads, **attrs)
    model.opset_import[0].version = 10
    return model


CLIP_REFUSED = "'Clip' with min {} and max {} cannot be accelerated yet: the NPU clips only to a range whose min is at most its max"

CASES = [
    # test_maxpool_2d_dilations: the undilated window would give 3 x 3.
    pytest.param(dilated_pool(4, [1, 1], 2), {"MaxPool": {
        "'MaxPool' with the dilation (H: <n>, W: <n>) cannot be accelerated yet: the NPU sizes a pooling by its undilated "
        "window, which gives (H: <n>, W: <n>) here where the output is (H: <n>, W: <n>)": 1}}, id="dilated MaxPool"),
    # Here the undilated window gives the output too.
    pytest.param(dilated_pool(8, [4, 4], 2), {}, id="dilated MaxPool of the same size"),
    # test_convtranspose_kernel_shape: output_shape leaves no end padding for the output padding's row.
    pytest.param(padded_transpose([3, 2], [10, 8]), {"ConvTranspose": {
        "Conv2dTranspose: padding.bottom(<n>) should be greater than or equal to output_padding.height(<n>) (the padding "
        "that output_shape [<n>, <n>] leaves)": 1}}, id="ConvTranspose output_shape beyond the padding"),
    # Here it leaves one to take the row off.
    pytest.param(padded_transpose([2, 2], [6, 6]), {}, id="ConvTranspose output_shape within the padding"),
    # Resize of opset 10 is the asymmetric transformation, nearest rounding down where every axis grows.
    pytest.param(resize_10([1, 1, 3, 4], [1, 1, 6, 12], [1, 1, 2, 3], "nearest"), {}, id="Resize of opset 10, nearest"),
    # ONNX Runtime rounds a shrinking axis up.
    pytest.param(resize_10([1, 1, 5, 5], [1, 1, 3, 3], [1, 1, 0.6, 0.7], "nearest"), {"Resize": {
        "'Resize' of opset <n> in nearest mode by the scales [<n>, <n>, <n>, <n>] cannot be accelerated yet: ONNX Runtime "
        "rounds a shrinking axis up, which the NPU's Resize has no mode for; from opset 11 on, nearest_mode says how to "
        "round": 1}}, id="Resize of opset 10, nearest shrinking"),
    # ONNX takes crossed bounds (every value becomes max) and NaN ones; the NPU's clipping range does not.
    pytest.param(clip_model(0.75, 0.25), {"Clip": {CLIP_REFUSED.format("<n>", "<n>"): 1}}, id="Clip min above max"),
    pytest.param(clip_model(0.25, np.nan), {"Clip": {CLIP_REFUSED.format("<n>", "NaN"): 1}}, id="Clip max NaN"),
    pytest.param(clip_model(0.25, 0.25), {}, id="Clip min equal to max"),
    # Its opset's own form ended the import with the bare "Pad.pads".
    pytest.param(pad_10([0, 0, 1, 2, 0, 0, 2, 1]), {}, id="Pad of opset 10"),
    pytest.param(pad_10([0, 0, 1, 0, 0, 0, 0, 1], value=0.0), {}, id="Pad of opset 10 with its value"),
    pytest.param(pad_10([0, 0, 1, 1, 0, 0, 1, 1], mode="reflect"), {"Pad": {
        "Currently we support Pad only for the 'constant' mode, but Pad.mode = [<n>, <n>, <n>, <n>, <n>, <n>, <n>]: that "
        "is the mode 'reflect', and the NPU pads only with a constant value, so this Pad runs on ONNX Runtime (a Pad in "
        "mode 'constant' runs on the NPU)": 1}}, id="Pad of opset 10 reflecting"),
]


@pytest.mark.parametrize("model,on_host", CASES)
def test_node_forms_run_where_they_can_be_computed(model, on_host):
    x = np.random.default_rng(1).random([d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim],
                                        dtype=np.float32)
    model = onnx.shape_inference.infer_shapes(model).SerializeToString()
    graph = quantized_whole(model, x)
    assert {k: v["reasons"] for k, v in q.placement(graph).on_host.items()} == on_host
    [y] = q.run_on_host(graph, [x])
    np.testing.assert_allclose(y, q.run_float(model, [[x]])[0][0], atol=0.05)


# An output_shape that leaves an odd total padding: ONNX Runtime crops its larger half at the end, where ONNX's rule (and
# the importer) would at the beginning; the folding gives the node ONNX Runtime's pads, so that the NPU computes it as the
# model does.
@pytest.mark.parametrize("output_shape,output_padding", [([6, 6], [0, 0]), ([7, 6], [1, 0])])
def test_a_conv_transpose_output_shape_of_an_odd_padding_runs_on_the_npu_as_the_model_does(output_shape, output_padding):
    model = one_node_model("ConvTranspose", [1, 1, 3, 3], [1, 2] + output_shape, weight=(1, 2, 3, 3), strides=[2, 2],
                           output_shape=output_shape, output_padding=output_padding)
    given = onnx.shape_inference.infer_shapes(model).SerializeToString()
    folding = q._folding(given)
    assert folding["line"].endswith("simplified 1 operator (ConvTranspose output_shape to pads 1)")
    folded = onnx.shape_inference.infer_shapes(onnx.load_from_string(folding["model"])).SerializeToString()
    x = np.random.default_rng(1).random([1, 1, 3, 3], dtype=np.float32)
    graph = quantized_whole(folded, x)
    assert q.placement(graph).on_host == {}
    [y] = q.run_on_host(graph, [x])
    np.testing.assert_allclose(y, q.run_float(given, [[x]])[0][0], atol=0.05)


# Imported unfolded (quantize of the model as given, npu_eval --no-fold) such a node keeps ONNX's split and computes
# otherwise than ONNX Runtime without a word (3.05 off where the output spans 3.2), and npu_eval's low figure blamed the
# calibration: the user is told which node, why, and the pads that mend it. An even total splits alike: no word.
@pytest.mark.parametrize("output_shape,output_padding,pads", [
    ([6, 6], [0, 0], [0, 0, 1, 1]), ([7, 6], [1, 0], [0, 0, 1, 1]), ([5, 5], [0, 0], None)],
    ids=["odd on both axes", "odd on one axis, output padding", "even"])
def test_an_unfolded_conv_transpose_of_an_odd_padding_is_warned_of_with_its_pads(output_shape, output_padding, pads):
    import warnings
    model = one_node_model("ConvTranspose", [1, 1, 3, 3], [1, 2] + output_shape, weight=(1, 2, 3, 3), strides=[2, 2],
                           output_shape=output_shape, output_padding=output_padding)
    given = onnx.shape_inference.infer_shapes(model).SerializeToString()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(given, {"x": (0.0, 1.0), "y": (-1.0, 1.0)})
    said = [str(w.message) for w in caught]
    if pads is None:
        assert said == []
        return
    assert said == ["ConvTranspose node 'n' takes its padding from output_shape %s, whose odd total the import splits "
                    "with the larger half first where ONNX Runtime puts it last, so its results differ from ONNX "
                    "Runtime's (no calibration mends that): fold the model first (fold_onnx_constants), or give the "
                    "node pads %s in place of output_shape" % (output_shape, pads)]
    # The pads named compute what the model does, on ONNX Runtime and on the NPU.
    padded = onnx.load_from_string(given)
    attrs = padded.graph.node[0].attribute
    kept = [a for a in attrs if a.name != "output_shape"]
    del attrs[:]
    attrs.extend(kept + [helper.make_attribute("pads", pads)])
    padded = padded.SerializeToString()
    x = np.random.default_rng(1).random([1, 1, 3, 3], dtype=np.float32)
    want = q.run_float(given, [[x]])[0][0]
    np.testing.assert_array_equal(q.run_float(padded, [[x]])[0][0], want)
    [y] = q.run_on_host(quantized_whole(padded, x), [x])
    np.testing.assert_allclose(y, want, atol=0.05)


def test_npu_eval_no_fold_names_the_conv_transpose_that_differs_in_place_of_the_calibration(tmp_path):
    npu_eval = os.path.join(os.path.dirname(os.path.dirname(q.__file__)), "tools", "npu_eval")
    model = one_node_model("ConvTranspose", [1, 4, 7, 7], [1, 2, 14, 14], weight=(4, 2, 3, 3), strides=[2, 2],
                           output_shape=[14, 14])
    path = tmp_path / "m.onnx"
    path.write_bytes(onnx.shape_inference.infer_shapes(model).SerializeToString())
    warned = ("warning: ConvTranspose node 'n' takes its padding from output_shape [14, 14], whose odd total the import "
              "splits with the larger half first where ONNX Runtime puts it last, so its results differ from ONNX "
              "Runtime's (no calibration mends that): drop --no-fold, or give the node pads [0, 0, 1, 1] in place of "
              "output_shape")
    for fold in [[], ["--no-fold"]]:
        run = subprocess.run([npu_eval, str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation",
                              "2"] + fold, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        low = [l for l in lines if "SQNR of output 'y'" in l]
        if not fold:
            assert warned not in lines and low == [], run.stdout
            continue
        assert lines.count(warned) == 1, run.stdout
        # The figure is as low as the node's error makes it; its advice points at the node, not at the samples.
        assert len(low) == 1 and low[0].endswith(": the ConvTranspose node warned of above computes otherwise than "
                                                 "ONNX Runtime, which no calibration or method mends: drop --no-fold"), \
            run.stdout


# The second generation takes the general ConvTranspose, which the host model does not compute.
SECOND_GENERATION = r"""
import sys
import numpy as np, onnx
sys.path.insert(0, sys.argv[1])
from conftest import quantized_whole
from test_node_forms import one_node_model
import quorvia_quantizer_impl as q
for x, w, y in [([1, 1, 3], (1, 2, 3), [1, 2, 5]), ([1, 1, 3, 4, 5], (1, 2, 3, 3, 3), [1, 2, 5, 6, 7])]:
    model = onnx.shape_inference.infer_shapes(one_node_model("ConvTranspose", x, y, weight=w)).SerializeToString()
    v = np.random.default_rng(1).random(x, dtype=np.float32)
    graph = quantized_whole(model, v)
    print(q.placement(graph).on_host)
    np.testing.assert_allclose(q.run_on_host(graph, [v])[0], q.run_float(model, [[v]])[0][0], atol=1e-5)
"""


def test_general_conv_transpose_stays_with_onnx_runtime_on_the_second_generation():
    env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH="vantorin")
    run = subprocess.run([sys.executable, "-c", SECOND_GENERATION, os.path.dirname(__file__)], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    reason = "'ConvTranspose' over a <n>-D input cannot be accelerated yet: only over <n>-D (N, C, H, W) inputs"
    assert run.stdout.splitlines() == [str({"ConvTranspose": {"count": 1, "reasons": {reason: 1}}})] * 2


@pytest.mark.parametrize("model,message", [
    (one_node_model("Flatten", [2, 3], [6, 1], axis=5), "Flatten.axis: 5 is outside [-2, 2], the axes of its rank-2 input"),
    (helper.make_model(helper.make_graph(
        [helper.make_node("Split", ["x", "s"], ["a", "b"], name="n", axis=1)], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, [2, 1]) for o in "ab"],
        [numpy_helper.from_array(np.array([1, 1], np.int64), "s")]), opset_imports=[helper.make_opsetid("", 13)]),
     "Split: the outputs' sizes along axis 1 add up to 2, not the input's 4"),
], ids=["Flatten axis beyond the rank", "Split that leaves input out"])
def test_invalid_node_forms_are_refused_at_import_naming_the_node(model, message):
    names = [v.name for v in list(model.graph.input) + list(model.graph.output)]
    with pytest.raises(RuntimeError) as e:
        q.quantize(model.SerializeToString(), {n: (-1.0, 1.0) for n in names})
    assert str(e.value) == message
    assert str(e.value.__cause__) == "the failing node is 'n' (op type '" + model.graph.node[0].op_type + "')"


def batch_norm_8(spatial, name="", opset=8):
    """x -> Conv -> BatchNormalization of `opset` with its spatial attribute -> y (the node named `name`)."""
    rng = np.random.default_rng(5)
    consts = {"w": rng.standard_normal((2, 2, 1, 1)), "s": [1.5, 0.5], "b": [0.1, -0.2], "m": [0.3, 0.0], "v": [2.0, 0.5]}
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"]),
         helper.make_node("BatchNormalization", ["c", "s", "b", "m", "v"], ["y"], name=name, spatial=spatial)], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 3, 3])],
        [numpy_helper.from_array(np.asarray(v, np.float32), k) for k, v in consts.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def test_a_batch_normalization_of_opset_8_with_spatial_1_is_taken_once_folded_and_said_how_otherwise():
    # spatial 1 is what opsets 9 on compute without it: the simplification before the import drops it (npu_eval and
    # the main job fold by default), and the import of the model as given says so beneath its refusal. The refusal
    # named the unnamed node as "the failing node is '' (op type 'BatchNormalization')".
    model = batch_norm_8(1).SerializeToString()
    with pytest.raises(RuntimeError) as e:
        q.quantize(model, {"x": (-1.0, 1.0), "c": (-2.0, 2.0), "y": (-2.0, 2.0)})
    assert str(e.value) == "BatchNormalization.spatial"
    assert str(e.value.__cause__) == (
        "spatial is an attribute of BatchNormalization before opset 9, whose 1 (the default) the later opsets compute "
        "without it: fold_onnx_constants drops it (npu_eval and the main job fold by default), or export the model "
        "with opset 9 or later; the failing node is a BatchNormalization without a name, writing 'y'")
    folded = q.fold_onnx_constants(model)
    x = np.linspace(-1, 1, 18, dtype=np.float32).reshape(1, 2, 3, 3)
    graph = quantized_whole(folded, x)
    assert q.placement(graph).on_host == {}
    [y], [[want]] = q.run_on_host(graph, [x]), q.run_float(model, [[x]])
    assert np.abs(y - want).max() < 0.05
    # spatial 0 (statistics per element) computes otherwise: left as it is, and refused as ever.
    kept = onnx.load_from_string(q.fold_onnx_constants(batch_norm_8(0, "bn").SerializeToString()))
    assert [(a.name, a.i) for n in kept.graph.node if n.op_type == "BatchNormalization" for a in n.attribute] == [("spatial", 0)]


@pytest.mark.parametrize("opset, advice", [
    # The refusal said that fold_onnx_constants drops it, which it does at opsets 7 and 8 only.
    (9, "spatial is no attribute of BatchNormalization at opset 9, so the model is invalid: export it again (spatial 1, "
        "the old default, is what opset 9 computes without the attribute)"),
    # Folding dropped it here too, for a model ONNX Runtime cannot run.
    (6, "BatchNormalization of opset 6 is no form ONNX Runtime runs (it has none before opset 7): export the model with "
        "opset 9 or later"),
])
def test_a_batch_normalizations_spatial_outside_opsets_7_and_8_is_refused_with_advice_true_there(opset, advice):
    model = batch_norm_8(1, "bn", opset).SerializeToString()
    cause = advice + "; the failing node is 'bn' (op type 'BatchNormalization')"
    for given in [model] + ([q.fold_onnx_constants(model)] if opset < 9 else []):
        with pytest.raises(RuntimeError) as e:
            q.quantize(given, {"x": (-1.0, 1.0), "c": (-2.0, 2.0), "y": (-2.0, 2.0)})
        assert (str(e.value), str(e.value.__cause__)) == ("BatchNormalization.spatial", cause)
    if opset < 7:
        with pytest.raises(RuntimeError, match="has no kernel for node 'bn' \\(BatchNormalization\\) at opset 6"):
            q.run_float(model, [[np.zeros((1, 2, 3, 3), np.float32)]])
