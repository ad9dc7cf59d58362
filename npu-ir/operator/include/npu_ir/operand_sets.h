// Which tensors a list of operators produces, reads from outside the list, reads as constants, or
// reads beyond a given set: the runtime's queries over a program's operator lists.
#pragma once

#include <cstddef>
#include <span>
#include <unordered_set>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/fx_hash.h"

namespace npu_ir {

struct OperandIndexHash {
  std::size_t operator()(TensorIndex t) const { return npu_utils::FxHashU64{}(t.index()); }
};
// A set of tensor indices; each held once, in no order.
using OperandSet = std::unordered_set<TensorIndex, OperandIndexHash>;

// Which operators of a list a query reads: those it accepts (null: every one), so that a caller
// asks about a part of a list without copying that part out.
using OperatorFilter = bool (*)(const Operator&);

// Adds every output of every operator `taken` accepts to `set`.
void produced_outputs(std::span<const Operator> operators, OperandSet& set, OperatorFilter taken = nullptr);

// Adds every input (of the operators `taken` accepts) that is not in `produced` and whose tensor
// holds no data: what must come from outside the list. Only indices outside `produced` are looked
// up; a missing one fails with npu_utils::TryGetError "no tensor exists for {index}".
void free_inputs(std::span<const Operator> operators, const OperandSet& produced, const npu_ir_common::TensorMap& tensors,
                 OperandSet& set, OperatorFilter taken = nullptr);

// Adds every input whose tensor holds data (the constant operands). Every input is looked up; a
// missing one fails with npu_utils::TryGetError "no tensor exists for {index}".
void inputs_with_data(std::span<const Operator> operators, const npu_ir_common::TensorMap& tensors, OperandSet& set);

// Adds every input that is not in `excluded`; no tensor is looked up.
void inputs_outside(std::span<const Operator> operators, const OperandSet& excluded, OperandSet& set);

}  // namespace npu_ir
