"""Operators at attribute values other than their defaults, and in each opset form the importer reads: every row is one
node that the quantized graph computes like ONNX Runtime's float run (within the quantization's error on the NPU,
exactly where it is left to ONNX Runtime), that placement puts where its reason says, and that npu_eval takes."""
import pathlib
import subprocess

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import error_of

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
F, I64 = TensorProto.FLOAT, TensorProto.INT64
_rng = np.random.default_rng(7)


def w(*shape):
    return (_rng.random(shape, dtype=np.float32) - 0.5).astype(np.float32)


def i64(*values):
    return np.array(values, np.int64)


def f32(*values):
    return np.array(values, np.float32)


def bn_stats(c, *rest):
    """scale, bias, mean and variance (positive) of a BatchNormalization over c channels."""
    return [("s", w(c, *rest) + 1), ("b", w(c, *rest)), ("m", w(c, *rest)), ("v", np.abs(w(c, *rest)) + 0.5)]


def node(op, xs, consts=(), ins=None, opset=13, outs=None, **attrs):
    """One node 'n' of `op` reading float inputs of the shapes `xs` (x0, x1, ...) and then the constants, unless `ins`
    names its inputs ("" for an absent one); `outs` gives each output's (element type, declared shape)."""
    names = ["x%d" % k for k in range(len(xs))]
    outs = outs or [(F, None)]
    y = ["y%d" % k for k in range(len(outs))]
    graph = helper.make_graph(
        [helper.make_node(op, ins if ins is not None else names + [n for n, _ in consts], y, name="n", **attrs)], "g",
        [helper.make_tensor_value_info(n, F, s) for n, s in zip(names, xs)],
        [helper.make_tensor_value_info(n, t, s) for n, (t, s) in zip(y, outs)],
        [numpy_helper.from_array(np.asarray(v), n) for n, v in consts])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model, strict_mode=opset <= 17)


X4 = [1, 4, 7, 7]
SCALES_2 = [("r", f32()), ("s", f32(1, 1, 2, 2))]
RESIZE_NEAREST_ONLY = "Currently we support 'Resize' only for Nearest mode with special cases for OstrelA0"
CONV_T_AUTO_PAD = "Currently we support only ConvTranspose whose 'auto_pad' is NOTSET"
AVERAGE_POOL_PADS = "Currently we support only AveragePool without padding when 'count_include_pad' is <n>"
SOFTMAX_BATCH = "Softmax with large batch (<n> > <n>) cannot be accelerated by OstrelA0"
SOFTMAX_COERCED = ("The static shape of tensor '<tensor>' contains an unsupported dimension value: {}: the shape is {}, "
                   "and before opset <n> a Softmax along axis <n> normalises axes <n> to <n> as one, while the NPU "
                   "normalises a single axis (every later one of size <n>), so this Softmax runs on ONNX Runtime "
                   "(flatten those axes into one ahead of it to run it on the NPU)")
SOFTMAX_COERCED_3 = SOFTMAX_COERCED.format("[Some(DimValue(<n>)), Some(DimValue(<n>)), Some(DimValue(<n>))]",
                                           "[<n>, <n>, <n>]")
MATMUL_VECTOR = ("This MatMul cannot be converted to Conv2d: its operand [<n>] has one axis (a vector), where the NPU "
                 "multiplies matrices")
MATMUL_BATCH_3 = "This MatMul cannot be converted to Conv2d: the second operand [<n>, <n>, <n>] has a batch axis above <n>"
PAD_MODE = ("Currently we support Pad only for the 'constant' mode, but Pad.mode = [{}]: that is the mode '{}', and the "
            "NPU pads only with a constant value, so this Pad runs on ONNX Runtime (a Pad in mode 'constant' runs on "
            "the NPU)")


def pad_mode(mode):
    return PAD_MODE.format(", ".join(["<n>"] * len(mode)), mode)


def yet(op):
    return "'%s' cannot be accelerated yet" % op


