// The steps of a planned calculator, taken from the graph's operators once.
// Never steps aside (see step_plan.h).
#include "step_plan.h"

#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"

namespace npu_executor_common::calculate::graph {

StepPlans::StepPlans(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order) {
  operands_.reserve(order.size());
  for (npu_ir::OperatorIndex index : order) {
    const npu_ir::OperatorOption& option = graph.operator_at(index).option;
    operands_.push_back(OperandPlan::of(option));
    option.append_outputs(written_);
  }
}

}  // namespace npu_executor_common::calculate::graph
