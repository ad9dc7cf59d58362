// redundancy_remover: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/redundancy_remover.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

bool is_reshape_operator(const Operator& op) { return op.option.is_reshape(); }

void redundancy_remover(const RedundancyRemover& settings, Graph& graph) {
  // Work exists when an operator of the family reads the output of another.
  pending_pass("redundancy_remover", graph, settings.prune, [&](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!settings.predicate(op)) continue;
      for (const TensorIndex& t : op.option.inputs()) {
        std::optional<OperatorIndex> p = g.producer_of(t);
        if (p && settings.predicate(g.operator_at(*p))) return true;
      }
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
