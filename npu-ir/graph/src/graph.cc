// The dataflow graph: construction, queries, index upkeep, edits and pruning.
#include "npu_ir/graph.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "graph_access.h"
#include "npu_ir/graph_verify.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"
#include "npu_utils/try_get.h"

namespace npu_ir {

namespace {

struct VerifierSlot {
  std::mutex mutex;
  // The one installation of the insertion check: it verifies from the start, and referencing
  // verify_with_report links graph_verify.cc, which installs the SubGraph check.
  OperatorVerifier verifier = verify_with_report;
};

VerifierSlot& verifier_slot() {
  static VerifierSlot slot;
  return slot;
}

// The operand lists of the operators of one graph while from_parts indexes them: the upkeep
// reads each list many times, and an operator builds a fresh list on every call.
struct OperandCache {
  const Graph* graph = nullptr;
  std::vector<std::vector<TensorIndex>> inputs;
  std::vector<std::vector<TensorIndex>> outputs;
};
thread_local OperandCache* operand_cache = nullptr;

// The operator's inputs or outputs: the cached list, or a fresh one kept in `scratch`.
std::span<const TensorIndex> operands_of(const Graph& g, OperatorIndex op, bool inputs,
                                         std::vector<TensorIndex>& scratch) {
  if (const OperandCache* c = operand_cache; c && c->graph == &g && op.index() < c->inputs.size()) {
    return inputs ? c->inputs[op.index()] : c->outputs[op.index()];
  }
  const Operator& o = g.operator_at(op);
  scratch = inputs ? op_inputs(o) : op_outputs(o);
  return scratch;
}

// One pending operator of the index upkeep's explicit recursion: its inputs and the next slot.
struct Frame {
  OperatorIndex op;
  std::vector<TensorIndex> own;  // the inputs when they are not cached
  std::span<const TensorIndex> inputs;
  size_t next = 0;
};

Frame frame_of(const Graph& g, OperatorIndex op) {
  Frame f{op, {}, {}, 0};
  f.inputs = operands_of(g, op, true, f.own);
  return f;
}

// Visits, depth first, each input of the operators on `stack` in order, as (input, operator);
// `step` may push further frames, which are walked before the rest of their parent's inputs.
template <class Step>
void walk_inputs(std::vector<Frame>& stack, Step step) {
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.inputs.size()) {
      stack.pop_back();
      continue;
    }
    const TensorIndex u = top.inputs[top.next++];
    const OperatorIndex op = top.op;
    step(u, op);
  }
}

// The operand lists of every operator of the graph.
OperandCache operand_cache_of(const Graph& g) {
  OperandCache cache{&g, {}, {}};
  const auto& ops = g.operators();
  cache.inputs.reserve(ops.size());
  cache.outputs.reserve(ops.size());
  for (const Operator& op : ops) {
    cache.inputs.push_back(op_inputs(op));
    cache.outputs.push_back(op_outputs(op));
  }
  return cache;
}

// Puts the previous cache back when the scope that installed one ends.
struct CacheInstalled {
  OperandCache* previous;
  ~CacheInstalled() { operand_cache = previous; }
};

bool listed(const std::vector<TensorIndex>& list, TensorIndex t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// The operators reached from the graph outputs, depth-first preorder from the last output, each
// once: `producer(t)` is t's writer or none, `inputs_of(op)` its input list. A graph input is fed
// from outside, so an operator writing it is not live (the upkeep's rule); an output that is also
// an input starts no walk, or bulk build and upkeep would disagree.
template <class Producer, class InputsOf>
std::vector<OperatorIndex> walk_back(size_t n, const std::vector<TensorIndex>& graph_inputs,
                                     const std::vector<TensorIndex>& graph_outputs, Producer producer,
                                     InputsOf inputs_of) {
  std::vector<OperatorIndex> order;
  std::vector<bool> visited(n);
  std::vector<TensorIndex> stack;
  for (const TensorIndex& t : graph_outputs) {
    if (!listed(graph_inputs, t)) stack.push_back(t);
  }
  while (!stack.empty()) {
    TensorIndex t = stack.back();
    stack.pop_back();
    std::optional<OperatorIndex> p = producer(t);
    if (!p) continue;
    if (visited[p->index()]) continue;
    visited[p->index()] = true;
    for (const TensorIndex& u : inputs_of(*p)) {
      if (!listed(graph_inputs, u)) stack.push_back(u);
    }
    order.push_back(*p);
  }
  return order;
}

// Each output's last writer in operator order: the bulk producer index of these operand lists.
void index_writers(ProducerIndex& producers, const OperandLists& lists) {
  producers.clear();
  producers.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const TensorIndex& d : lists.outputs(i)) producers[d] = OperatorIndex(i);
  }
}

