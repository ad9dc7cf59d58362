// The operand-set queries over operator lists.
#include "npu_ir/operand_sets.h"

namespace npu_ir {

void produced_outputs(std::span<const Operator> operators, OperandSet& set, OperatorFilter taken) {
  for (const Operator& op : operators) {
    if (taken != nullptr && !taken(op)) continue;
    for (TensorIndex t : op.option.outputs()) set.insert(t);
  }
}

void free_inputs(std::span<const Operator> operators, const OperandSet& produced, const npu_ir_common::TensorMap& tensors,
                 OperandSet& set, OperatorFilter taken) {
  for (const Operator& op : operators) {
    if (taken != nullptr && !taken(op)) continue;
    for (TensorIndex t : op.option.inputs()) {
      if (produced.contains(t) || tensors.try_get(t).has_data()) continue;
      set.insert(t);
    }
  }
}

void inputs_with_data(std::span<const Operator> operators, const npu_ir_common::TensorMap& tensors, OperandSet& set) {
  for (const Operator& op : operators) {
    for (TensorIndex t : op.option.inputs()) {
      if (tensors.try_get(t).has_data()) set.insert(t);
    }
  }
}

void inputs_outside(std::span<const Operator> operators, const OperandSet& excluded, OperandSet& set) {
  for (const Operator& op : operators) {
    for (TensorIndex t : op.option.inputs()) {
      if (!excluded.contains(t)) set.insert(t);
    }
  }
}

}  // namespace npu_ir
