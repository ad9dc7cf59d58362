// fuse_reduce_lp: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fuse_reduce_lp.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_reduce_lp(PassSettings settings, Graph& graph) {
  // Every chain the pass rewrites runs through a ReduceSum.
  pending_pass("fuse_reduce_lp", graph, settings.prune, [](const Graph& g) {
    return has_kind(g, npu_ir::OperatorKind::ReduceSum);
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