// The consumer index of the operators in walk order, each input listing its readers in that
// order, built into `index` and reusing the lists it already has.
template <class InputsOf>
void index_readers(ConsumerIndex& index, const std::vector<OperatorIndex>& order, InputsOf inputs_of) {
  for (auto& [t, list] : index) list.clear();
  for (OperatorIndex op : order) {
    for (const TensorIndex& u : inputs_of(op)) index[u].push_back(op);
  }
  std::erase_if(index, [](const auto& entry) { return entry.second.empty(); });
}

// The indexes of `tensors` that neither the graph's inputs and outputs nor any operand list
// names, ascending; `each_list(f)` calls f on every operand list. Sorted against the map's own
// ascending order: one merge, no hashing.
template <class EachList>
std::vector<TensorIndex> unreferenced(const TensorMap& tensors, const std::vector<TensorIndex>& inputs,
                                      const std::vector<TensorIndex>& outputs, EachList each_list, size_t bound = 0) {
  if (bound != 0) {
    // Every number named is below the bound: marks in an array instead of a sort.
    std::vector<char> named(bound, 0);
    for (const auto* list : {&inputs, &outputs}) {
      for (const TensorIndex& t : *list) named[t.value] = 1;
    }
    each_list([&](std::span<const TensorIndex> list) {
      for (const TensorIndex& t : list) named[t.value] = 1;
    });
    std::vector<TensorIndex> unused;
    for (const auto& [index, tensor] : tensors) {
      if (!named[index.value]) unused.push_back(index);
    }
    return unused;
  }
  std::vector<TensorIndex> used(inputs.begin(), inputs.end());
  used.insert(used.end(), outputs.begin(), outputs.end());
  each_list([&](std::span<const TensorIndex> list) { used.insert(used.end(), list.begin(), list.end()); });
  std::sort(used.begin(), used.end());
  std::vector<TensorIndex> unused;
  auto next = used.begin();
  for (const auto& [index, tensor] : tensors) {
    next = std::lower_bound(next, used.end(), index);
    if (next == used.end() || *next != index) unused.push_back(index);
  }
  return unused;
}

// The tensor numbers a graph's parts use, when they are dense enough for arrays indexed by
// number (a graph's usually are: numbers are handed out in turn): one past the largest, else 0.
size_t dense_bound(const TensorMap& tensors, const std::vector<TensorIndex>& inputs,
                   const std::vector<TensorIndex>& outputs, const OperandLists& lists) {
  uint64_t top = tensors.empty() ? 0 : std::prev(tensors.end())->first.value;
  for (auto list : {std::span<const TensorIndex>(inputs), std::span<const TensorIndex>(outputs), lists.all_inputs(),
                    lists.all_outputs()}) {
    for (const TensorIndex& t : list) top = std::max(top, t.value);
  }
  const uint64_t entries = tensors.len() + inputs.size() + outputs.size() + lists.all_inputs().size() +
                           lists.all_outputs().size();
  return top < 4 * entries + 64 && lists.size() < UINT32_MAX ? static_cast<size_t>(top) + 1 : 0;
}

// Each tensor's last writer in operator order, by tensor number below `bound` (0 when none,
// else the operator's position plus one): the producer index as an array, for walks.
std::vector<uint32_t> last_writers(const OperandLists& lists, size_t bound) {
  std::vector<uint32_t> writer(bound, 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const TensorIndex& d : lists.outputs(i)) writer[d.value] = static_cast<uint32_t>(i + 1);
  }
  return writer;
}

// The pruning's choice: every operator goes but those the walk (`order`) reaches that write a
// tensor without data; `holds_data` says it of an output.
template <class OutputsOf, class HoldsData>
std::vector<bool> removable(size_t n, const std::vector<OperatorIndex>& order, OutputsOf outputs_of,
                            HoldsData holds_data) {
  std::vector<bool> remove(n, true);
  for (OperatorIndex op : order) {
    for (const TensorIndex& d : outputs_of(op)) {
      if (!holds_data(d)) remove[op.index()] = false;
    }
  }
  return remove;
}

}  // namespace

void set_operator_verifier(OperatorVerifier verifier) {
  VerifierSlot& slot = verifier_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.verifier = std::move(verifier);
}

OperatorVerifier operator_verifier() {
  VerifierSlot& slot = verifier_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.verifier;
}

