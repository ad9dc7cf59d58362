// operator_deduplicator: readers of one tensor that compute the same thing are merged into the
// first of them; the others keep outputs that nothing reads.
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <utility>

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

std::atomic<std::uint64_t> comparisons{0};

bool outputs_interchangeable(const Graph& graph, const std::vector<TensorIndex>& a, const std::vector<TensorIndex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!interchangeable(graph.tensor(a[i]), graph.tensor(b[i]))) return false;
  }
  return true;
}

// Whether `b` duplicates the group's reference `a`.
bool is_duplicate(const Graph& graph, const Operator& a, const Operator& b) {
  comparisons.fetch_add(1, std::memory_order_relaxed);
  const std::vector<TensorIndex> out_a = a.option.outputs();
  const std::vector<TensorIndex> out_b = b.option.outputs();
  if (a.is_repartition_like() && b.is_repartition_like()) {
    if (out_a.empty() || out_b.empty()) return false;
    return a.option.first_input() == b.option.first_input() &&
           interchangeable(graph.tensor(out_a[0]), graph.tensor(out_b[0]));
  }
  return a.option.inputs() == b.option.inputs() && outputs_interchangeable(graph, out_a, out_b) &&
         a.computes_same_as(b);
}

// For each reader, the readers that may duplicate it: is_duplicate holds only between operators
// of one kind reading the same tensors, or between two repartitions of one first input. Comparing
// only those keeps a tensor read by thousands of distinct operators linear. The sets are made once,
// so they hold only while the merges cannot change a reader's inputs: when a reader reads another
// reader's output (or a repartition reads nothing), every reader is a candidate of every other.
class Candidates {
 public:
  Candidates(const Graph& graph, const std::vector<OperatorIndex>& readers)
      : of_inputs_(readers.size()), of_first_(readers.size(), kNone) {
    std::vector<std::vector<TensorIndex>> inputs;
    inputs.reserve(readers.size());
    std::set<TensorIndex> written;
    bool keyed = true;
    for (OperatorIndex r : readers) {
      const Operator& op = graph.operator_at(r);
      inputs.push_back(op.option.inputs());
      for (TensorIndex t : op.option.outputs()) written.insert(t);
      if (op.is_repartition_like() && inputs.back().empty()) keyed = false;
    }
    for (const std::vector<TensorIndex>& in : inputs) {
      for (TensorIndex t : in) keyed = keyed && written.count(t) == 0;
    }
    if (!keyed) {
      lists_.emplace_back(readers.size());
      for (std::size_t i = 0; i < readers.size(); ++i) lists_[0][i] = i;
      return;
    }
    std::map<std::pair<npu_ir::OperatorKind, std::vector<TensorIndex>>, std::size_t> by_inputs;
    std::map<TensorIndex, std::size_t> by_first;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Operator& op = graph.operator_at(readers[i]);
      auto [at, fresh] = by_inputs.try_emplace({op.option.kind(), std::move(inputs[i])}, lists_.size());
      if (fresh) lists_.emplace_back();
      lists_[at->second].push_back(i);
      of_inputs_[i] = at->second;
      if (op.is_repartition_like()) {
        auto [first, made] = by_first.try_emplace(at->first.second.front(), lists_.size());
        if (made) lists_.emplace_back();
        lists_[first->second].push_back(i);
        of_first_[i] = first->second;
      }
    }
  }

  // The positions after `i` that may duplicate reader i, in the readers' order.
  std::vector<std::size_t> after(std::size_t i) const {
    std::vector<std::size_t> out;
    const std::vector<std::size_t>& same = lists_[lists_.size() == 1 ? 0 : of_inputs_[i]];
    out.assign(std::upper_bound(same.begin(), same.end(), i), same.end());
    if (lists_.size() > 1 && of_first_[i] != kNone) {
      const std::vector<std::size_t>& first = lists_[of_first_[i]];
      std::vector<std::size_t> both;
      std::set_union(out.begin(), out.end(), std::upper_bound(first.begin(), first.end(), i), first.end(),
                     std::back_inserter(both));
      out = std::move(both);
    }
    return out;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::vector<std::size_t>> lists_;
  std::vector<std::size_t> of_inputs_;
  std::vector<std::size_t> of_first_;
};

}  // namespace

std::uint64_t operator_deduplicator_comparisons() { return comparisons.load(std::memory_order_relaxed); }

void operator_deduplicator(PassSettings settings, Graph& graph) {
  const npu_ir::TensorView view = graph.tensor_view();
  for (std::size_t n : view.graph.topological_order()) {
    const std::vector<OperatorIndex> readers = graph.consumers_of(view.graph.nodes[n]);
    if (readers.size() < 2) continue;
    const Candidates candidates(graph, readers);
    std::vector<bool> taken(readers.size(), false);
    for (std::size_t k = 0; k < readers.size(); ++k) {
      if (taken[k]) continue;
      const OperatorIndex kept = readers[k];
      std::vector<OperatorIndex> group{kept};
      for (std::size_t c : candidates.after(k)) {
        if (taken[c]) continue;
        if (readers[c] != kept && !is_duplicate(graph, graph.operator_at(kept), graph.operator_at(readers[c]))) continue;
        taken[c] = true;
        group.push_back(readers[c]);
      }
      for (std::size_t i = 1; i < group.size(); ++i) {
        const std::vector<TensorIndex> keep_out = graph.operator_at(kept).option.outputs();
        const std::vector<TensorIndex> dup_out = graph.operator_at(group[i]).option.outputs();
        for (std::size_t o = 0; o < keep_out.size() && o < dup_out.size(); ++o) {
          graph.tensor_mut(keep_out[o]).source_mut().merge(graph.tensor(dup_out[o]).source());
          graph.replace_tensor_uses(dup_out[o], keep_out[o]);
        }
      }
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
