// Tests of the dataflow graph: index upkeep, walk, edits, pruning, views and pattern matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "graph_fixture.h"
#include "npu_ir/graph.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

// Every test here runs with an accepting operator check.
class GraphTest : public ::testing::Test {
  testing::AcceptAllOperators accept_;
};

using testing::add;
using testing::dequantize;
using testing::sigmoid;
using testing::T;

// Consumer lists as sets, without empty lists: the incremental upkeep appends an operator once
// per tensor while the bulk build lists it once per slot, and removal may leave an empty list.
std::map<uint64_t, std::set<uint64_t>> consumer_sets(const Graph& g) {
  std::map<uint64_t, std::set<uint64_t>> out;
  for (const auto& [t, list] : g.consumer_index()) {
    if (list.empty()) continue;
    for (OperatorIndex op : list) out[t.value].insert(op.value);
  }
  return out;
}

std::map<uint64_t, uint64_t> producer_map(const Graph& g) {
  std::map<uint64_t, uint64_t> out;
  for (const auto& [t, op] : g.producer_index()) out[t.value] = op.value;
  return out;
}

void expect_indexes_match_rebuild(const Graph& g, const std::string& step) {
  Graph fresh(g.tensors(), g.inputs(), g.outputs(), g.operators());
  ASSERT_EQ(producer_map(g), producer_map(fresh)) << step;
  ASSERT_EQ(consumer_sets(g), consumer_sets(fresh)) << step;
}

// Operators upstream of tensor t through the current producers (t's producer included).
std::set<uint64_t> ancestors(const Graph& g, TensorIndex t) {
  std::set<uint64_t> seen;
  std::vector<TensorIndex> stack{t};
  while (!stack.empty()) {
    TensorIndex u = stack.back();
    stack.pop_back();
    auto p = g.producer_of(u);
    if (!p || !seen.insert(p->value).second) continue;
    for (TensorIndex v : g.operators()[p->index()].option.inputs()) stack.push_back(v);
  }
  return seen;
}

TEST_F(GraphTest, GraphIndexUpkeep_RandomEditsKeepIndexesEqualToAFreshRebuild) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Tensors 0-2 are graph inputs, 3-4 graph outputs that nothing ever reads.
    Graph g = testing::graph_with_tensors(5, {T(0), T(1), T(2)}, {T(3), T(4)});
    std::vector<TensorIndex> readable{T(0), T(1), T(2)};
    for (int step = 0; step < 80; ++step) {
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      int action = static_cast<int>(pick(11));
      if (action < 4) {
        // Append an operator reading existing tensors and writing a fresh one or an output.
        TensorIndex a = readable[pick(readable.size())], b = readable[pick(readable.size())];
        TensorIndex out = pick(4) == 0 ? T(3 + pick(2)) : g.add_tensor(Tensor());
        g.insert_unnamed_operator(pick(2) ? add(a, b, out) : sigmoid(a, out));
        if (out.value > 4) readable.push_back(out);
      } else if (action == 4) {
        // A second writer of an already written tensor, fed only by graph inputs (no cycle).
        std::vector<TensorIndex> written;
        for (const auto& [t, op] : g.producer_index()) written.push_back(t);
        if (written.empty()) continue;
        std::sort(written.begin(), written.end());
        g.insert_unnamed_operator(sigmoid(T(pick(3)), written[pick(written.size())]));
      } else if (action < 7) {
        // Move every read of a to b, unless that would close a cycle.
        TensorIndex a = readable[pick(readable.size())], b = readable[pick(readable.size())];
        std::set<uint64_t> up = ancestors(g, b);
        bool cycle = false;
        for (OperatorIndex e : g.consumers_of(a)) cycle = cycle || up.count(e.value);
        if (cycle) continue;
        g.replace_tensor_uses(a, b);
      } else if (action < 9) {
        // Rewire one input slot of one operator.
        if (g.operators().empty()) continue;
        OperatorIndex e(pick(g.operators().size()));
        TensorIndex b = readable[pick(readable.size())];
        if (ancestors(g, b).count(e.value)) continue;
        auto inputs = g.operators()[e.index()].option.inputs();
        g.operator_mut(e).set_input(pick(inputs.size()), b);
      } else if (action == 10) {
        // A fold into a producer: a new writer of a written tensor reads what its old writer's
        // producer reads, listed before the old writer retires (insert_operator_reads_first).
        std::vector<TensorIndex> written;
        for (const auto& [t, op] : g.producer_index()) written.push_back(t);
        if (written.empty()) continue;
        std::sort(written.begin(), written.end());
        const TensorIndex d = written[pick(written.size())];
        const Operator& old = g.operators()[g.producer_of(d)->index()];
        const TensorIndex above = old.option.inputs()[pick(old.option.inputs().size())];
        const auto p = g.producer_of(above);
        const std::vector<TensorIndex> from = p ? g.operators()[p->index()].option.inputs() : std::vector{above};
        g.insert_operator_reads_first(Operator(sigmoid(from[pick(from.size())], d)));
      } else {
        g.prune_operators();
        readable.erase(std::remove_if(readable.begin(), readable.end(),
                                      [&](TensorIndex t) { return !g.tensors().contains(t); }),
                       readable.end());
      }
      expect_indexes_match_rebuild(g, where);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

TEST_F(GraphTest, GraphIndexes_BulkBuildEdgeCases) {
  // op0 reads t0 twice and writes t1; op1 writes t2 that nobody reads; op2 and op3 both write t3.
  Graph g = testing::graph_with_tensors(5, {T(0)}, {T(1), T(3)});
  Graph built(g.tensors(), g.inputs(), g.outputs(),
              {Operator(add(T(0), T(0), T(1))), Operator(sigmoid(T(0), T(2))),
               Operator(sigmoid(T(0), T(3))), Operator(sigmoid(T(1), T(3)))});
  EXPECT_EQ(built.producer_of(T(2)), OperatorIndex(1));
  EXPECT_EQ(built.producer_of(T(3)), OperatorIndex(3));
  // op0 is listed once per slot; the dead op1 and the overwritten op2 are listed nowhere.
  EXPECT_EQ(built.consumers_of(T(0)), (std::vector<OperatorIndex>{OperatorIndex(0), OperatorIndex(0)}));
  EXPECT_EQ(built.consumers_of(T(1)), (std::vector<OperatorIndex>{OperatorIndex(3)}));
  // Depth-first from the last output: op3, then its input's producer op0.
  EXPECT_EQ(built.walk_from_outputs(), (std::vector<OperatorIndex>{OperatorIndex(3), OperatorIndex(0)}));

  // A graph output that is also a graph input: its writer is dead in the bulk build exactly as in
  // the upkeep after an insertion.
  Graph through = testing::graph_with_tensors(2, {T(0)}, {T(0)});
  through.insert_unnamed_operator(sigmoid(T(1), T(0)));
  EXPECT_TRUE(through.consumers_of(T(1)).empty());
  EXPECT_TRUE(through.walk_from_outputs().empty());
  expect_indexes_match_rebuild(through, "output that is also an input");

  Graph empty = testing::graph_with_tensors(1, {T(0)}, {T(0)});
  EXPECT_TRUE(empty.producer_index().empty());
  EXPECT_TRUE(empty.consumer_index().empty());
  EXPECT_TRUE(empty.walk_from_outputs().empty());
}

TEST_F(GraphTest, GraphIndexes_LookupErrors) {
  Graph g = testing::graph_with_tensors(2, {T(0)}, {T(1)});
  g.insert_unnamed_operator(sigmoid(T(0), T(1)));
  try {
    g.get_operator(OperatorIndex(1));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 1 but the index is OperatorIndex(1)");
  }
  try {
    g.get_tensor(T(9));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "no tensor exists for 9");
  }
  EXPECT_EQ(npu_utils::testing::error_of([&] { g.operator_mut(OperatorIndex(3)); }), "no operator#3 exists.");
  try {
    g.set_producer_name(T(0), "x");
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "no producer exists for tensor #0");
  }
}

TEST_F(GraphTest, GraphEdits_InsertionRegistersOnlyOnceLive) {
  Graph g = testing::graph_with_tensors(4, {T(0)}, {T(3)});
  OperatorIndex first = g.insert_unnamed_operator(sigmoid(T(0), T(1)));
  OperatorIndex second = g.insert_unnamed_operator(sigmoid(T(1), T(2)));
  EXPECT_EQ(first, OperatorIndex(0));
  EXPECT_EQ(second, OperatorIndex(1));
  // Nothing reads t2 yet: both operators are dead and listed nowhere.
  EXPECT_TRUE(g.consumers_of(T(0)).empty());
  EXPECT_TRUE(g.consumers_of(T(1)).empty());
  // Writing the output makes the chain live all the way up.
  g.insert_unnamed_operator(sigmoid(T(2), T(3)));
  EXPECT_EQ(g.consumers_of(T(1)), std::vector<OperatorIndex>{OperatorIndex(1)});
  EXPECT_EQ(g.consumers_of(T(0)), std::vector<OperatorIndex>{OperatorIndex(0)});
  // Moving the reads of t1 to the graph input retires op0 recursively.
  g.replace_tensor_uses(T(1), T(0));
  EXPECT_TRUE(g.consumers_of(T(1)).empty());
  EXPECT_EQ(g.consumers_of(T(0)), std::vector<OperatorIndex>{OperatorIndex(1)});
}

TEST_F(GraphTest, GraphEdits_ReplaceTensorUsesRewritesBothSlotsAndOnlyTheFirstOutput) {
  Graph g = testing::graph_with_tensors(4, {T(0)}, {T(1), T(1), T(3)});
  g.insert_unnamed_operator(sigmoid(T(0), T(1)));
  g.insert_unnamed_operator(add(T(1), T(1), T(3)));
  g.insert_unnamed_operator(sigmoid(T(0), T(2)));
  g.replace_tensor_uses(T(1), T(2));
  EXPECT_EQ(g.operators()[1].option.inputs(), (std::vector<TensorIndex>{T(2), T(2)}));
  EXPECT_EQ(g.outputs(), (std::vector<TensorIndex>{T(2), T(1), T(3)}));
  // t1 is still a graph output, so its producer stays registered.
  EXPECT_EQ(g.consumers_of(T(0)).size(), 2u);
  expect_indexes_match_rebuild(g, "after replace");
}

TEST_F(GraphTest, GraphEdits_DeferredConsumersGiveAPruneTheSameGraphWithoutWalkingTheChain) {
  // A chain x -> t1 -> ... -> tn of Sigmoids, with t2 also read by an Add (a list of two readers
  // that the upkeep reorders), rewritten as the quantization does: a copy of each writer writes a
  // fresh tensor, and a new operator writes the old tensor from it, retiring the old writer.
  constexpr uint64_t n = 64;
  auto build = [&] {
    Graph g = testing::graph_with_tensors(n + 2, {T(0)}, {T(n), T(n + 1)});
    for (uint64_t i = 1; i <= n; ++i) g.insert_unnamed_operator(sigmoid(T(i - 1), T(i)));
    g.insert_unnamed_operator(add(T(2), T(2), T(n + 1)));
    return g;
  };
  auto rewrite = [&](Graph& g) {
    for (uint64_t i = 1; i <= n; ++i) {
      const TensorIndex fresh = g.add_tensor(Tensor());
      g.insert_unnamed_operator(sigmoid(T(i - 1), fresh));
      g.insert_unnamed_operator(dequantize(fresh, T(i)));
    }
  };
  Graph kept = build();
  const uint64_t before = kept.consumer_upkeep_steps();
  rewrite(kept);
  const uint64_t kept_steps = kept.consumer_upkeep_steps() - before;
  kept.prune_operators();
  Graph deferred = build();
  const uint64_t start = deferred.consumer_upkeep_steps();
  {
    Graph::ConsumersDeferred scope(deferred);
    rewrite(deferred);
    EXPECT_THROW(deferred.consumers_of(T(1)), npu::Panic);
    EXPECT_THROW(deferred.replace_tensor_uses(T(1), T(0)), npu::Panic);
  }
  // Each retirement walked the chain above it and back: about n^2 steps, none when deferred.
  EXPECT_GT(kept_steps, n * n);
  EXPECT_EQ(deferred.consumer_upkeep_steps(), start);
  deferred.prune_operators();
  ASSERT_EQ(deferred.operators().size(), kept.operators().size());
  for (size_t i = 0; i < kept.operators().size(); ++i) {
    EXPECT_TRUE(deferred.operators()[i].option == kept.operators()[i].option) << i;
  }
  EXPECT_EQ(deferred.producer_index(), kept.producer_index());
  EXPECT_EQ(deferred.consumer_index(), kept.consumer_index());
  expect_indexes_match_rebuild(deferred, "after the prune");
}

TEST_F(GraphTest, GraphPruning_RemovesUnreachableAndPrecomputedOperators) {
  Graph g = testing::graph_with_tensors(5, {T(0)}, {T(2)});
  g.tensor_mut(T(3)) = testing::constant_tensor();
  g.insert_unnamed_operator(sigmoid(T(0), T(1)));      // feeds only op1
  g.insert_unnamed_operator(sigmoid(T(1), T(3)));      // its output already holds data
  g.insert_unnamed_operator(add(T(3), T(0), T(2)));    // writes the output
  g.insert_unnamed_operator(sigmoid(T(0), T(4)));      // unreachable
  EXPECT_EQ(g.prune_operators_with(false), 2u);
  ASSERT_EQ(g.operators().size(), 2u);
  // op0 survives this call (the walk reached it through the removed op1); the next removes it.
  EXPECT_EQ(g.operators()[0].option.inputs(), std::vector<TensorIndex>{T(0)});
  // The second call removes op0, then the tensors t1 and t4 that nothing refers to any more.
  EXPECT_EQ(g.prune_operators(), 2u);
  EXPECT_EQ(g.operators().size(), 1u);
  EXPECT_FALSE(g.tensors().contains(T(1)));
  EXPECT_TRUE(g.tensors().contains(T(3)));
}

// A released tensor counts as data for the next prune, which must then remove it: a folded chain
// goes as if its tensors had kept their data; one a kept operator reads is a broken invariant.
TEST_F(GraphTest, GraphPruning_ReleasedDataCountsAsHeldUntilThePrune) {
  // t1 (constant) -> op0 -> t2 -> op1 -> t3 -> add with the input t0 -> t4; t2 and t3 folded.
  auto folded_chain = [] {
    Graph g = testing::graph_with_tensors(5, {T(0)}, {T(4)});
    for (uint64_t t : {1, 2, 3}) g.tensor_mut(T(t)) = testing::constant_tensor();
    g.insert_unnamed_operator(sigmoid(T(1), T(2)));
    g.insert_unnamed_operator(sigmoid(T(2), T(3)));
    g.insert_unnamed_operator(add(T(3), T(0), T(4)));
    return g;
  };
  Graph held = folded_chain();
  EXPECT_EQ(held.prune_operators(), 2u);
  Graph released = folded_chain();
  released.release_data(T(1));
  released.release_data(T(2));
  EXPECT_FALSE(released.tensor(T(2)).has_data());
  EXPECT_EQ(released.prune_operators(), 2u);
  EXPECT_EQ(released.to_bytes(), held.to_bytes());
  ASSERT_EQ(released.operators().size(), 1u);

  Graph kept = folded_chain();
  kept.release_data(T(3));
  EXPECT_THROW(kept.prune_operators(), npu::Panic);
  EXPECT_THROW(folded_chain().release_data(T(0)), npu::Panic) << "no data to release";
}

TEST_F(GraphTest, GraphPruning_KeepNamedDequantizeAndGraphInputsAsOutputs) {
  Graph g = testing::graph_with_tensors(4, {T(0)}, {T(0)});
  g.insert_operator(Operator("kept", dequantize(T(0), T(1))));
  g.insert_unnamed_operator(dequantize(T(0), T(2)));
  g.insert_unnamed_operator(sigmoid(T(0), T(3)));
  EXPECT_EQ(g.prune_operators_with(true), 2u);
  ASSERT_EQ(g.operators().size(), 1u);
  EXPECT_EQ(g.operators()[0].name, "kept");
  EXPECT_EQ(g.prune_tensors(), 2u);  // t2 and t3; t1 is still written by the kept operator
  EXPECT_TRUE(g.tensors().contains(T(1)));
  EXPECT_EQ(g.prune_operators_with(false), 1u);
}

TEST_F(GraphTest, GraphViews_TensorAndOperatorViews) {
  Graph g = testing::graph_with_tensors(4, {T(0), T(1)}, {T(3)});
  g.insert_unnamed_operator(add(T(0), T(1), T(2)));
  g.insert_unnamed_operator(add(T(2), T(2), T(3)));
  TensorView tv = g.tensor_view();
  EXPECT_EQ(tv.graph.nodes.size(), 4u);
  ASSERT_EQ(tv.graph.edges.size(), 4u);
  EXPECT_EQ(tv.graph.edges[0].weight, (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(tv.graph.edges[1].weight, (std::pair<uint64_t, uint64_t>{1, 0}));
  OperatorView ov = g.operator_view();
  ASSERT_EQ(ov.graph.edges.size(), 2u);  // op1 reads t2 through two slots: parallel edges
  EXPECT_EQ(ov.graph.edges[1].weight.second, 1u);
}

TEST_F(GraphTest, GraphPatterns_ChainsRunUpstreamThroughInputZero) {
  // op0: sigmoid t0 -> t1; op1: dequantize t1 -> t2; op2: add(t0, t2) -> t3; op3: sigmoid t2 -> t4.
  Graph g = testing::graph_with_tensors(6, {T(0)}, {T(3), T(4), T(5)});
  g.insert_unnamed_operator(sigmoid(T(0), T(1)));
  g.insert_unnamed_operator(dequantize(T(1), T(2)));
  g.insert_unnamed_operator(add(T(0), T(2), T(3)));
  g.insert_unnamed_operator(sigmoid(T(2), T(4)));
  g.insert_unnamed_operator(sigmoid(T(4), T(5)));
  auto is_sigmoid = [](const Operator& op) { return op.option.is(OperatorKind::Sigmoid); };
  auto is_dequantize = [](const Operator& op) { return op.option.is_dequantize(); };
  auto any = [](const Operator&) { return true; };

  // [sigmoid, dequantize]: only op3 (op0 reads a graph input; op4 reads a sigmoid).
  auto m = g.match_pattern({is_sigmoid, is_dequantize}).collect();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], (std::vector<OperatorIndex>{OperatorIndex(3), OperatorIndex(1)}));
  // The add reads the dequantize only through input 1: no match.
  auto is_add = [](const Operator& op) { return op.option.is_add(); };
  EXPECT_TRUE(g.match_pattern({is_add, any}).collect().empty());
  // One test: every candidate, last in topological order first.
  auto all = g.match_pattern({is_sigmoid}).collect();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.front(), std::vector<OperatorIndex>{OperatorIndex(4)});
  EXPECT_EQ(all.back(), std::vector<OperatorIndex>{OperatorIndex(0)});
  EXPECT_TRUE(g.match_pattern({}).collect().empty());
}

TEST_F(GraphTest, GraphPatterns_CandidatesFollowTheOperatorGraphsTopologicalOrder) {
  // Random graphs with repeated inputs, second writers (a producer later in the list than its
  // readers) and rewired reads: the candidates of a pattern that accepts everything are the
  // operator view's topological order, and a first test nobody passes gives none.
  auto any = [](const Operator&) { return true; };
  auto none = [](const Operator&) { return false; };
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    Graph g = testing::graph_with_tensors(4, {T(0), T(1)}, {T(2), T(3)});
    std::vector<TensorIndex> readable{T(0), T(1)};
    for (int step = 0; step < 30; ++step) {
      TensorIndex a = readable[pick(readable.size())], b = pick(3) ? readable[pick(readable.size())] : a;
      const size_t action = pick(6);
      if (action == 0 && readable.size() > 2) {
        // A second writer of a written tensor, fed by a graph input.
        g.insert_unnamed_operator(sigmoid(T(pick(2)), readable[2 + pick(readable.size() - 2)]));
        continue;
      }
      TensorIndex out = action == 1 ? T(2 + pick(2)) : g.add_tensor(Tensor());
      g.insert_unnamed_operator(pick(2) ? add(a, b, out) : sigmoid(a, out));
      if (out.value > 3) readable.push_back(out);
    }
    std::vector<std::vector<OperatorIndex>> expected;
    for (size_t n : g.operator_graph().topological_order()) expected.push_back({OperatorIndex(n)});
    std::reverse(expected.begin(), expected.end());  // the last candidate comes first
    EXPECT_EQ(g.match_pattern({any}).collect(), expected) << "seed " << seed;
    EXPECT_TRUE(g.match_pattern({none, any}).collect().empty()) << "seed " << seed;
  }
}

TEST_F(GraphTest, GraphPatterns_NodeTestsAndTheirIndexBound) {
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    const auto kind = static_cast<OperatorKind>(k);
    EXPECT_EQ(is_not_dequantize(Operator("", OperatorOption::default_of(kind))), kind != OperatorKind::Dequantize)
        << kind_name(kind);
  }

  Graph g = testing::graph_with_tensors(3, {T(0)}, {T(2)});
  g.insert_unnamed_operator(dequantize(T(0), T(1)));
  g.insert_unnamed_operator(sigmoid(T(1), T(2)));
  const Pattern node{is_not_dequantize, [](const Operator&) -> bool { throw npu::Panic("only the first test runs"); }};
  EXPECT_FALSE(pattern_node_accepts(g, node, OperatorIndex(0)));
  EXPECT_TRUE(pattern_node_accepts(g, node, OperatorIndex(1)));
  // An index equal to the operator count names no operator.
  EXPECT_FALSE(pattern_node_accepts(g, node, OperatorIndex(2)));
  EXPECT_FALSE(pattern_node_accepts(g, node, OperatorIndex(UINT64_MAX)));
  EXPECT_THROW(pattern_node_accepts(g, {}, OperatorIndex(0)), npu::Panic);
}

}  // namespace
}  // namespace npu_ir