size_t TensorIndexHash::operator()(const TensorIndex& t) const { return FxHash{}(tensor_number(t)); }

// ---------------------------------------------------------------- construction

Graph::Graph() : dag_writer_(npu_utils::new_shared_dag_writer()) {}

Graph::Graph(TensorMap tensors, std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs,
             std::vector<Operator> operators)
    : tensors_(std::move(tensors)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      operators_(std::move(operators)),
      dag_writer_(npu_utils::new_shared_dag_writer()) {
  index_operators();
  index_consumers();
}

Graph Graph::from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                        std::vector<TensorIndex> outputs,
                        const std::function<void(const std::vector<Operator>&, TensorMap&)>& beside) {
  Graph g;
  g.inputs_ = std::move(inputs);
  g.outputs_ = std::move(outputs);
  // All operators are in place from the start: the upkeep after operator i reads no later one,
  // so the indexes come out as if each were appended just before its turn.
  g.operators_ = std::move(operators);
  auto index = [&g] {
    const size_t n = g.operators_.size();
    // About one producer per operator and one consumed tensor per operand: no rehashing on the way.
    g.producers_.reserve(n);
    g.consumers_.reserve(2 * n);
    OperandCache cache{&g, {}, {}};
    cache.inputs.reserve(n);
    cache.outputs.reserve(n);
    CacheInstalled installed{std::exchange(operand_cache, &cache)};
    for (size_t i = 0; i < n; ++i) {
      cache.inputs.push_back(op_inputs(g.operators_[i]));
      cache.outputs.push_back(op_outputs(g.operators_[i]));
      g.index_outputs_of(OperatorIndex(i));
    }
  };
  if (beside) {
    npu_utils::parallel::parallel_invoke([&] { beside(g.operators_, tensors); }, index);
  } else {
    index();
  }
  g.tensors_ = std::move(tensors);
  return g;
}

Graph Graph::pruned_from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                               std::vector<TensorIndex> outputs) {
  Graph g;
  g.inputs_ = std::move(inputs);
  g.outputs_ = std::move(outputs);
  g.operators_ = std::move(operators);
  g.tensors_ = std::move(tensors);
  OperandLists lists(g.operators_);
  auto inputs_of = [&](OperatorIndex op) { return lists.inputs(op.index()); };
  // The walks read the writers from an array when the tensor numbers allow, else from the index.
  const size_t bound = dense_bound(g.tensors_, g.inputs_, g.outputs_, lists);
  std::vector<uint32_t> writer;
  auto index = [&] {
    if (bound != 0) writer = last_writers(lists, bound);
    else index_writers(g.producers_, lists);
  };
  auto walk = [&] {
    return walk_back(
        lists.size(), g.inputs_, g.outputs_,
        [&](TensorIndex t) -> std::optional<OperatorIndex> {
          if (bound != 0) {
            if (const uint32_t w = writer[t.value]) return OperatorIndex(w - 1);
            return std::nullopt;
          }
          auto it = g.producers_.find(t);
          if (it == g.producers_.end()) return std::nullopt;
          return it->second;
        },
        inputs_of);
  };
  index();
  std::vector<OperatorIndex> order = walk();
  const std::vector<bool> remove = removable(
      lists.size(), order, [&](OperatorIndex op) { return lists.outputs(op.index()); },
      [&](TensorIndex d) { return tensor_has_data(g.tensor(d)); });
  if (std::find(remove.begin(), remove.end(), true) != remove.end()) {
    size_t k = 0;
    for (size_t i = 0; i < remove.size(); ++i) {
      if (remove[i]) continue;
      if (k != i) g.operators_[k] = std::move(g.operators_[i]);
      ++k;
    }
    g.operators_.erase(g.operators_.begin() + static_cast<std::ptrdiff_t>(k), g.operators_.end());
    lists.remove(remove);
    index();
    order = walk();
  }
  if (bound != 0) index_writers(g.producers_, lists);
  g.consumers_.reserve(2 * order.size());
  index_readers(g.consumers_, order, inputs_of);
  // Then prune_tensors.
  const std::vector<TensorIndex> unused = unreferenced(
      g.tensors_, g.inputs_, g.outputs_,
      [&](auto add) {
        add(lists.all_inputs());
        add(lists.all_outputs());
      },
      bound);
  for (const TensorIndex& t : unused) g.tensors_.remove(t);
  return g;
}

Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

Graph::Graph(const Graph& other) = default;
Graph& Graph::operator=(const Graph& other) = default;

