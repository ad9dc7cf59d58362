// Arms of the kinds the host does not compute (NPU_EXEC_PENDING_KINDS): each fails at once, before
// reading any tensor, with "not yet implemented: {Name}", and its host refusal is that text.
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }                                                                                               \
  std::optional<std::string> host_refusal_arm(const npu_ir::op::Name&) {                          \
    return not_yet_implemented_text(npu_ir::OperatorKind::Name);                                 \
  }
NPU_EXEC_PENDING_KINDS(NPU_EXEC_PENDING)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
