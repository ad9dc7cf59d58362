// fuse_lp_normalization: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fuse_lp_normalization.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_lp_normalization(PassSettings settings, Graph& graph) {
  // Every match is a Div whose divisor is written by a Broadcast.
  pending_pass("fuse_lp_normalization", graph, settings.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!op.option.is_div()) continue;
      std::optional<OperatorIndex> p = producer_of_input(g, op, 1);
      if (p && g.operator_at(*p).option.is_broadcast()) return true;
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
