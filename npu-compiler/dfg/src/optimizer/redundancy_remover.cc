// redundancy_remover: in a chain of operators of one family every member reads the chain's
// first input, so the intermediate ones lose their readers.
#include "npu_compiler/dfg/reifier/optimizer/redundancy_remover.h"

#include <unordered_map>

namespace npu_compiler::dfg::reifier::optimizer {

bool is_reshape_operator(const Operator& op) { return op.option.is_reshape(); }

void redundancy_remover(const RedundancyRemover& settings, Graph& graph) {
  // The chain graph: one node per operator of the family, an edge from each to every family
  // member reading one of its outputs.
  std::vector<OperatorIndex> nodes;
  std::unordered_map<std::size_t, std::size_t> node_of;
  for (OperatorIndex i : graph.operator_indices()) {
    if (!settings.predicate(graph.operator_at(i))) continue;
    node_of[i.index()] = nodes.size();
    nodes.push_back(i);
  }
  std::vector<std::vector<std::size_t>> next(nodes.size());
  std::vector<bool> has_incoming(nodes.size(), false);
  for (std::size_t c = 0; c < nodes.size(); ++c) {
    for (TensorIndex t : graph.operator_at(nodes[c]).option.inputs()) {
      std::optional<OperatorIndex> p = graph.producer_of(t);
      if (!p) continue;
      auto found = node_of.find(p->index());
      if (found == node_of.end()) continue;
      next[found->second].push_back(c);
      has_incoming[c] = true;
    }
  }
  for (std::size_t root = 0; root < nodes.size(); ++root) {
    if (has_incoming[root]) continue;
    const TensorIndex x = graph.operator_at(nodes[root]).option.input(0);
    std::vector<std::size_t> stack(next[root].begin(), next[root].end());
    std::vector<bool> seen(nodes.size(), false);
    seen[root] = true;
    while (!stack.empty()) {
      const std::size_t n = stack.back();
      stack.pop_back();
      if (seen[n]) continue;
      seen[n] = true;
      graph.operator_mut(nodes[n]).set_input(0, x);
      for (std::size_t m : next[n]) stack.push_back(m);
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
