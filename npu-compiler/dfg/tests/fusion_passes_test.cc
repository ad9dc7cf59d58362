// Tests of the fusion passes: SiLU, reduce-Lp, layer normalization, pad fusion and the vector
// optimizer; every rewritten graph passes the whole-graph check.
#include <gtest/gtest.h>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_layer_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_pad.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_reduce_lp.h"
#include "npu_compiler/dfg/reifier/optimizer/silu_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/vector_optimizer.h"
#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;
using npu_ir_common::AxisIndex;
using npu_ir_common::PadValue;

// Builds small graphs by hand, runs a single pass on each in place, and compares the operators
// that are left. A builder lays out the tensors first, and operators are inserted afterwards in
// data-flow order, producers before readers. Rows that must be rewritten are checked for the new
// operator's wiring, while the others must still hold an operator the rewrite would have replaced.
// The setting below goes to every pass here and lets it drop operators whose results are no longer
// used, which is why the tests can expect exact operator counts.
constexpr PassSettings kPrune{true};

// ---- SiLU

TEST(SiluOptimizer, MulOfSigmoidAndItsInputBecomesSilu) {
  // OtherOperand multiplies the sigmoid by an unrelated tensor and BothSigmoid squares it. Neither
  // is x * sigmoid(x), so both must be left alone. The two fusing forms differ only in operand
  // order.
  enum Form { SigmoidLhs, SigmoidRhs, OtherOperand, BothSigmoid };
  struct Row {
    Form form;
    bool fused;
  } rows[] = {{SigmoidLhs, true}, {SigmoidRhs, true}, {OtherOperand, false}, {BothSigmoid, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
    const TensorIndex y = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
    const TensorIndex s = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
    const TensorIndex out = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
    // y is a graph input in every row although only OtherOperand reads it, so the rows share one
    // tensor layout.
    b.inputs = {x, y};
    b.outputs = {out};
    Graph g = b.build();
    g.insert_operator(Operator("sig", op::Sigmoid{x, s}));
    const TensorIndex lhs = row.form == SigmoidRhs ? x : s;
    // SigmoidLhs is the final fallback and gives Mul(s, x). The other forms give Mul(x, s), Mul(s,
    // y) and Mul(s, s).
    const TensorIndex rhs = row.form == SigmoidRhs ? s : row.form == OtherOperand ? y : row.form == BothSigmoid ? s : x;
    g.insert_operator(Operator("mul", op::Mul{lhs, rhs, out}));
    silu_optimizer(kPrune, g);
    EXPECT_NO_THROW(g.verify());
    const auto silus = operators_of(g, OperatorKind::Silu);
    if (!row.fused) {
      EXPECT_TRUE(silus.empty());
      EXPECT_EQ(operators_of(g, OperatorKind::Mul).size(), 1u);
      continue;
    }
    // Fatal on a mismatch, because silus[0] is dereferenced right after.
    ASSERT_EQ(silus.size(), 1u);
    EXPECT_EQ(silus[0]->option.first_input(), x);
    EXPECT_EQ(silus[0]->option.first_output(), out);
    EXPECT_TRUE(operators_of(g, OperatorKind::Mul).empty());
    // The Mul was the sigmoid's only reader and s is not a graph output here, so pruning can
    // remove the sigmoid as well.
    EXPECT_TRUE(operators_of(g, OperatorKind::Sigmoid).empty());
  }
}

TEST(SiluOptimizer, SigmoidReadElsewhereSurvivesPruning) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
  const TensorIndex s = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
  const TensorIndex out = b.tensor(GraphBuilder::dims({1, 4, 2, 2}));
  b.inputs = {x};
  // Listing s as an output gives the sigmoid a use besides the Mul. The Mul still becomes a Silu,
  // but dropping the sigmoid too would leave the output s without a producer.
  b.outputs = {out, s};
  Graph g = b.build();
  g.insert_operator(Operator("sig", op::Sigmoid{x, s}));
  g.insert_operator(Operator("mul", op::Mul{x, s, out}));
  silu_optimizer(kPrune, g);
  EXPECT_EQ(operators_of(g, OperatorKind::Silu).size(), 1u);
  EXPECT_EQ(operators_of(g, OperatorKind::Sigmoid).size(), 1u);
  EXPECT_TRUE(operators_of(g, OperatorKind::Mul).empty());
  EXPECT_NO_THROW(g.verify());
}

// ---- Reduce-Lp

