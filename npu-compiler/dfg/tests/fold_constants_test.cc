// Constant folding: operators whose inputs hold data are computed on the host, chains in one run,
// and what cannot be computed is left as it was.
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace npu_compiler::dfg::testing
