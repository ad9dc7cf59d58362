// Arms of the tensor-unit command family: first-generation commands and tensor-unit lists.
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/commands/ostrel_command.h"
#include "npu_executor_common/commands/tu_ops.h"
#include "npu_ir/operator.h"

namespace npu_executor_common::calculate {

npu_ir_common::Buffer calculate_arm(const npu_ir::op::OstrelCommand& option, const npu_ir_common::TensorMap& map) {
  return ostrel_command::calculate(map, option.inputs, option.trfs, option.output, option.inner);
}

npu_ir_common::Buffer calculate_arm(const npu_ir::op::LowLevelTuOps& option, const npu_ir_common::TensorMap& map) {
  return tu_ops::calculate_tu_ops(map, option.inputs, option.output, option.inner);
}

}  // namespace npu_executor_common::calculate