// x -> [Abs] -> Pow(inner) -> ReduceSum(axes) -> Pow(outer) -> y over [1, 4, 3, 3]; the powers are
// one-element constants unless `power_from_input`.
Graph lp_chain(double inner, double outer, std::vector<AxisIndex> axes, bool with_abs = true,
               bool power_from_input = false) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 4, 3, 3}));
  const TensorIndex a = b.tensor(GraphBuilder::dims({1, 4, 3, 3}));
  // With nullopt the tensor carries no constant data and `inner` goes unused. It then has to be
  // listed as a graph input below, since no operator produces it.
  const TensorIndex pi = b.tensor(GraphBuilder::sizes({1}), {}, power_from_input ? std::nullopt : std::optional(std::vector{inner}));
  const TensorIndex p = b.tensor(GraphBuilder::dims({1, 4, 3, 3}));
  std::vector<uint64_t> reduced{1, 4, 3, 3};
  // Reduced axes stay with size 1, so axis 1 gives [1, 1, 3, 3] and axes 2 and 3 give [1, 4, 1,
  // 1].
  for (AxisIndex ax : axes) reduced[ax.to_index()] = 1;
  const TensorIndex s = b.tensor(GraphBuilder::dims(reduced));
  const TensorIndex po = b.tensor(GraphBuilder::sizes({1}), {}, std::vector{outer});
  const TensorIndex y = b.tensor(GraphBuilder::dims(reduced));
  b.inputs = {x};
  if (power_from_input) b.inputs.push_back(pi);
  b.outputs = {y};
  Graph g = b.build();
  if (with_abs) g.insert_operator(Operator("abs", op::Abs{x, a}));
  // Without the Abs the power reads x directly, and tensor a is left with neither a producer nor a
  // reader.
  g.insert_operator(Operator("p0", op::Pow{with_abs ? a : x, pi, p}));
  g.insert_operator(Operator("sum", op::ReduceSum{p, s, axes}));
  g.insert_operator(Operator("p1", op::Pow{s, po, y}));
  return g;
}

TEST(FuseReduceLp, ChainsBecomeReduceL1OrReduceL2) {
  const std::vector<AxisIndex> one_axis{AxisIndex(1)};
  // Each row owns a graph built before the loop starts, and the pass rewrites it there, so the
  // loop takes rows by non-const reference. The two near-miss rows bracket the tolerance on the
  // inner power: 2/127 is about 0.0157, so an error of 0.01 is accepted and one of 0.02 is not.
  struct Row {
    const char* name;
    Graph graph;
    // Empty where the chain must stay. That includes the row without Abs, even though squaring
    // makes the sign irrelevant: the pass is expected to match the full chain only.
    std::optional<OperatorKind> fused;
  } rows[] = {
      {"p=2", lp_chain(2, 0.5, one_axis), OperatorKind::ReduceL2},
      {"p=1", lp_chain(1, 1, one_axis), OperatorKind::ReduceL1},
      {"inner 2.01 within 2/127", lp_chain(2.01, 0.5, one_axis), OperatorKind::ReduceL2},
      {"inner 2.02 outside", lp_chain(2.02, 0.5, one_axis), std::nullopt},
      {"p=3", lp_chain(3, 1.0 / 3, one_axis), std::nullopt},
      {"two axes", lp_chain(2, 0.5, {AxisIndex(2), AxisIndex(3)}), std::nullopt},
      {"no Abs", lp_chain(2, 0.5, one_axis, false), std::nullopt},
      {"power from a graph input", lp_chain(2, 0.5, one_axis, true, true), std::nullopt},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph& g = row.graph;
    fuse_reduce_lp(kPrune, g);
    EXPECT_NO_THROW(g.verify());
    if (!row.fused) {
      // Both powers are still there when nothing was fused. Counting them works for each refused
      // row, whether or not it has an Abs and wherever the inner power comes from.
      EXPECT_EQ(operators_of(g, OperatorKind::Pow).size(), 2u);
      continue;
    }
    // The whole chain, Abs included, must collapse into one operator. This also guards the
    // indexing on the next line.
    ASSERT_EQ(g.operators().size(), 1u);
    const Operator& r = g.operators()[0];
    EXPECT_TRUE(r.option.is(*row.fused));
    // The fused operator has to read x itself, not the output of the removed Abs.
    EXPECT_EQ(r.option.first_input(), g.inputs()[0]);
    EXPECT_EQ(r.option.first_output(), g.outputs()[0]);
  }
}

// ---- Layer normalization

