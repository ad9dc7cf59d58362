// buffer_deduplicator: constants with identical data, read only as shareable operands, are
// merged into the one with the lowest tensor index.
#include "npu_compiler/dfg/reifier/optimizer/buffer_deduplicator.h"

#include <algorithm>
#include <unordered_map>

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

// Whether the operator takes `t` among its shareable operands (scratch, table and bitmap
// operands that never hold results of their own).
bool reads_as_shareable(const Operator& op, TensorIndex t) {
  std::vector<TensorIndex> shareable;
  try {
    shareable = op.option.auxiliary_tensors();
  } catch (const npu::Error&) {
    return false;  // a malformed operand list shares nothing
  }
  for (TensorIndex s : shareable) {
    if (s == t) return true;
  }
  return false;
}

struct KeyHash {
  const Graph* graph;
  std::size_t operator()(TensorIndex t) const { return interchangeable_hash(graph->tensor(t)); }
};
struct KeyEqual {
  const Graph* graph;
  bool operator()(TensorIndex a, TensorIndex b) const { return interchangeable(graph->tensor(a), graph->tensor(b)); }
};

}  // namespace

std::vector<TensorIndex> dedup_candidates(const Graph& graph) {
  std::vector<TensorIndex> out;
  for (const auto& [index, tensor] : graph.tensors()) {
    if (!tensor.has_data()) continue;
    bool shareable = true;
    for (OperatorIndex c : graph.consumers_of(index)) shareable = shareable && reads_as_shareable(graph.operator_at(c), index);
    if (shareable) out.push_back(index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void buffer_deduplicator(PassSettings settings, Graph& graph) {
  const std::vector<TensorIndex> candidates = dedup_candidates(graph);
  // Keyed by the group's kept tensor (the first candidate with that key).
  std::unordered_map<TensorIndex, std::vector<TensorIndex>, KeyHash, KeyEqual> groups(
      candidates.size(), KeyHash{&graph}, KeyEqual{&graph});
  for (TensorIndex t : candidates) groups[t].push_back(t);
  for (const auto& [kept, members] : groups) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      graph.tensor_mut(kept).source_mut().merge(graph.tensor(members[i]).source());
      graph.replace_tensor_uses(members[i], kept);
    }
  }
  if (settings.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