// ---------------------------------------------------------------- accessors

const Tensor& Graph::tensor(TensorIndex i) const { return tensors_.index(i); }
Tensor& Graph::tensor_mut(TensorIndex i) { return tensors_.index_mut(i); }
const Tensor& Graph::get_tensor(TensorIndex i) const { return tensors_.try_get(i); }

const Operator& Graph::operator_at(OperatorIndex i) const {
  check_op(i);
  return operators_[i.index()];
}

const Operator& Graph::get_operator(OperatorIndex i) const { return npu_utils::try_get(operators_, i); }

std::vector<OperatorIndex> Graph::operator_indices() const {
  std::vector<OperatorIndex> out;
  out.reserve(operators_.size());
  for (size_t i = 0; i < operators_.size(); ++i) out.emplace_back(i);
  return out;
}

void Graph::check_op(OperatorIndex op) const {
  if (op.index() >= operators_.size()) {
    throw npu::Panic("index out of bounds: the len is " + std::to_string(operators_.size()) +
                     " but the index is " + std::to_string(op.value));
  }
}

// ---------------------------------------------------------------- adding

TensorIndex Graph::add_tensor(Tensor tensor) { return tensors_.push(std::move(tensor)); }

OperatorIndex Graph::insert_operator(Operator op) {
  if (OperatorVerifier verify = operator_verifier()) verify(tensors_, op);
  operators_.push_back(std::move(op));
  OperatorIndex index(operators_.size() - 1);
  index_outputs_of(index);
  return index;
}

OperatorIndex Graph::insert_unnamed_operator(OperatorOption option) {
  return insert_operator(Operator(std::move(option)));
}

OperatorIndex Graph::insert_operator_reads_first(Operator op) {
  if (OperatorVerifier verify = operator_verifier()) verify(tensors_, op);
  operators_.push_back(std::move(op));
  const OperatorIndex index(operators_.size() - 1);
  const std::vector<TensorIndex> outputs = op_outputs(operators_.back());
  const std::optional<OperatorIndex> old = outputs.size() == 1 ? producer_of(outputs[0]) : std::nullopt;
  bool reads_first = !consumers_deferred_ && old && *old != index;
  if (reads_first) {
    const std::vector<TensorIndex> old_outputs = op_outputs(operator_at(*old));
    const std::vector<TensorIndex> inputs = op_inputs(operators_.back());
    reads_first = old_outputs.size() == 1 &&
                  std::find(inputs.begin(), inputs.end(), old_outputs[0]) == inputs.end();
  }
  if (!reads_first) {
    index_outputs_of(index);
    return index;
  }
  producers_[outputs[0]] = index;
  index_inputs_of(index);
  std::vector<OperatorIndex> pending{*old};
  run_retirements(pending);
  return index;
}

// ---------------------------------------------------------------- queries

std::optional<OperatorIndex> Graph::producer_of(TensorIndex t) const {
  auto it = producers_.find(t);
  if (it == producers_.end()) return std::nullopt;
  return it->second;
}

std::vector<OperatorIndex> Graph::consumers_of(TensorIndex t) const {
  check_consumers_kept();
  auto it = consumers_.find(t);
  if (it == consumers_.end()) return {};
  return it->second;
}

const std::vector<uint64_t>& Graph::input_permutation(size_t position) const {
  static const std::vector<uint64_t> kModelOrder;
  return position < input_permutations_.size() ? input_permutations_[position] : kModelOrder;
}

void Graph::set_input_permutation(size_t position, std::vector<uint64_t> permutation) {
  if (input_permutations_.size() <= position) input_permutations_.resize(position + 1);
  input_permutations_[position] = std::move(permutation);
}

bool Graph::is_graph_input(TensorIndex t) const {
  return std::find(inputs_.begin(), inputs_.end(), t) != inputs_.end();
}

bool Graph::is_graph_output(TensorIndex t) const {
  return std::find(outputs_.begin(), outputs_.end(), t) != outputs_.end();
}

std::vector<OperatorIndex> Graph::walk_from_outputs() const {
  std::vector<TensorIndex> scratch;
  return walk_back(
      operators_.size(), inputs_, outputs_,
      [this](TensorIndex t) {
        std::optional<OperatorIndex> p = producer_of(t);
        if (p) check_op(*p);
        return p;
      },
      [&](OperatorIndex p) { return operands_of(*this, p, true, scratch); });
}

