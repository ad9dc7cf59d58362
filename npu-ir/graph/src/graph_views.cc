// Operator and tensor views of a graph, topological order, and pattern matching.
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "graph_access.h"
#include "npu_ir/graph.h"
#include "npu_utils/error.h"
#include "npu_utils/topological_order.h"

namespace npu_ir {

// Builds graphs over a graph's operators and tensors, orders them topologically and finds operator
// chains that match a pattern. Nodes are added before edges, and an edge carries the slot numbers
// it came from, so two reads of one tensor give two parallel edges. For matching,
// find_pattern_matches gathers the operators that pass the first test, in topological order;
// PatternMatches then takes them from the back and walks upstream to try the remaining tests.
template <class N, class E>
std::vector<size_t> DiGraph<N, E>::topological_order() const {
  std::vector<size_t> pending(nodes.size(), 0);
  // Parallel edges count separately, matching the one ready call per edge below: a node reading
  // the same producer twice starts at 2 and is released by the second call.
  for (const Edge& e : edges) ++pending[e.to];
  return npu_utils::kahn_order(
      std::move(pending), [&](size_t n, const auto& ready) {
        for (size_t e : outgoing[n]) ready(edges[e].to);
      },
      npu_utils::LastReadyFirst{});
}

// The member template is defined in this source file, so other files can link only against the
// instantiations listed here; another node or edge type needs its own line.
template struct DiGraph<OperatorIndex, std::pair<TensorIndex, uint64_t>>;
template struct DiGraph<TensorIndex, std::pair<uint64_t, uint64_t>>;

OperatorView Graph::operator_view() const {
  return dependency_graph([](OperatorIndex) { return true; });
}

OperatorView Graph::dependency_graph(const std::function<bool(OperatorIndex)>& filter) const {
  OperatorView view;
  // All nodes come first because a consumer may stand before its producer in the operator list,
  // and an edge needs both ends.
  for (size_t i = 0; i < operators_.size(); ++i) {
    if (filter(OperatorIndex(i))) view.node_of[OperatorIndex(i)] = view.graph.add_node(OperatorIndex(i));
  }
  for (size_t c = 0; c < operators_.size(); ++c) {
    auto to = view.node_of.find(OperatorIndex(c));
    if (to == view.node_of.end()) continue;
    std::vector<TensorIndex> inputs = op_inputs(operators_[c]);
    for (size_t s = 0; s < inputs.size(); ++s) {
      std::optional<OperatorIndex> p = producer_of(inputs[s]);
      // Graph inputs and constants have no producer and give no edge, but s still advances, so the
      // slot in an edge is the operator's real input position.
      if (!p) continue;
      auto from = view.node_of.find(*p);
      // A producer the filter rejected gives no edge.
      if (from == view.node_of.end()) continue;
      view.graph.add_edge(from->second, to->second, {inputs[s], s});
    }
  }
  return view;
}

namespace {

// Dram, Sram or no buffer type: the tensors an operator reads or writes in memory.
std::vector<TensorIndex> in_memory(const Graph& g, std::vector<TensorIndex> list) {
  std::erase_if(list, [&](const TensorIndex& t) {
    std::optional<npu_ir_common::BufferType> b = g.tensor(t).buffer_type();
    return b && *b != npu_ir_common::BufferType::Dram && *b != npu_ir_common::BufferType::Sram;
  });
  return list;
}

}  // namespace

std::vector<TensorIndex> memory_inputs(const OperatorOption& option, const Graph& graph) {
  return in_memory(graph, option.inputs());
}

std::vector<TensorIndex> memory_outputs(const OperatorOption& option, const Graph& graph) {
  return in_memory(graph, option.outputs());
}


DiGraph<OperatorIndex, std::pair<TensorIndex, uint64_t>> Graph::operator_graph() const {
  return operator_view().graph;
}

TensorView Graph::tensor_view() const {
  TensorView view;
  for (const auto& [index, tensor] : tensors_) view.node_of[index] = view.graph.add_node(index);
  // Throws when an operator names a tensor that tensors_ does not hold, rather than adding a node
  // for it.
  auto node = [&](const TensorIndex& t) {
    auto it = view.node_of.find(t);
    if (it == view.node_of.end()) throw npu::Panic("no entry found for key");
    return it->second;
  };
  for (const Operator& op : operators_) {
    std::vector<TensorIndex> inputs = op_inputs(op);
    std::vector<TensorIndex> outputs = op_outputs(op);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Every input is linked to every output, labelled (input slot, output slot): 2 inputs and 3
      // outputs give 6 edges.
      for (size_t o = 0; o < outputs.size(); ++o) view.graph.add_edge(node(inputs[i]), node(outputs[o]), {i, o});
    }
  }
  return view;
}