// mu = Mean(x, average_axes); d = x - mu; y = d / Sqrt(Mean(d^p, variance_axes) + eps) over
// x [1, 2, 3, 4]. The means keep their axes (size 1).
Graph layer_norm_chain(std::vector<uint64_t> average_axes, std::vector<uint64_t> variance_axes, double p) {
  const std::vector<uint64_t> sizes{1, 2, 3, 4};
  // Sets each listed axis to size 1 and ignores the order of the list, so {3, 2} and {2, 3} both
  // give [1, 2, 1, 1].
  auto reduced = [&](const std::vector<uint64_t>& axes) {
    std::vector<uint64_t> s = sizes;
    for (uint64_t a : axes) s[a] = 1;
    return s;
  };
  // Keeps the order of the list, unlike the shape helper above. The two means can therefore carry
  // the same axes written in different orders.
  auto axis_list = [](const std::vector<uint64_t>& axes) {
    std::vector<AxisIndex> out;
    for (uint64_t a : axes) out.push_back(AxisIndex(static_cast<uint8_t>(a)));
    return out;
  };
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims(sizes));
  const TensorIndex mu = b.tensor(GraphBuilder::dims(reduced(average_axes)));
  const TensorIndex d = b.tensor(GraphBuilder::dims(sizes));
  const TensorIndex pw = b.tensor(GraphBuilder::sizes({1}), {}, std::vector{p});
  const TensorIndex sq = b.tensor(GraphBuilder::dims(sizes));
  const TensorIndex v = b.tensor(GraphBuilder::dims(reduced(variance_axes)));
  const TensorIndex eps = b.tensor(GraphBuilder::sizes({1}), {}, std::vector{1e-5});
  const TensorIndex ve = b.tensor(GraphBuilder::dims(reduced(variance_axes)));
  const TensorIndex sd = b.tensor(GraphBuilder::dims(reduced(variance_axes)));
  const TensorIndex y = b.tensor(GraphBuilder::dims(sizes));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  // Infinite bounds mean that the means clamp nothing.
  const npu_ir_common::Clipping none{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  g.insert_operator(Operator("mu", op::Mean{x, mu, axis_list(average_axes), none}));
  g.insert_operator(Operator("d", op::Sub{x, mu, d}));
  // d has two readers, this power and the final division, so the chain forks here and joins again
  // at the Div.
  g.insert_operator(Operator("sq", op::Pow{d, pw, sq}));
  g.insert_operator(Operator("v", op::Mean{sq, v, axis_list(variance_axes), none}));
  g.insert_operator(Operator("ve", op::Add{v, eps, ve}));
  g.insert_operator(Operator("sd", op::Sqrt{ve, sd}));
  g.insert_operator(Operator("y", op::Div{d, sd, y}));
  return g;
}

