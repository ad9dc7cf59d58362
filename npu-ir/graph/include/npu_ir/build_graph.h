// Graph-building helpers of the passes: output tensors of element-wise and convolution operators,
// Quantize/Dequantize insertion, and the one-operator insertions the compiler's rewrites use.
#pragma once

#include "npu_ir/graph.h"

namespace npu_ir {

// The output shape of an element-wise operator over lhs and rhs: unlabeled for two unlabeled
// shapes, lhs's axes when both share them and lhs has the result's rank, else the default axes.
// Errors: "incompatible shapes: [..], [..]", "the length of `dims` should be at most 4.".
npu_ir_common::TensorShape broadcast_output_shape(const Tensor& lhs, const Tensor& rhs);

// The four element-wise operations, in this order.
enum class BinaryArithmetic : uint8_t { Add, Sub, Mul, Div };

// The output tensor (not yet in a graph) of an element-wise `kind` over lhs and rhs: lhs's name,
// source and buffer type, `shape`, no data, and for a Uint8 or Int8 lhs a new per-tensor
// parameter covering the output's value range (other lhs types are kept). The range comes from
// the actual results when both operands hold data, from a constant divisor for Div, else from
// the four corners of the operands' ranges. Errors: "Div's output quantization parameter can't
// be inferred ..." (Div by a tensor without data), per-axis operands, the element-type
// construction errors ("min_value(..) should be less than max_value(..)", "abnormal scales: ").
Tensor binary_arithmetic_output_tensor(const Tensor& lhs, const Tensor& rhs, npu_ir_common::TensorShape shape,
                                       BinaryArithmetic kind);

// The per-tensor output element type of a quantized convolution over input, filter and bias:
// (bias.min + c * lo, bias.max + c * hi) with lo/hi the extreme input x filter corner products
// and c the cube root of the accumulation count (filter height x width x channel, or the bias
// length for a 2-axis filter). Errors: "Error: invalid filter shape: {shape}", missing filter
// axes, an input that is neither Uint8 nor Int8, the element-type construction errors.
npu_ir_common::ElementType conv_output_element_type(const Tensor& input, const Tensor& filter, const Tensor& bias);

// Adds a Float32 copy of `input` (no data) written by an unnamed Dequantize; returns it.
// Errors: lookup, "input shouldn't be f32.", verification (the new tensor then stays).
TensorIndex build_dequantize(Graph& graph, TensorIndex input);

// Adds a copy of the Float32 `input` with `type` (no data) written by an unnamed Quantize.
// Errors: lookup, "{input debug} should be f32.", verification (the new tensor then stays).
TensorIndex build_quantize(Graph& graph, TensorIndex input, npu_ir_common::ElementType type);

// ---- One-operator insertions. Each looks its tensors up first ("no tensor exists for {i}",
// graph unchanged), adds one new tensor, then one operator through the verifying insertion;
// when the operator is refused, the new tensor stays in the graph without a writer.

// A padding entry of the Pad and Slice producers: count before, axis position, count after.
struct PadEntry {
  uint64_t before = 0;
  npu_ir_common::AxisIndex axis;
  uint64_t after = 0;
};

// A copy of `input` with element type `type` (no data), written by an unnamed Requantize with
// the clipping (lo, hi); returns the copy.
TensorIndex add_requantize(Graph& graph, TensorIndex input, npu_ir_common::ElementType type, double lo, double hi);

// A new input for `t`, shrunk by before + after on each listed axis, read by an unnamed Pad
// that writes `t`; returns the new input. Errors: "index {axis} < {ndim}" for an axis past
// the shape, "pad({before}, {after}) exceeds size {size} of axis {axis}".
TensorIndex add_pad_producer(Graph& graph, TensorIndex t, const std::vector<PadEntry>& entries, PadValue value);

// A new input for `t`, grown by before + after on each listed axis, read by an unnamed Slice
// (offset = before, steps 1) that writes `t`. Errors: "TODO: quantization axis {axis}" for a
// listed quantization axis, "index {axis} < {ndim}".
TensorIndex add_slice_producer(Graph& graph, TensorIndex t, const std::vector<PadEntry>& entries);

// The SpaceToDepth output of `input` (Height / b, Width / b, Channel * b * b; the input's
// buffer kept). Errors: "block_size({b}) should be non-zero positive." before any lookup.
TensorIndex add_space_to_depth(Graph& graph, TensorIndex input, uint64_t block_size, DepthToSpaceMode mode);

// A new input for `t` (Height / hb, Width / wb, Channel * hb * wb) read by an unnamed
// DepthToSpace that writes `t`. Errors: "h_block_size({hb}) should be non-zero positive.",
// "w_block_size({wb}) should be non-zero positive." before any lookup.
TensorIndex add_depth_to_space_producer(Graph& graph, TensorIndex t, uint64_t hb, uint64_t wb, DepthToSpaceMode mode);

// A Noop named "connector" from `input` to `output`; returns the operator's index.
OperatorIndex add_connector(Graph& graph, TensorIndex input, TensorIndex output);

// An empty tensor like `input` written by an unnamed PermuteChannel {shape, permutation}.
TensorIndex add_permute_channel(Graph& graph, TensorIndex input, std::vector<uint64_t> shape,
                                std::vector<uint64_t> permutation);

// The output of an unnamed Add (resp. Mul) of lhs and rhs, shaped by broadcasting. Errors:
// "incompatible shapes: ..", "failed to construction output tensor for addition" (resp.
// "... for multiplication") over the output builder's error.
TensorIndex add_addition(Graph& graph, TensorIndex lhs, TensorIndex rhs);
TensorIndex add_multiplication(Graph& graph, TensorIndex lhs, TensorIndex rhs);

// The output of an unnamed Conv2d {padding, stride, dilation, unbounded clipping, groups 1};
// its shape from the filter's Height, Width and Batch, its type the input's (for a per-tensor
// quantized input, conv_output_element_type). Errors: unlabeled input, shape errors.
TensorIndex add_conv2d(Graph& graph, TensorIndex input, TensorIndex filter, TensorIndex bias,
                       const Padding& padding, uint64_t stride_h, uint64_t stride_w, uint64_t dilation_h,
                       uint64_t dilation_w);

// A copy of `input` (no data) with its shape permuted, written by an unnamed Permute.
TensorIndex add_permute(Graph& graph, TensorIndex input, std::vector<uint64_t> perm);

// A copy of `input` (no data) with `shape`, written by an unnamed Reshape (the Reshape check
// compares the sizes).
TensorIndex add_reshape(Graph& graph, TensorIndex input, npu_ir_common::TensorShape shape);

// A copy of `input` (no data) with its axes transposed to `order`, written by an unnamed
// Transpose. Errors: "{shape} cannot be transposed {order}".
TensorIndex add_transpose(Graph& graph, TensorIndex input, const npu_ir_common::AxisSet& order);

}  // namespace npu_ir
