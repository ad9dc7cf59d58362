// Graph: the dataflow graph with its producer and consumer indexes, edits, pruning and views.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_index.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/graphviz_logger.h"

namespace npu_ir {

namespace proxy::dfg {
struct Graph;
}

using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;

class Graph;
class OperatorRef;

// The per-operator validity check run on insertion: throws the verification report, or returns.
// It is verify_with_report (graph_verify.h) from the start; nothing needs installing.
using OperatorVerifier = std::function<void(const TensorMap&, const Operator&)>;

// Replaces the check that Graph::insert_operator runs (an empty function accepts everything).
void set_operator_verifier(OperatorVerifier verifier);

// The check currently installed (empty when none is).
OperatorVerifier operator_verifier();

// Hashes a TensorIndex key with the system's multiplicative hash.
struct TensorIndexHash {
  size_t operator()(const TensorIndex& t) const;
};

using ProducerIndex = std::unordered_map<TensorIndex, OperatorIndex, TensorIndexHash>;
using ConsumerIndex = std::unordered_map<TensorIndex, std::vector<OperatorIndex>, TensorIndexHash>;

// A small directed graph with stable node indices, weighted nodes and weighted edges.
template <class NodeWeight, class EdgeWeight>
struct DiGraph {
  struct Edge {
    size_t from;
    size_t to;
    EdgeWeight weight;
  };
  std::vector<NodeWeight> nodes;
  std::vector<Edge> edges;
  std::vector<std::vector<size_t>> outgoing;  // edge ids per node, in insertion order
  std::vector<std::vector<size_t>> incoming;  // edge ids per node, in insertion order

  size_t add_node(NodeWeight w) {
    nodes.push_back(std::move(w));
    outgoing.emplace_back();
    incoming.emplace_back();
    return nodes.size() - 1;
  }
  void add_edge(size_t from, size_t to, EdgeWeight w) {
    edges.push_back({from, to, std::move(w)});
    outgoing[from].push_back(edges.size() - 1);
    incoming[to].push_back(edges.size() - 1);
  }
  // Nodes in a topological order: seeded by every node without incoming edge, a stack pops one,
  // emits it and pushes each successor whose predecessors have all been emitted.
  std::vector<size_t> topological_order() const;
};

// Operator view: node n is operator n; an edge producer -> consumer weighted (tensor, input slot).
struct OperatorView {
  DiGraph<OperatorIndex, std::pair<TensorIndex, uint64_t>> graph;
  std::unordered_map<OperatorIndex, size_t> node_of;
};

// Tensor view: one node per tensor; an edge input -> output per operator, weighted (in, out slot).
struct TensorView {
  DiGraph<TensorIndex, std::pair<uint64_t, uint64_t>> graph;
  std::unordered_map<TensorIndex, size_t, TensorIndexHash> node_of;
};

// One test of a pattern: a predicate over an operator.
using OperatorTest = std::function<bool(const Operator&)>;
using Pattern = std::vector<OperatorTest>;

// Node test of the unsandwich patterns: true unless the operator is a Dequantize.
bool is_not_dequantize(const Operator& op);

// The remaining tests and candidates of a pattern search (no graph attached).
struct PatternCandidates {
  Pattern tests;                        // tests 1..k
  std::vector<OperatorIndex> candidates;  // operators passing test 0, in topological order
};

// Iterator over the matches [h, p1, ..., pk] of a pattern, last topological candidate first.
class PatternMatches {
 public:
  PatternMatches(PatternCandidates state, const Graph& graph) : state_(std::move(state)), graph_(&graph) {}
  // The next match, or none when the candidates are exhausted.
  std::optional<std::vector<OperatorIndex>> next();
  // Every remaining match, in order.
  std::vector<std::vector<OperatorIndex>> collect();
  // Puts an operator on top of the candidates: it is taken next, without the first test.
  void push_candidate(OperatorIndex op) { state_.candidates.push_back(op); }

 private:
  PatternCandidates state_;
  const Graph* graph_;
};

// The candidates of `pattern` over `graph` (empty for an empty pattern).
PatternCandidates find_pattern_matches(const Pattern& pattern, const Graph& graph);

// Whether the operator at `index` passes the node's first test; false for an index outside the
// graph's operator list. The node must hold a test (npu::Panic otherwise).
bool pattern_node_accepts(const Graph& graph, const Pattern& node, OperatorIndex index);

// The dataflow graph. Owns its tensors, operators, lists and indexes.
class Graph {
 public:
  // An empty graph.
  Graph();
  // Graph::new: a graph from its body; nothing is verified; indexes by the bulk build.
  Graph(TensorMap tensors, std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs,
        std::vector<Operator> operators);
  // Appends the operators one by one with index_outputs_of after each; nothing is verified.
  // `beside`, when given, runs on the pool beside the indexing (which reads the operators and no
  // tensor): it may read the operators and edit the tensors before the graph takes them.
  static Graph from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                          std::vector<TensorIndex> outputs,
                          const std::function<void(const std::vector<Operator>&, TensorMap&)>& beside = {});

