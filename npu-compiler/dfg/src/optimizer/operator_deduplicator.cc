// operator_deduplicator: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void operator_deduplicator(PassSettings settings, Graph& graph) {
  // Work exists when two readers of one tensor compute the same thing.
  pending_pass("operator_deduplicator", graph, settings.prune, [](const Graph& g) {
    for (const auto& [index, tensor] : g.tensors()) {
      const std::vector<OperatorIndex> readers = g.consumers_of(index);
      for (size_t i = 0; i < readers.size(); ++i) {
        for (size_t j = i + 1; j < readers.size(); ++j) {
          const Operator& a = g.operator_at(readers[i]);
          const Operator& b = g.operator_at(readers[j]);
          if (a.is_repartition_like() && b.is_repartition_like() &&
              a.option.first_input() == b.option.first_input()) {
            return true;
          }
          if (a.option.inputs() == b.option.inputs() && a.computes_same_as(b)) return true;
        }
      }
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
