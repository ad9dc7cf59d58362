"""A sample the calibration refuses (a tensor without a finite value that the sample's NaN makes, an integer divisor
the sample makes 0) leaves the calibrator as it was, whether the model runs whole or in groups of node outputs
(NPU_CALIBRATION_MEMORY), whatever the method, and whether it comes first or after others."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

METHODS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM", "MSE_ASYM",
           "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]
# The fixture whole, in 2 groups and in 4 (each float node output holds 256 bytes, an integer one 512).
MEMORIES = {"whole": "", "2 groups": "3K", "4 groups": "2K"}


def model():
    """x -> Relu a -> Neg b -> ReduceSum s (a NaN of x leaves it none finite: the refusal of the NaN sample, halfway)
    -> b + x c -> Sigmoid e; the integer divisor ids * ids divides 7 + (e > 1e9) at the end (the divisor refusal,
    in the last group): y = e * (7 + (e > 1e9)) / (ids * ids)."""
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="relu"), helper.make_node("Neg", ["a"], ["b"], name="neg"),
             helper.make_node("ReduceSum", ["b"], ["s"], name="sum", keepdims=1),
             helper.make_node("Add", ["b", "x"], ["c"], name="add"), helper.make_node("Sigmoid", ["c"], ["e"], name="sig"),
             helper.make_node("Greater", ["e", "big"], ["g"], name="gt"),
             helper.make_node("Cast", ["g"], ["gi"], name="cast_g", to=TensorProto.INT64),
             helper.make_node("Add", ["seven", "gi"], ["num"], name="num"),
             helper.make_node("Mul", ["ids", "ids"], ["den"], name="den"),
             helper.make_node("Div", ["num", "den"], ["qq"], name="d"),
             helper.make_node("Cast", ["qq"], ["qf"], name="cast_q", to=TensorProto.FLOAT),
             helper.make_node("Mul", ["e", "qf"], ["y"], name="y")]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64]),
                     helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64]),
         helper.make_tensor_value_info("s", TensorProto.FLOAT, [1, 1])],
        [numpy_helper.from_array(np.array(7, np.int64), "seven"), numpy_helper.from_array(np.array(1e9, np.float32), "big")])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def sample(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((1, 64)) * scale).astype(np.float32), rng.integers(1, 3, (1, 64)).astype(np.int64)]


def refused(kind):
    """A sample of values far wider than the good ones', refused: a NaN in x (s gets no finite value), or ids 0 at
    element 5."""
    x, ids = sample(9, scale=50.0)
    if kind == "nan":
        x[0, 3] = np.nan
    else:
        ids[0, 5] = 0
    return [x, ids]


MODEL = model().SerializeToString()
GOOD_A, GOOD_B = [sample(1), sample(2)], [sample(3)]
REFUSALS = {"nan": "RuntimeError: tensor 's' has no finite value in sample",
            "divisor": "ValueError: node 'd' (Div) divides by zero at element 5"}


def calibration(method, keep_all, calls, tmp_path, name):
    """The ranges after `calls` (lists of samples, each collected with a refusal caught), the ranges file of a
    calibrator keeping every method, and the refusals' texts."""
    c = q.Calibrator(MODEL, getattr(q.CalibrationMethod, method))
    if keep_all:
        c.keep_all_methods()
    texts = []
    for samples in calls:
        try:
            if samples and samples[0] == "outputs":
                c._collect_data_and_return_outputs(samples[1:])
            else:
                c.collect_data(samples)
        except (ValueError, RuntimeError) as e:  # the divisor's ValueError, the NaN's RuntimeError
            texts.append(type(e).__name__ + ": " + str(e))
    path = tmp_path / name
    if keep_all:
        c.save_ranges(path)
    return c.compute_range(), path.read_bytes() if keep_all else None, texts, c._groups_text()


@pytest.mark.parametrize("memory", MEMORIES)
@pytest.mark.parametrize("kind", REFUSALS)
def test_a_refused_sample_changes_nothing_whole_and_in_groups(kind, memory, monkeypatch, tmp_path):
    monkeypatch.setenv("NPU_CALIBRATION_MEMORY", MEMORIES[memory])
    bad = refused(kind)
    # The refused sample first (its tensors' calibrators are new); amid a call, run beside the others, which stay
    # collected before it and not after it (collected again in the next call); alone between two calls, and so in
    # the call that returns the outputs.
    orders = {"first": [[bad], GOOD_A, GOOD_B], "amid a call": [GOOD_A[:1] + [bad] + GOOD_A[1:], GOOD_A[1:], GOOD_B],
              "alone": [GOOD_A, [bad], GOOD_B], "returning outputs": [GOOD_A, ["outputs", bad], GOOD_B]}
    for method in METHODS:
        for keep_all in (False, True):
            want, want_file, none, groups = calibration(method, keep_all, [GOOD_A, GOOD_B], tmp_path, "want")
            assert none == []
            assert groups.startswith("calibration runs each sample in " + memory) if memory != "whole" else \
                "groups" not in groups, groups
            for order, calls in orders.items():
                got, got_file, texts, _ = calibration(method, keep_all, calls, tmp_path, "got")
                case = (method, keep_all, order)
                assert len(texts) == 1 and texts[0].startswith(REFUSALS[kind]), (case, texts)
                assert got == want, case
                assert got_file == want_file, case


def test_a_model_named_like_the_guards_runs_in_groups_as_any_other(monkeypatch):
    """Nodes and tensors of the model's own whose names start as the divisor guards' do: the guards leave such a
    model alone, and the graph ONNX Runtime saves of it keeps every node of its own, so its groups run as another
    model's would (the saved graph lost them, and each sample ran whole)."""
    prefixed = model()
    names = {"a": "npu.divisor_guard/a", "b": "npu.divisor_guard/b"}
    for n in prefixed.graph.node:
        n.name = "npu.divisor_guard/" + n.name if n.name in ("relu", "neg") else n.name
        n.input[:] = [names.get(i, i) for i in n.input]
        n.output[:] = [names.get(o, o) for o in n.output]
    del prefixed.graph.value_info[:]
    prefixed = onnx.shape_inference.infer_shapes(prefixed)
    want = None
    for memory, groups in MEMORIES.items():
        monkeypatch.setenv("NPU_CALIBRATION_MEMORY", groups)
        c = q.Calibrator(prefixed.SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)
        c.collect_data(GOOD_A)
        got = c.compute_range()
        if memory != "whole":
            assert c._groups_text().startswith("calibration runs each sample in " + memory), c._groups_text()
        assert set(got) == {"x", "npu.divisor_guard/a", "npu.divisor_guard/b", "s", "c", "e", "qf", "y"}, got
        want = want or got
        assert got == want, memory