# (id, model, the importer's reason for leaving the node to ONNX Runtime, or None where the NPU takes it).
ROWS = [
    # Conv: every auto_pad, asymmetric pads, strides past the kernel, dilations, groups from 2 to depthwise, 1-D.
    ("Conv SAME_UPPER stride 2", node("Conv", [X4], [("w", w(4, 4, 3, 3))], auto_pad="SAME_UPPER", strides=[2, 2]), None),
    ("Conv SAME_LOWER stride 2", node("Conv", [X4], [("w", w(4, 4, 3, 3))], auto_pad="SAME_LOWER", strides=[2, 2]), None),
    ("Conv SAME_LOWER stride 3 kernel 2",
     node("Conv", [X4], [("w", w(4, 4, 2, 2))], auto_pad="SAME_LOWER", strides=[3, 3]), None),
    ("Conv VALID", node("Conv", [X4], [("w", w(4, 4, 3, 3))], auto_pad="VALID"), None),
    ("Conv asymmetric pads", node("Conv", [X4], [("w", w(4, 4, 3, 3))], pads=[0, 1, 2, 0]), None),
    ("Conv stride above kernel", node("Conv", [X4], [("w", w(4, 4, 2, 2))], strides=[3, 3]), None),
    ("Conv dilations", node("Conv", [X4], [("w", w(4, 4, 3, 3))], dilations=[2, 3]), None),
    ("Conv depthwise", node("Conv", [X4], [("w", w(4, 1, 3, 3)), ("b", w(4))], group=4, pads=[1, 1, 1, 1]), None),
    ("Conv group 2", node("Conv", [X4], [("w", w(6, 2, 3, 3))], group=2), None),
    ("Conv group 2 strides dilations pads", node("Conv", [[1, 4, 9, 9]], [("w", w(4, 2, 3, 3)), ("b", w(4))], group=2,
                                                 strides=[2, 1], dilations=[1, 2], pads=[2, 0, 1, 3]), None),
    ("Conv 1-D", node("Conv", [[1, 4, 9]], [("w", w(4, 4, 3))], strides=[2]), None),
    # ConvTranspose.
    ("ConvTranspose SAME_UPPER", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], auto_pad="SAME_UPPER",
                                      strides=[2, 2]), CONV_T_AUTO_PAD),
    ("ConvTranspose SAME_LOWER", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], auto_pad="SAME_LOWER",
                                      strides=[2, 2]), CONV_T_AUTO_PAD),
    ("ConvTranspose VALID", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], auto_pad="VALID", strides=[2, 2]),
     CONV_T_AUTO_PAD),
    ("ConvTranspose asymmetric pads", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], pads=[0, 1, 1, 0],
                                           strides=[2, 2]), None),
    ("ConvTranspose stride above kernel", node("ConvTranspose", [X4], [("w", w(4, 2, 2, 2))], strides=[3, 3]), None),
    ("ConvTranspose dilations", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], dilations=[2, 2]),
     "'ConvTranspose' with the dilation (H: <n>, W: <n>) cannot be accelerated yet: only with dilation <n>"),
    ("ConvTranspose depthwise", node("ConvTranspose", [X4], [("w", w(4, 1, 3, 3))], group=4, strides=[2, 2]), None),
    ("ConvTranspose group 2 strides pads", node("ConvTranspose", [X4], [("w", w(4, 3, 2, 2)), ("b", w(6))], group=2,
                                                strides=[2, 3], pads=[1, 0, 0, 1]), None),
    ("ConvTranspose output_padding beyond the pads",
     node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], strides=[3, 3], output_padding=[1, 2]),
     "Conv2dTranspose: padding.bottom(<n>) should be greater than or equal to output_padding.height(<n>)"),
    ("ConvTranspose output_padding within the pads", node("ConvTranspose", [X4], [("w", w(4, 2, 3, 3))], strides=[3, 3],
                                                          pads=[1, 1, 2, 2], output_padding=[1, 2]), None),
    ("ConvTranspose 1-D", node("ConvTranspose", [[1, 4, 5]], [("w", w(4, 2, 3))], strides=[2]),
     "'ConvTranspose' cannot be accelerated by OstrelA0 yet"),
    # Pools.
    ("MaxPool ceil_mode", node("MaxPool", [X4], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1), None),
    ("MaxPool ceil_mode asymmetric pads opset 12",
     node("MaxPool", [X4], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 0, 0, 1], ceil_mode=1, opset=12), None),
    ("MaxPool SAME_UPPER", node("MaxPool", [X4], kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER"), None),
    ("MaxPool SAME_LOWER", node("MaxPool", [X4], kernel_shape=[2, 2], strides=[2, 2], auto_pad="SAME_LOWER"), None),
    ("MaxPool stride above kernel", node("MaxPool", [X4], kernel_shape=[2, 2], strides=[3, 3]), None),
    ("MaxPool opset 8", node("MaxPool", [X4], kernel_shape=[3, 3], strides=[2, 2], opset=8), None),
    ("MaxPool storage_order 1", node("MaxPool", [X4], kernel_shape=[2, 2], storage_order=1),
     "Currently we support only row-major order but MaxPool.storage_order = <n>"),
    ("MaxPool indices in column order", node("MaxPool", [X4], outs=[(F, None), (I64, None)], kernel_shape=[2, 2],
                                             storage_order=1),
     "Currently we do not support outputting indices tensors from max pooling"),
    ("MaxPool dilations", node("MaxPool", [X4], kernel_shape=[2, 2], dilations=[2, 2]),
     "'MaxPool' with the dilation (H: <n>, W: <n>) cannot be accelerated yet: the NPU sizes a pooling by its undilated "
     "window, which gives (H: <n>, W: <n>) here where the output is (H: <n>, W: <n>)"),
    ("MaxPool 1-D", node("MaxPool", [[1, 4, 9]], kernel_shape=[3], strides=[2], pads=[1, 1]),
     "Currently we only support <n>-dimensional MaxPool"),
    ("AveragePool count_include_pad", node("AveragePool", [X4], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                                           count_include_pad=1), None),
    ("AveragePool padding excluded", node("AveragePool", [X4], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
     AVERAGE_POOL_PADS),
    ("AveragePool ceil_mode", node("AveragePool", [X4], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1),
     AVERAGE_POOL_PADS),
    ("AveragePool ceil_mode count_include_pad", node("AveragePool", [X4], kernel_shape=[3, 3], strides=[2, 2],
                                                     pads=[1, 1, 1, 1], ceil_mode=1, count_include_pad=1), None),
    ("AveragePool ceil_mode past the pads", node("AveragePool", [X4], kernel_shape=[3, 3], strides=[3, 3],
                                                 pads=[1, 1, 1, 1], ceil_mode=1, count_include_pad=1), None),
    ("AveragePool SAME_LOWER", node("AveragePool", [X4], kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_LOWER"),
     AVERAGE_POOL_PADS),
    ("AveragePool opset 7", node("AveragePool", [X4], kernel_shape=[3, 3], strides=[2, 2], opset=7,
                                 count_include_pad=1, pads=[1, 1, 1, 1]), None),
    ("AveragePool 1-D", node("AveragePool", [[1, 4, 9]], kernel_shape=[3], strides=[2], pads=[1, 1], count_include_pad=1),
     "Currently we only support <n>-dimensional AveragePool"),
    ("GlobalAveragePool", node("GlobalAveragePool", [X4]), None),
    ("GlobalAveragePool 1-D", node("GlobalAveragePool", [[1, 4, 9]]),
     "GlobalAveragePool with an input of rank != <n> is not accelerated"),
    ("GlobalMaxPool", node("GlobalMaxPool", [X4]), yet("GlobalMaxPool")),
    ("LpPool p 3", node("LpPool", [X4], kernel_shape=[2, 2], p=3), yet("LpPool")),
    # Gemm: transposes, alpha and beta, C in each broadcast shape, or computed, or absent.
    ("Gemm transA", node("Gemm", [[5, 3]], [("b", w(5, 4))], transA=1), None),
    ("Gemm transB", node("Gemm", [[3, 5]], [("b", w(4, 5))], transB=1), None),
    ("Gemm both transposed alpha", node("Gemm", [[5, 3]], [("b", w(4, 5)), ("c", w(4))], transA=1, transB=1,
                                        alpha=-1.5), None),
    ("Gemm alpha beta C [N]", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(4))], alpha=0.5, beta=2.0), None),
    ("Gemm C [M, N]", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(3, 4))], beta=0.5), None),
    ("Gemm C [M, 1]", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(3, 1))]), None),
    ("Gemm C [1, N]", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(1, 4))]), None),
    ("Gemm C [1]", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(1))]), None),
    ("Gemm C scalar", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", np.float32(0.3))]), None),
    ("Gemm beta 0", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(3, 4))], beta=0.0), None),
    ("Gemm alpha 0", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(3, 4))], alpha=0.0), None),
    ("Gemm computed C", node("Gemm", [[3, 5], [4]], [("b", w(5, 4))], ins=["x0", "b", "x1"]), None),
    ("Gemm computed B", node("Gemm", [[3, 5], [5, 4]]), None),
    ("Gemm opset 11 without C", node("Gemm", [[3, 5]], [("b", w(5, 4))], opset=11, alpha=2.0), None),
    ("Gemm opset 7", node("Gemm", [[3, 5]], [("b", w(5, 4)), ("c", w(4))], opset=7, beta=0.25), None),
    # MatMul of ranks 1 to 4, broadcast.
    ("MatMul 1-D by 1-D", node("MatMul", [[5]], [("b", w(5))]), MATMUL_VECTOR),
    ("MatMul 1-D by 2-D", node("MatMul", [[5]], [("b", w(5, 3))]), MATMUL_VECTOR),
    ("MatMul 2-D by 1-D", node("MatMul", [[3, 5]], [("b", w(5))]), MATMUL_VECTOR),
    ("MatMul 1-D by computed 3-D", node("MatMul", [[5], [2, 5, 4]]), MATMUL_VECTOR),
    ("MatMul 3-D by 2-D", node("MatMul", [[2, 3, 5]], [("b", w(5, 4))]), None),
    ("MatMul 4-D by 2-D", node("MatMul", [[2, 2, 3, 5]], [("b", w(5, 4))]), None),
    ("MatMul 4-D by 3-D broadcast", node("MatMul", [[2, 1, 3, 5]], [("b", w(3, 5, 4))]), MATMUL_BATCH_3),
    ("MatMul 2-D by 4-D broadcast", node("MatMul", [[3, 5]], [("b", w(2, 2, 5, 4))]),
     "This MatMul cannot be converted to Conv2d: the first operand [<n>, <n>] has a leading size that is no power of two"),
    ("MatMul computed 3-D", node("MatMul", [[2, 3, 5], [2, 5, 4]]), MATMUL_BATCH_3),
    ("MatMul computed 4-D broadcast", node("MatMul", [[2, 1, 3, 5], [1, 3, 5, 4]]),
     "This MatMul cannot be converted to Conv2d: the second operand [<n>, <n>, <n>, <n>] has a batch axis above <n>"),
    # Softmax and its kin: before opset 13 the axes from `axis` on are normalised as one; from 13 only `axis`.
    ("Softmax opset 11 axis 1 of 3-D", node("Softmax", [[2, 3, 4]], opset=11, axis=1), SOFTMAX_COERCED_3),
    ("Softmax opset 1 default axis", node("Softmax", [[2, 3, 4]], opset=1), SOFTMAX_COERCED_3),
    ("Softmax opset 11 axis 0 of 2-D", node("Softmax", [[3, 4]], opset=11, axis=0),
     SOFTMAX_COERCED.format("[Some(DimValue(<n>)), Some(DimValue(<n>))]", "[<n>, <n>]")),
    ("Softmax opset 11 axis 1, later sizes 1", node("Softmax", [[1, 3, 1, 1]], opset=11, axis=1), None),
    ("Softmax opset 11 axis 0 of [4, 1]", node("Softmax", [[4, 1]], opset=11, axis=0),
     "Softmax along the first axis cannot be accelerated: the NPU does not normalise along the batch axis"),
    ("Softmax opset 11 last axis, batch 3", node("Softmax", [[1, 3, 4]], opset=11, axis=-1), SOFTMAX_BATCH),
    ("Softmax axis 1 of 3-D, batch 8", node("Softmax", [[2, 3, 4]], axis=1), SOFTMAX_BATCH),
    ("Softmax axis -2, batch 2", node("Softmax", [[1, 4, 2]], axis=-2), None),
    ("Softmax axis 1 of 4-D, batch 2", node("Softmax", [[1, 3, 2, 1]], axis=1), None),
    ("Softmax axis 0", node("Softmax", [[2, 2]], axis=0),
     "Softmax along the first axis cannot be accelerated: the NPU does not normalise along the batch axis"),
    ("LogSoftmax opset 11 axis 1", node("LogSoftmax", [[2, 3, 4]], opset=11, axis=1), yet("LogSoftmax")),
    ("LogSoftmax axis 1", node("LogSoftmax", [[2, 3, 4]], axis=1), yet("LogSoftmax")),
    ("Hardmax opset 11 axis 0", node("Hardmax", [[3, 4]], opset=11, axis=0), yet("Hardmax")),
    ("Hardmax axis 1", node("Hardmax", [[2, 3, 4]], axis=1), yet("Hardmax")),
    # Clip by attributes (opset 6) and by inputs, one or both of them absent.
    ("Clip opset 6 min max", node("Clip", [X4], opset=6, min=-0.2, max=0.3), None),
    ("Clip opset 6 max only", node("Clip", [X4], opset=6, max=0.3), None),
    ("Clip opset 11 min only", node("Clip", [X4], [("lo", np.float32(-0.1))], opset=11), None),
    ("Clip opset 11 max only", node("Clip", [X4], [("hi", np.float32(0.2))], ins=["x0", "", "hi"], opset=11), None),
    ("Clip opset 11 both absent", node("Clip", [X4], ins=["x0", "", ""], opset=11), None),
    ("Clip without bounds", node("Clip", [X4]), None),
    ("Clip computed min", node("Clip", [X4, []], opset=11), "Currently we support only constant 'min'"),
    # Split, Squeeze, Unsqueeze by attribute (before 13) and by input.
    ("Split opset 11 by attribute", node("Split", [[2, 6, 3]], opset=11, outs=[(F, None)] * 2, axis=1, split=[2, 4]),
     None),
    ("Split opset 11 with an empty part", node("Split", [[2, 6, 3]], opset=11, outs=[(F, None)] * 2, axis=1,
                                               split=[0, 6]), None),
    ("Split opset 11 even, negative axis", node("Split", [[2, 6, 3]], opset=11, outs=[(F, None)] * 3, axis=-2), None),
    ("Split by input", node("Split", [[2, 6, 3]], [("s", i64(4, 2))], outs=[(F, None)] * 2, axis=1), None),
    ("Split sizes absent", node("Split", [[2, 6, 3]], ins=["x0", ""], outs=[(F, None)] * 3, axis=-2), None),
    ("Squeeze opset 11 by attribute", node("Squeeze", [[2, 1, 3, 1]], opset=11, axes=[-1, 1]), None),
    ("Squeeze opset 11 every axis of size 1", node("Squeeze", [[2, 1, 3, 1]], opset=11, outs=[(F, [2, 3])]), None),
    ("Squeeze by input", node("Squeeze", [[2, 1, 3, 1]], [("a", i64(-1, 1))]), None),
    ("Squeeze without axes", node("Squeeze", [[2, 1, 3, 1]]), None),
    ("Unsqueeze opset 11 by attribute", node("Unsqueeze", [[2, 3]], opset=11, axes=[0, -1]), None),
    ("Unsqueeze by input, unsorted", node("Unsqueeze", [[2, 3]], [("a", i64(2, 0))]), None),
    # Reduce*: axes by attribute and by input, keepdims 0, every axis, noop_with_empty_axes.
    ("ReduceMean keepdims 0", node("ReduceMean", [[2, 3, 4]], axes=[1], keepdims=0), None),
    ("ReduceMean every axis keepdims 0", node("ReduceMean", [[2, 3, 4]], keepdims=0), None),
    ("ReduceMean opset 11 negative axes keepdims 0",
     node("ReduceMean", [[2, 3, 4]], opset=11, axes=[-1, -3], keepdims=0), None),
    ("ReduceSum opset 11 by attribute", node("ReduceSum", [[2, 3, 4]], opset=11, axes=[0, 2]), None),
    ("ReduceSum by input keepdims 0", node("ReduceSum", [[2, 3, 4]], [("a", i64(-1))], keepdims=0), None),
    ("ReduceSum without axes keepdims 0", node("ReduceSum", [[2, 3, 4]], keepdims=0), None),
    ("ReduceSum empty axes as no-op", node("ReduceSum", [[2, 3, 4]], [("a", np.array([], np.int64))],
                                         noop_with_empty_axes=1), None),
    ("ReduceL1 keepdims 0", node("ReduceL1", [[2, 3, 4]], axes=[1], keepdims=0), None),
    ("ReduceL2 keepdims 0", node("ReduceL2", [[2, 3, 4]], axes=[2], keepdims=0), None),
    ("ReduceMax keepdims 0", node("ReduceMax", [[2, 3, 4]], axes=[-1], keepdims=0), yet("ReduceMax")),
    ("ReduceMin", node("ReduceMin", [[2, 3, 4]], axes=[0, 1]), yet("ReduceMin")),
    ("ReduceProd", node("ReduceProd", [[2, 3, 4]], axes=[1]), yet("ReduceProd")),
    ("ReduceSumSquare", node("ReduceSumSquare", [[2, 3, 4]], axes=[1]), yet("ReduceSumSquare")),
    ("ReduceLogSumExp", node("ReduceLogSumExp", [[2, 3, 4]], axes=[1]), yet("ReduceLogSumExp")),
    ("ArgMax keepdims 0", node("ArgMax", [[2, 3, 4]], outs=[(I64, None)], axis=-1, keepdims=0), None),
    # Resize in each mode and coordinate transformation, Upsample.
    ("Resize nearest asymmetric floor", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="nearest",
                                             coordinate_transformation_mode="asymmetric", nearest_mode="floor"), None),
    ("Resize nearest half_pixel round_prefer_floor", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="nearest",
                                                          nearest_mode="round_prefer_floor"), None),
    ("Resize nearest round_prefer_ceil", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="nearest",
                                              nearest_mode="round_prefer_ceil"), RESIZE_NEAREST_ONLY),
    ("Resize nearest align_corners ceil", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="nearest",
                                               coordinate_transformation_mode="align_corners", nearest_mode="ceil"),
     RESIZE_NEAREST_ONLY),
    ("Resize nearest by 3", node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("s", f32(1, 1, 3, 3))], mode="nearest",
                                 coordinate_transformation_mode="asymmetric", nearest_mode="floor"), None),
    ("Resize nearest shrinking", node("Resize", [[1, 2, 6, 6]], [("r", f32()), ("s", f32(1, 1, 0.5, 0.5))],
                                      mode="nearest"), RESIZE_NEAREST_ONLY),
    ("Resize nearest by sizes", node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("sc", f32()), ("s", i64(1, 2, 6, 8))],
                                     mode="nearest"), None),
    ("Resize nearest along channels", node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("s", f32(1, 2, 1, 1))],
                                           mode="nearest"), None),
    ("Resize opset 11 nearest", node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("s", f32(1, 1, 2, 3))], opset=11,
                                     mode="nearest"), None),
    ("Resize linear half_pixel", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="linear"), None),
    ("Resize linear by 3", node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("s", f32(1, 1, 3, 3))], mode="linear"), None),
    ("Resize linear shrinking", node("Resize", [[1, 2, 6, 6]], [("r", f32()), ("s", f32(1, 1, 0.5, 0.5))],
                                     mode="linear"), RESIZE_NEAREST_ONLY),
    ("Resize linear opset 17 without roi", node("Resize", [[1, 2, 3, 4]], [("s", f32(1, 1, 2, 2))], ins=["x0", "", "s"],
                                                opset=17, mode="linear"), None),
] + [
    ("Resize linear " + transform, node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="linear",
                                        coordinate_transformation_mode=transform), RESIZE_NEAREST_ONLY)
    for transform in ["align_corners", "asymmetric", "pytorch_half_pixel"]
] + [
    ("Resize linear tf_crop_and_resize", node("Resize", [[1, 2, 3, 4]], [("r", f32(0, 0, 0.1, 0.2, 1, 1, 0.9, 0.8)),
                                                                         ("s", f32(1, 1, 2, 2))], mode="linear",
                                              coordinate_transformation_mode="tf_crop_and_resize",
                                              extrapolation_value=0.5), RESIZE_NEAREST_ONLY),
    ("Resize cubic", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="cubic"), RESIZE_NEAREST_ONLY),
    ("Resize cubic_coeff_a exclude_outside", node("Resize", [[1, 2, 3, 4]], SCALES_2, mode="cubic", cubic_coeff_a=-0.5,
                                                  exclude_outside=1), RESIZE_NEAREST_ONLY),
    ("Resize linear by sizes", node("Resize", [[1, 2, 3, 4]], [("s", i64(1, 2, 5, 7))], ins=["x0", "", "", "s"],
                                    mode="linear"), RESIZE_NEAREST_ONLY),
    ("Resize opset 10 linear", node("Resize", [[1, 2, 3, 4]], [("s", f32(1, 1, 2, 2))], opset=10, mode="linear"),
     RESIZE_NEAREST_ONLY),
    ("Upsample opset 9 nearest", node("Upsample", [[1, 2, 3, 4]], [("s", f32(1, 1, 2, 2))], opset=9, mode="nearest"),
     yet("Upsample")),
    ("Upsample opset 9 linear", node("Upsample", [[1, 2, 3, 4]], [("s", f32(1, 1, 2, 2))], opset=9, mode="linear"),
     yet("Upsample")),
    ("Upsample opset 7 by attribute", node("Upsample", [[1, 2, 3, 4]], opset=7, mode="nearest",
                                           scales=[1.0, 1.0, 2.0, 3.0]), yet("Upsample")),
    # Pad modes and forms.
    ("Pad reflect", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 0, 1, 2, 0, 0, 2, 1))], mode="reflect"),
     pad_mode("reflect")),
    ("Pad reflect by 3", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 0, 3, 3, 0, 0, 3, 3))], mode="reflect"),
     pad_mode("reflect")),
    ("Pad edge", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 0, 1, 2, 0, 0, 2, 1))], mode="edge"), pad_mode("edge")),
    ("Pad opset 2 edge", node("Pad", [[1, 2, 4, 4]], opset=2, pads=[0, 0, 1, 1, 0, 0, 1, 1], mode="edge"),
     pad_mode("edge")),
    ("Pad constant value", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 0, 1, 2, 0, 0, 2, 1)), ("v", np.float32(0.25))]),
     "Pad Value(<n>) is not either <n> or -inf"),
    ("Pad channels", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 1, 0, 0, 0, 2, 0, 0))]), None),
    ("Pad negative", node("Pad", [[1, 2, 4, 4]], [("p", i64(0, 0, -1, 1, 0, 0, 1, -1))]),
     "Currently we support Pad only for non-negative 'pads' inputs, but Pad.pads = [<n>, <n>, <n>, <n>, <n>, <n>, <n>, <n>]"),
    # Slice with negative and overflowing starts and ends, negative steps; its opset 9 form.
    ("Slice negative starts", node("Slice", [[4, 6]], [("s", i64(-3, -5)), ("e", i64(100, -1))]), None),
    ("Slice overflowing starts and ends", node("Slice", [[4, 6]], [("s", i64(-100, 1)), ("e", i64(100, 1000)),
                                                                   ("a", i64(0, 1))]), None),
    ("Slice negative steps", node("Slice", [[4, 6]], [("s", i64(-1, 5)), ("e", i64(-100, 0)), ("a", i64(0, -1)),
                                                      ("t", i64(-1, -2))]), None),
    ("Slice negative axis, step -1 past the start", node("Slice", [[4, 6]], [("s", i64(-2)), ("e", i64(-7)),
                                                                             ("a", i64(-1)), ("t", i64(-1))]), None),
    ("Slice 4-D steps 3 and -2", node("Slice", [[1, 2, 7, 7]], [("s", i64(1, -1)), ("e", i64(7, -8)), ("a", i64(2, 3)),
                                                                ("t", i64(3, -2))]), None),
    ("Slice opset 9 by attributes", node("Slice", [[4, 6]], opset=9, outs=[(F, [3, 4])], starts=[-3, 1],
                                         ends=[1000, -1], axes=[0, 1]),
     "Currently we support Slice only with 'starts' given as an input"),
    # Concat and Gather along negative axes.
    ("Concat axis -1", node("Concat", [[2, 3], [2, 4]], axis=-1), None),
    ("Concat three along axis -3", node("Concat", [[1, 2, 3, 3], [1, 3, 3, 3], [1, 1, 3, 3]], axis=-3), None),
    ("Concat with a constant axis -2", node("Concat", [[2, 3]], [("c", w(1, 3))], axis=-2), None),
    ("Gather axis -1 of one index", node("Gather", [[1, 2, 3, 5]], [("i", np.array(2, np.int64))], axis=-1), None),
    ("Gather axis -1 of one Int32 index", node("Gather", [[1, 2, 3, 5]], [("i", np.array(2, np.int32))], axis=-1), None),
    ("Gather axis -1 of index -1", node("Gather", [[3, 5]], [("i", np.array(-1, np.int64))], axis=-1),
     "'Gather' of the negative index <n> cannot be accelerated yet: only an index counted from the start can"),
    ("Gather axis -2", node("Gather", [[3, 5]], [("i", np.array(-2, np.int64))], axis=-2),
     "'Gather' along axis <n> of a [<n>, <n>] tensor cannot be accelerated yet: only along the last axis"),
    ("Gather axis -1 of indices", node("Gather", [[3, 5]], [("i", i64(4, -1, 0))], axis=-1),
     "'Gather' of an index tensor [<n>] cannot be accelerated yet: only a single index can"),
    # Transpose without perm reverses the axes.
    ("Transpose without perm", node("Transpose", [[2, 3, 4]]), None),
    ("Transpose 4-D without perm", node("Transpose", [[1, 2, 3, 4]]), None),
    # Activations at their alpha, beta and gamma.
    ("LeakyRelu alpha 0.3", node("LeakyRelu", [X4], alpha=0.3), None),
    ("LeakyRelu alpha -1.5", node("LeakyRelu", [X4], alpha=-1.5), None),
    ("LeakyRelu opset 6", node("LeakyRelu", [X4], opset=6, alpha=0.2), None),
    ("Elu alpha 0.4", node("Elu", [X4], alpha=0.4), None),
    ("Elu opset 6 alpha 2", node("Elu", [X4], opset=6, alpha=2.0), None),
    ("HardSigmoid alpha beta", node("HardSigmoid", [X4], alpha=0.5, beta=0.4), yet("HardSigmoid")),
    ("Selu alpha gamma", node("Selu", [X4], alpha=1.2, gamma=0.9), yet("Selu")),
    ("Celu alpha", node("Celu", [X4], alpha=0.7), yet("Celu")),
    ("ThresholdedRelu alpha", node("ThresholdedRelu", [X4], alpha=0.1), yet("ThresholdedRelu")),
    # BatchNormalization in its opset forms.
    ("BatchNormalization epsilon", node("BatchNormalization", [X4], bn_stats(4), opset=15, epsilon=0.1), None),
    ("BatchNormalization training_mode 0 momentum",
     node("BatchNormalization", [X4], bn_stats(4), opset=15, training_mode=0, momentum=0.1), None),
    ("BatchNormalization opset 14 momentum", node("BatchNormalization", [X4], bn_stats(4), opset=14, momentum=0.5),
     None),
    ("BatchNormalization opset 9 momentum", node("BatchNormalization", [X4], bn_stats(4), opset=9, momentum=0.8), None),
    ("BatchNormalization 3-D", node("BatchNormalization", [[2, 3, 5]], bn_stats(3)), None),
    # Flatten and Reshape.
    ("Flatten axis 0", node("Flatten", [[2, 3, 4]], axis=0), None),
    ("Flatten axis 0 of 4-D", node("Flatten", [[1, 2, 3, 4]], axis=0), None),
    ("Flatten axis -1", node("Flatten", [[2, 3, 4]], axis=-1), None),
    ("Flatten axis of the rank", node("Flatten", [[2, 3, 4]], axis=3), None),
    ("Reshape 0 and -1", node("Reshape", [[2, 3, 4]], [("s", i64(0, -1, 2))]), None),
    ("Reshape 4-D 0, 0 and -1", node("Reshape", [[1, 2, 3, 4]], [("s", i64(0, 0, -1))]), None),
    ("Reshape allowzero 0 copying a size", node("Reshape", [[1, 2, 3, 4]], [("s", i64(0, -1, 0))], opset=14), None),
    ("Reshape allowzero 1", node("Reshape", [[2, 3, 4]], [("s", i64(4, -1))], opset=14, allowzero=1), None),
    ("Reshape opset 5", node("Reshape", [[2, 3, 4]], [("s", i64(-1))], opset=5), None),
]


