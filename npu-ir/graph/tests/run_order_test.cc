// Run order, operator graph and operator-list helpers over small hand-built operator lists.
#include <gtest/gtest.h>

#include <limits>

#include "graph_fixture.h"
#include "npu_ir/run_order.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::TensorIndex;
using npu_utils::testing::error_of;

// An operator reading and writing the given tensors, in order.
Operator reads_writes(std::vector<uint64_t> in, std::vector<uint64_t> out) {
  // Mlir takes input and output lists of free length, so one kind can stand for sources, sinks and
  // readers of a repeated tensor. The numbers are bare indexes; no tensor map backs them.
  op::Mlir o;
  for (uint64_t t : in) o.inputs.push_back(TensorIndex(t));
  for (uint64_t t : out) o.outputs.push_back(TensorIndex(t));
  return Operator(OperatorOption(std::move(o)));
}

// Both operators are ready as soon as the tracker is built, and the one added last is handed out
// first: 1, then 0. Once both are out, finish() accepts the run.
TEST(RunOrderTracker, OperatorsWithoutInputsComeOutLastFirst) {
  const std::vector<Operator> ops = {reads_writes({}, {0}), reads_writes({}, {1})};
  RunOrderTracker tracker(ops);
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{1u});
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{0u});
  EXPECT_EQ(tracker.next_ready(), std::nullopt);
  tracker.finish();
}

// Handing out an operator does not complete its outputs. After operator 0 the tracker has nothing
// ready until the caller reports t0 through complete().
TEST(RunOrderTracker, ReleasesReadersAsTheirInputsComplete) {
  // 0 -> t0; 1: t0 -> t1; 2: (t0, t1) -> t2; 3: (t2, t2) -> t3; 4: t3 -> nothing.
  const std::vector<Operator> ops = {reads_writes({}, {0}), reads_writes({0}, {1}), reads_writes({0, 1}, {2}),
                                     reads_writes({2, 2}, {3}), reads_writes({3}, {})};
  RunOrderTracker tracker(ops);
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{0u});
  EXPECT_EQ(tracker.next_ready(), std::nullopt);
  // The rows share one tracker, so their order matters. Completing t0 releases operator 1 but not
  // operator 2, which still waits for t1.
  const struct {
    uint64_t tensor;
    bool released_any;
    std::optional<uint64_t> ready;
  } steps[] = {
      {0, true, 1},
      {1, true, 2},
      // One completion removes both listings of a tensor read twice.
      {2, true, 3},
      // A reader without outputs is released like any other.
      {3, true, 4},
      // Nobody reads tensor 7.
      {7, false, std::nullopt},
  };
  // The second next_ready() must be empty, which shows that the completion released no more than
  // the one operator in the row.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tensor);
    EXPECT_EQ(tracker.complete(TensorIndex(step.tensor)), step.released_any);
    EXPECT_EQ(tracker.next_ready(), step.ready);
    EXPECT_EQ(tracker.next_ready(), std::nullopt);
  }
  tracker.finish();
}

// Completing t0 releases operator 2 on top of operator 0, which was ready from the start, so they
// come out as 2, 0. Operator 1 has t0 but still lacks t9.
TEST(RunOrderTracker, RepeatedCompletionAndUnreachedOperatorsAreErrors) {
  // Operators 1 and 3 read the graph input t9, which nobody completes.
  const std::vector<Operator> ops = {reads_writes({}, {0}), reads_writes({0, 9}, {1}), reads_writes({0}, {2}),
                                     reads_writes({9}, {})};
  RunOrderTracker tracker(ops);
  EXPECT_TRUE(tracker.complete(TensorIndex(0)));
  // A tensor that has readers may be completed once; a repeat throws instead of returning false as
  // an unread tensor does.
  EXPECT_EQ(error_of([&] { tracker.complete(TensorIndex(0)); }), "tensor 0 completed twice");
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{2u});
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{0u});
  // The failed finish() leaves the tracker usable: completing t9 afterwards releases operators 1
  // and 3, which come out last first, and the second finish() passes.
  EXPECT_EQ(error_of([&] { tracker.finish(); }), "operators still waiting for their inputs: [1, 3]");
  EXPECT_TRUE(tracker.complete(TensorIndex(9)));
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{3u});
  EXPECT_EQ(tracker.next_ready(), std::optional<uint64_t>{1u});
  tracker.finish();
}