bool is_not_dequantize(const Operator& op) { return !op.option.is_dequantize(); }

// Runs only the first test of the node and ignores later ones. An index past the operator list is
// a plain false, while an empty pattern panics.
bool pattern_node_accepts(const Graph& graph, const Pattern& node, OperatorIndex index) {
  if (node.empty()) throw npu::Panic("a pattern node needs at least one test");
  const auto& ops = graph.operators();
  return index.index() < ops.size() && node.front()(ops[index.index()]);
}

namespace {

// operator_graph().topological_order() without the view's node map and weighted edges: node n is
// operator n, and each producer's successors come in the order the view adds its edges (by
// consumer, then by input slot).
std::vector<size_t> operator_order(const Graph& graph) {
  const auto& ops = graph.operators();
  const size_t n = ops.size();
  std::vector<size_t> pending(n, 0);
  std::vector<std::vector<size_t>> successors(n);
  for (size_t c = 0; c < n; ++c) {
    for (const TensorIndex& t : op_inputs(ops[c])) {
      const std::optional<OperatorIndex> p = graph.producer_of(t);
      // A producer outside the view gives no edge.
      if (!p || p->index() >= n) continue;
      // One entry per reading slot, kept in step with the count below; dropping duplicates from
      // only one of the two would break the release of c.
      successors[p->index()].push_back(c);
      ++pending[c];
    }
  }
  // Must use the same tie-break as DiGraph::topological_order, or candidates, and so matches,
  // would come in another order than the operator graph gives.
  return npu_utils::kahn_order(
      std::move(pending), [&](size_t k, const auto& ready) {
        for (size_t c : successors[k]) ready(c);
      },
      npu_utils::LastReadyFirst{});
}

}  // namespace

PatternCandidates find_pattern_matches(const Pattern& pattern, const Graph& graph) {
  PatternCandidates state;
  if (pattern.empty()) return state;
  // The first test is spent on choosing candidates, so for a pattern [A, B, C] the state keeps [B,
  // C].
  state.tests.assign(pattern.begin() + 1, pattern.end());
  // Most passes look for what few graphs hold: the operator graph and its order are made only
  // when some operator passes the first test.
  const auto& ops = graph.operators();
  if (std::none_of(ops.begin(), ops.end(), [&](const Operator& op) { return pattern.front()(op); })) return state;
  for (size_t n : operator_order(graph)) {
    if (pattern_node_accepts(graph, pattern, OperatorIndex(n))) state.candidates.push_back(OperatorIndex(n));
  }
  return state;
}

// Only the first test has run when this returns. The chains are followed lazily by next(), which
// reads the graph again on each call, so operator indices must stay valid between calls.
PatternMatches Graph::match_pattern(const Pattern& pattern) const {
  return PatternMatches(find_pattern_matches(pattern, *this), *this);
}

std::optional<std::vector<OperatorIndex>> PatternMatches::next() {
  const auto& ops = graph_->operators();
  const size_t k = state_.tests.size();
  while (!state_.candidates.empty()) {
    // Taken from the back, so the heads latest in topological order are tried first. The head is
    // removed before its chain is tested, so a failed one is not retried.
    OperatorIndex head = state_.candidates.back();
    state_.candidates.pop_back();
    // The chain runs upstream through the producer of each operator's input 0.
    std::vector<OperatorIndex> chain;
    OperatorIndex current = head;
    // With a one-test pattern k is 0, the loop is skipped and the head alone is the match.
    while (chain.size() < k) {
      if (current.index() >= ops.size()) break;
      std::vector<TensorIndex> inputs = op_inputs(ops[current.index()]);
      if (inputs.empty()) break;
      std::optional<OperatorIndex> p = graph_->producer_of(inputs[0]);
      if (!p) break;
      chain.push_back(*p);
      current = *p;
    }
    // The walk ended early, at an operator without inputs or an input without a producer, so there
    // are fewer operators than tests.
    if (chain.size() < k) continue;
    bool ok = true;
    for (size_t j = 0; j < k && ok; ++j) {
      // For [A, B, C] with head 7, whose input 0 comes from 5, whose input 0 comes from 2, the
      // chain is {5, 2}: B tests 5, C tests 2, and the match is {7, 5, 2}.
      ok = chain[j].index() < ops.size() && state_.tests[j](ops[chain[j].index()]);
    }
    if (!ok) continue;
    std::vector<OperatorIndex> match{head};
    match.insert(match.end(), chain.begin(), chain.end());
    return match;
  }
  return std::nullopt;
}

// Drains the remaining candidates, so a second call returns an empty list.
std::vector<std::vector<OperatorIndex>> PatternMatches::collect() {
  std::vector<std::vector<OperatorIndex>> all;
  while (auto m = next()) all.push_back(std::move(*m));
  return all;
}

}  // namespace npu_ir
