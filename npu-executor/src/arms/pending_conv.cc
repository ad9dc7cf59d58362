// Arms of the conv family that the host does not compute yet: each fails with
// "not yet implemented: {Name}" until its family unit defines it (then its line goes away).
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(AveragePool2d)
NPU_EXEC_PENDING(MaxPool2d)
NPU_EXEC_PENDING(Conv2dTranspose)
NPU_EXEC_PENDING(FullyConnected)
NPU_EXEC_PENDING(MatMul)
NPU_EXEC_PENDING(Gemm)
NPU_EXEC_PENDING(Resize)
NPU_EXEC_PENDING(Conv)
NPU_EXEC_PENDING(ConvTranspose)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