// The weight is the position in the reader's whole input list, counting inputs that give no edge.
// Operator 1 reads t0 after the graph input t5, so its edge from operator 0 has weight 1.
TEST(OperatorGraph, EdgesRunFromProducerToReaderWeightedByInputPosition) {
  // 0 -> t0; 1: (t5, t0) -> t1; 2: (t1, t0) -> t2. t5 is a graph input: no edge.
  const std::vector<Operator> ops = {reads_writes({}, {0}), reads_writes({5, 0}, {1}), reads_writes({1, 0}, {2})};
  const OperatorGraph g = OperatorGraph::from_operators(ops);
  EXPECT_EQ(g.graph.nodes, (std::vector<uint64_t>{0u, 1u, 2u}));
  std::vector<std::tuple<size_t, size_t, uint64_t>> edges;
  for (const auto& e : g.graph.edges) edges.emplace_back(e.from, e.to, e.weight);
  // Edges are expected reader by reader and, within a reader, in input order: operator 2 gets its
  // edge from 1 (t1, position 0) before the one from 0 (t0, position 1).
  EXPECT_EQ(edges, (std::vector<std::tuple<size_t, size_t, uint64_t>>{
                       std::make_tuple(0u, 1u, 1u), std::make_tuple(1u, 2u, 0u), std::make_tuple(0u, 2u, 1u)}));
  // Without producers there are no edges.
  const std::vector<Operator> sinks = {reads_writes({3}, {}), reads_writes({3, 4}, {})};
  EXPECT_TRUE(OperatorGraph::from_operators(sinks).graph.edges.empty());
  EXPECT_EQ(OperatorGraph::from_operators(sinks).graph.nodes.size(), 2u);
}

TEST(WalkFromOutputs, DepthFirstFromTheLastOutputLastInputFirst) {
  using testing::add;
  using testing::sigmoid;
  using testing::T;
  const testing::AcceptAllOperators accept;
  // In the diamond the walk goes from D to C, the producer of its last input, then on to A before
  // it returns to B, giving 3, 2, 0, 1. A comes before its reader B, so the walk is not a reversed
  // run order. An operator reached twice is listed once.
  const struct {
    const char* name;
    std::vector<OperatorOption> ops;
    std::vector<TensorIndex> outputs;
    std::vector<uint64_t> walk;
  } rows[] = {
      {"chain", {sigmoid(T(0), T(1)), sigmoid(T(1), T(2)), sigmoid(T(2), T(3))}, {T(3)}, {2, 1, 0}},
      // D reads B then C; B and C both read A.
      {"diamond", {sigmoid(T(0), T(1)), sigmoid(T(1), T(2)), sigmoid(T(1), T(3)), add(T(2), T(3), T(4))}, {T(4)},
       {3, 2, 0, 1}},
      {"two inputs", {sigmoid(T(0), T(1)), sigmoid(T(0), T(2)), add(T(1), T(2), T(3))}, {T(3)}, {2, 1, 0}},
      {"shared producer", {sigmoid(T(0), T(1))}, {T(1), T(1)}, {0}},
      {"outputs are inputs", {sigmoid(T(0), T(1))}, {T(0)}, {}},
      {"no outputs", {sigmoid(T(0), T(1))}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Five tensors cover T(0) to T(4), the highest index in the rows; a row with a larger index
    // needs a larger count here.
    Graph g = testing::graph_with_tensors(5, {T(0)}, row.outputs);
    for (const OperatorOption& o : row.ops) g.insert_unnamed_operator(o);
    std::vector<uint64_t> walk;
    for (OperatorIndex i : g.walk_from_outputs()) walk.push_back(i.value);
    EXPECT_EQ(walk, row.walk);
  }
}

// The result refers to the element in the caller's list, hence the comparison of addresses. Index
// 2 is the first one past the end of two operators.
TEST(OperatorList, TryGetReportsBothNumbers) {
  const std::vector<Operator> ops = {reads_writes({}, {0}), reads_writes({0}, {1})};
  EXPECT_EQ(&operators_try_get(ops, 1), &ops[1]);
  EXPECT_EQ(error_of([&] { operators_try_get(ops, 2); }), "index out of bounds: the len is 2 but the index is 2");
}

TEST(AbsDeviationSum, SumsDistancesFromTheZeroPoint) {
  std::vector<int8_t> data = {-128, 127, 0, 5};
  const npu_utils::NdView<const int8_t> pair(data.data(), {2});
  // Every other element, backwards: 5, 127.
  const npu_utils::NdView<const int8_t> strided(data.data() + 3, {2}, {-2});
  // Each sum is the start value plus the distances from the zero point. For the pair (-128, 127)
  // and zero point 5 that is 10 + 133 + 122. Zero point -200 lies outside int8 and gives distances
  // up to 327, so the differences need a wider type than the data.
  const struct {
    const npu_utils::NdView<const int8_t>& view;
    int32_t zero_point;
    uint64_t start, sum;
  } rows[] = {
      {pair, 0, 0, 255},
      {pair, 5, 10, 133 + 122 + 10},
      {pair, -200, 0, 72 + 327},
      {strided, 0, 1, 133},
      {strided, 127, 0, 122},
  };
  for (const auto& row : rows) EXPECT_EQ(abs_deviation_sum(row.view, row.zero_point, row.start), row.sum);
  // The distances add up to 255, which is 55 more than the room left above the start value, so the
  // sum must panic instead of wrapping round.
  EXPECT_THROW(abs_deviation_sum(pair, 0, std::numeric_limits<uint64_t>::max() - 200), npu::Panic);
}

}  // namespace
}  // namespace npu_ir
