// The operator listing: an operator followed by the tensors it reads and writes, with their
// shapes, byte sizes, element types and sources (the body of verification errors and logs).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

// Finds a tensor by index; null when missing (a miss is printed as "not found", never an error).
using TensorLookup = std::function<const npu_ir_common::Tensor*(TensorIndex)>;

// A block "{label} tensors: {n}" with one entry per index and the total of the byte counts.
void write_tensor_listing(npu_utils::Formatter& f, std::string_view label,
                          const std::vector<TensorIndex>& indices, const TensorLookup& lookup);

// The listing: the operator's display text, a blank line, the input block, "\n", the output block.
void write_operator_listing(npu_utils::Formatter& f, const Operator& op, const TensorLookup& lookup);

// The listing over a tensor map, or over a tensor list addressed by position.
std::string operator_listing(const Operator& op, const TensorMap& tensors);
std::string operator_listing(const Operator& op, std::span<const npu_ir_common::Tensor> tensors);

}  // namespace npu_ir
