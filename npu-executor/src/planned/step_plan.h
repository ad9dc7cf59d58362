// The steps of a planned calculator: what every run of one graph would read again from its
// operators' records (operands, first input and output, clipping, the tensors a run writes), taken
// once when the calculator is made.
// Planned once per calculator: each step's operands. Never steps aside: the entry reads the same
// records through the plan as it would from the operator, so its results are the plain entry's.
#pragma once

#include <span>
#include <vector>

#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/operator_index.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate::graph {

class StepPlans {
 public:
  // One plan per position of `order`, from the graph's operators at those indices.
  StepPlans(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order);

  // The entry's plan of the operator at position `step`.
  const OperandPlan& operands(std::size_t step) const { return operands_[step]; }
  // The outputs of every operator of the order, operator by operator in field order: the tensors
  // Calculator::reset puts back.
  const std::vector<npu_ir_common::TensorIndex>& written() const { return written_; }

 private:
  std::vector<OperandPlan> operands_;
  std::vector<npu_ir_common::TensorIndex> written_;
};

}  // namespace npu_executor_common::calculate::graph
