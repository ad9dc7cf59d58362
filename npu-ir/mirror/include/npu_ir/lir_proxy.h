// The instructions of a low-level execution and their protobuf mirror (package npu_ir.lir, the
// message Instruction), with the conversions both ways.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::lir {

// Moves the tensor `input` into `output`.
struct Load {
  TensorIndex input;
  TensorIndex output;
  NPU_FIELDS(Load, NPU_FIELD(input), NPU_FIELD(output))
};
// Moves the tensor `input` out into `output`.
struct Store {
  TensorIndex input;
  TensorIndex output;
  NPU_FIELDS(Store, NPU_FIELD(input), NPU_FIELD(output))
};
// Waits for everything before it.
struct Barrier {
  NPU_FIELDS(Barrier)
};

// One instruction: an operator run on the host, a load, a store or a barrier.
using Instruction = std::variant<Operator, Load, Store, Barrier>;

}  // namespace npu_ir::lir

namespace npu_ir::proxy::lir {

namespace pb = npu_utils::proto;

struct OperatorInner {
  std::optional<operator_::Operator> operator_;
  NPU_FIELDS(OperatorInner, NPU_FIELD_AS(operator_, "operator", 1))
};
// The indices of a load or a store.
struct TransferInner {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  NPU_FIELDS(TransferInner, NPU_FIELD(input, 1), NPU_FIELD(output, 2))
};

// oneof inner: 1 Operator, 2 Load, 3 Store, 4 Barrier.
struct Instruction {
  static constexpr std::string_view path = "crate :: proxy :: lir :: Instruction";
  std::optional<std::variant<OperatorInner, TransferInner, TransferInner, pb::UnitMessage>> inner;
  NPU_FIELDS(Instruction, NPU_FIELD(inner, 1))
};

// The member of the instruction's kind; an index above 4294967295 is TryFromError "input" or
// "output", a failing operator TryFromError "operator" over the operator's failure.
Instruction to_mirror(npu_ir::lir::Instruction instruction);
// No member, or an operator member without operator: the operator "" Noop 0 -> 0. A failing
// operator is TryFromError "operator" inside TryFromError naming the Instruction path.
npu_ir::lir::Instruction from_mirror(Instruction m);

}  // namespace npu_ir::proxy::lir
