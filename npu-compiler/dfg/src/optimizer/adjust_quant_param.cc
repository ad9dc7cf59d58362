// adjust_quant_param: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/adjust_quant_param.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void adjust_quant_param(const AdjustQuantParamOptions& options, Graph& graph) {
  // The candidates: Concatenations of an NPU-native output type whose every input is written
  // by a Requantize.
  pending_pass("adjust_quant_param", graph, options.prune, [](const Graph& g) {
    for (const Operator& op : g.operators()) {
      if (!op.option.is_concatenation()) continue;
      if (!g.tensor(op.option.first_output()).element_type().is_npu_native()) continue;
      bool all = true;
      for (const TensorIndex& t : op.option.inputs()) {
        std::optional<OperatorIndex> p = g.producer_of(t);
        all = all && p && g.operator_at(*p).option.is_requantize();
      }
      if (all) return true;
    }
    return false;
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
