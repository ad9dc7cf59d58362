// Run order, operator graph and operator-list helpers derived from operator inputs and outputs.
#include "npu_ir/run_order.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "graph_access.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir {

using npu_ir_common::TensorIndex;

// Seeds ready_ with the operators that read nothing. For the rest it keeps two mirrored records:
// consumers_ maps a tensor to its readers, pending_ maps a reader to its inputs not yet completed.
RunOrderTracker::RunOrderTracker(std::span<const Operator> operators) {
  for (uint64_t i = 0; i < operators.size(); ++i) {
    std::vector<TensorIndex> inputs = op_inputs(operators[i]);
    if (inputs.empty()) {
      ready_.push_back(i);
      continue;
    }
    // Every reader is registered, outputs or not: an operator left out would never be released.
    for (const TensorIndex& t : inputs) consumers_[t].push_back(i);
    // An operator that lists a tensor twice is registered twice under it and keeps both entries
    // here, so complete() visits it twice and erases one entry per visit.
    pending_[i] = std::move(inputs);
  }
}

bool RunOrderTracker::complete(TensorIndex t) {
  // The insert comes before the reader lookup, so a repeated completion is also caught for a
  // tensor that no operator reads.
  if (!completed_.insert(t).second) throw npu::Error("tensor " + std::to_string(t.value) + " completed twice");
  auto it = consumers_.find(t);
  if (it == consumers_.end()) return false;
  bool removed = false;
  for (uint64_t d : it->second) {
    auto waiting = pending_.find(d);
    // Each tensor completes once and a reader is released only after its last listed input.
    if (waiting == pending_.end()) throw npu::Panic("operator " + std::to_string(d) + " released before its input " + std::to_string(t.value));
    std::vector<TensorIndex>& inputs = waiting->second;
    auto found = std::find(inputs.begin(), inputs.end(), t);
    if (found == inputs.end()) continue;
    inputs.erase(found);
    removed = true;
    if (inputs.empty()) {
      ready_.push_back(d);
      pending_.erase(waiting);
    }
  }
  return removed;
}

std::optional<uint64_t> RunOrderTracker::next_ready() {
  if (ready_.empty()) return std::nullopt;
  // Last in, first out: with operators 0 and 2 ready from the start, 2 is handed out first.
  const uint64_t i = ready_.back();
  ready_.pop_back();
  return i;
}

void RunOrderTracker::finish() const {
  if (pending_.empty()) return;
  std::vector<uint64_t> waiting;
  for (const auto& [op, inputs] : pending_) waiting.push_back(op);
  // Sorted so that the message does not depend on the iteration order of pending_.
  std::sort(waiting.begin(), waiting.end());
  std::string list;
  for (uint64_t op : waiting) list += (list.empty() ? "" : ", ") + std::to_string(op);
  throw npu::Error("operators still waiting for their inputs: [" + list + "]");
}

OperatorGraph OperatorGraph::from_operators(std::span<const Operator> operators) {
  // Node and edge indices are 32-bit, with the largest value reserved.
  constexpr uint64_t kMaxIndex = 0xFFFFFFFFull;
  if (operators.size() >= kMaxIndex) throw npu::Error("an operator graph holds fewer than 4294967295 nodes");
  OperatorGraph g;
  std::unordered_map<TensorIndex, uint64_t, TensorIndexHash> producers;
  for (uint64_t i = 0; i < operators.size(); ++i) {
    g.graph.add_node(i);
    // The producer map is completed before any edge is added, since a reader may stand ahead of
    // its producer in the list. If two operators write one tensor, the later one is kept.
    for (const TensorIndex& d : op_outputs(operators[i])) producers[d] = i;
  }
  if (producers.empty()) return g;
  for (uint64_t c = 0; c < operators.size(); ++c) {
    const std::vector<TensorIndex> inputs = op_inputs(operators[c]);
    // One edge per input position: if operator 0 writes t5 and operator 1 reads [t5, t7, t5], with
    // t7 written by no operator, two edges run from 0 to 1, labelled 0 and 2.
    for (uint64_t j = 0; j < inputs.size(); ++j) {
      auto p = producers.find(inputs[j]);
      if (p == producers.end()) continue;
      if (g.graph.edges.size() + 1 >= kMaxIndex) throw npu::Error("an operator graph holds fewer than 4294967295 edges");
      g.graph.add_edge(p->second, c, j);
    }
  }
  return g;
}

const Operator& operators_try_get(std::span<const Operator> operators, uint64_t i) {
  if (i >= operators.size()) {
    throw npu::Error("index out of bounds: the len is " + std::to_string(operators.size()) + " but the index is " +
                     std::to_string(i));
  }
  return operators[i];
}

uint64_t abs_deviation_sum(const npu_utils::NdView<const int8_t>& view, int32_t zero_point, uint64_t start) {
  uint64_t sum = start;
  view.for_each([&](const int8_t& x) {
    // The subtraction is done in 64 bits, so an extreme zero_point cannot overflow it. Values -3
    // and 4 with zero point 1 and start 10 give 10 + 4 + 3 = 17.
    sum = npu_utils::panic_checked::add<uint64_t>(sum, static_cast<uint64_t>(std::llabs(int64_t{x} - zero_point)));
  });
  return sum;
}

}  // namespace npu_ir
