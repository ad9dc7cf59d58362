"""Nodes over tensors with a dim of 0, above all those that sum over an empty axis (a product over K = 0, a Conv of
no input channels, a reduction or a pooling of nothing), through every road: the float run, the calibration's ranges, the host run
with the node on the NPU and on ONNX Runtime, npu_eval on both generations, and folding of constants. Each gives the
answer of numpy and the ONNX operator definitions (a sum over nothing is 0, a maximum over nothing the lowest value, a
mean over nothing NaN), or is refused with a text that names the node. ONNX Runtime 1.13 leaves some of these outputs
unwritten (stale heap bytes that differ from run to run), so each case runs several times in one process, between
runs of a model that leaves other bytes behind."""
import os
import subprocess
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import npu_eval_program

F, U8, I8, I32, I64 = T.FLOAT, T.UINT8, T.INT8, T.INT32, T.INT64
NUMPY = {F: np.float32, U8: np.uint8, I8: np.int8, I32: np.int32, I64: np.int64}
RUNS = 4


def model_of(op, inputs, outputs, constants=(), opset=13, **attributes):
    """One `op` node named 'n' reading `inputs` ((name, kind, dims), then the names of `constants`) and writing
    `outputs` ((name, kind, dims)), shapes inferred as the module infers them."""
    node = helper.make_node(op, [i[0] for i in inputs] + [c.name for c in constants], [o[0] for o in outputs],
                            name="n", **attributes)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info(*i) for i in inputs],
                              [helper.make_tensor_value_info(*o) for o in outputs], initializer=list(constants))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return onnx.shape_inference.infer_shapes(model)


def chain_of(nodes, inputs, outputs, constants=(), opset=13):
    """The `nodes` ((op, inputs, outputs, attributes)) reading `inputs` and writing `outputs` as model_of's, which ONNX
    Runtime's graph optimizations fuse."""
    made = [helper.make_node(op, i, o, name="n{}".format(k), **a) for k, (op, i, o, a) in enumerate(nodes)]
    graph = helper.make_graph(made, "g", [helper.make_tensor_value_info(*i) for i in inputs],
                              [helper.make_tensor_value_info(*o) for o in outputs], initializer=list(constants))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return onnx.shape_inference.infer_shapes(model)


def layer_norm(dims):
    """The pieces ONNX Runtime fuses into one LayerNormalization, along the last axis of x."""
    last = dims[-1]
    nodes = [("ReduceMean", ["x"], ["mu"], {"axes": [-1]}), ("Sub", ["x", "mu"], ["d"], {}),
             ("Pow", ["d", "two"], ["p"], {}), ("ReduceMean", ["p"], ["v"], {"axes": [-1]}),
             ("Add", ["v", "eps"], ["ve"], {}), ("Sqrt", ["ve"], ["s"], {}), ("Div", ["d", "s"], ["nrm"], {}),
             ("Mul", ["nrm", "gamma"], ["sc"], {}), ("Add", ["sc", "beta"], ["y"], {})]
    return chain_of(nodes, [("x", F, dims)], [("y", F, dims)],
                    [c("two", 2.0), c("eps", 1e-5), c("gamma", np.ones(last)), c("beta", np.zeros(last))])


