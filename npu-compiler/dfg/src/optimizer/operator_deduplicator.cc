// operator_deduplicator: readers of one tensor that compute the same thing are merged into the
// first of them; the others keep outputs that nothing reads.
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

bool outputs_interchangeable(const Graph& graph, const std::vector<TensorIndex>& a, const std::vector<TensorIndex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!interchangeable(graph.tensor(a[i]), graph.tensor(b[i]))) return false;
  }
  return true;
}

// Whether `b` duplicates the group's reference `a`.
bool is_duplicate(const Graph& graph, const Operator& a, const Operator& b) {
  const std::vector<TensorIndex> out_a = a.option.outputs();
  const std::vector<TensorIndex> out_b = b.option.outputs();
  if (a.is_repartition_like() && b.is_repartition_like()) {
    if (out_a.empty() || out_b.empty()) return false;
    return a.option.first_input() == b.option.first_input() &&
           interchangeable(graph.tensor(out_a[0]), graph.tensor(out_b[0]));
  }
  return a.option.inputs() == b.option.inputs() && outputs_interchangeable(graph, out_a, out_b) &&
         a.computes_same_as(b);
}

}  // namespace

void operator_deduplicator(PassSettings settings, Graph& graph) {
  const npu_ir::TensorView view = graph.tensor_view();
  for (std::size_t n : view.graph.topological_order()) {
    std::vector<OperatorIndex> rest = graph.consumers_of(view.graph.nodes[n]);
    while (!rest.empty()) {
      const OperatorIndex kept = rest.front();
      std::vector<OperatorIndex> group;
      std::vector<OperatorIndex> others;
      for (OperatorIndex c : rest) {
        (c == kept || is_duplicate(graph, graph.operator_at(kept), graph.operator_at(c)) ? group : others).push_back(c);
      }
      rest = std::move(others);
      for (std::size_t i = 1; i < group.size(); ++i) {
        const std::vector<TensorIndex> keep_out = graph.operator_at(kept).option.outputs();
        const std::vector<TensorIndex> dup_out = graph.operator_at(group[i]).option.outputs();
        for (std::size_t k = 0; k < keep_out.size() && k < dup_out.size(); ++k) {
          graph.tensor_mut(keep_out[k]).source_mut().merge(graph.tensor(dup_out[k]).source());
          graph.replace_tensor_uses(dup_out[k], keep_out[k]);
        }
      }
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
