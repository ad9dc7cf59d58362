// Constant folding: operators whose inputs hold data are computed on the host, chains in one run,
// and what cannot be computed is left as it was.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dfg_fixture.h"

namespace npu_compiler::dfg::testing {
namespace {

namespace op = npu_ir::op;
using npu_ir::OperatorIndex;

// w (constant) -> Reshape -> Quantize -> r ; x (graph input) -> Reshape -> y (graph output);
// a constant whose Reshape output does not fit -> bad.
struct Fixture {
  GraphBuilder b;
  TensorIndex w, w2, r, x, y, c, bad, out;
  Fixture() {
    w = b.tensor(GraphBuilder::sizes({2, 3}), {}, std::vector<double>{-1, -0.5, 0, 0.25, 0.5, 1});
    w2 = b.tensor(GraphBuilder::sizes({3, 2}));
    r = b.tensor(GraphBuilder::sizes({3, 2}), int8(-1, 1));
    x = b.tensor(GraphBuilder::sizes({4}));
    y = b.tensor(GraphBuilder::sizes({2, 2}));
    c = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{1, 2});
    bad = b.tensor(GraphBuilder::sizes({3}));
    out = b.tensor(GraphBuilder::sizes({2}));
    b.inputs = {x};
    b.outputs = {y, out};
  }
  Graph build() {
    return b.build({Operator(op::Reshape{w, w2}), Operator(op::Quantize{w2, r}), Operator(op::Reshape{x, y}),
                    Operator(op::Reshape{c, bad}), Operator(op::Reshape{c, out})});
  }
};

TEST(FoldConstants, ComputesConstantChainsAndLeavesTheRest) {
  Fixture f;
  Graph g = f.build();
  reifier::optimizer::fold_constants({.prune = false}, g);
  EXPECT_EQ(g.operator_count(), 5u);
  EXPECT_TRUE(g.tensor(f.w2).has_data());
  ASSERT_TRUE(g.tensor(f.r).has_data());
  const std::vector<double> q = values_of(g, f.r);
  EXPECT_NEAR(q.front(), -1.0, 1.0 / 127);
  EXPECT_NEAR(q.back(), 1.0, 1.0 / 127);
  EXPECT_FALSE(g.tensor(f.y).has_data()) << "fed by a graph input";
  // A result that does not fit its tensor is not kept: the tensor is as it was.
  EXPECT_TRUE(g.tensor(f.bad).buffer().empty());
  // A graph output stays computed by the graph.
  EXPECT_FALSE(g.tensor(f.out).has_data());
}

TEST(FoldConstants, PruningRemovesTheFoldedOperators) {
  Fixture f;
  Graph g = f.build();
  reifier::optimizer::fold_constants({.prune = true}, g);
  for (const Operator& o : g.operators()) {
    EXPECT_FALSE(o.option.is(OperatorKind::Quantize)) << "the folded chain is gone";
  }
  EXPECT_FALSE(operators_of(g, OperatorKind::Reshape).empty()) << "the operators the outputs need stay";
}

// The prune that ends the fold finds the graph it found when every folded tensor kept its data
// to the end: what it keeps and removes, and the bytes it leaves.
TEST(FoldConstants, PruningGivesTheGraphOfAPruneAfterTheWholeFold) {
  Fixture f;
  Graph whole = f.build();
  reifier::optimizer::fold_constants({.prune = false}, whole);
  whole.prune_operators();
  Graph pruned = f.build();
  reifier::optimizer::fold_constants({.prune = true}, pruned);
  EXPECT_EQ(pruned.to_bytes(), whole.to_bytes());
}

// A weight the fold transposes through a Reshape whose output shares its bytes (as a MatMul's
// weight becomes a convolution's filter) is freed once the transpose is computed, while the folded
// operators are all still there; the graph left is the one of a prune after the whole fold.
TEST(FoldConstants, AFoldedOriginalIsFreedDuringTheFold) {
  GraphBuilder b;
  const TensorIndex w = b.tensor(GraphBuilder::sizes({2, 3}));
  const TensorIndex m = b.tensor(GraphBuilder::sizes({3, 2}));
  const TensorIndex wt = b.tensor(GraphBuilder::sizes({2, 3}));
  const TensorIndex x = b.tensor(GraphBuilder::sizes({2, 3}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({2, 3}));
  b.inputs = {x};
  b.outputs = {y};
  auto build = [&](std::shared_ptr<const std::vector<float>> values, std::shared_ptr<const void> owner) {
    Graph g = b.build({Operator(op::Reshape{w, m}), Operator(op::Permute{m, {1, 0}, wt}),
                       Operator(op::Mul{x, wt, y})});
    g.tensor_mut(w).set_buffer(npu_ir_common::Buffer::from_owner(
        reinterpret_cast<const std::uint8_t*>(values->data()), values->size() * sizeof(float), std::move(owner)));
    return g;
  };
  const auto values = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
  Graph whole = build(values, values);
  reifier::optimizer::fold_constants({.prune = false}, whole);
  ASSERT_EQ(whole.tensor(m).buffer().storage().owner(), values) << "the Reshape's output shares the weight's bytes";
  whole.prune_operators();
  ASSERT_EQ(whole.operator_count(), 1u);

  // The owner's last holder says how many operators the graph had when it let go.
  std::optional<std::size_t> operators_when_freed;
  const Graph* probe = nullptr;
  Graph g = build(values, std::shared_ptr<const void>(values.get(), [values, &probe, &operators_when_freed](const void*) {
                    operators_when_freed = probe != nullptr ? probe->operator_count() : 0;
                  }));
  probe = &g;
  reifier::optimizer::fold_constants({.prune = true}, g);
  probe = nullptr;
  EXPECT_EQ(operators_when_freed, 3u) << "freed before the prune";
  EXPECT_EQ(g.to_bytes(), whole.to_bytes());
}

}  // namespace
}  // namespace npu_compiler::dfg::testing
