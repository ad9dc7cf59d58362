// The reifier's rules and the rewrites they share (1x1 convolution lowering, four-axis pairs).
#pragma once

#include <utility>

#include "npu_compiler/dfg/reifier.h"

namespace npu_compiler::dfg::reifier {

// Each rule takes the reifier, the graph and a copy of the visited operator; it inserts
// replacements that write the operator's outputs, or throws UnreifiableError (operator left
// unchanged) or any other error (the run ends).
using Rule = void (*)(const Reifier& reifier, Graph& graph, const Operator& op);

// The rule of an operator kind, or null for kinds without one.
Rule rule_of(npu_ir::OperatorKind kind);

void reify_matmul(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_gemm(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_fully_connected(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_conv(const Reifier& reifier, Graph& graph, const Operator& op);

// Replaces a matrix product by Reshape (input to [.., 1, .., K] NHWC), Reshape and Transpose
// (weight [K, N] to an NHWC filter), a 1x1 Conv2d and a final Reshape into `output` named `name`.
void lower_to_conv2d(Graph& graph, TensorIndex input, TensorIndex weight, TensorIndex bias, TensorIndex output,
                     std::string name);

// a reshaped to four axes ([first, 1, 1, rest] past four axes, else padded at the back with 1s;
// labeled Batch, Channel, Height, Width) and a fresh tensor like b with that shape (no writer).
std::pair<TensorIndex, TensorIndex> reshape_pair_to_4d(Graph& graph, TensorIndex a, TensorIndex b);

// The NCHW shape [a, b, 1, c] of a tensor of sizes [a, b, c]; "could not convert slice to array"
// for another number of sizes.
npu_ir_common::TensorShape expand_conv1d_shape(const npu_ir_common::Tensor& tensor);

// A new tensor: the filter with expand_conv1d_shape and its name followed by "_expanded". The
// filter itself is left as it is, since other operators may read it. Returns the new index.
TensorIndex expand_conv1d_filter(Graph& graph, TensorIndex filter);

}  // namespace npu_compiler::dfg::reifier
