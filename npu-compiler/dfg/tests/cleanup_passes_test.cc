// Tests of the cleanup passes: redundancy removal, operator and buffer deduplication.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/buffer_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/redundancy_remover.h"
#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;

// ---- Redundancy removal

TEST(RedundancyRemover, ReshapeChainsReadTheirFirstInput) {
  // x -> r1 -> r2 -> r3 -> y, with r1's output also read by a Sigmoid when `shared`.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::sizes({2, 6}));
    const TensorIndex t1 = b.tensor(GraphBuilder::sizes({12}));
    const TensorIndex t2 = b.tensor(GraphBuilder::sizes({3, 4}));
    const TensorIndex y = b.tensor(GraphBuilder::sizes({4, 3}));
    const TensorIndex s = b.tensor(GraphBuilder::sizes({12}));
    b.inputs = {x};
    b.outputs = {y};
    if (shared) b.outputs.push_back(s);
    Graph g = b.build();
    g.insert_operator(Operator("r1", op::Reshape{x, t1}));
    g.insert_operator(Operator("r2", op::Reshape{t1, t2}));
    g.insert_operator(Operator("r3", op::Reshape{t2, y}));
    if (shared) g.insert_operator(Operator("sig", op::Sigmoid{t1, s}));
    redundancy_remover(RedundancyRemover{is_reshape_operator, true}, g);
    EXPECT_NO_THROW(g.verify());
    const auto reshapes = operators_of(g, OperatorKind::Reshape);
    ASSERT_EQ(reshapes.size(), shared ? 2u : 1u);
    EXPECT_EQ(reshapes.back()->name, "r3");
    EXPECT_EQ(reshapes.back()->option.first_input(), x);
  }
}

TEST(RedundancyRemover, InterruptedChainIsLeftAlone) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({2, 6}));
  const TensorIndex t1 = b.tensor(GraphBuilder::sizes({12}));
  const TensorIndex t2 = b.tensor(GraphBuilder::sizes({12}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({3, 4}));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("r1", op::Reshape{x, t1}));
  g.insert_operator(Operator("sig", op::Sigmoid{t1, t2}));
  g.insert_operator(Operator("r2", op::Reshape{t2, y}));
  redundancy_remover(RedundancyRemover{is_reshape_operator, true}, g);
  EXPECT_EQ(g.operators().size(), 3u);
  EXPECT_EQ(operators_of(g, OperatorKind::Reshape)[1]->option.first_input(), t2);
}

// ---- Operator deduplication

