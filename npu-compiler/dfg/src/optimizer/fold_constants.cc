// fold_constants: every operator whose inputs hold data is computed on the host through the
// executor's graph calculator, producers before consumers, so whole constant chains fold in one run.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {
constexpr std::string_view kTarget = "npu_compiler::dfg::reifier::optimizer::fold_constants";

// A graph output must stay computed by the graph: one that held data would no longer be an output
// the graph produces (the whole-graph check refuses it).
bool writes_graph_output(const Graph& graph, OperatorIndex index) {
  for (TensorIndex t : graph.operator_at(index).option.outputs()) {
    if (std::find(graph.outputs().begin(), graph.outputs().end(), t) != graph.outputs().end()) return true;
  }
  return false;
}

// Whether every input the graph holds carries data. Most operators of a graph are fed by computed
// tensors: they are passed over here rather than through the entry, whose not-ready report
// writes the operator's whole debug text only to be dropped.
bool inputs_hold_data(const Graph& graph, OperatorIndex index) {
  for (TensorIndex t : graph.operator_at(index).option.inputs()) {
    if (graph.tensors().contains(t) && !graph.tensor(t).has_data()) return false;
  }
  return true;
}

// The distinct tensors an operator reads or writes, into `out`.
void operands_of(const Operator& op, std::vector<TensorIndex>& out) {
  out.clear();
  op.option.append_inputs(out);
  op.option.append_outputs(out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// With a prune to follow, each tensor's operators not yet folded: once the last of them folds,
// the prune removes them all and then the tensor, so its bytes go at once (a MatMul weight beside
// its folded transpose held both until the last fold of the model was done).
class Releases {
 public:
  explicit Releases(const Graph& graph) {
    for (const Operator& op : graph.operators()) {
      operands_of(op, scratch_);
      for (TensorIndex t : scratch_) ++left_[t];
    }
  }

  // The operator at `index` was computed: where every output holds data the prune removes it.
  void folded(Graph& graph, OperatorIndex index) {
    const Operator& op = graph.operator_at(index);
    for (TensorIndex t : op.option.outputs()) {
      if (!graph.tensors().contains(t) || !graph.tensor(t).has_data()) return;
    }
    operands_of(op, scratch_);
    for (TensorIndex t : scratch_) {
      if (--left_[t] != 0 || !graph.tensors().contains(t) || !graph.tensor(t).has_data()) continue;
      const auto& ins = graph.inputs();
      const auto& outs = graph.outputs();
      if (std::find(ins.begin(), ins.end(), t) != ins.end() || std::find(outs.begin(), outs.end(), t) != outs.end())
        continue;
      graph.release_data(t);
    }
  }

 private:
  std::unordered_map<TensorIndex, std::size_t, npu_ir::TensorIndexHash> left_;
  std::vector<TensorIndex> scratch_;
};
}  // namespace

void fold_constants(PassSettings settings, Graph& graph) {
  using npu_executor_common::calculate::graph::Calculator;
  const Calculator calculator(graph);
  std::optional<Releases> releases;
  if (settings.prune) releases.emplace(graph);
  for (OperatorIndex index : calculator.order()) {
    if (writes_graph_output(graph, index) || !inputs_hold_data(graph, index)) continue;
    // The entry keeps what it wrote before a failure, even a buffer that failed verification; a
    // folded graph must not keep such a tensor, so the outputs go back to what they were.
    std::vector<std::pair<TensorIndex, npu_ir_common::Tensor>> before;
    for (TensorIndex t : graph.operator_at(index).option.outputs()) {
      if (graph.tensors().contains(t)) before.emplace_back(t, graph.tensor(t));
    }
    try {
      Calculator::calculate_operator(index, graph);
    } catch (const npu::Error& e) {
      for (auto& [t, tensor] : before) graph.tensor_mut(t) = std::move(tensor);
      const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e);
      NPU_DEBUG(kTarget, "operator#" + std::to_string(index.index()) + " not folded: " +
                             (report != nullptr ? report->debug_text() : std::string(e.what())));
      continue;
    }
    if (releases) releases->folded(graph, index);
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
