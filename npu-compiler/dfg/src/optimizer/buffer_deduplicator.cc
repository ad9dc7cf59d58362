// buffer_deduplicator: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/buffer_deduplicator.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

// The kinds that list some operands as shareable.
bool has_shareable_inputs(const Operator& op) {
  using K = npu_ir::OperatorKind;
  for (K k : {K::LowLevelTranspose, K::Repartition, K::LowLevelSoftmax, K::LowLevelL2Normalization,
              K::ParallelogramSlice, K::LowLevelPassOps, K::LowLevelTuOps, K::VantorinCommand}) {
    if (op.option.is(k)) return true;
  }
  return false;
}

bool same_key(const npu_ir_common::Tensor& a, const npu_ir_common::Tensor& b) {
  return a.shape() == b.shape() && a.element_type() == b.element_type() && a.buffer_type() == b.buffer_type() &&
         a.buffer() == b.buffer();
}

}  // namespace

void buffer_deduplicator(PassSettings settings, Graph& graph) {
  // Work exists when two candidates (constants read only by kinds with shareable operands, or
  // not read at all) hold the same data.
  pending_pass("buffer_deduplicator", graph, settings.prune, [](const Graph& g) {
    std::vector<TensorIndex> candidates;
    for (const auto& [index, tensor] : g.tensors()) {
      if (!tensor.has_data()) continue;
      bool shareable = true;
      for (OperatorIndex c : g.consumers_of(index)) shareable = shareable && has_shareable_inputs(g.operator_at(c));
      if (shareable) candidates.push_back(index);
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      for (size_t j = i + 1; j < candidates.size(); ++j) {
        if (same_key(g.tensor(candidates[i]), g.tensor(candidates[j]))) return true;
      }
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
