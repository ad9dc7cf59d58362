// fuse_layer_normalization: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/fuse_layer_normalization.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

// The producer chain from a Div: (input position, kind) per step.
constexpr std::pair<size_t, npu_ir::OperatorKind> kChain[] = {
    {1, npu_ir::OperatorKind::Sqrt}, {0, npu_ir::OperatorKind::Add},  {0, npu_ir::OperatorKind::Mean},
    {0, npu_ir::OperatorKind::Pow},  {0, npu_ir::OperatorKind::Sub}, {1, npu_ir::OperatorKind::Mean}};

bool complete_chain(const Graph& g, OperatorIndex div) {
  OperatorIndex at = div;
  for (const auto& [slot, kind] : kChain) {
    std::optional<OperatorIndex> p = producer_of_input(g, g.operator_at(at), slot);
    if (!p || !g.operator_at(*p).option.is(kind)) return false;
    at = *p;
  }
  return true;
}

}  // namespace

void fuse_layer_normalization(PassSettings settings, Graph& graph) {
  // The matches of [Div, Sub] whose producer chain is complete are the rewrites to do; a Div
  // whose chain breaks is left unchanged.
  pending_pass("fuse_layer_normalization", graph, settings.prune, [](const Graph& g) {
    const npu_ir::Pattern pattern{[](const Operator& o) { return o.option.is_div(); },
                                  [](const Operator& o) { return o.option.is_sub(); }};
    for (const std::vector<OperatorIndex>& m : g.match_pattern(pattern).collect()) {
      if (complete_chain(g, m[0])) return true;
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
