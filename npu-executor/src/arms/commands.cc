// Arms of the kinds that hold tensor-unit records (the operator umbrella parses them once, here):
// first-generation commands, tensor-unit lists, the tensor-unit contraction, the vector pass
// program and the second-generation command, which is never computed here.
#include <utility>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/commands/ostrel_command.h"
#include "npu_executor_common/commands/tu_ops.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/operator.h"
#include "npu_ir/pass_ops/evaluate.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
namespace op = npu_ir::op;

Buffer calculate_arm(const op::OstrelCommand& option, const TensorMap& map) {
  return ostrel_command::calculate(map, option.inputs, option.trfs, option.output, option.inner);
}

Buffer calculate_arm(const op::LowLevelTuOps& option, const TensorMap& map) {
  return tu_ops::calculate_tu_ops(map, option.inputs, option.output, option.inner);
}

Buffer calculate_arm(const op::LowLevelTuContraction& o, const TensorMap& map) {
  if (o.inputs.size() != 2) throw npu::Error("inputs length should be 2");
  Tensor input = map.try_get(o.inputs[0]);
  Tensor filter = map.try_get(o.inputs[1]);
  Tensor output = map.try_get(o.output);
  return kernels::calculate_low_level_tu_contraction(std::move(input), std::move(filter), std::move(output), o.inner);
}

Buffer calculate_arm(const op::LowLevelPassOps& o, const TensorMap& map) {
  // A later pair for the same pass replaces an earlier one.
  npu_ir::pass_ops::ScratchpadTable scratchpads;
  for (const auto& [k, v] : o.scratchpads) scratchpads.insert_or_assign(k, v);
  return npu_ir::pass_ops::evaluate_pass_ops(map, o.inputs, o.output, std::move(scratchpads), o.ops);
}

Buffer calculate_arm(const op::VantorinCommand&, const TensorMap&) {
  throw npu::Error("internal error: entered unreachable code");
}

}  // namespace npu_executor_common::calculate
