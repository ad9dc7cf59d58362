// fuse_pad: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fuse_pad.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_pad(PassSettings settings, Graph& graph) {
  // Every match of [AveragePool2d or MaxPool2d, Pad] is a rewrite to do.
  pending_pass("fuse_pad", graph, settings.prune, [](const Graph& g) {
    const npu_ir::Pattern pattern{
        [](const Operator& o) { return o.option.is_average_pool2d() || o.option.is_max_pool2d(); },
        [](const Operator& o) { return o.option.is_pad(); }};
    return !g.match_pattern(pattern).collect().empty();
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
