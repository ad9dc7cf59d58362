// No-op removal: readers of an operator that passes its input through read that input instead.
#include "npu_compiler/dfg/reifier/optimizer/noop_remover.h"

namespace npu_compiler::dfg::reifier::optimizer {

void noop_remover(PassSettings settings, Graph& graph) {
  // No addresses are known at this level, so the test runs without an address map.
  const auto is_noop = [&](const Operator& op) { return op.option.is_noop(graph.tensors()); };
  // Before a prune the folds resolve in one step: one by one, each walked the chain above it.
  if (settings.prune && graph.bypass_before_prune(is_noop)) {
    graph.prune_operators();
    return;
  }
  const size_t n = graph.operator_count();
  for (size_t i = 0; i < n; ++i) {
    const OperatorOption& option = graph.operator_at(OperatorIndex(i)).option;
    if (!is_noop(graph.operator_at(OperatorIndex(i)))) continue;
    const TensorIndex out = option.first_output();
    const TensorIndex in = option.input(0);
    graph.replace_tensor_uses(out, in);
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
