"""A batch of N is N samples: with the ranges of one calibration at batch 1, the host run of a batch equals, byte
for byte, the single samples' runs stacked, for operators that keep the samples apart (the NPU's arithmetic is per
element), the batch and its remainder rows in every kernel's and planner's loops included."""
import numpy as np
import onnx
import pytest
from onnx import helper

import quorvia_quantizer_impl as q
from conftest import const, info

RNG = np.random.default_rng(11)


def weights(name, dims, scale=0.5):
    return const(name, RNG.normal(0, scale, dims))


def conv(x, y, cin, cout, k=3, group=1, stride=1, pad=1):
    return ([helper.make_node("Conv", [x, y + "_w", y + "_b"], [y], name=y, pads=[pad] * 4, strides=[stride] * 2,
                              group=group)],
            [weights(y + "_w", (cout, cin // group, k, k)), weights(y + "_b", (cout,), 0.1)])


def op(kind, inputs, output, constants=(), **attributes):
    return [helper.make_node(kind, inputs, [output], name=output, **attributes)], list(constants)


def head():
    """Conv 3 -> 4 channels: quantized codes for the operator under test to read."""
    return conv("x", "c", 3, 4)


SCALES = const("scales", [1, 1, 2, 2])
# Each case: the dims after the batch, its parts (nodes, constants) from x to y, and the batches of the same graph
# batched (2, 3 and 4 unless it says): a batch of 3 takes a MatMul's, Gemm's or Mean's convolution form away (its
# leading size is no power of two), and one above 2 a Softmax of rows off the first generation's NPU: another
# computation, not this one batched.
CASES = {
    "Conv, Relu": ([3, 9, 7], [head(), op("Relu", ["c"], "y")]),
    "depthwise Conv, stride 2, then 1x1": ([4, 11, 10], [conv("x", "d", 4, 4, group=4, stride=2),
                                                         conv("d", "y", 4, 5, k=1, pad=0)]),
    "ConvTranspose": ([3, 6, 5], [head(), op("ConvTranspose", ["c", "tw", "tb"], "y",
                                             [weights("tw", (4, 3, 2, 2)), weights("tb", (3,), 0.1)],
                                             strides=[2, 2], kernel_shape=[2, 2])]),
    "GlobalAveragePool, Flatten, Gemm": ([3, 8, 8], [
        head(), op("GlobalAveragePool", ["c"], "p"), op("Flatten", ["p"], "f"),
        op("Gemm", ["f", "gw", "gb"], "y", [weights("gw", (10, 4)), weights("gb", (10,), 0.1)], transB=1)], (2, 4)),
    "Gemm, Softmax of two rows": ([16], [op("Gemm", ["x", "gw", "gb"], "g", [weights("gw", (10, 16)),
                                                                              weights("gb", (10,), 0.1)], transB=1),
                                         op("Softmax", ["g"], "y", axis=1)], (2,)),
    "MatMul [N, 5, 16] by a constant": ([5, 16], [op("MatMul", ["x", "mw"], "m", [weights("mw", (16, 12))]),
                                                  op("Relu", ["m"], "y")], (2, 4)),
    "Softmax over channels, on ONNX Runtime": ([3, 4, 5], [head(), op("Softmax", ["c"], "y", axis=1)]),
    "MaxPool 3x3 stride 2, padded": ([3, 9, 9], [head(), op("MaxPool", ["c"], "y", kernel_shape=[3, 3],
                                                            strides=[2, 2], pads=[1, 1, 1, 1])]),
    "AveragePool 2x2": ([3, 8, 10], [head(), op("AveragePool", ["c"], "y", kernel_shape=[2, 2], strides=[2, 2])]),
    "Resize nearest": ([3, 5, 6], [head(), op("Resize", ["c", "", "scales"], "y", [SCALES], mode="nearest")]),
    "Resize linear": ([3, 5, 6], [head(), op("Resize", ["c", "", "scales"], "y", [SCALES], mode="linear")]),
    "Concat on channels": ([3, 6, 6], [head(), conv("x", "b", 3, 2), op("Concat", ["c", "b"], "y", axis=1)]),
    "Concat on the batch": ([3, 6, 6], [head(), conv("x", "b", 3, 4), op("Concat", ["c", "b"], "y", axis=0)]),
    "Transpose to NHWC": ([3, 5, 7], [head(), op("Transpose", ["c"], "y", perm=[0, 2, 3, 1])]),
    "Reshape [0, -1]": ([3, 5, 6], [head(), op("Reshape", ["c", "shape"], "y", [const("shape", [0, -1], np.int64)])]),
    "Pad": ([3, 5, 6], [head(), op("Pad", ["c", "pads"], "y", [const("pads", [0, 0, 1, 2, 0, 0, 2, 1], np.int64)])]),
    "Split, Add": ([3, 6, 5], [conv("x", "c", 3, 8),
                               ([helper.make_node("Split", ["c"], ["s0", "s1"], name="split", axis=1)], []),
                               op("Add", ["s0", "s1"], "y")]),
    "ReduceMean over height and width": ([3, 5, 6], [head(), op("ReduceMean", ["c"], "y", axes=[2, 3])], (2, 4)),
    "Sigmoid times itself": ([3, 5, 6], [head(), op("Sigmoid", ["c"], "s"), op("Mul", ["c", "s"], "y")]),
}


def model(case):
    dims, parts = CASES[case][:2]
    nodes = [n for part_nodes, _ in parts for n in part_nodes]
    constants = {c.name: c for _, part_constants in parts for c in part_constants}
    graph = helper.make_graph(nodes, "batch", [info("x", ["N"] + dims)], [info("y", None)],
                              initializer=list(constants.values()))
    made = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    return onnx.shape_inference.infer_shapes(made), dims


def stacked(case, singles):
    """The batch's expected output from the single samples' outputs: Concat on the batch puts every sample's first
    part before every second part."""
    if case == "Concat on the batch":
        return np.concatenate([y[:1] for y in singles] + [y[1:] for y in singles])
    return np.concatenate(singles)


@pytest.mark.parametrize("case, n", [(case, n) for case, entry in CASES.items() for n in (entry[2:] or [(2, 3, 4)])[0]])
def test_a_batch_runs_as_its_samples_stacked(case, n):
    m, dims = model(case)
    rng = np.random.default_rng(n)
    one = {"x": [1] + dims}
    calibrator = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM, input_shapes=one)
    calibrator.collect_data([[rng.uniform(-0.5, 1.5, one["x"]).astype(np.float32)] for _ in range(3)])
    ranges = calibrator.compute_range()
    single = q.quantize(m, ranges, input_shapes=one)
    batched = q.quantize(m, ranges, input_shapes={"x": [n] + dims})
    # The same operators on the same side: the batch moves nothing.
    batched_side, single_side = [(p.on_npu, {kind: v["count"] for kind, v in p.on_host.items()})
                                 for p in map(q.placement, (batched, single))]
    assert batched_side == single_side
    samples = [rng.uniform(-0.5, 1.5, one["x"]).astype(np.float32) for _ in range(n)]
    [got] = q.run_on_host(batched, [np.concatenate(samples)])
    want = stacked(case, [q.run_on_host(single, [x])[0] for x in samples])
    assert got.shape == want.shape
    # Bit patterns: a -0 or NaN compares as itself.
    differing = np.argwhere(got.view(np.uint32) != want.view(np.uint32))
    assert differing.size == 0, "{} of {} values differ, first at {}: batch {!r}, stacked singles {!r}".format(
        len(differing), got.size, differing[0].tolist(), got[tuple(differing[0])], want[tuple(differing[0])])
