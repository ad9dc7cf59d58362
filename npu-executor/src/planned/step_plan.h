// The steps of a planned calculator: what every run of one graph would read again from its
// operators' records (operands, first input and output, clipping, the tensors a run writes), taken
// once when the calculator is made, and which clips keep every code of their 8-bit outputs.
// Planned once per calculator: each step's operands. Never steps aside: the entry reads the same
// records through the plan as it would from the operator, and leaves a result unclipped only where
// its output has the type the plan probed, so its results are the plain entry's.
#pragma once

#include <cstdint>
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
  // Whether written()[k] held no data under a fixed shape in the graph the plans were made from:
  // putting it back is letting go of the copy's buffer, with no read of the original (whose
  // tensors, untouched by the runs, have left the caches by the end of one).
  bool written_empty(std::size_t k) const { return k < written_empty_.size() && written_empty_[k]; }
  // Computes the operator at position `step` where it passes its one input's buffer on as it is
  // (Reshape, Retype, LowLevelRetype, Bridge, Noop and Move without clipping): its output takes
  // that buffer, as the entry installs it. False where the operator is not such, its tensors are
  // missing, the input holds no data or the output refuses the buffer: the entry then computes it
  // and meets the same failure, from the same state.
  bool forward(std::size_t step, npu_ir::Graph& graph) const;
  // Whether forward() can take the operator at position `step` (false: it never does).
  bool forwards(std::size_t step) const { return step < forwards_.size() && forwards_[step]; }

 private:
  std::vector<OperandPlan> operands_;
  std::vector<std::uint8_t> forwards_;  // per position: whether forward() serves it
  std::vector<npu_ir_common::TensorIndex> written_;
  std::vector<std::uint8_t> written_empty_;  // per written_ entry: see written_empty()
};

}  // namespace npu_executor_common::calculate::graph