def c(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def empty(*dims, dtype=np.float32):
    return np.zeros(dims, dtype)


def reduce_case(op, keepdims, want, opset=13, dtype=np.float32, kind=F):
    """x [2, 0] reduced over its empty axis 1."""
    dims = [2, 1] if keepdims else [2]
    if op == "ReduceSum" and opset >= 13:
        model = model_of(op, [("x", kind, [2, 0])], [("y", kind, dims)], [c("axes", [1], np.int64)], opset,
                         keepdims=keepdims)
    else:
        model = model_of(op, [("x", kind, [2, 0])], [("y", kind, dims)], (), opset, axes=[1], keepdims=keepdims)
    return model, [empty(2, 0, dtype=dtype)], [np.full(dims, want, dtype)]


W03 = c("w", np.ones((0, 3)))
BIAS = np.array([1.0, 2.0, 3.0], np.float32)
# name: (model, sample, the outputs numpy and the ONNX definitions give)
CASES = {
    "MatMul [2, 0] x [0, 3]": (model_of("MatMul", [("x", F, [2, 0])], [("y", F, [2, 3])], [W03]), [empty(2, 0)],
                               [empty(2, 3)]),
    "MatMul batched, K = 0": (model_of("MatMul", [("x", F, [2, 4, 0])], [("y", F, [2, 4, 3])], [c("w", np.ones((2, 0, 3)))]),
                              [empty(2, 4, 0)], [empty(2, 4, 3)]),
    "MatMul [0] x [0, 3]": (model_of("MatMul", [("x", F, [0])], [("y", F, [3])], [W03]), [empty(0)], [empty(3)]),
    "MatMul at opset 9": (model_of("MatMul", [("x", F, [2, 0])], [("y", F, [2, 3])], [W03], opset=9), [empty(2, 0)],
                          [empty(2, 3)]),
    "Gemm K = 0 with C": (model_of("Gemm", [("x", F, [2, 0])], [("y", F, [2, 3])], [W03, c("c", BIAS)], alpha=2.0, beta=0.5),
                          [empty(2, 0)], [np.tile(0.5 * BIAS, (2, 1))]),
    "Gemm K = 0, both transposed": (model_of("Gemm", [("x", F, [0, 2])], [("y", F, [2, 3])], [c("w", np.ones((3, 0)))],
                                             transA=1, transB=1), [empty(0, 2)], [empty(2, 3)]),
    "Gemm K = 0 at opset 9": (model_of("Gemm", [("x", F, [2, 0])], [("y", F, [2, 3])], [W03, c("c", BIAS)], opset=9),
                              [empty(2, 0)], [np.tile(BIAS, (2, 1))]),
    "Conv of 0 input channels": (model_of("Conv", [("x", F, [1, 0, 4, 4])], [("y", F, [1, 2, 2, 2])],
                                          [c("w", np.ones((2, 0, 3, 3))), c("b", [1.0, -2.0])]),
                                 [empty(1, 0, 4, 4)], [np.broadcast_to(np.float32([1, -2]).reshape(1, 2, 1, 1), (1, 2, 2, 2))]),
    "Conv of 0 channels per group, 2 groups": (model_of("Conv", [("x", F, [1, 0, 4, 4])], [("y", F, [1, 2, 2, 2])],
                                                        [c("w", np.ones((2, 0, 3, 3)))], group=2),
                                               [empty(1, 0, 4, 4)], [empty(1, 2, 2, 2)]),
    "ConvInteger of 0 input channels": (model_of("ConvInteger", [("x", U8, [1, 0, 4, 4])], [("y", I32, [1, 2, 2, 2])],
                                                [c("w", np.ones((2, 0, 3, 3)), np.uint8), c("xz", 3, np.uint8)]),
                                       [empty(1, 0, 4, 4, dtype=np.uint8)], [empty(1, 2, 2, 2, dtype=np.int32)]),
    "QLinearConv of 0 input channels": (model_of("QLinearConv", [("x", U8, [1, 0, 4, 4])], [("y", U8, [1, 2, 2, 2])],
                                                 [c("xs", 0.1), c("xz", 3, np.uint8), c("w", np.ones((2, 0, 3, 3)), np.uint8),
                                                  c("ws", 0.1), c("wz", 0, np.uint8), c("ys", 0.2), c("yz", 7, np.uint8)]),
                                        [empty(1, 0, 4, 4, dtype=np.uint8)], [np.full((1, 2, 2, 2), 7, np.uint8)]),
    # ONNX Runtime 1.13 ended the process in these two (a segmentation fault; an integer division by zero).
    "LRN of no channels": (model_of("LRN", [("x", F, [1, 0, 2, 2])], [("y", F, [1, 0, 2, 2])], size=3),
                           [empty(1, 0, 2, 2)], [empty(1, 0, 2, 2)]),
    "LpNormalization along an empty axis": (model_of("LpNormalization", [("x", F, [2, 0])], [("y", F, [2, 0])]),
                                            [empty(2, 0)], [empty(2, 0)]),
    "MatMulInteger K = 0": (model_of("MatMulInteger", [("x", U8, [2, 0])], [("y", I32, [2, 3])],
                                     [c("w", np.ones((0, 3)), np.uint8), c("xz", 3, np.uint8), c("wz", 4, np.uint8)]),
                            [empty(2, 0, dtype=np.uint8)], [empty(2, 3, dtype=np.int32)]),
    "QLinearMatMul K = 0": (model_of("QLinearMatMul", [("x", U8, [2, 0])], [("y", U8, [2, 3])],
                                     [c("xs", 0.1), c("xz", 3, np.uint8), c("w", np.ones((0, 3)), np.uint8), c("ws", 0.1),
                                      c("wz", 4, np.uint8), c("ys", 0.2), c("yz", 7, np.uint8)]),
                            [empty(2, 0, dtype=np.uint8)], [np.full((2, 3), 7, np.uint8)]),
    # ONNX Runtime 1.13 ended the process in this one.
    "Einsum ij,jk->ik, j = 0": (model_of("Einsum", [("x", F, [2, 0])], [("y", F, [2, 3])], [W03], equation="ij,jk->ik"),
                                [empty(2, 0)], [empty(2, 3)]),
    "Einsum ij (implicit: ->ij is kept) ": (model_of("Einsum", [("x", F, [2, 0])], [("y", F, [2, 0])], equation="ij"),
                                            [empty(2, 0)], [empty(2, 0)]),
    "Einsum ij-> of [2, 0]": (model_of("Einsum", [("x", F, [2, 0])], [("y", F, [])], equation="ij->"), [empty(2, 0)],
                              [np.zeros((), np.float32)]),
    "Einsum ij,jk->ijk, j = 0": (model_of("Einsum", [("x", F, [2, 0])], [("y", F, [2, 0, 3])], [W03], equation="ij,jk->ijk"),
                                 [empty(2, 0)], [empty(2, 0, 3)]),
    "Concat of all-empty": (model_of("Concat", [("x", F, [2, 0]), ("z", F, [2, 0])], [("y", F, [2, 0])], axis=1),
                            [empty(2, 0), empty(2, 0)], [empty(2, 0)]),
    "Softmax of an empty axis": (model_of("Softmax", [("x", F, [2, 0])], [("y", F, [2, 0])], axis=-1), [empty(2, 0)],
                                 [empty(2, 0)]),
    "TopK k = 0": (model_of("TopK", [("x", F, [2, 4])], [("y", F, [2, 0]), ("i", I64, [2, 0])], [c("k", [0], np.int64)]),
                   [np.arange(8, dtype=np.float32).reshape(2, 4)], [empty(2, 0), empty(2, 0, dtype=np.int64)]),
    "Expand to 0": (model_of("Expand", [("x", F, [1, 3])], [("y", F, [0, 3])], [c("s", [0, 3], np.int64)]),
                    [np.ones((1, 3), np.float32)], [empty(0, 3)]),
    "Tile by 0": (model_of("Tile", [("x", F, [1, 3])], [("y", F, [0, 3])], [c("r", [0, 1], np.int64)]),
                  [np.ones((1, 3), np.float32)], [empty(0, 3)]),
    "Pad of an empty tensor": (model_of("Pad", [("x", F, [0, 3])], [("y", F, [2, 3])], [c("p", [1, 0, 1, 0], np.int64),
                                                                                        c("v", 5.0)]),
                               [empty(0, 3)], [np.full((2, 3), 5.0, np.float32)]),
}
# The quantized ones at opset 10, whose Pad takes no integer nor its fill from an input: their padded inputs are the
# zero point (or 0) spread over the padded dims. ONNX Runtime left their outputs unwritten (stale bytes).
for case in ("ConvInteger of 0 input channels", "QLinearConv of 0 input channels", "MatMulInteger K = 0",
             "QLinearMatMul K = 0"):
    model, sample, want = CASES[case]
    at_10 = onnx.ModelProto()
    at_10.CopyFrom(model)
    at_10.opset_import[0].version = 10
    CASES[case + " at opset 10"] = (at_10, sample, want)
# ONNX Runtime fuses these nodes, and the fused kernel gave no value for an output of no element (a MatMul and an Add
# into a Gemm of N = 0, the layer normalization's pieces along an empty axis, also when folded); it refused a Conv of
# no output channels in its channel-blocked layout.
X23 = np.arange(6, dtype=np.float32).reshape(2, 3)
# B4 lies within the ranges given by hand.
W30, W34, B4 = np.ones((3, 0), np.float32), np.arange(12, dtype=np.float32).reshape(3, 4), np.float32([0.25, 0.5, 0.75, 1])
MATMUL_ADD = [("MatMul", ["x", "w"], ["m"], {}), ("Add", ["m", "b"], ["y"], {})]
GEMM_RELU = [("Gemm", ["x", "w"], ["m"], {}), ("Relu", ["m"], ["y"], {})]
CONV_ADD = [("Conv", ["x", "w"], ["m"], {}), ("Add", ["m", "b"], ["y"], {})]
CASES.update({
    "MatMul and Add, N = 0": (chain_of(MATMUL_ADD, [("x", F, [2, 3])], [("y", F, [2, 0])], [c("w", W30), c("b", [])]),
                              [X23], [X23 @ W30 + np.zeros(0, np.float32)]),
    "MatMul and Add, M = 0": (chain_of(MATMUL_ADD, [("x", F, [0, 3])], [("y", F, [0, 4])], [c("w", W34), c("b", B4)]),
                              [empty(0, 3)], [empty(0, 3) @ W34 + B4]),
    "MatMul and Add, K = 0": (chain_of(MATMUL_ADD, [("x", F, [2, 0])], [("y", F, [2, 4])], [c("w", np.ones((0, 4))),
                                                                                          c("b", B4)]),
                              [empty(2, 0)], [empty(2, 0) @ np.ones((0, 4), np.float32) + B4]),
    "Gemm and Relu, N = 0": (chain_of(GEMM_RELU, [("x", F, [2, 3])], [("y", F, [2, 0])], [c("w", W30)]), [X23],
                             [np.maximum(X23 @ W30, 0)]),
    "Gemm and Relu, M = 0": (chain_of(GEMM_RELU, [("x", F, [0, 3])], [("y", F, [0, 4])], [c("w", W34)]), [empty(0, 3)],
                             [empty(0, 4)]),
    "Conv of no output channels": (model_of("Conv", [("x", F, [1, 2, 4, 4])], [("y", F, [1, 0, 2, 2])],
                                            [c("w", np.ones((0, 2, 3, 3))), c("b", [])]),
                                   [np.ones((1, 2, 4, 4), np.float32)], [empty(1, 0, 2, 2)]),
    "Conv of no output channels, 2 groups, at opset 9": (
        model_of("Conv", [("x", F, [1, 2, 4, 4])], [("y", F, [1, 0, 2, 2])], [c("w", np.ones((0, 1, 3, 3)))], opset=9,
                 group=2), [np.ones((1, 2, 4, 4), np.float32)], [empty(1, 0, 2, 2)]),
    "Conv and Add, no output channels": (chain_of(CONV_ADD, [("x", F, [1, 2, 4, 4])], [("y", F, [1, 0, 2, 2])],
                                                  [c("w", np.ones((0, 2, 3, 3))), c("b", np.ones((0, 1, 1)))]),
                                         [np.ones((1, 2, 4, 4), np.float32)], [empty(1, 0, 2, 2)]),
    "Conv and Add, an empty batch": (chain_of(CONV_ADD, [("x", F, [0, 2, 4, 4])], [("y", F, [0, 3, 2, 2])],
                                              [c("w", np.ones((3, 2, 3, 3))), c("b", np.ones((3, 1, 1)))]),
                                     [empty(0, 2, 4, 4)], [empty(0, 3, 2, 2)]),
    # Folded in one run, whose sub-model describes t for the MatMul's form.
    "Transpose, then MatMul over K = 0 and Add": (
        chain_of([("Transpose", ["x"], ["t"], {}), ("MatMul", ["t", "w"], ["m"], {}), ("Add", ["m", "b"], ["y"], {})],
                 [("x", F, [0, 2])], [("y", F, [2, 4])],
                 [c("w", np.ones((0, 4))), c("b", B4)]), [empty(0, 2)], [empty(2, 0) @ np.ones((0, 4), np.float32) + B4]),
    "LayerNorm pieces along an empty axis": (layer_norm([2, 0]), [empty(2, 0)], [empty(2, 0)]),
    "LayerNorm pieces of no rows": (layer_norm([0, 4]), [empty(0, 4)], [empty(0, 4)]),
    # ONNX Runtime ended the process making a session of this one.
    "Div of an empty constant, read by a Mul": (
        chain_of([("Div", ["d", "x"], ["q"], {}), ("Mul", ["q", "x"], ["y"], {})], [("x", F, [2, 1])],
                 [("y", F, [2, 0])], [c("d", empty(2, 0))]), [np.ones((2, 1), np.float32)], [empty(2, 0)]),
})
# ONNX Runtime refused every pooling of no element. A global one over an empty extent gives what a pool over nothing
# is (a mean NaN, a maximum minus infinity, an L2 norm 0, as the reductions do); one of no channel its empty output.
# (An empty batch alone it took.)
for op, identity in [("GlobalAveragePool", np.nan), ("GlobalMaxPool", -np.inf), ("GlobalLpPool", 0.0)]:
    CASES["{} over an empty extent".format(op)] = (model_of(op, [("x", F, [1, 2, 0, 0])], [("y", F, [1, 2, 1, 1])]),
                                                   [empty(1, 2, 0, 0)], [np.full((1, 2, 1, 1), identity, np.float32)])
CASES["GlobalAveragePool of no channel"] = (model_of("GlobalAveragePool", [("x", F, [1, 0, 3, 3])],
                                                     [("y", F, [1, 0, 1, 1])]), [empty(1, 0, 3, 3)], [empty(1, 0, 1, 1)])
for op, dims, out in [("MaxPool", [1, 0, 4, 4], [1, 0, 3, 3]), ("AveragePool", [0, 0, 4, 4], [0, 0, 3, 3])]:
    CASES["{} of [{}]".format(op, ", ".join(map(str, dims)))] = (
        model_of(op, [("x", F, dims)], [("y", F, out)], kernel_shape=[2, 2]), [empty(*dims)], [empty(*out)])
# It refused too a windowed one over an empty spatial axis, which its pads give an output: every window holds pads
# only, which a pool takes as no element (a maximum over nothing minus infinity, a mean NaN, an Lp norm 0) but an
# AveragePool of count_include_pad 1 counts (a mean of zeros).
WINDOWS = {"kernel_shape": [2, 1], "pads": [1, 0, 1, 0]}
for op, attributes, value in [("MaxPool", {}, -np.inf), ("AveragePool", {}, np.nan),
                              ("AveragePool", {"count_include_pad": 1}, 0.0), ("LpPool", {}, 0.0)]:
    CASES["{} {} over an empty spatial axis".format(op, attributes)] = (
        model_of(op, [("x", F, [1, 1, 0, 3])], [("y", F, [1, 1, 1, 3])], **WINDOWS, **attributes),
        [empty(1, 1, 0, 3)], [np.full((1, 1, 1, 3), value, np.float32)])
# The output's dims as the windows give them with the pads made part of the axis: strided, dilated, ceil_mode.
CASES["MaxPool strided, dilated, ceil_mode over an empty spatial axis"] = (
    model_of("MaxPool", [("x", F, [1, 2, 0, 3])], [("y", F, [1, 2, 2, 3])], opset=13, kernel_shape=[2, 2],
             pads=[2, 0, 2, 1], strides=[2, 1], dilations=[2, 1], ceil_mode=1),
    [empty(1, 2, 0, 3)], [np.full((1, 2, 2, 3), -np.inf, np.float32)])
for op, identity in [("ReduceSum", 0.0), ("ReduceMean", np.nan), ("ReduceMax", -np.inf), ("ReduceMin", np.inf),
                     ("ReduceProd", 1.0), ("ReduceL1", 0.0), ("ReduceL2", 0.0), ("ReduceSumSquare", 0.0),
                     ("ReduceLogSum", -np.inf), ("ReduceLogSumExp", -np.inf)]:
    for keepdims in (0, 1):
        CASES["{} of an empty axis, keepdims {}".format(op, keepdims)] = reduce_case(op, keepdims, identity)
CASES["ReduceSum of an empty axis at opset 11"] = reduce_case("ReduceSum", 0, 0.0, opset=11)
CASES["ReduceMax of Int8 over an empty axis"] = reduce_case("ReduceMax", 1, -128, dtype=np.int8, kind=I8)
CASES["ReduceMin of Int32 over an empty axis"] = reduce_case("ReduceMin", 0, 2 ** 31 - 1, dtype=np.int32, kind=I32)

# Dims of 0 that only the run tells: shape inference leaves the sliced s = x[:, :e] (e an input) of no known dims, and
# the count of a NonZero open. ONNX Runtime gave these stale bytes, an output of the input's empty dims, refusals, and
# ended the process (Einsum, LRN, LpNormalization); with elements the guarded node gives its own answer (the norms
# of the LpNormalization's rows are powers of 2, so its division is exact).
X24 = np.arange(1, 9, dtype=np.float32).reshape(2, 4)
SLICE = ("Slice", ["x", "zero", "e", "one"], ["s"], {})
SLICED = [("x", F, [2, 4]), ("e", I64, [1])]
BOUNDS = [c("zero", [0], np.int64), c("one", [1], np.int64)]


def sliced_case(nodes, output, numpy_of, constants=(), width=0, x=X24, opset=13):
    """The nodes after s = x[:, :width] and the answer numpy_of(s) gives."""
    model = chain_of([SLICE] + nodes, [(SLICED[0][0], NUMPY_KIND[x.dtype.type], [2, 4]), SLICED[1]], [output],
                     BOUNDS + list(constants), opset)
    return model, [x, np.array([width], np.int64)], [numpy_of(x[:, :width])]


NUMPY_KIND = {np.float32: F, np.uint8: U8}
MATMUL_ST = [("Transpose", ["s"], ["t"], {}), ("MatMul", ["s", "t"], ["y"], {})]
for width in (0, 2):
    at = ", e = {}".format(width)
    CASES.update({
        "MatMul over a sliced K" + at: sliced_case(MATMUL_ST, ("y", F, [2, 2]), lambda s: s @ s.T, width=width),
        "Gemm over a sliced K, with C" + at: sliced_case([("Gemm", ["s", "s", "b"], ["y"], {"transB": 1})], ("y", F, [2, 2]),
                                                         lambda s: s @ s.T + np.float32([1, 2]), [c("b", [1, 2])],
                                                         width=width),
        "ReduceSum of a sliced axis" + at: sliced_case([("ReduceSum", ["s", "axes"], ["y"], {"keepdims": 0})], ("y", F, [2]),
                                                       lambda s: s.sum(1), [c("axes", [1], np.int64)], width=width),
        "ReduceMax of a sliced axis, keepdims 1" + at: sliced_case(
            [("ReduceMax", ["s"], ["y"], {"axes": [1]})], ("y", F, [2, 1]),
            lambda s: s.max(1, keepdims=True) if s.size else np.full((2, 1), -np.inf, np.float32), width=width),
        "ReduceMean of a sliced axis" + at: sliced_case(
            [("ReduceMean", ["s"], ["y"], {"axes": [-1], "keepdims": 0})], ("y", F, [2]),
            lambda s: s.mean(1) if s.size else np.full(2, np.nan, np.float32), width=width),
        "Einsum over a sliced letter" + at: sliced_case([("Einsum", ["s", "s"], ["y"], {"equation": "ij,kj->ik"})],
                                                        ("y", F, [2, 2]), lambda s: s @ s.T, width=width),
        "LpNormalization along a sliced axis" + at: sliced_case(
            [("LpNormalization", ["s"], ["y"], {"p": 1})], ("y", F, None),
            lambda s: s / np.abs(s).sum(1, keepdims=True), width=width, x=np.float32([[1, 3, 5, 7], [2, 6, 1, 1]])),
        "MatMulInteger over a sliced K" + at: sliced_case(
            [("Transpose", ["s"], ["t"], {}), ("MatMulInteger", ["s", "t", "xz", "wz"], ["y"], {})], ("y", I32, [2, 2]),
            lambda s: (s.astype(np.int32) - 3) @ (s.T.astype(np.int32) - 4), [c("xz", 3, np.uint8), c("wz", 4, np.uint8)],
            width=width, x=X24.astype(np.uint8)),
    })
    CASES["Einsum in implicit form over a sliced letter" + at] = sliced_case(
        [("Transpose", ["s"], ["t"], {}), ("Einsum", ["s", "t"], ["y"], {"equation": "Ab,bc"})], ("y", F, [2, 2]),
        lambda s: s @ s.T, width=width)
CASES["LRN of sliced channels, e = 0"] = sliced_case(
    [("Transpose", ["s"], ["t"], {"perm": [1, 0]}), ("Unsqueeze", ["t", "axes"], ["u"], {}), ("LRN", ["u"], ["y"], {"size": 3})],
    ("y", F, None), lambda s: s.T.reshape(1, -1, 2, 1), [c("axes", [0, 3], np.int64)])
ONE = helper.make_tensor("one", F, [1], [1.0])
# An Einsum of two summed letters, each of a size only the run tells (s = x[:, :e], ones of [j, f] and [f, 3], j s's
# width, as npu_eval's generated e and f keep the operands fitting): either
# may be 0 while the other is not.
THREE = c("three", [3], np.int64)
for e, f in ((2, 0), (0, 2), (2, 2)):
    CASES["Einsum ij,jk,kl->il of two sliced letters, e = {}, f = {}".format(e, f)] = (
        chain_of([SLICE, ("Shape", ["s"], ["ss"], {}), ("Gather", ["ss", "one"], ["j"], {"axis": 0}),
                  ("Concat", ["j", "f"], ["wd"], {"axis": 0}), ("ConstantOfShape", ["wd"], ["w"], {"value": ONE}),
                  ("Concat", ["f", "three"], ["vd"], {"axis": 0}), ("ConstantOfShape", ["vd"], ["v"], {"value": ONE}),
                  ("Einsum", ["s", "w", "v"], ["y"], {"equation": "ij,jk,kl->il"})],
                 [("x", F, [2, 4]), ("e", I64, [1]), ("f", I64, [1])], [("y", F, [2, 3])], BOUNDS + [THREE]),
        [X24, np.array([e], np.int64), np.array([f], np.int64)],
        [X24[:, :e] @ np.ones((e, f), np.float32) @ np.ones((f, 3), np.float32)])
# Before opset 11 (Pads of attribute pads): ONNX Runtime ended the process in the LRN, and gave the ReduceMax of ones
# of the computed dims [2, e] the input's empty dims.
CASES["LRN of sliced channels at opset 10, e = 0"] = sliced_case(
    [("Transpose", ["s"], ["t"], {"perm": [1, 0]}), ("Unsqueeze", ["t"], ["u"], {"axes": [0, 3]}),
     ("LRN", ["u"], ["y"], {"size": 3})], ("y", F, None), lambda s: s.T.reshape(1, -1, 2, 1), opset=10)
# s reshaped to its own dims, computed: a value of no known rank, reduced over every axis. ONNX Runtime refused the sum
# of keepdims 0 and gave the maximum the input's empty dims.
AS_ITSELF = [("Shape", ["s"], ["dims"], {}), ("Reshape", ["s", "dims"], ["r"], {})]
for width in (0, 2):
    at = ", e = {}".format(width)
    CASES["ReduceMax of computed ones at opset 10, keepdims 1" + at] = sliced_case(
        [("Concat", ["two", "e"], ["dims"], {"axis": 0}), ("ConstantOfShape", ["dims"], ["o"], {"value": ONE}),
         ("ReduceMax", ["o"], ["y"], {"axes": [1]})], ("y", F, [2, 1]),
        lambda s: np.full((2, 1), 1.0 if s.size else -np.inf, np.float32), [c("two", [2], np.int64)], width=width, opset=10)
    CASES["ReduceSum over every axis of no known count" + at] = sliced_case(
        AS_ITSELF + [("ReduceSum", ["r"], ["y"], {"keepdims": 0})], ("y", F, []), lambda s: s.sum(), width=width)
    CASES["ReduceMax over every axis of no known count, keepdims 1" + at] = sliced_case(
        AS_ITSELF + [("ReduceMax", ["r"], ["y"], {})], ("y", F, None),
        lambda s: np.full((1, 1), s.max() if s.size else -np.inf, np.float32), width=width)
# Before opset 11 (Pad takes its pads as an attribute, and floats only) the padded input is the fill spread over the
# padded dims, which the input's emptiness makes the same. ONNX Runtime gave the input's empty dims (keepdims 1), refused
# keepdims 0 in words of its own, and left the quantized products' outputs unwritten (stale bytes).
I24 = np.int32([[1, 3, 5, 7], [2, 4, 6, 8]])
INT32 = np.iinfo(np.int32)
NUMPY_KIND[np.int32] = I32
for width in (0, 2):
    at = " at opset 10, e = {}".format(width)
    CASES["ReduceSum over every axis of no known count" + at] = sliced_case(
        AS_ITSELF + [("ReduceSum", ["r"], ["y"], {"keepdims": 0})], ("y", F, []), lambda s: s.sum(), width=width, opset=10)
    CASES["ReduceMax over every axis of no known count, keepdims 1" + at] = sliced_case(
        AS_ITSELF + [("ReduceMax", ["r"], ["y"], {})], ("y", F, None),
        lambda s: np.full((1, 1), s.max() if s.size else -np.inf, np.float32), width=width, opset=10)
    for op, keepdims, empty_value in [("ReduceMax", 1, INT32.min), ("ReduceMin", 0, INT32.max), ("ReduceSum", 0, 0),
                                      ("ReduceProd", 1, 1)]:
        CASES["{} of Int32 over a sliced axis, keepdims {}{}".format(op, keepdims, at)] = sliced_case(
            [(op, ["s"], ["y"], {"axes": [1], "keepdims": keepdims})], ("y", I32, [2, 1] if keepdims else [2]),
            lambda s, op=op, keepdims=keepdims, v=empty_value: (
                getattr(np, {"ReduceMax": "max", "ReduceMin": "min", "ReduceSum": "sum", "ReduceProd": "prod"}[op])(
                    s, axis=1, keepdims=bool(keepdims)) if s.size else np.full([2, 1] if keepdims else [2], v)
            ).astype(np.int32), width=width, x=I24, opset=10)
    CASES["MatMulInteger over a sliced K" + at] = sliced_case(
        [("Transpose", ["s"], ["t"], {}), ("MatMulInteger", ["s", "t", "xz", "wz"], ["y"], {})], ("y", I32, [2, 2]),
        lambda s: (s.astype(np.int32) - 3) @ (s.T.astype(np.int32) - 4), [c("xz", 3, np.uint8), c("wz", 4, np.uint8)],
        width=width, x=X24.astype(np.uint8), opset=10)
    CASES["QLinearMatMul over a sliced K" + at] = sliced_case(
        [("Transpose", ["s"], ["t"], {}), ("QLinearMatMul", ["s", "sa", "xz", "t", "sb", "wz", "sy", "yz"], ["y"], {})],
        ("y", U8, [2, 2]),
        lambda s: np.clip(np.round(((s.astype(np.int32) - 3) @ (s.T.astype(np.int32) - 4)) * 0.5) + 10, 0, 255).astype(
            np.uint8),
        [c("xz", 3, np.uint8), c("wz", 4, np.uint8), c("sa", 1.0), c("sb", 1.0), c("sy", 2.0), c("yz", 10, np.uint8)],
        width=width, x=X24.astype(np.uint8), opset=10)
# Ones of the computed dims [8, e]: their rank known, their dims open (a product of LITTER's size).
for width in (0, 2):
    CASES["MatMul over a K of computed ones, e = {}".format(width)] = sliced_case(
        [("Concat", ["eight", "e"], ["dims"], {"axis": 0}), ("ConstantOfShape", ["dims"], ["o"], {"value": ONE}),
         ("Transpose", ["o"], ["t"], {}), ("MatMul", ["o", "t"], ["y"], {})], ("y", F, [8, 8]),
        lambda s: np.full((8, 8), s.shape[1], np.float32), [c("eight", [8], np.int64)], width=width)
    CASES["ReduceSum of computed ones, e = {}".format(width)] = sliced_case(
        [("Concat", ["eight", "e"], ["dims"], {"axis": 0}), ("ConstantOfShape", ["dims"], ["o"], {"value": ONE}),
         ("ReduceSum", ["o", "axes"], ["y"], {"keepdims": 0})], ("y", F, [8]),
        lambda s: np.full(8, s.shape[1], np.float32), [c("eight", [8], np.int64), c("axes", [1], np.int64)], width=width)

# Left to ONNX Runtime, which refuses them on every road: ONNX defines no output for edge padding of an empty axis
# (numpy refuses it too), and ONNX Runtime 1.13 takes no Resize to a size of 0.
REFUSED = {
    "Pad edge of an empty axis": (model_of("Pad", [("x", F, [0, 3])], [("y", F, [2, 3])], [c("p", [1, 0, 1, 0], np.int64)],
                                           mode="edge"), [empty(0, 3)]),
    "Resize to a size of 0": (model_of("Resize", [("x", F, [1, 1, 2, 2])], [("y", F, [1, 1, 0, 4])],
                                       [c("roi", []), c("sc", []), c("sz", [1, 1, 0, 4], np.int64)], mode="nearest"),
                              [np.ones((1, 1, 2, 2), np.float32)]),
}

# A model whose run leaves NaN and huge values in ONNX Runtime's memory, where a run that writes nothing finds them.
LITTER = model_of("Add", [("x", F, [64])], [("y", F, [64])], [c("c", np.full(64, np.nan))]).SerializeToString()


def litter():
    q.run_float(LITTER, [[np.full(64, 1e30, np.float32)]])


def assert_same(got, want, road):
    assert len(got) == len(want), road
    for a, e in zip(got, want):
        a = np.asarray(a)
        assert (a.shape, a.dtype) == (e.shape, e.dtype), road
        np.testing.assert_array_equal(a, e, err_msg=road)


def assert_near(got, want, width, road):
    """Float outputs within a code of the range `width` (quantized ones come as float64, those of a node on the NPU
    read by a float one as float32); the others exact."""
    assert len(got) == len(want), road
    for a, e in zip(got, want):
        a = np.asarray(a)
        assert a.shape == e.shape, road
        if a.dtype.kind == "f" and e.dtype == np.float32:
            np.testing.assert_allclose(a, e, rtol=0, atol=width / 255 + 1e-6, err_msg=road)
        else:
            assert a.dtype == e.dtype, road
            np.testing.assert_array_equal(a, e, err_msg=road)


def range_of(values):
    """MIN_MAX_ASYM's range of a float output: its finite values' least and greatest; none without any."""
    finite = values[np.isfinite(values)] if values.dtype.kind == "f" else np.zeros(0)
    return None if finite.size == 0 else (float(finite.min()), float(finite.max()))


def folded(model, sample):
    """The model with its inputs made weights, each output read by an Add of a fresh input (so that the node folds):
    the folded model's value of each output."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    for value, array in zip(g.input, sample):
        g.initializer.append(numpy_helper.from_array(array, value.name))
    outputs = list(g.output)
    del g.input[:], g.output[:]
    for o in outputs:
        g.input.append(helper.make_tensor_value_info(o.name + "_z", o.type.tensor_type.elem_type, None))
        g.node.append(helper.make_node("Add", [o.name, o.name + "_z"], [o.name + "_sum"]))
        g.output.append(helper.make_tensor_value_info(o.name + "_sum", o.type.tensor_type.elem_type, None))
    result = onnx.load_from_string(q.fold_onnx_constants(m.SerializeToString()))
    values = {t.name: numpy_helper.to_array(t) for t in result.graph.initializer}
    assert [n.op_type for n in result.graph.node] == ["Add"] * len(outputs)
    return [values[o.name] for o in outputs]


@pytest.mark.parametrize("case", list(CASES))
def test_each_road_gives_the_operators_answer(case):
    model, sample, want = CASES[case]
    given = model.SerializeToString()
    for _ in range(RUNS):
        litter()
        assert_same(q.run_float(given, [sample])[0], want, "run_float")
        assert_same(folded(model, sample), want, "folding")

    calibrator = q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # outputs of no finite value have no range, and it says so
        calibrator.collect_data([sample] * 2)
        ranges = calibrator.compute_range()
    floats = [(o.name, w) for o, w in zip(model.graph.output, want) if w.dtype == np.float32]
    assert {name: ranges.get(name) for name, _ in floats} == {name: range_of(w) for name, w in floats}

    # With the ranges, what the NPU takes runs there; with (0, 1) given by hand to every float tensor, the empty
    # ones too (as a ranges file may), more of it does (the reductions: our kernels' sums over nothing); without any,
    # every node stays on ONNX Runtime.
    by_hand = {v.name: (0.0, 1.0) for v in list(model.graph.input) + list(model.graph.value_info) +
               list(model.graph.output) if v.type.tensor_type.elem_type == F}
    for road, given_ranges in (("the NPU", ranges), ("the NPU, ranges by hand", by_hand), ("ONNX Runtime", {})):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # tensors without a range stay float
            graph = q.quantize(given, given_ranges)
        for _ in range(RUNS):
            litter()
            got = q.run_on_host(graph, sample)
            width = max([hi - lo for lo, hi in given_ranges.values()] + [0.0])
            assert_near(got, want, width, "run_on_host, " + road)


@pytest.mark.parametrize("case", list(REFUSED))
def test_what_onnx_runtime_cannot_compute_is_refused_naming_the_node(case):
    model, sample = REFUSED[case]
    given = model.SerializeToString()
    for run in (lambda: q.run_float(given, [sample]),
                lambda: q.run_on_host(q.quantize(given, {}), sample)):
        with pytest.raises(RuntimeError) as refused, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run()
        layers, error = [], refused.value
        while error is not None:  # the host run's outer layer names the operator's place ("calculating operator#0")
            layers.append(str(error))
            error = error.__cause__
        named = "node 'n' ({}) failed when ONNX Runtime ran it".format(model.graph.node[0].op_type)
        assert any(named in layer for layer in layers), layers


def through(kind, node, output_dims, constants=()):
    """x [2, 0] (and the constants) cast to `kind`, read by `node` ((op, inputs, attributes) reading "h" and the
    constants' "<name>h", giving "r"), r cast back to float."""
    op, inputs, attributes = node
    made = [("Cast", [i.name], [i.name + "h"], {"to": kind}) for i in constants] + \
        [("Cast", ["x"], ["h"], {"to": kind}), (op, inputs, ["r"], attributes), ("Cast", ["r"], ["y"], {"to": F})]
    return chain_of(made, [("x", F, [2, 0])], [("y", F, output_dims)], constants, opset=12)


# ONNX Runtime 1.13's Pad takes no float16: the padding goes through float32 and back. Before, these gave the input's
# empty dims (the Reduces of keepdims 1), refusals (keepdims 0, Gemm), stale bytes (MatMul) and ended the process
# (Einsum). The host run passes no float16 values, so the float run and folding are the roads.
H = T.FLOAT16
FLOAT16_CASES = {}
for op, identity in [("ReduceSum", 0.0), ("ReduceMax", -np.inf), ("ReduceMean", np.nan), ("ReduceProd", 1.0),
                     ("ReduceLogSumExp", -np.inf), ("ReduceL2", 0.0)]:
    for keepdims in (0, 1):
        dims = [2, 1] if keepdims else [2]
        FLOAT16_CASES["{} of float16, keepdims {}".format(op, keepdims)] = (
            through(H, (op, ["h"], {"axes": [1], "keepdims": keepdims}), dims), np.full(dims, identity, np.float32))
for op, attributes in [("MatMul", {}), ("Gemm", {}), ("Einsum", {"equation": "ij,jk->ik"})]:
    FLOAT16_CASES["{} of float16, K = 0".format(op)] = (through(H, (op, ["h", "wh"], attributes), [2, 3], [W03]),
                                                        empty(2, 3))


# ONNX Runtime refused float16 poolings of no element ("Only N can be zero") as it did float32 ones: they take the same
# forms, padded through float32.
FLOAT16_POOLS = {}
for op, dims, out, value in [("GlobalAveragePool", [1, 2, 0], [1, 2, 1], np.nan),
                             ("GlobalMaxPool", [1, 2, 0, 0], [1, 2, 1, 1], -np.inf),
                             ("GlobalLpPool", [1, 2, 0], [1, 2, 1], 0.0),
                             ("MaxPool", [1, 0, 4, 4], [1, 0, 3, 3], 0.0), ("AveragePool", [1, 0, 4, 4], [1, 0, 3, 3], 0.0),
                             ("LpPool", [1, 0, 4, 4], [1, 0, 3, 3], 0.0)]:
    kernel = {} if op.startswith("Global") else {"kernel_shape": [2, 2]}
    FLOAT16_POOLS["{} of float16 of [{}]".format(op, ", ".join(map(str, dims)))] = (
        chain_of([("Cast", ["x"], ["h"], {"to": H}), (op, ["h"], ["p"], kernel), ("Cast", ["p"], ["y"], {"to": F})],
                 [("x", F, dims)], [("y", F, out)]), empty(*dims), np.full(out, value, np.float32))
for op, attributes, value in [("MaxPool", {}, -np.inf), ("AveragePool", {}, np.nan),
                              ("AveragePool", {"count_include_pad": 1}, 0.0), ("LpPool", {}, 0.0)]:
    FLOAT16_POOLS["{} {} of float16 over an empty spatial axis".format(op, attributes)] = (
        chain_of([("Cast", ["x"], ["h"], {"to": H}), (op, ["h"], ["p"], dict(WINDOWS, **attributes)),
                  ("Cast", ["p"], ["y"], {"to": F})], [("x", F, [1, 1, 0, 3])], [("y", F, [1, 1, 1, 3])]),
        empty(1, 1, 0, 3), np.full((1, 1, 1, 3), value, np.float32))


@pytest.mark.parametrize("case", list(FLOAT16_POOLS))
def test_float16_poolings_of_no_element_give_the_operators_answer(case):
    model, x, want = FLOAT16_POOLS[case]
    for _ in range(RUNS):
        litter()
        assert_same(q.run_float(model.SerializeToString(), [[x]])[0], [want], "run_float")
        assert_same(folded(model, [x]), [want], "folding")


@pytest.mark.parametrize("case", list(FLOAT16_CASES))
def test_float16_sums_over_nothing_give_the_operators_answer(case):
    model, want = FLOAT16_CASES[case]
    for _ in range(RUNS):
        litter()
        assert_same(q.run_float(model.SerializeToString(), [[empty(2, 0)]])[0], [want], "run_float")
        assert_same(folded(model, [empty(2, 0)]), [want], "folding")


# ONNX defines a mean over nothing as NaN and a log-sum over nothing as minus infinity, which no integer holds; ONNX
# Runtime 1.13 gave the input's empty dims for keepdims 1 and refused keepdims 0 in words of its own.
@pytest.mark.parametrize("op, value", [("ReduceMean", "NaN (a mean over nothing)"),
                                       ("ReduceLogSum", "minus infinity (a log of 0)"),
                                       ("ReduceLogSumExp", "minus infinity (a log of 0)")])
@pytest.mark.parametrize("keepdims", [0, 1])
def test_integer_reductions_of_no_value_over_nothing_are_refused_naming_the_node(op, value, keepdims):
    model = through(T.INT32, (op, ["h"], {"axes": [1], "keepdims": keepdims}), [2, 1] if keepdims else [2])
    model.graph.node[1].name = "n"
    given = model.SerializeToString()
    text = ("node 'n' ({}) reduces its int32 input 'h' over an axis of no element, where its value is {}, which int32 "
            "does not hold: give the node a float input (a Cast to float before it), or data with elements on the axes "
            "it reduces").format(op, value)
    for run in (lambda: q.run_float(given, [[empty(2, 0)]]), lambda: q.run_on_host(q.quantize(given, {}), [empty(2, 0)]),
                lambda: folded(model, [empty(2, 0)])):
        with pytest.raises(RuntimeError) as refused, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run()
        assert str(refused.value) == text


# The same over an axis that only the run empties: s = x[:r, :e] of int32. ONNX Runtime 1.13 gave the input's empty
# dims for keepdims 1; where only the rows are empty the output holds none either, and with elements it is the node's.
@pytest.mark.parametrize("op, value", [("ReduceMean", "NaN (a mean over nothing)"),
                                       ("ReduceLogSumExp", "minus infinity (a log of 0)")])
@pytest.mark.parametrize("keepdims", [0, 1])
def test_integer_reductions_of_no_value_over_what_the_run_empties_are_refused_naming_the_node(op, value, keepdims):
    model = chain_of([("Concat", ["r", "e"], ["ends"], {"axis": 0}), ("Slice", ["x", "zero", "ends", "axes"], ["s"], {}),
                      (op, ["s"], ["y"], {"axes": [1], "keepdims": keepdims})],
                     [("x", I32, [2, 4]), ("r", I64, [1]), ("e", I64, [1])], [("y", I32, None)],
                     [c("zero", [0, 0], np.int64), c("axes", [0, 1], np.int64)])
    model.graph.node[2].name = "n"
    given = model.SerializeToString()
    x = np.int32([[1, 3, 5, 7], [2, 4, 6, 8]])
    text = ("node 'n' ({}) reduces its int32 input 's' over an axis of no element, where its value is {}, which int32 "
            "does not hold: give the node a float input (a Cast to float before it), or data with elements on the axes "
            "it reduces").format(op, value)
    runs = {"run_float": lambda sample: q.run_float(given, [sample])[0],
            "run_on_host": lambda sample: q.run_on_host(q.quantize(given, {}), sample)}
    for road, run in runs.items():
        with pytest.raises(RuntimeError) as refused, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run([x, np.int64([2]), np.int64([0])])
        layers, error = [], refused.value
        while error is not None:  # the host run's outer layers name the operator's place
            layers.append(str(error))
            error = error.__cause__
        assert layers[-1].endswith(text), (road, layers)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kept = run([x, np.int64([2]), np.int64([2])])[0]
            no_rows = run([x, np.int64([0]), np.int64([2])])[0]
        want = x[:, :2].mean(1, keepdims=keepdims).astype(np.int32) if op == "ReduceMean" else \
            np.log(np.exp(x[:, :2].astype(np.float64)).sum(1, keepdims=keepdims)).astype(np.int32)
        assert_same([kept], [want], road)
        assert_same([no_rows], [np.zeros((0, 1) if keepdims else (0,), np.int32)], road)


# Whatever their dims, the second generation took an Einsum of one operand, which its host run does not compute ("the
# number of inputs should be 2"), and an LpNormalization along the first axis, which its verification refuses ("cannot
# compute l2normalization over batch axis"): they stay on ONNX Runtime.
ALSO = {"Einsum of one operand": model_of("Einsum", [("x", F, [2, 3])], [("y", F, [])], equation="ij->"),
        "LpNormalization along axis 0": model_of("LpNormalization", [("x", F, [2, 3])], [("y", F, [2, 3])], axis=0)}


@pytest.mark.parametrize("generation", ["ostrel", "vantorin"])
def test_npu_eval_takes_each_model_on_both_generations(tmp_path, generation):
    # The generated samples have the inputs' shapes (dims of 0 too); what the NPU cannot take stays on ONNX Runtime.
    env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH=generation)
    failures = []
    for case, model in [(case, model) for case, (model, _, _) in CASES.items()] + list(ALSO.items()):
        path = tmp_path / "m.onnx"
        path.write_bytes(model.SerializeToString())
        run = subprocess.run([npu_eval_program(), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2",
                              "--evaluation", "2"], capture_output=True, text=True, env=env)
        if run.returncode != 0:
            failures.append((case, run.stdout[-400:] + run.stderr[-400:]))
    assert failures == []