void Graph::index_operators() {
  producers_.clear();
  producers_.reserve(operators_.size());
  std::vector<TensorIndex> scratch;
  for (size_t i = 0; i < operators_.size(); ++i) {
    for (const TensorIndex& d : operands_of(*this, OperatorIndex(i), false, scratch)) producers_[d] = OperatorIndex(i);
  }
}

namespace {
// index_readers over the graph's operators.
void reindex_consumers_along(ConsumerIndex& index, const Graph& g, const std::vector<OperatorIndex>& order) {
  std::vector<TensorIndex> scratch;
  index_readers(index, order, [&](OperatorIndex op) { return operands_of(g, op, true, scratch); });
}

// The same, into a fresh index.
ConsumerIndex consumers_along(const Graph& g, const std::vector<OperatorIndex>& order) {
  ConsumerIndex fresh;
  fresh.reserve(2 * order.size());  // about one entry per operand: no rehashing on the way
  reindex_consumers_along(fresh, g, order);
  return fresh;
}

// Whether index_operators would build the producer index the graph has: each output's last
// writer in operator order, and no other entry. Checked in place, without building a second index.
bool producers_as_indexed(const Graph& g, const OperandCache& cache) {
  std::vector<std::pair<TensorIndex, OperatorIndex>> writes;
  writes.reserve(cache.outputs.size());
  for (size_t i = 0; i < cache.outputs.size(); ++i) {
    for (const TensorIndex& d : cache.outputs[i]) writes.emplace_back(d, OperatorIndex(i));
  }
  // Stable: of a tensor's writers the last in operator order stays last.
  std::stable_sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const ProducerIndex& producers = g.producer_index();
  size_t distinct = 0;
  for (size_t k = 0; k < writes.size(); ++k) {
    if (k + 1 < writes.size() && writes[k + 1].first == writes[k].first) continue;
    ++distinct;
    auto it = producers.find(writes[k].first);
    if (it == producers.end() || it->second != writes[k].second) return false;
  }
  return distinct == producers.size();
}

}  // namespace

void Graph::index_consumers() { consumers_ = consumers_along(*this, walk_from_outputs()); }

// ---------------------------------------------------------------- index upkeep
//
// The upkeep follows liveness up the graph. Long operator chains would make plain recursion as
// deep as the model, so each direction runs on an explicit stack of frames that visits the
// inputs in exactly the order the recursive formulation would.

void Graph::check_consumers_kept() const {
  npu::check_invariant(!consumers_deferred_, "the consumer index is kept (no ConsumersDeferred lives)");
}

Graph::ConsumersDeferred::ConsumersDeferred(Graph& graph) : graph_(graph) {
  graph.check_consumers_kept();
  graph.consumers_deferred_ = true;
}

Graph::ConsumersDeferred::~ConsumersDeferred() {
  graph_.consumers_deferred_ = false;
  try {
    graph_.index_consumers();
  } catch (...) {
    // Only an allocation can fail here, on the way out of an error already: no reader is listed
    // rather than stale ones.
    graph_.consumers_.clear();
  }
}

bool Graph::is_live(OperatorIndex op) const {
  std::vector<TensorIndex> scratch;
  for (const TensorIndex& d : operands_of(*this, op, false, scratch)) {
    if (is_graph_input(d)) continue;
    // An operator whose output was taken over by a later writer no longer computes it; counting
    // that output would list a dead operator as a consumer.
    if (producer_of(d) != op) continue;
    if (is_graph_output(d)) return true;
    auto it = consumers_.find(d);
    if (it != consumers_.end() && !it->second.empty()) return true;
  }
  return false;
}

bool Graph::writes_for_outputs(OperatorIndex op) const {
  check_consumers_kept();
  check_op(op);
  return is_live(op);
}

bool Graph::is_registered_consumer(OperatorIndex op) const {
  check_consumers_kept();
  std::vector<TensorIndex> scratch;
  for (const TensorIndex& u : operands_of(*this, op, true, scratch)) {
    auto it = consumers_.find(u);
    if (it == consumers_.end() || std::find(it->second.begin(), it->second.end(), op) == it->second.end()) {
      return false;
    }
  }
  return true;
}

void Graph::add_consumer_impl(TensorIndex t, OperatorIndex op, std::vector<OperatorIndex>& activate) {
  if (!is_live(op)) return;
  std::vector<OperatorIndex>& list = consumers_[t];
  if (std::find(list.begin(), list.end(), op) != list.end()) return;
  bool was_empty = list.empty();
  list.push_back(op);
  if (was_empty) {
    if (std::optional<OperatorIndex> p = producer_of(t)) activate.push_back(*p);
  }
}

