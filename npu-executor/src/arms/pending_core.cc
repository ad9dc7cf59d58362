// Arms of the core family that the host does not compute yet: each fails with
// "not yet implemented: {Name}" until its family unit defines it (then its line goes away).
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(Reshape)
NPU_EXEC_PENDING(Quantize)
NPU_EXEC_PENDING(Dequantize)
NPU_EXEC_PENDING(Requantize)
NPU_EXEC_PENDING(LowLevelRequantize)
NPU_EXEC_PENDING(Repartition)
NPU_EXEC_PENDING(TensorDmaRepartition)
NPU_EXEC_PENDING(AnnotateBias)
NPU_EXEC_PENDING(Tflite)
NPU_EXEC_PENDING(OnnxRuntime)
NPU_EXEC_PENDING(Retype)
NPU_EXEC_PENDING(LowLevelRetype)
NPU_EXEC_PENDING(IsaInstruction)
NPU_EXEC_PENDING(Reheight)
NPU_EXEC_PENDING(Move)
NPU_EXEC_PENDING(Bridge)
NPU_EXEC_PENDING(Noop)
NPU_EXEC_PENDING(Mlir)
NPU_EXEC_PENDING(TestDynamicCode)
NPU_EXEC_PENDING(LowLevelPassOps)
NPU_EXEC_PENDING(TensorDmaIdentityUsingSramAndScratchPad)
NPU_EXEC_PENDING(VantorinCommand)
NPU_EXEC_PENDING(SubGraph)
NPU_EXEC_PENDING(Primitive)
NPU_EXEC_PENDING(AlignedRepartition)
NPU_EXEC_PENDING(Aten)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
