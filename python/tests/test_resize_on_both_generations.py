"""Resizes of both interpolation modes, every coordinate mode and whole, fractional and shrinking scales
through npu_eval's every method on both NPU generations: each is left on ONNX Runtime with its reason,
or put on the NPU and computed there, and no method fails."""
import itertools
import os
import pathlib
import subprocess

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
METHODS = 10
FIRST = "Currently we support 'Resize' only for Nearest mode with special cases for OstrelA0"
MOVES = "which moves to the NPU: Resize 1"
MODES = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize"]


def no_such_mode(ctm):
    return f"'Resize' with coordinate_transformation_mode '{ctm}' cannot be accelerated yet: the NPU's Resize has no such coordinate mode"


def out_dims(scales):
    return [int(np.floor(d * s)) for d, s in zip([1, 3, 8, 8], scales)]


def not_whole(scales):
    return (f"'Resize' of a [1, 3, 8, 8] tensor to {out_dims(scales)} cannot be accelerated yet: every scale("
            f"[{', '.join(repr(float(s)) for s in scales)}]) should be integer greater than or equal to one")


def model(mode, ctm, scales, nearest=None, by_sizes=False):
    """x [1, 3, 8, 8] -> Conv (3x3, pads 1) -> c -> Resize -> y, by constant scales or sizes."""
    attrs = dict(mode=mode, coordinate_transformation_mode=ctm, **({"nearest_mode": nearest} if nearest else {}))
    w = numpy_helper.from_array(np.random.RandomState(0).randn(3, 3, 3, 3).astype(np.float32), "w")
    # The crop reads the whole input, so that every runtime agrees on the output's shape.
    roi = numpy_helper.from_array(np.array([0, 0, 0, 0, 1, 1, 1, 1] if ctm == "tf_crop_and_resize" else [], np.float32), "roi")
    given = (numpy_helper.from_array(np.array(out_dims(scales), np.int64), "sizes") if by_sizes
             else numpy_helper.from_array(np.array(scales, np.float32), "scales"))
    inputs = ["c", "roi", "", "sizes"] if by_sizes else ["c", "roi", "scales"]
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1]),
                               helper.make_node("Resize", inputs, ["y"], name="rs", **attrs)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_dims(scales))], [w, roi, given])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def first_generation_form(mode, ctm, scales, nearest):
    whole = all(float(s).is_integer() for s in scales)
    if mode == "linear":
        return whole and scales[:2] == [1, 1] and ctm == "half_pixel"
    return whole and (ctm, nearest or "round_prefer_floor") in {
        ("asymmetric", "floor"), ("half_pixel", "round_prefer_floor"), ("pytorch_half_pixel", "round_prefer_floor")}


def case(mode, ctm, scales, nearest=None, by_sizes=False):
    """The case with what each generation does: None on the NPU, else the reason it stays on ONNX Runtime."""
    if ctm == "tf_half_pixel_for_nn":
        # Valid ONNX that ONNX Runtime runs: no generation refuses the model.
        first = second = no_such_mode(ctm)
    else:
        first = None if first_generation_form(mode, ctm, scales, nearest) else FIRST
        whole = all(float(s).is_integer() and s >= 1 for s in scales)
        second = no_such_mode(ctm) if ctm == "tf_crop_and_resize" else None if whole else not_whole(scales)
    name = "-".join([mode, ctm, "x".join(map(str, scales))] + ([nearest] if nearest else []) + (["sizes"] if by_sizes else []))
    return pytest.param(model(mode, ctm, scales, nearest, by_sizes), {"ostrel": first, "vantorin": second}, id=name)


CASES = [case(mode, ctm, scales) for mode, ctm, scales in itertools.product(
    ["nearest", "linear"], MODES, [[1, 1, 2, 2], [1, 1, 1.5, 1.5], [1, 1, 2, 1.75], [1, 1, 0.5, 0.5], [1, 1, 0.75, 2]])] + [
    case("nearest", "asymmetric", [1, 1, 2, 2], "floor"),
    case("nearest", "half_pixel", [1, 1, 3, 3], "ceil"),
    case("nearest", "asymmetric", [1, 2, 2, 2], "floor"),
    case("nearest", "half_pixel", [1, 1, 2, 2], by_sizes=True),
    case("linear", "half_pixel", [1, 1, 1.5, 1.5], by_sizes=True),
    case("nearest", "tf_half_pixel_for_nn", [1, 1, 2, 2]),
]


@pytest.mark.parametrize("m, expected", CASES)
def test_a_resize_stays_on_onnx_runtime_with_its_reason_or_is_computed_on_the_npu_on_both_generations(tmp_path, m, expected):
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    moves = {}
    for generation, reason in expected.items():
        env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH=generation)
        result = subprocess.run([str(NPU_EVAL), str(path), "--methods", "ALL", "--calibration", "2", "--evaluation", "2"],
                                capture_output=True, text=True, timeout=300, env=env)
        lines = result.stdout.splitlines()
        assert result.returncode == 0, (generation, result.stdout + result.stderr)
        assert not [l for l in lines if "failed" in l], (generation, result.stdout)
        assert sum(1 for l in lines if "calibrated in" in l) == METHODS, (generation, result.stdout)
        placed = [l.strip() for l in lines if l.strip().startswith("Resize ")]
        assert placed == ([] if reason is None else ["Resize 1: " + reason]), (generation, result.stdout)
        moves[generation] = MOVES in [l.strip() for l in lines]
    # The first generation's advice counts the Resize only where the second then computes it.
    assert moves == {"ostrel": expected["ostrel"] is not None and expected["vantorin"] is None, "vantorin": False}