def inputs_of(model):
    """One sample in [-1, 1) for each graph input."""
    return [np.asarray(np.random.default_rng(k).random([d.dim_value for d in v.type.tensor_type.shape.dim]) * 2 - 1,
                       np.float32) for k, v in enumerate(model.graph.input)]


def quantized(model_bytes, xs):
    calibrator = q.Calibrator(model_bytes, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([xs])
    return q.quantize(model_bytes, calibrator.compute_range())


def check_row(model, reason):
    """The row's placement, host refusals and host run against ONNX Runtime's float run."""
    op = model.graph.node[0].op_type
    given = model.SerializeToString()
    xs = inputs_of(model)
    want = q.run_float(given, [xs])[0]
    graph = quantized(given, xs)
    assert {k: v["reasons"] for k, v in q.placement(graph).on_host.items()} == ({} if reason is None else
                                                                                {op: {reason: 1}})
    assert q._host_refusals(graph) == []
    got = q.run_on_host(graph, xs)
    assert len(got) == len(want)
    for y, z in zip(got, want):
        assert np.asarray(y).shape == np.asarray(z).shape
        if reason is not None:
            # ONNX Runtime computes the node on the float input the graph hands it unchanged.
            np.testing.assert_array_equal(y, z)
        else:
            # A few steps of the 8-bit output's scale: an attribute read as its default moves far more.
            spread = float(np.ptp(z)) if np.size(z) else 0.0
            np.testing.assert_allclose(y, z, atol=0.02 * max(spread, 1.0), rtol=0)


@pytest.mark.parametrize("model,reason", [pytest.param(m, r, id=i) for i, m, r in ROWS])
def test_an_attribute_form_runs_where_placement_says_and_computes_what_onnx_runtime_does(model, reason):
    check_row(model, reason)


# The second generation takes more of the rows; where it does not, its own reason.
SECOND_GENERATION = {
    "Softmax axis 1 of 3-D, batch 8": None,
    "Softmax opset 11 last axis, batch 3": None,
    "ConvTranspose 1-D": "'ConvTranspose' over a <n>-D input cannot be accelerated yet: only over <n>-D (N, C, H, W) inputs",
    "Resize nearest round_prefer_ceil": None,
    "Resize nearest align_corners ceil": None,
    "Resize linear align_corners": None,
    "Resize linear asymmetric": None,
    "Resize linear pytorch_half_pixel": None,
    "Resize opset 10 linear": None,
    "Resize linear tf_crop_and_resize": "'Resize' with coordinate_transformation_mode 'tf_crop_and_resize' cannot be "
                                        "accelerated yet: the NPU's Resize has no such coordinate mode",
    "Resize cubic": "'Resize' in cubic mode cannot be accelerated yet: only in nearest and linear modes",
    "Resize cubic_coeff_a exclude_outside": "'Resize' in cubic mode cannot be accelerated yet: only in nearest and "
                                            "linear modes",
} | {row: "'Resize' of a [<n>, <n>, <n>, <n>] tensor to [<n>, <n>, <n>, <n>] cannot be accelerated yet: every "
          "scale([<n>, <n>, <n>, <n>]) should be integer greater than or equal to one"
     for row in ["Resize nearest shrinking", "Resize linear shrinking", "Resize linear by sizes"]} | {
    row: "'MatMul' of a {} by a {} tensor cannot be accelerated yet: only with two to four axes each, a first operand "
         "whose leading size is a power of two and a second whose batch axes are <n>".format(*shapes)
    for row, shapes in [("MatMul 1-D by 1-D", ["[<n>]", "[<n>]"]), ("MatMul 1-D by 2-D", ["[<n>]", "[<n>, <n>]"]),
                        ("MatMul 2-D by 1-D", ["[<n>, <n>]", "[<n>]"]),
                        ("MatMul 1-D by computed 3-D", ["[<n>]", "[<n>, <n>, <n>]"]),
                        ("MatMul 4-D by 3-D broadcast", ["[<n>, <n>, <n>, <n>]", "[<n>, <n>, <n>]"]),
                        ("MatMul 2-D by 4-D broadcast", ["[<n>, <n>]", "[<n>, <n>, <n>, <n>]"]),
                        ("MatMul computed 3-D", ["[<n>, <n>, <n>]", "[<n>, <n>, <n>]"]),
                        ("MatMul computed 4-D broadcast", ["[<n>, <n>, <n>, <n>]", "[<n>, <n>, <n>, <n>]"])]}

ON_THE_SECOND_GENERATION = r"""
import sys
sys.path.insert(0, sys.argv[1])
from test_attribute_forms import ROWS, SECOND_GENERATION, check_row
for name, model, reason in ROWS:
    try:
        check_row(model, SECOND_GENERATION.get(name, reason))
    except Exception as error:
        print(name, "|", error)
"""


def test_each_attribute_form_on_the_second_generation():
    import os
    import sys
    env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH="vantorin")
    run = subprocess.run([sys.executable, "-c", ON_THE_SECOND_GENERATION, os.path.dirname(__file__)],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""


# npu_eval, which folds the model first, takes each form and says where it ran.
@pytest.mark.parametrize("model,reason", [pytest.param(m, r, id=i) for i, m, r in ROWS])
def test_npu_eval_takes_an_attribute_form(model, reason, tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    run = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "1", "--evaluation",
                          "1"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    op = model.graph.node[0].op_type
    # The folding writes the opset 9 Slice's attributes as inputs, and an Upsample as the Resize of opset 10, which
    # the NPU takes in nearest mode.
    linear = any(a.name == "mode" and a.s == b"linear" for a in model.graph.node[0].attribute)
    if reason is None or op == "Slice" or op == "Upsample" and not linear:
        assert [l for l in lines if l.startswith("  on ONNX Runtime (the host): 0 of ")], run.stdout
    else:
        assert any(l.startswith("    %s 1: " % {"Upsample": "Resize"}.get(op, op)) for l in lines), run.stdout


def norm(p):
    return lambda x, axis, keepdims: np.sum(np.abs(x) ** p, axis=axis, keepdims=keepdims) ** (1.0 / p)


REDUCTIONS = {"ReduceMean": np.mean, "ReduceSum": np.sum, "ReduceL1": norm(1), "ReduceL2": norm(2)}


# From opset 18 ReduceL1, ReduceL2 and ReduceMean take their axes as an input, as ReduceSum does from 13. The importer
# read only the attribute form: the axes input was dropped, and the node, taken as a reduction over every axis, failed
# the operator's check ("output shape sizes ([2, 1, 4]) should be [1, 1, 1] or []"). The bundled ONNX Runtime reads
# up to opset 17, so the numbers are numpy's, with the ranges given.
@pytest.mark.parametrize("op", sorted(REDUCTIONS))
@pytest.mark.parametrize("axes,keepdims", [([1], 1), ([-1, 0], 0), ([], 1)], ids=["axis 1", "axes -1 0 keepdims 0",
                                                                                  "empty axes: every axis"])
def test_an_opset_18_reduction_reads_its_axes_input(op, axes, keepdims):
    x = inputs_of(node("Relu", [[2, 3, 4]]))[0]
    want = REDUCTIONS[op](x.astype(np.float64), axis=tuple(axes) or None, keepdims=bool(keepdims)).astype(np.float32)
    model = node(op, [[2, 3, 4]], [("a", np.array(axes, np.int64))], opset=18, outs=[(F, list(want.shape))],
                 keepdims=keepdims)
    graph = q.quantize(model.SerializeToString(), {"x0": (-1.0, 1.0), "y0": (float(want.min()) - 1, float(want.max()))})
    assert q.placement(graph).on_host == {}
    [y] = q.run_on_host(graph, [x])
    np.testing.assert_allclose(y, want, atol=0.02 * max(float(np.ptp(want)) + 1, 1.0), rtol=0)


# A constant empty axes list with the flag means what no axes input does: an empty list gave ReduceL1 over no axes,
# which the NPU computed as |x| where ONNX keeps x.
@pytest.mark.parametrize("consts", [(), [("a", np.array([], np.int64))]], ids=["no axes", "empty axes"])
@pytest.mark.parametrize("op,reason", [
    ("ReduceMean", None),  # the identity
    ("ReduceL1", "'ReduceL1' with noop_with_empty_axes and no axes cannot be accelerated yet"),
    ("ReduceL2", "'ReduceL2' with noop_with_empty_axes and no axes cannot be accelerated yet"),
])
def test_an_opset_18_reduction_without_axes_and_its_noop_flag(op, reason, consts):
    model = node(op, [[2, 3, 4]], consts, opset=18, outs=[(F, [2, 3, 4])], noop_with_empty_axes=1)
    graph = q.quantize(model.SerializeToString(), {"x0": (-1.0, 1.0), "y0": (-1.0, 1.0)})
    assert {k: v["reasons"] for k, v in q.placement(graph).on_host.items()} == ({} if reason is None else
                                                                                {op: {reason: 1}})
    if reason is None:
        x = inputs_of(model)[0]
        # Without axes the node is a Noop; over the empty list it is a Mean of one element each, requantized.
        np.testing.assert_allclose(q.run_on_host(graph, [x])[0], x, atol=0.02 if consts else 0.01)


# Opset 18's Split counts its parts with num_outputs (the last one shorter where they do not divide), which the import
# refused as an unknown attribute ("Split.num_outputs"); the outputs' shapes give the parts, as for the other forms.
def test_an_opset_18_split_by_num_outputs():
    x = inputs_of(node("Relu", [[2, 7, 3]]))[0]
    model = node("Split", [[2, 7, 3]], opset=18, outs=[(F, [2, 4, 3]), (F, [2, 3, 3])], axis=1, num_outputs=2)
    graph = q.quantize(model.SerializeToString(), {n: (-1.0, 1.0) for n in ["x0", "y0", "y1"]})
    assert q.placement(graph).on_host == {}
    for y, want in zip(q.run_on_host(graph, [x]), [x[:, :4], x[:, 4:]]):
        np.testing.assert_allclose(y, want, atol=0.01, rtol=0)


# Opset 18's Pad may name the axes its amounts are for; read as amounts for every axis, they failed the operator's check
# ("does not fit its inputs 'x0' [1, 2, 4, 4], 'p' [4], ...").
@pytest.mark.parametrize("pads,axes,widths", [
    ([1, 2, 0, 1], [2, 3], [(0, 0), (0, 0), (1, 0), (2, 1)]),
    ([1, 0], [-1], [(0, 0), (0, 0), (0, 0), (1, 0)]),
    ([0, 1, 3, 0, 0, 1], [3, 1, 2], [(0, 0), (1, 0), (3, 1), (0, 0)]),
], ids=["two axes", "a negative axis", "axes out of order"])
def test_an_opset_18_pad_reads_its_axes_input(pads, axes, widths):
    x = inputs_of(node("Relu", [[1, 2, 4, 4]]))[0]
    want = np.pad(x, widths)
    model = node("Pad", [[1, 2, 4, 4]], [("p", np.array(pads, np.int64)), ("v", np.float32(0)),
                                         ("a", np.array(axes, np.int64))], opset=18, outs=[(F, list(want.shape))])
    graph = q.quantize(model.SerializeToString(), {"x0": (-1.0, 1.0), "y0": (-1.0, 1.0)})
    assert q.placement(graph).on_host == {}
    np.testing.assert_allclose(q.run_on_host(graph, [x])[0], want, atol=0.01, rtol=0)


def test_an_opset_18_reduction_of_computed_axes_stays_with_onnx_runtime():
    graph = helper.make_graph(
        [helper.make_node("Shape", ["k"], ["a"]), helper.make_node("ReduceMean", ["x", "a"], ["y"], name="n")], "g",
        [helper.make_tensor_value_info("x", F, [2, 3, 4]), helper.make_tensor_value_info("k", F, [1])],
        [helper.make_tensor_value_info("y", F, [2, 1, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 7
    on_host = q.placement(q.quantize(model.SerializeToString(), {n: (-1.0, 1.0) for n in "xky"})).on_host
    assert on_host["ReduceMean"]["reasons"] == {"Currently we support only constant axes": 1}


# A Gather of an Int32 index computes on codes; its output's range (of the values it selects) differs from its input's.
# Counted as a two-input operator, it was not bridged by a Requantize and copied its input's codes into its output's
# quantization: 0.84 off where the output spans 3.
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("k", [0, 2])
def test_a_gather_between_quantized_operators_requantizes_what_it_selects(index, k):
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Gather", ["c", "i"], ["g"], axis=-1),
         helper.make_node("Relu", ["g"], ["y"])], "g",
        [helper.make_tensor_value_info("x", F, [1, 4, 7, 7])], [helper.make_tensor_value_info("y", F, None)],
        [numpy_helper.from_array(w(4, 4, 3, 3), "w"), numpy_helper.from_array(np.array(k, index), "i")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    model = onnx.shape_inference.infer_shapes(model)
    xs = inputs_of(model)
    want = q.run_float(model.SerializeToString(), [xs])[0][0]
    quantized_graph = quantized(model.SerializeToString(), xs)
    assert q.placement(quantized_graph).on_host == {}
    np.testing.assert_allclose(q.run_on_host(quantized_graph, xs)[0], want, atol=0.02 * float(np.ptp(want)), rtol=0)


# A Slice's starts, ends, axes and steps may all be Int32. The import read starts and axes as Int64 only, and npu_eval
# ended with "MIN_MAX_ASYM: failed: Invalid type reference of `i64` to tensor of type `Int32 { quantization_info: ..."
# on a valid model; it reads both, folded or as given.
def test_a_slice_of_int32_indices_is_taken(tmp_path):
    i32 = lambda *v: np.array(v, np.int32)
    model = node("Slice", [[1, 2, 7, 7]], [("s", i32(1, -1)), ("e", i32(7, -8)), ("a", i32(2, 3)), ("t", i32(3, -2))])
    given = model.SerializeToString()
    folding = q._folding(given)
    check_row(model, None)
    check_row(onnx.shape_inference.infer_shapes(onnx.load_from_string(folding["model"])), None)
    path = tmp_path / "m.onnx"
    path.write_bytes(given)
    run = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "1", "--evaluation",
                          "1"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "  on ONNX Runtime (the host): 0 of 3 operators" in run.stdout.splitlines()
    xs = inputs_of(model)
    np.testing.assert_allclose(q.run_float(folding["model"], [xs])[0][0], q.run_float(given, [xs])[0][0])


# With ceil_mode a MaxPool's last window may lie wholly in the end padding, where ONNX Runtime writes the lowest float:
# the calibrated range spans about -3.4e38 and every other output quantized to 0, without a word. The node and its window
# are named, with what to do; a window that keeps a tap on the input is not.
@pytest.mark.parametrize("size,pads,ceil_mode,window", [
    (4, [0, 0, 1, 1], 1, "its window 2 along axis 2 takes positions 4 to 5, where the input has 0 to 3"),
    (4, [0, 0, 1, 1], 0, None),
    (7, [0, 0, 0, 0], 1, None),
], ids=["ceil window in the end padding", "floor", "ceil window on the input"])
def test_a_max_pool_window_wholly_in_the_padding_is_warned_of(size, pads, ceil_mode, window, tmp_path):
    import warnings
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"]),
         helper.make_node("MaxPool", ["c"], ["y"], name="mp", kernel_shape=[2, 2], strides=[2, 2], pads=pads,
                          ceil_mode=ceil_mode)], "g",
        [helper.make_tensor_value_info("x", F, [1, 2, size, size])], [helper.make_tensor_value_info("y", F, None)],
        [numpy_helper.from_array(w(2, 2, 1, 1), "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    given = onnx.shape_inference.infer_shapes(model).SerializeToString()
    xs = inputs_of(onnx.load_from_string(given))
    calibrator = q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([xs])
    ranges = calibrator.compute_range()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(given, ranges)
    said = [str(c.message) for c in caught if "MaxPool" in str(c.message)]
    path = tmp_path / "m.onnx"
    path.write_bytes(given)
    run = subprocess.run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "1", "--evaluation",
                          "1"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    printed = [l for l in run.stdout.splitlines() if "MaxPool" in l]
    if window is None:
        assert said == [] and printed == [], run.stdout
        return
    assert ranges["y"][0] < -3e38  # what ONNX Runtime writes there, taken in
    text = ("MaxPool node 'mp' (ceil_mode 1): " + window + ": it lies wholly in the end padding, and ONNX Runtime "
            "writes -3.40282e+38 (the lowest float) there in output 'y'; a range that takes that value in quantizes "
            "every other value of the output to about 0: give pads that keep every window on the input, or ceil_mode 0")
    assert said == [text]
    assert printed[0] == "warning: " + text, run.stdout
    # The figure is as low as that value makes it, and its advice points at the window, not at the samples.
    assert len(printed) == 2, run.stdout
    assert all(l.endswith("the MaxPool window warned of above gives the lowest float, which no calibration or method "
                          "mends: change the pads or ceil_mode as said there") for l in printed[1:]), run.stdout


# Opset 18's Resize attributes that the import does not read end it with the importer's own text ("Resize.axes"), which
# said nothing of what to do: its cause now does, beside the node.
@pytest.mark.parametrize("attrs,advice", [
    ({"axes": [2, 3]}, "Resize's axes (opset 18) is not read: give scales or sizes for every axis of the input in place "
                       "of axes, as opset 17 and below do (a scale of 1 for an axis left as it is)"),
    ({"antialias": 1}, "Resize's antialias (opset 18) is not read: remove it where it is 0, its default, or where it "
                       "changes nothing (mode nearest, or no axis shrinks); a linear or cubic Resize that shrinks with "
                       "antialias 1 has no such filter here, nor in the bundled ONNX Runtime (which reads up to opset "
                       "17)"),
    ({"keep_aspect_ratio_policy": "not_larger"}, "Resize's keep_aspect_ratio_policy (opset 18) is not read: give sizes "
                                                 "equal to the output's sizes and remove it (its default, stretch, "
                                                 "takes the sizes as given)"),
], ids=["axes", "antialias", "keep_aspect_ratio_policy"])
def test_an_opset_18_resize_attribute_the_import_does_not_read_says_what_to_do(attrs, advice):
    scales = f32(2, 2) if "axes" in attrs else f32(1, 1, 2, 2)
    model = node("Resize", [[1, 2, 3, 4]], [("r", f32()), ("s", scales)], opset=18, outs=[(F, [1, 2, 6, 8])],
                 mode="nearest", **attrs)
    with pytest.raises(RuntimeError) as raised:
        q.quantize(model.SerializeToString(), {"x0": (0.0, 1.0), "y0": (0.0, 1.0)})
    assert str(raised.value) == "Resize." + next(iter(attrs))
    assert str(raised.value.__cause__) == advice + "; the failing node is 'n' (op type 'Resize')"


# An Int32 index is of a type the NPU computes with, an Int64 one is not: between quantized operators the Gather of an
# Int64 index stayed float behind a Dequantize and before a Quantize, where the Int32 one selects the codes. Folded, the
# Int64 index is read as Int32: the graph is the Int32 model's, and ONNX Runtime's numbers stay bit for bit.
def test_a_folded_gather_of_one_int64_index_computes_as_of_an_int32_one():
    def model(index, name):
        graph = helper.make_graph(
            [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Gather", ["c", name], ["g"], axis=-1),
             helper.make_node("Relu", ["g"], ["y"])], "g",
            [helper.make_tensor_value_info("x", F, [1, 4, 7, 7])], [helper.make_tensor_value_info("y", F, None)],
            [numpy_helper.from_array(np.full((4, 4, 3, 3), 0.1, np.float32), "w"),
             numpy_helper.from_array(np.array(2, index), name)])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 7
        return onnx.shape_inference.infer_shapes(m).SerializeToString()
    given = model(np.int64, "i")
    folding = q._folding(given)
    assert folding["line"].endswith("simplified 1 operator (Gather Int64 index to Int32 1)")
    xs = inputs_of(onnx.load_from_string(given))
    np.testing.assert_array_equal(q.run_float(folding["model"], [xs])[0][0], q.run_float(given, [xs])[0][0])
    ranges = {"x": (-1.0, 1.0), "c": (-4.0, 4.0), "g": (-2.0, 2.0), "y": (0.0, 2.0)}
    assert q.quantize(folding["model"], ranges)._to_dot() == q.quantize(model(np.int32, "i_int32"), ranges)._to_dot()
