// Whether an operator would leave its data unchanged: the per-operator entry then shares the first
// input's buffer with the first output instead of computing it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/fx_hash.h"

namespace npu_executor_common::calculate {

// Tensor addresses in units of the SRAM access width, for the address rules of the low-level
// kinds. The entry always passes an empty map.
struct AddressKeyHash {
  std::size_t operator()(npu_ir_common::TensorIndex t) const { return npu_utils::FxHashU64{}(t.index()); }
};
using AddressMap = std::unordered_map<npu_ir_common::TensorIndex, uint32_t, AddressKeyHash>;

// True when the operator passes its first input through unchanged: decided by kind, attributes,
// the shapes and element types of its tensors and, for LowLevelExpand, LowLevelReshape,
// LowLevelRetype, Move and LowLevelSlice, the addresses. A tensor a rule needs that the map lacks
// fails with "no tensor exists for {index}" (input looked up before output). No side effects.
bool is_pass_through(const npu_ir::OperatorOption& option, const npu_ir_common::TensorMap& tensors,
                     const AddressMap& addresses);

}  // namespace npu_executor_common::calculate