void Graph::run_activations(std::vector<OperatorIndex>& pending) {
  // The walk never nests, so one stack per thread serves every call without reallocating.
  thread_local std::vector<Frame> stack;
  thread_local std::vector<OperatorIndex> activate;
  stack.clear();
  auto push = [&](OperatorIndex op) {
    if (!is_registered_consumer(op)) stack.push_back(frame_of(*this, op));
  };
  for (OperatorIndex op : pending) push(op);
  pending.clear();
  walk_inputs(stack, [&](TensorIndex u, OperatorIndex op) {
    ++upkeep_steps_;
    activate.clear();
    add_consumer_impl(u, op, activate);
    for (OperatorIndex p : activate) push(p);
  });
}

void Graph::index_inputs_of(OperatorIndex op) {
  check_consumers_kept();
  thread_local std::vector<OperatorIndex> pending;
  pending.assign(1, op);
  run_activations(pending);
}

void Graph::add_consumer(TensorIndex t, OperatorIndex op) {
  check_consumers_kept();
  check_op(op);
  std::vector<OperatorIndex> activate;
  add_consumer_impl(t, op, activate);
  run_activations(activate);
}

void Graph::remove_consumer_impl(TensorIndex t, OperatorIndex op, std::vector<OperatorIndex>& retire) {
  auto it = consumers_.find(t);
  if (it == consumers_.end()) return;
  std::vector<OperatorIndex>& list = it->second;
  auto pos = std::find(list.begin(), list.end(), op);
  if (pos == list.end()) return;
  // The bulk build lists an operator once per slot; every entry goes, else a stale one remains.
  while (pos != list.end()) {
    *pos = list.back();
    list.pop_back();
    pos = std::find(list.begin(), list.end(), op);
  }
  if (list.empty() && !is_graph_output(t)) {
    if (std::optional<OperatorIndex> p = producer_of(t)) retire.push_back(*p);
  }
}

void Graph::run_retirements(std::vector<OperatorIndex>& pending) {
  std::vector<Frame> stack;
  auto push = [&](OperatorIndex op) { stack.push_back(frame_of(*this, op)); };
  for (OperatorIndex op : pending) push(op);
  pending.clear();
  walk_inputs(stack, [&](TensorIndex u, OperatorIndex op) {
    ++upkeep_steps_;
    std::vector<OperatorIndex> retire;
    remove_consumer_impl(u, op, retire);
    for (OperatorIndex p : retire) push(p);
  });
}

void Graph::remove_consumer(TensorIndex t, OperatorIndex op) {
  check_consumers_kept();
  std::vector<OperatorIndex> retire;
  remove_consumer_impl(t, op, retire);
  run_retirements(retire);
}

void Graph::retire_producer_of(TensorIndex t) {
  check_consumers_kept();
  if (std::optional<OperatorIndex> p = producer_of(t)) {
    std::vector<OperatorIndex> pending{*p};
    run_retirements(pending);
  }
}

void Graph::index_outputs_of(OperatorIndex op) {
  std::vector<TensorIndex> scratch;
  for (const TensorIndex& d : operands_of(*this, op, false, scratch)) {
    if (consumers_deferred_) {
      producers_[d] = op;
      continue;
    }
    retire_producer_of(d);
    producers_[d] = op;
    index_inputs_of(op);
  }
}

// ---------------------------------------------------------------- edits

void OperatorRef::set_input(uint64_t slot, TensorIndex b) {
  graph_->check_consumers_kept();
  Operator& op = graph_->operators_.at(index_.index());
  TensorIndex old = op_input(op, slot);
  op_set_input(op, slot, b);
  // An operator that still reads the old tensor through another slot stays its consumer;
  // dropping it would hide a live reader from every later edit and retire its producer.
  std::vector<TensorIndex> now = op_inputs(op);
  if (std::find(now.begin(), now.end(), old) == now.end()) graph_->remove_consumer(old, index_);
  graph_->add_consumer(b, index_);
}

void OperatorRef::set_clipping(double min, double max) {
  graph_->check_op(index_);
  op_set_clipping(graph_->operators_[index_.index()], min, max);
}

OperatorRef Graph::operator_mut(OperatorIndex i) {
  if (i.index() >= operators_.size()) throw npu::Error("no operator#" + to_string(i) + " exists.");
  return OperatorRef(*this, i);
}

