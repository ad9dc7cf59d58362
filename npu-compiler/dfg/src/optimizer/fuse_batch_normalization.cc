// fuse_batch_normalization: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace fuse_batch_normalization {

namespace {

bool is_convolution(const Operator& op) {
  return op.option.is_conv2d() || op.option.is_depthwise_conv2d() || op.option.is_conv2d_transpose() ||
         op.option.is_conv() || op.option.is(npu_ir::OperatorKind::ConvTranspose);
}

}  // namespace

void fuse_batch_normalization(PassSettings settings, Graph& graph) {
  // Work exists for a BatchNormalization, or a Mul, that reads a convolution's output.
  pending_pass("fuse_batch_normalization", graph, settings.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!op.option.is_batch_normalization() && !op.option.is_mul()) continue;
      for (size_t slot = 0; slot < op.option.inputs().size(); ++slot) {
        std::optional<OperatorIndex> p = producer_of_input(g, op, slot);
        if (p && is_convolution(g.operator_at(*p))) return true;
      }
    }
    return false;
  });
}

void finish(PassSettings settings, Graph& graph) {
  pending_pass("fuse_batch_normalization::finish", graph, settings.prune, [](const Graph& g) {
    return has_kind(g, npu_ir::OperatorKind::BatchNormalization);
  });
}

}  // namespace fuse_batch_normalization

}  // namespace npu_compiler::dfg::reifier::optimizer
