// Arms of the elementwise family that the host does not compute: the comparisons, the logical
// operators and the selection fail at once, before reading any tensor, with
// "not yet implemented: {Name}".
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(Not)
NPU_EXEC_PENDING(Equal)
NPU_EXEC_PENDING(Less)
NPU_EXEC_PENDING(And)
NPU_EXEC_PENDING(GreaterOrEqual)
NPU_EXEC_PENDING(Where)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
