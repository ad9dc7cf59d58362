// silu_optimizer: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/silu_optimizer.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void silu_optimizer(PassSettings settings, Graph& graph) {
  // Work exists when a Mul reads the output of a Sigmoid.
  pending_pass("silu_optimizer", graph, settings.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!op.option.is_mul()) continue;
      for (size_t slot = 0; slot < 2; ++slot) {
        std::optional<OperatorIndex> p = producer_of_input(g, op, slot);
        if (p && g.operator_at(*p).option.is_sigmoid()) return true;
      }
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