TEST(FuseLayerNormalization, TrailingMeansWithSquareFuse) {
  struct Row {
    const char* name;
    std::vector<uint64_t> average, variance;
    double p;
    // The first normalized axis, or empty when the chain must stay. The means over {3, 2} and {2,
    // 3} cover the last two of four axes, so the axis is 2, and {3} gives 3. The set {1, 3} skips
    // axis 2, so no single starting axis describes it. The exponent rows accept 2.015 and 1.99 but
    // refuse 2.02 and 1.98.
    std::optional<uint64_t> axis;
  } rows[] = {
      {"[3,2] and [2,3]", {3, 2}, {2, 3}, 2.0, 2},
      {"last axis", {3}, {3}, 2.0, 3},
      {"p 2.015", {3, 2}, {2, 3}, 2.015, 2},
      {"p 1.99", {3}, {3}, 1.99, 3},
      {"p 2.02", {3, 2}, {2, 3}, 2.02, std::nullopt},
      {"p 1.98", {3}, {3}, 1.98, std::nullopt},
      {"not trailing [1,3]", {1, 3}, {1, 3}, 2.0, std::nullopt},
      {"different sets", {3}, {2, 3}, 2.0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph g = layer_norm_chain(row.average, row.variance, row.p);
    fuse_layer_normalization(kPrune, g);
    EXPECT_NO_THROW(g.verify());
    const auto ln = operators_of(g, OperatorKind::LayerNormalization);
    if (!row.axis) {
      EXPECT_TRUE(ln.empty());
      // The Div is the last operator of the chain, and its presence shows that y is still computed
      // the long way.
      EXPECT_EQ(operators_of(g, OperatorKind::Div).size(), 1u);
      continue;
    }
    ASSERT_EQ(ln.size(), 1u);
    ASSERT_EQ(g.operators().size(), 1u);
    const auto& o = *ln[0]->option.get_if<op::LayerNormalization>();
    EXPECT_EQ(o.axis, *row.axis);
    // Compared exactly with the float nearest to 1e-5, not with the double literal the chain was
    // built from.
    EXPECT_EQ(o.epsilon, 1e-5f);
    EXPECT_EQ(o.input, g.inputs()[0]);
    // The chain has no learned scale or shift, so the fused operator gets neutral ones: a single 1
    // to multiply by and a single 0 to add.
    EXPECT_EQ(values_of(g, o.scale), std::vector<double>{1.0});
    EXPECT_EQ(values_of(g, o.bias), std::vector<double>{0.0});
  }
}

// ---- Pad fusion

// x [1, 30, 30, 8] NHWC -> Pad(amounts, value) -> pool.
Graph pad_pool(std::vector<npu_ir::UsizePair> amounts, PadValue value, bool max_pool, PadValue pool_value) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(npu_ir_common::TensorShape::from_four_sizes(1, 30, 30, 8));
  // Amounts are (before, after) pairs in axis order, with height at 1 and width at 2. Pairs {1, 2}
  // and {3, 4} turn 30 x 30 into 33 x 37.
  const uint64_t h = 30 + amounts[1].first + amounts[1].second, w = 30 + amounts[2].first + amounts[2].second;
  const TensorIndex p = b.tensor(npu_ir_common::TensorShape::from_four_sizes(1 + amounts[0].first + amounts[0].second, h, w,
                                                                           8 + amounts[3].first + amounts[3].second));
  // A 2 x 2 window moving by 1 with no padding of its own shortens height and width by one, here
  // from 33 x 37 to 32 x 36.
  const TensorIndex y = b.tensor(npu_ir_common::TensorShape::from_four_sizes(1 + amounts[0].first + amounts[0].second, h - 1, w - 1,
                                                                           8 + amounts[3].first + amounts[3].second));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("pad", op::Pad{x, p, amounts, value}));
  const npu_ir_common::Clipping none{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  if (max_pool) {
    g.insert_operator(Operator("pool", op::MaxPool2d{p, y, {}, {1, 1}, {2, 2}, none, {1, 1}, pool_value}));
  } else {
    // An average pool has no pad value, so `pool_value` is ignored on this path.
    g.insert_operator(Operator("pool", op::AveragePool2d{p, y, {}, {1, 1}, {2, 2}, none, {1, 1}}));
  }
  return g;
}

TEST(FusePad, HeightAndWidthPadsJoinThePoolPadding) {
  // Four different amounts, so that swapping two sides or two axes shows up in the final
  // comparison.
  const std::vector<npu_ir::UsizePair> hw{{0, 0}, {1, 2}, {3, 4}, {0, 0}};
  const std::vector<npu_ir::UsizePair> channel{{0, 0}, {1, 2}, {3, 4}, {0, 1}};
  struct Row {
    const char* name;
    Graph graph;
    // A pad may be absorbed only if the pool treats its own padding the same way. In these rows
    // that means zeros for the average pool and the minimum for a max pool whose pad value is also
    // Min. A padded channel axis blocks the fusion, as the pool's padding has only four sides, all
    // in height and width.
    bool fused;
  } rows[] = {
      {"average, zero pad", pad_pool(hw, PadValue::Zero, false, PadValue::Zero), true},
      {"average, min pad", pad_pool(hw, PadValue::Min, false, PadValue::Zero), false},
      {"max min, min pad", pad_pool(hw, PadValue::Min, true, PadValue::Min), true},
      {"max zero", pad_pool(hw, PadValue::Zero, true, PadValue::Zero), false},
      {"channel padded", pad_pool(channel, PadValue::Zero, false, PadValue::Zero), false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph& g = row.graph;
    fuse_pad(kPrune, g);
    EXPECT_NO_THROW(g.verify());
    if (!row.fused) {
      EXPECT_EQ(operators_of(g, OperatorKind::Pad).size(), 1u);
      continue;
    }
    ASSERT_EQ(g.operators().size(), 1u);
    const Operator& pool = g.operators()[0];
    EXPECT_EQ(pool.name, "pool");
    // The pool now reads x directly. Its output shape need not change: 30 + 1 + 2 - 1 is still 32,
    // and 30 + 3 + 4 - 1 is still 36.
    EXPECT_EQ(pool.option.first_input(), g.inputs()[0]);
    const npu_ir_common::Padding& p = *pool.option.padding();
    // The order is top, left, bottom, right, so the height pair {1, 2} lands in the first and
    // third places and the width pair {3, 4} in the second and fourth.
    EXPECT_EQ((std::array{p.top, p.left, p.bottom, p.right}), (std::array<uint64_t, 4>{1, 3, 2, 4}));
  }
}

// ---- Vector optimizer

// conv (bias b) -> [Reshape] -> Add(vector of `vector_sizes`) over NCHW [1, 2, 3, 3].
struct ConvAdd {
  Graph g;
  // Kept as an index so that it can still be compared once the Add itself is gone.
  TensorIndex add_output;
};
// `out_sizes` shapes both the Reshape result and the sum. It must hold the convolution's 18
// elements, and it may differ from [1, 2, 3, 3] only when `through_reshape` is set, as the Add
// otherwise reads the convolution directly.
ConvAdd conv_add(std::vector<uint64_t> vector_sizes, std::vector<double> vector, bool vector_lhs = false,
                 bool through_reshape = false, std::vector<uint64_t> out_sizes = {1, 2, 3, 3}) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 3, 3, 3}));
  // Two 1 x 1 filters over three input channels, which keeps the 3 x 3 area and yields two output
  // channels.
  const TensorIndex f = b.tensor(GraphBuilder::dims({2, 3, 1, 1}), {}, std::vector<double>(6, 0.5));
  const TensorIndex bias = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{1, 2});
  const TensorIndex c = b.tensor(GraphBuilder::dims({1, 2, 3, 3}));
  const TensorIndex r = b.tensor(GraphBuilder::dims(out_sizes));
  const TensorIndex v = b.tensor(GraphBuilder::dims(vector_sizes), {}, vector);
  const TensorIndex y = b.tensor(GraphBuilder::dims(out_sizes));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("conv", op::Conv2d{x, f, bias, c, {}, {1, 1}, {1, 1},
                                                {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}, 1}));
  TensorIndex sum_input = c;
  if (through_reshape) {
    g.insert_operator(Operator("reshape", op::Reshape{c, r}));
    sum_input = r;
  }
  g.insert_operator(Operator("add", vector_lhs ? op::Add{v, sum_input, y} : op::Add{sum_input, v, y}));
  return {std::move(g), y};
}

