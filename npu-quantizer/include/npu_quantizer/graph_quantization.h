// Quantization of an imported float graph with given tensor ranges: Quantize/Dequantize pairs on
// every ranged float tensor, per-channel filters and Int32 biases for quantized convolutions.
#pragma once

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir_common/tensor.h"

namespace npu_quantizer {

using npu_ir::Graph;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorUid;

// (min, max) of one tensor.
using TensorRange = std::pair<double, double>;
// The user's ranges by source tensor (for ONNX models, TensorUid::onnx(name)).
using GivenRanges = std::unordered_map<TensorUid, TensorRange, npu_ir_common::TensorUidHash>;
// Ranges by graph tensor.
using TensorRanges = std::unordered_map<TensorIndex, TensorRange, npu_ir::TensorIndexHash>;

// Whether a tensor holds no element (a static shape with a size 0): it has nothing to calibrate or
// quantize and needs no range.
bool holds_no_element(const npu_ir_common::Tensor& tensor);

// Whether insert_quantization quantizes a ranged tensor by its range: one without data (a
// constant is not) that holds elements.
bool quantized_by_range(const npu_ir_common::Tensor& tensor);

// Assigns the given ranges to the graph tensors whose source names them, carries them through
// Reshape, Permute, Slice and Concatenation, and checks that every float tensor those need has
// one (integer tensors and tensors without elements are never quantized, so they need none).
// Given names that match no tensor are logged as a warning. Throws npu::Error "not-quantized
// operator exists".
TensorRanges resolve_tensor_ranges(const Graph& graph, const GivenRanges& given);

// Gives every tensor of a chain of single-consumer data-movement operators (MaxPool2d, Reshape,
// Slice, Transpose, Pad, Broadcast, Permute, Noop) whose ranges disagree the range of the chain's
// output-most tensor. Throws npu::Error when that tensor has no range.
void unify_chain_ranges(const Graph& graph, TensorRanges& ranges);

// Routes every ranged float tensor without data (and with elements) through Quantize/Dequantize with its Int8 range,
// quantizes the constant filters (per channel) and biases of convolutions that read a dequantized
// input, then prunes. Throws the first failure (verification, ranges, scales); the graph keeps
// what was rewritten before it.
// With `folds`, each listed filter still without data is made by `fold` (true when it made it)
// just before its convolution quantizes it, and its float values let go once the last of its
// readers holds the codes: one filter's floats at a time, not every one of the model's. A listed
// filter that no quantized convolution took is folded before the prune, as if it never waited.
struct FilterFolds {
  std::vector<TensorIndex> filters;
  std::function<bool(Graph&, TensorIndex)> fold;
};
void insert_quantization(Graph& graph, const TensorRanges& ranges, const FilterFolds* folds = nullptr);

// The three steps in order.
void quantize_with_ranges(Graph& graph, const GivenRanges& given);

}  // namespace npu_quantizer
