// Graph-building helpers of the passes: output tensors of element-wise and convolution operators,
// and Quantize/Dequantize insertion.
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

}  // namespace npu_ir