void Graph::replace_tensor_uses(TensorIndex a, TensorIndex b) {
  check_consumers_kept();
  if (a != b) {
    // One walk of each reader's slots: asking slot by slot walks the operand list once per slot,
    // which made a Concat of n inputs cost n^2 per replaced input. The index edits are those
    // OperatorRef::set_input makes slot by slot: b gains the reader at its first slot, a loses
    // it once no slot reads a.
    for (OperatorIndex e : consumers_of(a)) {
      OperatorRef ref = operator_mut(e);  // a stale index: "no operator#.. exists."
      size_t replaced = 0;
      for (TensorIndex* slot : operators_[ref.index().index()].option.inputs_mut()) {
        if (*slot == a) {
          *slot = b;
          ++replaced;
        }
      }
      if (replaced == 0) continue;
      if (replaced > 1) add_consumer(b, e);
      remove_consumer(a, e);
      add_consumer(b, e);
    }
  }
  auto pos = std::find(outputs_.begin(), outputs_.end(), a);
  if (pos == outputs_.end()) return;
  *pos = b;
  if (!is_graph_output(a) && consumers_of(a).empty()) retire_producer_of(a);
  if (std::optional<OperatorIndex> p = producer_of(b)) index_inputs_of(*p);
}

bool Graph::bypass_before_prune(const std::function<bool(const Operator&)>& passes_through) {
  check_consumers_kept();
  const std::vector<OperatorIndex> live = walk_from_outputs();
  const size_t n = operators_.size();
  // Bypassing a writer only shortcuts its readers to what it reads, so what the outputs reach
  // only shrinks: the operators a prune keeps had every edit in turn either way, and the others
  // go. An operator that does not write its output (a later one took it over) breaks that.
  std::vector<char> reached(n, 0);
  for (OperatorIndex op : live) reached[op.index()] = 1;
  std::vector<TensorIndex> scratch;
  for (size_t i = 0; i < n; ++i) {
    bool writes_its_outputs = true;
    for (const TensorIndex& d : operands_of(*this, OperatorIndex(i), false, scratch)) {
      writes_its_outputs = writes_its_outputs && producer_of(d) == OperatorIndex(i);
    }
    if (writes_its_outputs) continue;
    if (reached[i]) return false;
    try {
      if (passes_through(operators_[i])) return false;
    } catch (const npu::Error&) {
      return false;  // the edits one by one report it where they reach it
    }
  }
  // The readers the kept index lists: those the outputs reach, each moved as it is rewritten.
  ConsumerIndex readers = consumers_along(*this, live);
  ConsumersDeferred deferred(*this);
  for (size_t i = 0; i < n; ++i) {
    if (!passes_through(operators_[i])) continue;
    const TensorIndex a = operators_[i].option.first_output();
    const TensorIndex b = operators_[i].option.input(0);
    auto it = a == b ? readers.end() : readers.find(a);
    if (it != readers.end()) {
      const std::vector<OperatorIndex> moved = std::move(it->second);
      readers.erase(it);
      std::vector<OperatorIndex>& now = readers[b];
      for (OperatorIndex e : moved) {
        size_t replaced = 0;
        for (TensorIndex* slot : operators_[e.index()].option.inputs_mut()) {
          if (*slot == a) {
            *slot = b;
            ++replaced;
          }
        }
        if (replaced != 0) now.push_back(e);
      }
    }
    auto pos = std::find(outputs_.begin(), outputs_.end(), a);
    if (pos != outputs_.end()) *pos = b;
  }
  return true;
}

void Graph::replace_output(TensorIndex a, TensorIndex b) {
  check_consumers_kept();
  if (a == b || !is_graph_output(a)) return;
  std::replace(outputs_.begin(), outputs_.end(), a, b);
  if (consumers_of(a).empty()) retire_producer_of(a);
  if (std::optional<OperatorIndex> p = producer_of(b)) index_inputs_of(*p);
}

void Graph::replace_input(TensorIndex old_input, TensorIndex new_input) {
  auto pos = std::find(inputs_.begin(), inputs_.end(), old_input);
  if (pos == inputs_.end()) return;
  *pos = new_input;
  if (consumers_deferred_) return;
  if (std::optional<OperatorIndex> p = producer_of(old_input)) index_inputs_of(*p);
  retire_producer_of(new_input);
}

void Graph::set_producer_name(TensorIndex t, std::string name) {
  std::optional<OperatorIndex> p = producer_of(t);
  if (!p) throw npu::Error("no producer exists for tensor #" + tensor_text(t));
  if (p->index() >= operators_.size()) {
    throw npu::Error("index out of bounds: the len is " + std::to_string(operators_.size()) +
                     " but the index is " + std::to_string(p->value));
  }
  operators_[p->index()].name = std::move(name);
}

TensorIndex Graph::insert_requantize(TensorIndex source, npu_ir_common::ElementType e, double min, double max) {
  Tensor copy = retyped_empty_copy(get_tensor(source), std::move(e));
  TensorIndex out = add_tensor(std::move(copy));
  insert_unnamed_operator(make_requantize(source, out, min, max));
  return out;
}

bool Graph::is_scratchpad(TensorIndex t) const {
  check_consumers_kept();
  for (OperatorIndex d : consumers_of(t)) {
    for (const TensorIndex& s : op_scratchpads(operator_at(d))) {
      if (s == t) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- pruning

size_t Graph::prune_operators_with(bool keep_named_dequantize) {
  npu::check_invariant(!checkpointed(), "!self.checkpointed()");
  check_consumers_kept();
  size_t n = operators_.size();
  // Every walk and index below reads the operand lists again: build them once, unless the
  // caller has (the lists it installed follow the removals below).
  OperandCache own;
  OperandCache* installed_cache = operand_cache;
  if (!installed_cache || installed_cache->graph != this || installed_cache->inputs.size() != n) {
    own = operand_cache_of(*this);
    installed_cache = &own;
  }
  OperandCache& cache = *installed_cache;
  CacheInstalled installed{std::exchange(operand_cache, &cache)};
  const std::vector<OperatorIndex> order = walk_from_outputs();
  std::sort(released_.begin(), released_.end());
  const std::vector<bool> remove = removable(
      n, order, [&](OperatorIndex op) -> const std::vector<TensorIndex>& { return cache.outputs[op.index()]; },
      [&](TensorIndex d) {
        return tensor_has_data(tensor(d)) || std::binary_search(released_.begin(), released_.end(), d);
      });
  size_t removed = 0;
  for (size_t i = 0; i < n; ++i) {
    const Operator& op = operators_[i];
    removed += remove[i] && !(keep_named_dequantize && !op.name.empty() && op_is_dequantize(op));
  }
  if (removed == 0) {
    // Nothing goes: when re-indexing the producers changes nothing, the walk just made is the one
    // the consumer index would walk again.
    if (!producers_as_indexed(*this, cache)) {
      index_operators();
      index_consumers();
      return 0;
    }
    reindex_consumers_along(consumers_, *this, order);
    return 0;
  }
  std::vector<Operator> kept;
  kept.reserve(n);
  OperandCache kept_lists{this, {}, {}};
  for (size_t i = 0; i < n; ++i) {
    Operator& op = operators_[i];
    if (!remove[i] || (keep_named_dequantize && !op.name.empty() && op_is_dequantize(op))) {
      kept.push_back(std::move(op));
      kept_lists.inputs.push_back(std::move(cache.inputs[i]));
      kept_lists.outputs.push_back(std::move(cache.outputs[i]));
    }
  }
  operators_ = std::move(kept);
  cache = std::move(kept_lists);
  index_operators();
  index_consumers();
  return removed;
}

size_t Graph::prune_operators() {
  // Both steps read every operand list: one set of lists serves the two.
  OperandCache cache = operand_cache_of(*this);
  CacheInstalled installed{std::exchange(operand_cache, &cache)};
  prune_operators_with(false);
  return prune_tensors();
}

size_t Graph::prune_tensors() {
  npu::check_invariant(!checkpointed(), "!self.checkpointed()");
  std::vector<TensorIndex> scratch;
  const std::vector<TensorIndex> unused = unreferenced(tensors_, inputs_, outputs_, [&](auto add) {
    for (size_t i = 0; i < operators_.size(); ++i) {
      for (bool inputs : {true, false}) add(operands_of(*this, OperatorIndex(i), inputs, scratch));
    }
  });
  for (const TensorIndex& t : unused) {
    tensors_.remove(t);
    producers_.erase(t);
    consumers_.erase(t);
  }
  // A released tensor that stays would be a constant whose data went missing.
  for (const TensorIndex& t : std::exchange(released_, {})) {
    if (tensors_.contains(t)) {
      throw npu::Panic("tensor " + tensor_text(t) + " was released before a prune that keeps it");
    }
  }
  return unused.size();
}

void Graph::release_data(TensorIndex t) {
  Tensor& released = tensor_mut(t);
  if (!tensor_has_data(released)) throw npu::Panic("tensor " + tensor_text(t) + " has no data to release");
  released.set_buffer_unchecked(npu_ir_common::Buffer());
  released_.push_back(t);
}

}  // namespace npu_ir