  // from_parts and then prune_operators: the same graph, with the indexes built once, in bulk,
  // for the operators that stay, instead of kept up as each operator comes and then rebuilt.
  static Graph pruned_from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                                 std::vector<TensorIndex> outputs);

  Graph(const Graph& other);
  Graph& operator=(const Graph& other);
  // Defined in graph.cc: inline, every unit that moves or drops a graph builds them (build cost).
  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;
  ~Graph();

  // ---- Accessors
  // The tensor of an index the graph holds; a missing index panics "no tensor exists for {i}".
  const Tensor& tensor(TensorIndex i) const;
  Tensor& tensor_mut(TensorIndex i);
  // The tensor, or the error "no tensor exists for {i}".
  const Tensor& get_tensor(TensorIndex i) const;
  const TensorMap& tensors() const { return tensors_; }
  // Mutable tensor map for passes that retype or refill tensors (indexes are not affected).
  TensorMap& tensors_mut() { return tensors_; }
  // The operator at a position; out of range panics with the bounds text.
  const Operator& operator_at(OperatorIndex i) const;
  // The operator, or "index out of bounds: the len is {n} but the index is OperatorIndex({i})".
  const Operator& get_operator(OperatorIndex i) const;
  const std::vector<Operator>& operators() const { return operators_; }
  size_t operator_count() const { return operators_.size(); }
  // 0 .. number of operators.
  std::vector<OperatorIndex> operator_indices() const;
  const std::vector<TensorIndex>& inputs() const { return inputs_; }
  const std::vector<TensorIndex>& outputs() const { return outputs_; }
  // A further reference to the shared Graphviz writer.
  npu_utils::GraphvizLogger dag_writer() const { return dag_writer_; }
  // The model's axes that graph input `position` holds in turn (entry k: the model's axis that is
  // its axis k), where the compile step gave the input a layout of its own (permute_input); empty
  // for an input in the model's order. What feeds the graph a sample in the model's order reads it:
  // the sizes alone cannot tell (a 1x4x4x4 input permuted keeps them). Not part of the byte form.
  const std::vector<uint64_t>& input_permutation(size_t position) const;
  // Records that graph input `position` holds the model's axes `permutation` in turn.
  void set_input_permutation(size_t position, std::vector<uint64_t> permutation);

  // ---- Adding
  // Stores the tensor under the next free index and returns it.
  TensorIndex add_tensor(Tensor tensor);
  TensorIndex try_add_tensor(Tensor tensor) { return add_tensor(std::move(tensor)); }
  // Verifies, appends and indexes the operator; throws the verification report, graph unchanged.
  OperatorIndex insert_operator(Operator op);
  // insert_operator with an empty name.
  OperatorIndex insert_unnamed_operator(OperatorOption option);
  // insert_operator for a writer that takes over the one output of a one-output writer whose
  // outputs it does not read: it is listed as a reader of its inputs before the old writer is
  // retired, so that the retirement stops where it reads. The index then lists the readers
  // insert_operator's would, in another order. Retired first, a fold into a producer (the new
  // writer reads what the old one's producer reads) retired the chain above it up to the model's
  // input and activated it again: n^2 steps over a chain of n. Other forms take insert_operator's
  // course. Errors: insert_operator's.
  OperatorIndex insert_operator_reads_first(Operator op);
  OperatorIndex add_operator(Operator op) { return insert_operator(std::move(op)); }
  OperatorIndex add_operator_option(OperatorOption option) { return insert_unnamed_operator(std::move(option)); }

  // ---- Queries
  // Whether the operator writes a tensor that a graph output needs (a graph output, or one with
  // readers in the kept consumer index): what the next prune keeps. npu::Panic while a
  // ConsumersDeferred lives.
  bool writes_for_outputs(OperatorIndex op) const;
  // The operator that writes the tensor, or none.
  std::optional<OperatorIndex> producer_of(TensorIndex t) const;
  // A copy of the live readers of the tensor (empty when none).
  std::vector<OperatorIndex> consumers_of(TensorIndex t) const;
  // The operators reached from the outputs, depth-first preorder from the last output; each once.
  std::vector<OperatorIndex> walk_from_outputs() const;
  // The raw indexes, for checks and tests.
  const ProducerIndex& producer_index() const { return producers_; }
  const ConsumerIndex& consumer_index() const { return consumers_; }
  // Bulk-build both indexes from scratch.
  void index_operators();
  void index_consumers();

  // ---- Index upkeep (operator indexes must be in range: bounds panic otherwise)
  void index_outputs_of(OperatorIndex op);
  void index_inputs_of(OperatorIndex op);
  void add_consumer(TensorIndex t, OperatorIndex op);
  void remove_consumer(TensorIndex t, OperatorIndex op);
  void retire_producer_of(TensorIndex t);
  bool is_registered_consumer(OperatorIndex op) const;

  // ---- Edits
  // Moves the reads of `a` by its listed consumers, and its first graph-output slot, to `b`.
  // Errors: "no operator#{e} exists." for a stale consumer; slot errors.
  void replace_tensor_uses(TensorIndex a, TensorIndex b);
  // replace_tensor_uses(first output, first input) for each operator in turn that
  // `passes_through` accepts as it then reads, resolved in one step for the prune that must
  // follow: the kept index would retire each bypassed operator up the chain above it and
  // activate that chain again, n^2 steps over a chain of n. Returns false, the graph unchanged,
  // unless that prune is bound to find the graph the edits one by one would give (each live
  // operator, and each accepted one, writes its outputs); the consumer index is then rebuilt
  // from the outputs. Errors: those of `passes_through`.
  bool bypass_before_prune(const std::function<bool(const Operator&)>& passes_through);
  // Every graph-output slot that names `a` names `b`; its readers keep reading `a`.
  void replace_output(TensorIndex a, TensorIndex b);
  // The graph input `old_input` becomes `new_input` (first occurrence); nothing when absent.
  void replace_input(TensorIndex old_input, TensorIndex new_input);
  // A handle to edit one operator with index upkeep. Errors: "no operator#{i} exists.".
  OperatorRef operator_mut(OperatorIndex i);
  // Renames the producer of t. Errors: "no producer exists for tensor #{t}", bounds text.
  void set_producer_name(TensorIndex t, std::string name);
  // Adds a copy of `source` (element type e, no data) written by an unnamed Requantize with the
  // clipping (min, max); returns the new tensor. Errors: lookup, verification.
  TensorIndex insert_requantize(TensorIndex source, npu_ir_common::ElementType e, double min, double max);
  // Adds an empty tensor shaped like t with element type e, written by an unnamed Retype from t;
  // returns it. Errors: lookup, verification.
  TensorIndex add_retype(TensorIndex t, npu_ir_common::ElementType e);
  // True when some consumer of t lists it among its scratch tensors.
  bool is_scratchpad(TensorIndex t) const;

  // ---- Filter adjustment
  // Sets every weight of a constant Int8 Conv2d or DepthwiseConv2d filter channel whose
  // worst-case accumulation with its bias could leave the Int32 range to the channel's zero
  // point, and logs each adjustment. Errors: "filter batch size(F) and bias array length(d)
  // should be same", "bias length(d) and filter zero point length(c) should be same", views.
  void adjust_filters_for_overflow();

  // ---- Pruning
  // Removes operators no graph output needs, rebuilds the indexes, then prunes tensors; returns
  // the number of tensors removed.
  size_t prune_operators();
  // As prune_operators without pruning tensors; with the flag a named Dequantize survives.
  // Returns the number of operators removed.
  size_t prune_operators_with(bool keep_named_dequantize);
  // Removes tensors nothing refers to; returns how many.
  size_t prune_tensors();
  // Checkpoints are never taken in this system.
  bool checkpointed() const { return false; }
  // Drops t's data now and has the next prune_operators count it as held: a pass after whose
  // edits that prune removes t (every operator naming t goes, t no graph input or output) lets
  // its bytes go before the rest of its work. A released t that prune keeps is npu::Panic, as is
  // a t without data; a missing t panics as tensor_mut does.
  void release_data(TensorIndex t);

  // ---- Many inserts before a prune
  // While one lives, the graph records each inserted operator as the producer of its outputs
  // but keeps no consumer index: each insert over a written tensor retired its old writer and
  // activated it again through the new one, a walk up the whole chain above it, so that a chain
  // of n operators cost n^2. Reading consumers or editing reads meanwhile is a broken invariant
  // (npu::Panic); so is pruning. Its end rebuilds the consumer index from the outputs, as a prune
  // does: callers prune next, and a prune's indexes do not depend on the ones it found.
  class ConsumersDeferred {
   public:
    explicit ConsumersDeferred(Graph& graph);
    ~ConsumersDeferred();
    ConsumersDeferred(const ConsumersDeferred&) = delete;
    ConsumersDeferred& operator=(const ConsumersDeferred&) = delete;

   private:
    Graph& graph_;
  };
  // The steps the consumer index's upkeep has walked in this graph (one per input visited while
  // activating or retiring operators): a count for tests that show what an edit costs.
  std::uint64_t consumer_upkeep_steps() const { return upkeep_steps_; }

  // ---- Views and pattern matching
  OperatorView operator_view() const;
  // The operators `filter` accepts as nodes (node k is the k-th accepted, in operator order) and
  // an edge producer -> consumer weighted (tensor, input slot) for every input whose producer
  // was accepted too.
  OperatorView dependency_graph(const std::function<bool(OperatorIndex)>& filter) const;
  DiGraph<OperatorIndex, std::pair<TensorIndex, uint64_t>> operator_graph() const;
  TensorView tensor_view() const;
  PatternMatches match_pattern(const Pattern& pattern) const;

  // ---- Graph snapshots
  // Appends the graph as one cluster labelled `label` to the DAG log when the log is enabled,
  // then flushes it; never fails (write errors are dropped).
  void log_to_dag(std::string_view label) const;
  void log_dfg_to_dag() const { log_to_dag("DFG"); }

  // ---- Whole-graph check
  // Checks every tensor, the graph inputs and outputs, every live operator (through the installed
  // operator verifier) and the agreement of both indexes with the operators; throws a report on
  // the first failure ("graph output tensor {i} shouldn't have a valid buffer.", ...).
  void verify() const;

  // ---- Byte form
  // Consumes the graph into its message (graph_proxy.h); only the body travels. Errors:
  // ProxyError TryFromError naming the failing field ("tensors", "inputs", "outputs", "operators").
  proxy::dfg::Graph to_proxy() &&;
  // The encoded message of a copy of this graph. Errors: to_proxy's, wrapped once more as
  // TryFromError naming "crate :: proxy :: dfg :: Graph".
  std::vector<uint8_t> to_bytes() const;
  // The graph of a message (indexes by the bulk build); nothing is checked. Errors: ProxyError
  // TryFromError naming "tensors" or "operators".
  static Graph try_from_proxy(proxy::dfg::Graph&& message);
  // A graph from its message; indexes by the bulk build. Bytes come from outside, so every index
  // the body names is checked against its tensors and the whole graph is verified before it is
  // returned. Errors: ProxyError (decoding; conversions naming "crate :: proxy :: dfg :: Graph"),
  // "{where} names tensor {i}, which the graph does not hold", the verification report.
  static Graph from_bytes(std::span<const uint8_t> bytes);

 private:
  friend class OperatorRef;
  bool is_live(OperatorIndex op) const;
  bool is_graph_input(TensorIndex t) const;
  bool is_graph_output(TensorIndex t) const;
  void check_op(OperatorIndex op) const;
  void add_consumer_impl(TensorIndex t, OperatorIndex op, std::vector<OperatorIndex>& activate);
  void remove_consumer_impl(TensorIndex t, OperatorIndex op, std::vector<OperatorIndex>& retire);
  void run_activations(std::vector<OperatorIndex>& pending);
  void run_retirements(std::vector<OperatorIndex>& pending);
  void check_consumers_kept() const;

  bool consumers_deferred_ = false;
  std::uint64_t upkeep_steps_ = 0;
  ProducerIndex producers_;
  ConsumerIndex consumers_;
  TensorMap tensors_;
  std::vector<TensorIndex> inputs_;
  std::vector<TensorIndex> outputs_;
  std::vector<Operator> operators_;
  npu_utils::GraphvizLogger dag_writer_;
  std::vector<std::vector<uint64_t>> input_permutations_;  // by input position; shorter: the rest unpermuted
  std::vector<TensorIndex> released_;  // release_data's tensors, until the next prune_tensors
};

// The operator's inputs (resp. outputs), in order, whose tensors live in memory: buffer type
// Dram, Sram or none. Every index must be in the graph.
std::vector<TensorIndex> memory_inputs(const OperatorOption& option, const Graph& graph);
std::vector<TensorIndex> memory_outputs(const OperatorOption& option, const Graph& graph);

// A handle to one operator of a graph through which edits keep the indexes true.
class OperatorRef {
 public:
  OperatorRef(Graph& graph, OperatorIndex index) : graph_(&graph), index_(index) {}
  // The operator (bounds panic when the index is stale).
  const Operator& get() const { return graph_->operator_at(index_); }
  OperatorIndex index() const { return index_; }
  // Slot i reads b from now on. Errors: "invalid input index#{i}".
  void set_input(uint64_t slot, TensorIndex b);
  // Writes the operator's clipping bounds.
  void set_clipping(double min, double max);
  // Replaces the operator's name.
  void set_name(std::string name) { graph_->operators_.at(index_.index()).name = std::move(name); }

 private:
  Graph* graph_;
  OperatorIndex index_;
};

}  // namespace npu_ir
