// Layout inference: labels the unlabeled tensor shapes of an imported operator list.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_index.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

// Propagates axis labels from the anchor operators (convolutions, pooling) upstream and
// downstream through transparent operators and permutations. Only tensor shapes change.
class LayoutInference {
 public:
  // `model_order` is the model's axis order, [N, C, H, W] or [N, H, W, C].
  LayoutInference(const std::vector<Operator>& operators, npu_ir_common::AxisSet model_order);

  // Labels what can be labeled; throws the first error ("invalid permutation(...)", the
  // "operator ... is not compilable" report, tensor lookups) and keeps the labels set so far.
  void run(TensorMap& tensors);

  // The unlabeled tensors that `run` would give a layout to, each with the anchor (a convolution,
  // a pool) whose propagation comes to it first. Labels nothing, and goes on past the operators
  // where `run` would fail: what it finds is where labels would be tried.
  std::map<TensorIndex, OperatorIndex> reach(const TensorMap& tensors);

 private:
  struct Step;
  // The propagation of `run`, with `local(upstream, operator, order, anchor)` as each step's own
  // work; `tensors` gives the operators' layout conversion types and the labels seen so far.
  template <class Local>
  void walk(const TensorMap& tensors, Local&& local);
  void upstream_local(OperatorIndex o, npu_ir_common::AxisSet& order, TensorMap& tensors) const;
  void downstream_local(OperatorIndex o, npu_ir_common::AxisSet& order, TensorMap& tensors) const;

  const std::vector<Operator>* operators_;
  npu_ir_common::AxisSet model_order_;
  // Writer -> reader edges (an edge per input slot), in insertion order per node: the edges of
  // operator i are edges[offsets[i] .. offsets[i + 1]), one array for all instead of one each.
  struct Adjacency {
    std::vector<size_t> offsets;
    std::vector<OperatorIndex> edges;
    std::span<const OperatorIndex> of(OperatorIndex i) const {
      return {edges.data() + offsets[i.index()], offsets[i.index() + 1] - offsets[i.index()]};
    }
  };
  Adjacency readers_;
  Adjacency writers_;
  std::vector<bool> visited_;  // by operator position
  std::vector<std::optional<TensorIndex>> first_output_;  // by operator position
};

// Runs layout inference over an operator list with the model's axis order (the importer's entry).
void infer_layouts(const std::vector<Operator>& operators, TensorMap& tensors,
                   const npu_ir_common::AxisSet& model_order);

}  // namespace npu_ir
