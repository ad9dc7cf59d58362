// fold_constants: every operator whose inputs hold data is computed on the host through the
// executor's graph calculator, producers before consumers, so whole constant chains fold in one run.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

bool is_convolution(npu_ir::OperatorKind k) {
  return k == npu_ir::OperatorKind::Conv2d || k == npu_ir::OperatorKind::DepthwiseConv2d ||
         k == npu_ir::OperatorKind::Conv2dTranspose;
}

using Tensors = std::unordered_set<TensorIndex, npu_ir::TensorIndexHash>;

// The tensors that hold data once the fold is done, taking every fold to succeed: a convolution
// all of whose inputs are among them would itself fold, with its filter's Transpose first.
Tensors held_after_fold(const Graph& graph, const std::vector<OperatorIndex>& order) {
  Tensors held;
  for (const auto& [t, tensor] : graph.tensors()) {
    if (tensor.has_data()) held.insert(t);
  }
  for (OperatorIndex index : order) {
    const Operator& op = graph.operator_at(index);
    if (writes_graph_output(graph, index)) continue;
    const std::vector<TensorIndex> ins = op.option.inputs();
    const auto is_held = [&](TensorIndex t) { return !graph.tensors().contains(t) || held.contains(t); };
    if (std::all_of(ins.begin(), ins.end(), is_held)) {
      for (TensorIndex t : op.option.outputs()) held.insert(t);
    }
  }
  return held;
}

// A Transpose whose output, unnamed, only convolutions read, each as its filter alone and none of
// them folding here (a product of two constants folds whole, its filter first): the quantization
// turns that float filter into codes, so its fold can wait until then, one filter at a time,
// rather than every transposed float copy of the model's weights standing at once.
bool transposes_a_filter(const Graph& graph, OperatorIndex index, const Tensors& held) {
  const Operator& op = graph.operator_at(index);
  if (!op.option.is(npu_ir::OperatorKind::Transpose)) return false;
  const TensorIndex out = op.option.first_output();
  // A tensor of the model's own could be given a range, which a waiting filter would then take.
  if (!graph.tensor(out).source().uids().empty()) return false;
  const std::vector<OperatorIndex> readers = graph.consumers_of(out);
  if (readers.empty()) return false;
  for (OperatorIndex r : readers) {
    const Operator& reader = graph.operator_at(r);
    if (!is_convolution(reader.option.kind())) return false;
    const std::vector<TensorIndex> ins = reader.option.inputs();
    bool all_held = true;
    for (std::size_t k = 0; k < ins.size(); ++k) {
      if ((ins[k] == out) != (k == 1)) return false;
      all_held = all_held && (!graph.tensors().contains(ins[k]) || held.contains(ins[k]));
    }
    if (all_held) return false;
  }
  return true;
}

// Computes the operator; on failure its outputs go back to what they were (the entry keeps what
// it wrote before a failure, even a buffer that failed verification) and false is returned.
bool fold_operator(Graph& graph, OperatorIndex index) {
  using npu_executor_common::calculate::graph::Calculator;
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
    return false;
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

namespace {
std::vector<TensorIndex> fold(PassSettings settings, Graph& graph, bool leave_filters) {
  using npu_executor_common::calculate::graph::Calculator;
  const Calculator calculator(graph);
  std::optional<Releases> releases;
  if (settings.prune) releases.emplace(graph);
  std::vector<TensorIndex> left;
  const Tensors held = leave_filters ? held_after_fold(graph, calculator.order()) : Tensors{};
  for (OperatorIndex index : calculator.order()) {
    if (writes_graph_output(graph, index) || !inputs_hold_data(graph, index)) continue;
    if (leave_filters && transposes_a_filter(graph, index, held)) {
      left.push_back(graph.operator_at(index).option.first_output());
      continue;
    }
    if (!fold_operator(graph, index)) continue;
    if (releases) releases->folded(graph, index);
  }
  if (settings.prune) graph.prune_operators();
  return left;
}
}  // namespace

void fold_constants(PassSettings settings, Graph& graph) { fold(settings, graph, false); }

std::vector<TensorIndex> fold_constants_leaving_filters(PassSettings settings, Graph& graph) {
  return fold(settings, graph, true);
}

bool fold_writer_of(Graph& graph, TensorIndex t) {
  const std::optional<OperatorIndex> writer = graph.producer_of(t);
  return writer && inputs_hold_data(graph, *writer) && fold_operator(graph, *writer);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
