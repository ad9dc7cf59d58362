// operator_deduplicator: readers of one tensor that compute the same thing are merged into the
// first of them; the others keep outputs that nothing reads.
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <optional>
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
// only those keeps a tensor read by thousands of distinct operators linear. A merge moves the
// readers of a duplicate's outputs onto the kept ones, so a reader that reads another reader's
// output is filed again under its new inputs (moved): compared with every later reader instead,
// a chain of n Adds of one constant cost n^2 comparisons. Only where a repartition reads nothing
// is every reader a candidate of every other.
class Candidates {
 public:
  Candidates(const Graph& graph, const std::vector<OperatorIndex>& readers)
      : count_(readers.size()), keys_(readers.size()), firsts_(readers.size()) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Operator& op = graph.operator_at(readers[i]);
      if (op.is_repartition_like() && op.option.inputs().empty()) all_ = true;
      positions_[readers[i]].push_back(i);
    }
    if (all_) return;
    for (std::size_t i = 0; i < readers.size(); ++i) file(graph.operator_at(readers[i]), i);
  }

  // The positions after `i` that may duplicate reader i, in the readers' order.
  std::vector<std::size_t> after(std::size_t i) const {
    std::vector<std::size_t> out;
    if (all_) {
      for (std::size_t c = i + 1; c < count_; ++c) out.push_back(c);
      return out;
    }
    const std::set<std::size_t>& same = by_inputs_.at(keys_[i]);
    out.assign(same.upper_bound(i), same.end());
    if (firsts_[i]) {
      const std::set<std::size_t>& first = by_first_.at(*firsts_[i]);
      std::vector<std::size_t> both;
      std::set_union(out.begin(), out.end(), first.upper_bound(i), first.end(), std::back_inserter(both));
      out = std::move(both);
    }
    return out;
  }

  // The reader `op` (if it is one) reads other tensors now: filed under what it reads.
  void moved(const Graph& graph, OperatorIndex op) {
    auto at = positions_.find(op);
    if (all_ || at == positions_.end()) return;
    for (std::size_t i : at->second) {
      by_inputs_[keys_[i]].erase(i);
      if (firsts_[i]) by_first_[*firsts_[i]].erase(i);
      file(graph.operator_at(op), i);
    }
  }

 private:
  using Key = std::pair<npu_ir::OperatorKind, std::vector<TensorIndex>>;

  void file(const Operator& op, std::size_t i) {
    keys_[i] = {op.option.kind(), op.option.inputs()};
    by_inputs_[keys_[i]].insert(i);
    firsts_[i] = op.is_repartition_like() ? std::optional<TensorIndex>(keys_[i].second.front()) : std::nullopt;
    if (firsts_[i]) by_first_[*firsts_[i]].insert(i);
  }

  std::size_t count_;
  bool all_ = false;
  std::vector<Key> keys_;
  std::vector<std::optional<TensorIndex>> firsts_;
  std::map<Key, std::set<std::size_t>> by_inputs_;
  std::map<TensorIndex, std::set<std::size_t>> by_first_;
  std::map<OperatorIndex, std::vector<std::size_t>> positions_;
};

}  // namespace

std::uint64_t operator_deduplicator_comparisons() { return comparisons.load(std::memory_order_relaxed); }

void operator_deduplicator(PassSettings settings, Graph& graph) {
  const npu_ir::TensorView view = graph.tensor_view();
  for (std::size_t n : view.graph.topological_order()) {
    const std::vector<OperatorIndex> readers = graph.consumers_of(view.graph.nodes[n]);
    if (readers.size() < 2) continue;
    Candidates candidates(graph, readers);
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
          const std::vector<OperatorIndex> moving = graph.consumers_of(dup_out[o]);
          graph.replace_tensor_uses(dup_out[o], keep_out[o]);
          for (OperatorIndex m : moving) candidates.moved(graph, m);
        }
      }
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