TEST(VectorOptimizer, ChannelVectorFoldsIntoTheBias) {
  struct Row {
    const char* name;
    ConvAdd graph;
    // Folding needs one value per output channel, lined up with the channel axis. [2, 1, 1]
    // qualifies because broadcasting aligns shapes from the last axis, which puts its 2 on the
    // channels. A lone scalar is expected to stay an Add.
    bool folded;
  } rows[] = {
      {"[1,C,1,1]", conv_add({1, 2, 1, 1}, {10, 20}), true},
      {"vector as lhs", conv_add({1, 2, 1, 1}, {10, 20}, true), true},
      {"[C,1,1]", conv_add({2, 1, 1}, {10, 20}), true},
      {"through a Reshape", conv_add({1, 2, 1, 1}, {10, 20}, false, true), true},
      {"scalar", conv_add({1, 1, 1, 1}, {10}), false},
      {"two long axes", conv_add({1, 2, 3, 1}, std::vector<double>(6, 1.0)), false},
      {"length differs", conv_add({1, 1, 3, 1}, {1, 2, 3}), false},
      // Broadcast along the width: equal counts but not per channel.
      {"[1,1,1,W] with W = C", conv_add({1, 1, 1, 2}, {10, 20}, false, true, {1, 3, 3, 2}), false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph& g = row.graph.g;
    vector_optimizer(kPrune, g);
    EXPECT_NO_THROW(g.verify());
    if (!row.folded) {
      EXPECT_EQ(operators_of(g, OperatorKind::Add).size(), 1u);
      continue;
    }
    EXPECT_TRUE(operators_of(g, OperatorKind::Add).empty());
    const auto convs = operators_of(g, OperatorKind::Conv2d);
    ASSERT_EQ(convs.size(), 1u);
    EXPECT_EQ(convs[0]->name, "conv");
    // The bias {1, 2} plus the vector {10, 20}, element by element. Operand order and an
    // intervening Reshape must not change the sum.
    EXPECT_EQ(values_of(g, convs[0]->option.get_if<op::Conv2d>()->bias), (std::vector<double>{11, 22}));
    const auto reshapes = operators_of(g, OperatorKind::Reshape);
    // Exactly one, including in the row whose graph already had a Reshape before the Add.
    ASSERT_EQ(reshapes.size(), 1u);
    EXPECT_EQ(reshapes[0]->name, "");
    EXPECT_EQ(reshapes[0]->option.first_input(), convs[0]->option.first_output());
    // The Reshape writes the tensor the Add used to write, so the graph output keeps its index.
    EXPECT_EQ(reshapes[0]->option.first_output(), row.graph.add_output);
  }
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer
