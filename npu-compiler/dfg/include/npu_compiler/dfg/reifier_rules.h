// The reifier's rules and the rewrites they share (1x1 convolution lowering, four-axis pairs).
#pragma once

#include <optional>
#include <utility>
#include <vector>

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
// Add, Mul and Sub: four-axis operands, explicit broadcasts below the broadcast limit.
void reify_elementwise(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_broadcast(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_pad(const Reifier& reifier, Graph& graph, const Operator& op);
// TableLookup and Retype: four-axis operands for an unlabeled input.
void reify_elementwise_unary(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_permute(const Reifier& reifier, Graph& graph, const Operator& op);
// DepthToSpace and SpaceToDepth in DCR mode: the CRD form plus a channel permutation.
void reify_depth_space(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_gather(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_concatenation(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_average_pool(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_mean(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_l2_normalization(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_softmax(const Reifier& reifier, Graph& graph, const Operator& op);
void reify_conv_transpose(const Reifier& reifier, Graph& graph, const Operator& op);

// The four-axis shape (Batch, Channel, Height, Width) of `shape` with every listed position an
// axis of its own and each run of other positions after the first merged into one axis; none
// for an empty shape, more groups than three axes, or a size product past 64 bits.
std::optional<npu_ir_common::TensorShape> reduce_shape_considering_broadcast(const npu_ir_common::TensorShape& shape,
                                                                             const std::vector<uint64_t>& positions);

// The ascending positions, over the shorter of the two size lists as stored, whose sizes differ.
std::vector<uint64_t> broadcast_positions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// True when the tensor's shape is unlabeled with at most four axes, or has fewer than four axes.
bool needs_reshape_to_4d(const npu_ir_common::Tensor& tensor);

// A tensor like `input` with `shape`, written by a Broadcast named "Broadcast"; returns it.
TensorIndex insert_broadcast(Graph& graph, TensorIndex input, npu_ir_common::TensorShape shape);

// The Broadcast rule's folding path, in call order. The first reduces the input shape ("reduce
// tensor shape considering broadcast failed" for none); the second reshapes the input to it and
// adds an output of the reduced output shape, returning (reshaped input, new output); the third
// turns any failure into the Broadcast refusal naming both shapes.
npu_ir_common::TensorShape try_reduce_shape_considering_broadcast(const std::vector<uint64_t>& positions,
                                                                  const npu_ir_common::TensorShape& shape);
std::pair<TensorIndex, TensorIndex> reshape_for_reduced_broadcast(const npu_ir_common::TensorShape& reduced_input,
                                                                  const std::vector<uint64_t>& positions,
                                                                  Graph& graph, TensorIndex output, TensorIndex input);
[[noreturn]] void unreifiable_broadcast(const std::string& operator_name, const Graph& graph, TensorIndex input,
                                        TensorIndex output);

// Replaces an average over a window (and, without `depthwise`, over the channels too) by a
// DepthwiseConv2d (resp. Conv2d) named `name`, whose constant filter and
// scales make the sum the mean. Errors: DfgFormatError for input and output of different
// element types, "Unsupported element type for AveragePool: ..", shape and insertion errors.
void pool_as_depthwise_conv(Graph& graph, const std::string& name, TensorIndex input, TensorIndex output,
                            const npu_ir_common::Padding& padding, const npu_ir_common::HeightWidth& stride,
                            const npu_ir_common::HeightWidth& kernel, const npu_ir_common::HeightWidth& dilation,
                            const npu_ir_common::Clipping& clipping, bool depthwise);

// Replaces a matrix product by Reshape (input to [.., 1, .., K] NHWC), Reshape and Transpose
// (weight [K, N], or [N, K] when `weight_transposed`, to an NHWC filter), a 1x1 Conv2d and a
// final Reshape into `output` named `name`.
void lower_to_conv2d(Graph& graph, TensorIndex input, TensorIndex weight, TensorIndex bias, TensorIndex output,
                     std::string name, bool weight_transposed = false);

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
