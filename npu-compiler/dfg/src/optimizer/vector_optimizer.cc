// vector_optimizer: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/vector_optimizer.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void vector_optimizer(PassSettings settings, Graph& graph) {
  // Work exists when an Add reads a constant opposite an operand written by a convolution,
  // directly or through one Reshape.
  pending_pass("vector_optimizer", graph, settings.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!op.option.is_add()) continue;
      const std::vector<TensorIndex> in = op.option.inputs();
      for (size_t pos = 0; pos < 2 && in.size() == 2; ++pos) {
        if (!is_constant(g, in[(pos + 1) % 2])) continue;
        std::optional<OperatorIndex> p = g.producer_of(in[pos]);
        if (p && g.operator_at(*p).option.is_reshape()) p = producer_of_input(g, g.operator_at(*p), 0);
        if (p && (g.operator_at(*p).option.is_conv2d() || g.operator_at(*p).option.is_depthwise_conv2d())) return true;
      }
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
