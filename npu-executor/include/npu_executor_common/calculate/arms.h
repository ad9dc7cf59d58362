// The dispatcher's arms: one overload per operator kind, generated from the kind table. Each arm is
// defined in the unit of its family (src/arms/*.cc, src/kernels/<family>/); a kind without a
// definition fails to link, so no kind can be left out of the dispatch.
#pragma once

#include <optional>
#include <string>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::calculate {

// Computes the first (only) output of one operator of the kind from the tensors in `map` (read
// only) and returns its bytes; an unsupported case is an npu::Error with the kind's text.
#define NPU_EXEC_ARM_DECLARE(Name, ...) \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name& option, const npu_ir_common::TensorMap& map);
NPU_OPERATOR_KINDS(NPU_EXEC_ARM_DECLARE)
#undef NPU_EXEC_ARM_DECLARE

// The refusal of a kind that the host does not compute yet: "not yet implemented: {Name}".
[[noreturn]] void not_yet_implemented(npu_ir::OperatorKind kind);
// Its text.
std::string not_yet_implemented_text(npu_ir::OperatorKind kind);

// The kinds whose arm computes nothing (src/arms/pending.cc): it fails with
// not_yet_implemented, and its host refusal is that text, so that a graph made elsewhere holding
// one (a general ConvTranspose on the second generation) is said to be beyond the host before
// any run.
#define NPU_EXEC_PENDING_KINDS(X) \
  X(ConvTranspose) X(InstanceNormalization) X(ScatterElements) X(Not) X(Equal) X(Less) X(And) X(GreaterOrEqual) X(Where)

// Why the arm of a kind refuses an operator for its attributes alone, whatever its tensors hold:
// the kernel's own first check, for the kinds that have one (host_refusal reaches them; a kind
// without such an overload has none).
std::optional<std::string> host_refusal_arm(const npu_ir::op::Conv2dTranspose& option);
#define NPU_EXEC_PENDING_REFUSAL(Name) std::optional<std::string> host_refusal_arm(const npu_ir::op::Name& option);
NPU_EXEC_PENDING_KINDS(NPU_EXEC_PENDING_REFUSAL)
#undef NPU_EXEC_PENDING_REFUSAL

}  // namespace npu_executor_common::calculate
