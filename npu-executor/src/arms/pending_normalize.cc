// Arms of the normalize family that the host does not compute yet: each fails with
// "not yet implemented: {Name}" until its family unit defines it (then its line goes away).
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(Softmax)
NPU_EXEC_PENDING(TableLookup)
NPU_EXEC_PENDING(LowLevelTableLookup)
NPU_EXEC_PENDING(QuantizedSoftmax)
NPU_EXEC_PENDING(LowLevelSoftmax)
NPU_EXEC_PENDING(L1Normalization)
NPU_EXEC_PENDING(L2Normalization)
NPU_EXEC_PENDING(LowLevelL2Normalization)
NPU_EXEC_PENDING(ArgMax)
NPU_EXEC_PENDING(Sum)
NPU_EXEC_PENDING(TopOne)
NPU_EXEC_PENDING(LayerNormalization)
NPU_EXEC_PENDING(Gather)
NPU_EXEC_PENDING(Einsum)
NPU_EXEC_PENDING(InstanceNormalization)
NPU_EXEC_PENDING(ScatterElements)
NPU_EXEC_PENDING(LowLevelEinsum)
NPU_EXEC_PENDING(GetSumOfExps)
NPU_EXEC_PENDING(NormalizeExps)
NPU_EXEC_PENDING(LowLevelMax)
NPU_EXEC_PENDING(TensorDmaGather)
NPU_EXEC_PENDING(BatchNormalization)
NPU_EXEC_PENDING(LowLevelTuContraction)
NPU_EXEC_PENDING(LowLevelTrim)
NPU_EXEC_PENDING(LowLevelReshape)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
