// Arms of the layout family that the host does not compute yet: each fails with
// "not yet implemented: {Name}" until its family unit defines it (then its line goes away).
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(Concatenation)
NPU_EXEC_PENDING(Slice)
NPU_EXEC_PENDING(Pad)
NPU_EXEC_PENDING(LowLevelTranspose)
NPU_EXEC_PENDING(LowLevelIntraPad)
NPU_EXEC_PENDING(LowLevelPad)
NPU_EXEC_PENDING(LowLevelMask)
NPU_EXEC_PENDING(Lower)
NPU_EXEC_PENDING(Unlower)
NPU_EXEC_PENDING(LowerFilter)
NPU_EXEC_PENDING(LowerBias)
NPU_EXEC_PENDING(LowerTable)
NPU_EXEC_PENDING(Broadcast)
NPU_EXEC_PENDING(LowLevelBroadcast)
NPU_EXEC_PENDING(DepthToSpace)
NPU_EXEC_PENDING(LowLevelSlice)
NPU_EXEC_PENDING(LowLevelExpand)
NPU_EXEC_PENDING(Permute)
NPU_EXEC_PENDING(Alias)
NPU_EXEC_PENDING(LowLevelConcatenation)
NPU_EXEC_PENDING(ImageToColumn)
NPU_EXEC_PENDING(ParallelogramCopy)
NPU_EXEC_PENDING(ParallelogramSlice)
NPU_EXEC_PENDING(SpaceToDepth)
NPU_EXEC_PENDING(PermuteChannel)
NPU_EXEC_PENDING(Unpack)
NPU_EXEC_PENDING(LowLevelLower)
NPU_EXEC_PENDING(LowLevelUnlower)
NPU_EXEC_PENDING(Coalesce)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
