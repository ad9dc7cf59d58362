// The 8-bit Conv2d steps of a planned calculator over a few positions (a MatMul's by a constant over
// a few tokens, a Gemm's): the convolution entry computes them from the engine plan it keeps for
// their filter and bias, which it finds again at every call under a lock and a compare of the
// call's tensors against each kept plan's (types, shapes, the filter's and bias's bytes). A planned
// run holds the plan per step once the entry has made it, found through that look-up once, and
// computes the step with the entry's own routine over the same plan: the entry's bytes.
// Planned once per calculator: which steps can take it and their positions. Steps aside (the step
// goes to the entry) while no plan is kept for its tensors, where the step's tensors are not those
// the held plan was found for (other types, shapes, or filter or bias storage), where the input
// holds other bytes than its shape's, where the clip would change a code, and wherever the routine
// itself declines (the entry then takes its other routes from the same state).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "npu_ir/operator_index.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate::graph {

class StepPlans;

class KeptProducts {
 public:
  // Recognises the Conv2d steps of `order` of one group, unit strides, no padding and 8-bit codes
  // laid out position by position (at most 64 positions) whose filter and bias are constants of
  // the graph. Never fails.
  KeptProducts(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order, const StepPlans& plans);
  ~KeptProducts();

  // Computes the step and installs its output; false, with the graph unchanged, where the step
  // steps aside (see above).
  bool compute(std::size_t step, npu_ir::Graph& graph) const;

  // Per position of the order: whether compute() can take the step (false: it never does).
  bool serves(std::size_t step) const { return step < index_.size() && index_[step] >= 0; }

  struct Step;
  struct Held;

 private:
  const Held* held(const Step& s, const npu_ir::Graph& graph) const;

  std::vector<Step> steps_;
  std::vector<std::int32_t> index_;  // per position of the order: the step's place in steps_, or -1
  // Per step: the plan held once found (never replaced), read without the lock.
  std::unique_ptr<std::atomic<const Held*>[]> slots_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<const Held>> held_;
};

}  // namespace npu_executor_common::calculate::graph
