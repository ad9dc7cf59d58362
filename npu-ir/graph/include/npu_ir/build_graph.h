// Graph-building helpers of the passes: broadcast output shapes and Quantize/Dequantize insertion.
#pragma once

#include "npu_ir/graph.h"

namespace npu_ir {

// The output shape of an element-wise operator over lhs and rhs: unlabeled for two unlabeled
// shapes, lhs's axes when both share them and lhs has the result's rank, else the default axes.
// Errors: "incompatible shapes: [..], [..]", "the length of `dims` should be at most 4.".
npu_ir_common::TensorShape broadcast_output_shape(const Tensor& lhs, const Tensor& rhs);

// Adds a Float32 copy of `input` (no data) written by an unnamed Dequantize; returns it.
// Errors: lookup, "input shouldn't be f32.", verification (the new tensor then stays).
TensorIndex build_dequantize(Graph& graph, TensorIndex input);

// Adds a copy of the Float32 `input` with `type` (no data) written by an unnamed Quantize.
// Errors: lookup, "{input debug} should be f32.", verification (the new tensor then stays).
TensorIndex build_quantize(Graph& graph, TensorIndex input, npu_ir_common::ElementType type);

}  // namespace npu_ir
