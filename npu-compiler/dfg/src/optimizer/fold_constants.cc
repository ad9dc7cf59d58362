// fold_constants: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fold_constants(PassSettings settings, Graph& graph) {
  // Work exists when some operator reads only constants (it would be computed on the host).
  pending_pass("fold_constants", graph, settings.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      bool all = true;
      for (const TensorIndex& t : op.option.inputs()) all = all && is_constant(g, t);
      if (all) return true;
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