TEST(OperatorDeduplicator, SameComputationOnOneInputIsMerged) {
  struct Row {
    const char* name;
    ElementType second_type;
    bool merged;
  } rows[] = {
      {"equal outputs", int8(-1, 1), true},
      {"outputs differ in quantization", int8(-2, 2), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::sizes({8}), int8(-4, 4));
    const TensorIndex a = b.tensor(GraphBuilder::sizes({8}), int8(-1, 1));
    const TensorIndex c = b.tensor(GraphBuilder::sizes({8}), row.second_type);
    const TensorIndex d = b.tensor(GraphBuilder::sizes({8}), row.second_type);
    b.inputs = {x};
    b.outputs = {a, d, c};
    Graph g = b.build();
    const npu_ir_common::Clipping none{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    g.insert_operator(Operator("rq1", op::Requantize{x, a, none}));
    g.insert_operator(Operator("rq2", op::Requantize{x, c, none}));
    g.insert_operator(Operator("rq3", op::Requantize{c, d, none}));
    operator_deduplicator(PassSettings{false}, g);
    EXPECT_NO_THROW(g.verify());
    // The duplicate's reader and the graph output move to the kept output.
    EXPECT_EQ(g.operators()[2].option.first_input(), row.merged ? a : c);
    EXPECT_EQ(g.outputs()[2], row.merged ? a : c);
    EXPECT_EQ(g.operators().size(), 3u);  // nothing pruned
  }
}

TEST(OperatorDeduplicator, ComparesOnlyReadersThatMayComputeTheSame) {
  // x read by `distinct` Adds of their own constants and by `same` Sigmoids; with `sibling`, two
  // Adds read x and one Sigmoid's output each, and become duplicates once the Sigmoids are merged.
  struct Row {
    const char* name;
    int distinct, same;
    bool sibling;
    std::uint64_t compared;
    std::size_t outputs_left;  // distinct graph outputs after the pass
  } rows[] = {
      {"distinct readers are not compared", 64, 0, false, 0, 64},
      {"equal readers are compared with the first", 8, 4, false, 3, 9},
      // The Sigmoids are compared, then the two Adds, once the merge has moved the second onto the
      // first Sigmoid's output.
      {"a reader of a merged sibling is merged too", 8, 2, true, 2, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
    b.inputs = {x};
    std::vector<Operator> ops;
    for (int i = 0; i < row.distinct; ++i) {
      const TensorIndex k = b.tensor(GraphBuilder::sizes({4}), {}, std::vector<double>(4, i));
      const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
      b.outputs.push_back(y);
      ops.emplace_back("add" + std::to_string(i), op::Add{x, k, y});
    }
    std::vector<TensorIndex> sig;
    for (int i = 0; i < row.same; ++i) {
      sig.push_back(b.tensor(GraphBuilder::sizes({4})));
      b.outputs.push_back(sig.back());
      ops.emplace_back("sig" + std::to_string(i), op::Sigmoid{x, sig.back()});
    }
    if (row.sibling) {
      for (int i = 0; i < 2; ++i) {
        const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
        b.outputs.push_back(y);
        ops.emplace_back("both" + std::to_string(i), op::Add{x, sig[i], y});
      }
    }
    Graph g = b.build();
    for (Operator& op : ops) g.insert_operator(std::move(op));
    const std::uint64_t before = operator_deduplicator_comparisons();
    operator_deduplicator(PassSettings{false}, g);
    EXPECT_EQ(operator_deduplicator_comparisons() - before, row.compared);
    EXPECT_NO_THROW(g.verify());
    const std::set<TensorIndex> left(g.outputs().begin(), g.outputs().end());
    EXPECT_EQ(left.size(), row.outputs_left);
  }
}

TEST(OperatorDeduplicator, AChainOfAddsOfOneConstantComparesNoReaders) {
  // x -> Add(k) -> ... -> y: every Add reads k and the one before it, so each reader reads another
  // reader's output; none computes what another does.
  constexpr int n = 200;
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex k = b.tensor(GraphBuilder::sizes({4}), {}, std::vector<double>(4, 1));
  std::vector<Operator> ops;
  TensorIndex prev = x;
  for (int i = 0; i < n; ++i) {
    const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
    ops.emplace_back("add" + std::to_string(i), op::Add{prev, k, y});
    prev = y;
  }
  b.inputs = {x};
  b.outputs = {prev};
  Graph g = b.build();
  for (Operator& op : ops) g.insert_operator(std::move(op));
  const std::uint64_t before = operator_deduplicator_comparisons();
  operator_deduplicator(PassSettings{true}, g);
  EXPECT_EQ(operator_deduplicator_comparisons() - before, 0u);
  EXPECT_EQ(g.operator_count(), static_cast<std::size_t>(n));
  EXPECT_NO_THROW(g.verify());
}

// ---- Buffer deduplication

TEST(BufferDeduplicator, EqualUnreadConstantsShareTheFirst) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex k1 = b.tensor(GraphBuilder::sizes({4}), {}, std::vector<double>{1, 2, 3, 4});
  const TensorIndex k2 = b.tensor(GraphBuilder::sizes({4}), {}, std::vector<double>{1, 2, 3, 4});
  const TensorIndex q1 = b.tensor(GraphBuilder::sizes({4}), int8(-4, 4), std::vector<double>{1, 2, 3, 4});
  const TensorIndex q2 = b.tensor(GraphBuilder::sizes({4}), int8(-4, 4.5), std::vector<double>{1, 2, 3, 4});
  const TensorIndex read = b.tensor(GraphBuilder::sizes({4}), {}, std::vector<double>{1, 2, 3, 4});
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
  b.inputs = {x};
  // Constants as graph outputs (which the whole-graph check refuses) make the sharing visible
  // without low-level readers.
  b.outputs = {y, k2, q2};
  Graph g = b.build();
  g.insert_operator(Operator("add", op::Add{x, read, y}));
  // A constant read as an ordinary operand is no candidate.
  EXPECT_EQ(dedup_candidates(g), (std::vector<TensorIndex>{k1, k2, q1, q2}));
  buffer_deduplicator(PassSettings{false}, g);
  EXPECT_EQ(g.outputs(), (std::vector<TensorIndex>{y, k1, q2}));
  EXPECT_EQ(g.operators()[0].option.input(1), read);
  EXPECT_TRUE(g.tensors().contains(k2));  // kept without prune
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer
