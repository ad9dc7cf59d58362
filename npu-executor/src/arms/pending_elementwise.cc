// Arms of the elementwise family that the host does not compute yet: each fails with
// "not yet implemented: {Name}" until its family unit defines it (then its line goes away).
#include "npu_executor_common/calculate/arms.h"

namespace npu_executor_common::calculate {

#define NPU_EXEC_PENDING(Name)                                                                    \
  npu_ir_common::Buffer calculate_arm(const npu_ir::op::Name&, const npu_ir_common::TensorMap&) { \
    not_yet_implemented(npu_ir::OperatorKind::Name);                                             \
  }
NPU_EXEC_PENDING(Add)
NPU_EXEC_PENDING(LowLevelAdd)
NPU_EXEC_PENDING(Mul)
NPU_EXEC_PENDING(LowLevelMul)
NPU_EXEC_PENDING(Sigmoid)
NPU_EXEC_PENDING(Mean)
NPU_EXEC_PENDING(Softplus)
NPU_EXEC_PENDING(Div)
NPU_EXEC_PENDING(ReduceL1)
NPU_EXEC_PENDING(ReduceL2)
NPU_EXEC_PENDING(LeakyRelu)
NPU_EXEC_PENDING(ReduceSum)
NPU_EXEC_PENDING(Pow)
NPU_EXEC_PENDING(Sub)
NPU_EXEC_PENDING(LowLevelSub)
NPU_EXEC_PENDING(Gelu)
NPU_EXEC_PENDING(Not)
NPU_EXEC_PENDING(Equal)
NPU_EXEC_PENDING(Less)
NPU_EXEC_PENDING(Cast)
NPU_EXEC_PENDING(And)
NPU_EXEC_PENDING(GreaterOrEqual)
NPU_EXEC_PENDING(Sin)
NPU_EXEC_PENDING(Cos)
NPU_EXEC_PENDING(Tanh)
NPU_EXEC_PENDING(Where)
NPU_EXEC_PENDING(Exp)
NPU_EXEC_PENDING(Log)
NPU_EXEC_PENDING(Erf)
NPU_EXEC_PENDING(Elu)
NPU_EXEC_PENDING(Sqrt)
NPU_EXEC_PENDING(Silu)
NPU_EXEC_PENDING(Abs)
#undef NPU_EXEC_PENDING

}  // namespace npu_executor_common::calculate
