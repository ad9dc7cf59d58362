// Tests of the requantize passes: fusion, optimization, boundary removal and no-op removal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/noop_remover.h"
#include "npu_compiler/dfg/reifier/optimizer/requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/without_quantize.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/graphviz.h"

namespace npu_compiler::dfg::reifier::optimizer {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;

constexpr double kInf = std::numeric_limits<double>::infinity();

Operator requantize(std::string name, TensorIndex in, TensorIndex out, double lo, double hi) {
  return Operator(std::move(name), op::Requantize{in, out, npu_ir_common::Clipping{lo, hi}});
}

// Dequantize -> Sigmoid -> Requantize (clip) -> Quantize to `quantized`; returns the graph and
// the Quantize's output.
std::pair<Graph, TensorIndex> fusion_chain(double lo, double hi, ElementType quantized) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex xf = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex s = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex r = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex q = b.tensor(GraphBuilder::sizes({4}), std::move(quantized));
  b.inputs = {x};
  b.outputs = {q};
  Graph g = b.build();
  g.insert_operator(Operator("dq", op::Dequantize{x, xf}));
  g.insert_operator(Operator("sig", op::Sigmoid{xf, s}));
  g.insert_operator(requantize("rq", s, r, lo, hi));
  g.insert_operator(Operator("q", op::Quantize{r, q}));
  return {std::move(g), q};
}

TEST(FuseRequantize, ClippingNarrowsTheQuantizeOutput) {
  struct Row {
    double lo, hi;
    ElementType type;
    std::pair<double, double> range;  // expected range of the output afterwards
    int32_t zero_point;
  } rows[] = {
      {0, kInf, uint8(-2, 6), {0, 6}, 0},
      {0, kInf, int8(-2, 6), {0, 6}, -128},
      {0, 6, uint8(-1, 10), {0, 6}, 0},
      {-kInf, kInf, uint8(-2, 6), {-2, 6}, 64},  // no clipping: kept
  };
  for (const Row& row : rows) {
    auto [g, q] = fusion_chain(row.lo, row.hi, row.type);
    fuse_requantize_optimizer(g);
    const ElementType& t = g.tensor(q).element_type();
    EXPECT_EQ(t.value_range(), row.range) << row.lo << " " << row.hi;
    if (row.range.first == 0) {
      EXPECT_DOUBLE_EQ(t.scale(), 6.0 / 255);
    }
    EXPECT_EQ(t.zero_point_as_i32(), row.zero_point);
    // The Requantize is gone: the Quantize reads a copy of the Sigmoid.
    EXPECT_TRUE(operators_of(g, OperatorKind::Requantize).empty());
    const Operator& quantize = g.operator_at(*g.producer_of(q));
    EXPECT_TRUE(g.operator_at(*g.producer_of(quantize.option.first_input())).option.is_sigmoid());
  }
}

TEST(FuseRequantize, Errors) {
  struct Row {
    double lo, hi;
    ElementType type;
    const char* error;
  } rows[] = {
      {5, 10, uint8(-3, 2), "clip_min(5) <= clip_max(2)"},
      {0, kInf, uint8(-3, 0), "min_value(0) should be less than max_value(0)"},
  };
  for (const Row& row : rows) {
    auto [g, q] = fusion_chain(row.lo, row.hi, row.type);
    EXPECT_EQ(error_of([&] { fuse_requantize_optimizer(g); }), row.error);
  }
}

TEST(FuseRequantize, OtherOutputKindsAreLeftAlone) {
  auto [g, q] = fusion_chain(0, kInf, ElementType::new_int32(0.01));
  fuse_requantize_optimizer(g);
  EXPECT_EQ(operators_of(g, OperatorKind::Requantize).size(), 1u);
}

TEST(RequantizeOptimizer, QuantizePairsFold) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex xf = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}), uint8(-1, 1));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("dq", op::Dequantize{x, xf}));
  g.insert_operator(Operator("q", op::Quantize{xf, y}));
  requantize_optimizer(PassSettings{false}, g);
  ASSERT_EQ(g.operator_count(), 1u);
  const Operator& r = g.operator_at(npu_ir::OperatorIndex(0));
  ASSERT_TRUE(r.option.is_requantize());
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.option.first_input(), x);
  EXPECT_TRUE(r.option.clipping()->is_unbounded());
}

// Two Requantize in a row: x -(first)-> m -(second)-> y.
Graph requantize_pair(double lo1, double hi1, double lo2, double hi2, TensorIndex* y_out) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), int8(-4, 4));
  const TensorIndex m = b.tensor(GraphBuilder::sizes({4}), int8(-2, 2));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(requantize("first", x, m, lo1, hi1));
  g.insert_operator(requantize("second", m, y, lo2, hi2));
  *y_out = y;
  return g;
}

TEST(RequantizeOptimizer, FoldsIntoTheProducerWithBothClippings) {
  TensorIndex y;
  Graph g = requantize_pair(0, kInf, -kInf, 6, &y);
  g.dag_writer().with_writer([](npu_utils::DagWriter& w) { w.enabled = true; });
  requantize_optimizer(PassSettings{true}, g);
  ASSERT_EQ(g.operator_count(), 1u);
  const Operator& r = g.operator_at(npu_ir::OperatorIndex(0));
  EXPECT_EQ(r.name, "second");
  EXPECT_EQ(*r.option.clipping(), (npu_ir_common::Clipping{0, 6}));
  EXPECT_EQ(r.option.first_output(), y);
  // One examined Requantize: the pushed copy and the first read a graph input, which no
  // operator writes, so they give no match and no snapshot.
  const std::string body = g.dag_writer().with_writer([](npu_utils::DagWriter& w) { return w.body; });
  EXPECT_NE(body.find("cluster_graph0 {"), std::string::npos);
  EXPECT_NE(body.find("label = \"DFG\";"), std::string::npos);
  EXPECT_EQ(body.find("cluster_graph1 {"), std::string::npos);
}

// A Conv2d of `input` (its filter of the same type) whose output a Relu's Requantize turns into
// `relu`: the fold keeps the convolution's kind, else no kernel would compute it.
TEST(RequantizeOptimizer, FoldsIntoAConvolutionOnlyInItsInputsKind) {
  struct Row {
    ElementType input, relu;
    bool folds;
  } rows[] = {
      {uint8(-1.28, 1.27), int8(0, 0.5), false},
      {uint8(-1.28, 1.27), uint8(0, 0.5), true},
      {int8(-1.28, 1.27), int8(0, 0.5), true},
      {int8(-1.28, 1.27), uint8(0, 0.5), false},
  };
  for (const Row& row : rows) {
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::dims({1, 2, 3, 3}), row.input);
    const TensorIndex f = b.tensor(GraphBuilder::dims({1, 2, 1, 1}), row.input, std::vector<double>{0.5, -0.25});
    const TensorIndex bias =
        b.tensor(GraphBuilder::sizes({1}), ElementType::bias_type(row.input, row.input), std::vector<double>{0});
    const TensorIndex c = b.tensor(GraphBuilder::dims({1, 1, 3, 3}), row.input);
    const TensorIndex y = b.tensor(GraphBuilder::dims({1, 1, 3, 3}), row.relu);
    b.inputs = {x};
    b.outputs = {y};
    Graph g = b.build();
    g.insert_operator(Operator("conv", op::Conv2d{x, f, bias, c, {}, {1, 1}, {1, 1}, {-kInf, kInf}, 1}));
    g.insert_operator(requantize("relu", c, y, 0, kInf));
    requantize_optimizer(PassSettings{true}, g);
    SCOPED_TRACE(row.relu.fmt_debug());
    const Operator& last = g.operator_at(*g.producer_of(y));
    EXPECT_EQ(last.option.is_conv2d(), row.folds);
    EXPECT_EQ(g.operator_count(), row.folds ? 1u : 2u);
    if (row.folds) {
      EXPECT_EQ(*last.option.clipping(), (npu_ir_common::Clipping{0, kInf}));
    }
  }
}

// An Add of two Int8 inputs whose output a Requantize turns into `out`, as before a model's own
// Uint8 QuantizeLinear: the fold is made in the Add's kind only, which its verification asks of
// inputs and output alike; across kinds the Requantize stays between them.
TEST(RequantizeOptimizer, FoldsIntoAnAddOnlyInItsInputsKind) {
  for (const ElementType& out : {int8(-2, 2), uint8(-2, 2)}) {
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
    const TensorIndex y = b.tensor(GraphBuilder::sizes({4}), int8(-3, 3));
    const TensorIndex sum = b.tensor(GraphBuilder::sizes({4}), int8(-4, 4));
    const TensorIndex z = b.tensor(GraphBuilder::sizes({4}), out);
    b.inputs = {x, y};
    b.outputs = {z};
    Graph g = b.build();
    g.insert_operator(Operator("add", op::Add{x, y, sum}));
    g.insert_operator(requantize("rq", sum, z, -kInf, kInf));
    requantize_optimizer(PassSettings{true}, g);
    SCOPED_TRACE(out.fmt_debug());
    const bool folds = out.kind() == npu_ir_common::ElementKind::Int8;
    EXPECT_EQ(g.operator_at(*g.producer_of(z)).option.is(npu_ir::OperatorKind::Add), folds);
    EXPECT_EQ(g.operator_count(), folds ? 1u : 2u);
    g.verify();
  }
}

TEST(RequantizeOptimizer, DisjointClippingsFail) {
  TensorIndex y;
  Graph g = requantize_pair(0, 6, 7, 9, &y);
  EXPECT_EQ(error_of([&] { requantize_optimizer(PassSettings{true}, g); }), "clip_min(7) <= clip_max(6)");
}

TEST(RequantizeOptimizer, MovesInFrontOfAReshape) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({2, 2}), int8(-4, 4));
  const TensorIndex m = b.tensor(GraphBuilder::sizes({4}), int8(-4, 4));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("reshape", op::Reshape{x, m}));
  g.insert_operator(requantize("rq", m, y, -kInf, kInf));
  requantize_optimizer(PassSettings{true}, g);
  ASSERT_EQ(g.operator_count(), 2u);
  const Operator& last = g.operator_at(*g.producer_of(y));
  ASSERT_TRUE(last.option.is_reshape());
  EXPECT_EQ(last.name, "rq");
  const TensorIndex t = last.option.first_input();
  EXPECT_EQ(g.tensor(t).shape(), g.tensor(x).shape());
  EXPECT_EQ(g.tensor(t).element_type(), g.tensor(y).element_type());
  const Operator& moved = g.operator_at(*g.producer_of(t));
  EXPECT_TRUE(moved.option.is_requantize());
  EXPECT_EQ(moved.name, std::to_string(t.value));
  EXPECT_NO_THROW(g.verify());
}

TEST(WithoutQuantize, FloatInputBecomesUint8BehindARequantize) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), ElementType(), {}, "x");
  const TensorIndex q1 = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex q2 = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex sum = b.tensor(GraphBuilder::sizes({4}), int8(-2, 2));
  b.inputs = {x};
  b.outputs = {sum};
  Graph g = b.build();
  g.insert_operator(Operator("quant_a", op::Quantize{x, q1}));
  g.insert_operator(Operator("quant_b", op::Quantize{x, q2}));
  g.insert_operator(Operator("add", op::Add{q1, q2, sum}));
  without_quantize(WithoutQuantize{}, g);
  EXPECT_EQ(g.tensor(x).element_type(), uint8(-1, 1));
  EXPECT_EQ(g.tensor(x).source().to_string(), "none");
  auto rq = operators_of(g, OperatorKind::Requantize);
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_TRUE(operators_of(g, OperatorKind::Quantize).empty());
  EXPECT_EQ(g.operator_at(*g.producer_of(q1)).name, "quant_a");
  EXPECT_NO_THROW(g.verify());
}

// An input the graph also gives out: it was refused, where the same model with permute_input gave
// the output as the input's codes dequantized. Its output place now takes that value, in float
// under the input's name, and the input alone turns Uint8.
TEST(WithoutQuantize, InputAlsoGivenOutGivesItsCodesDequantized) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), ElementType(), {}, "x");
  const TensorIndex q = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}), int8(0, 1));
  b.inputs = {x};
  b.outputs = {y, x, x};
  // q's range is x's: the Quantize of a folded Relu would carry y's.
  Graph g = b.build();
  g.insert_operator(Operator("quant", op::Quantize{x, q}));
  g.insert_operator(Operator("sig", op::Sigmoid{q, y}));
  without_quantize(WithoutQuantize{}, g);
  EXPECT_EQ(g.tensor(x).element_type(), uint8(-1, 1));
  const std::vector<TensorIndex> outputs = g.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], y);
  EXPECT_EQ(outputs[2], outputs[1]);
  const TensorIndex given = outputs[1];
  ASSERT_NE(given, x);
  EXPECT_EQ(g.tensor(given).element_type(), ElementType::float32());
  EXPECT_EQ(g.tensor(given).name(), "x");
  EXPECT_EQ(g.tensor(given).shape(), g.tensor(x).shape());
  // Dequantize <- Requantize of x itself, unclipped, into Int8 over x's range: the codes' values.
  const Operator& dequantize = g.operator_at(*g.producer_of(given));
  ASSERT_TRUE(dequantize.option.is_dequantize());
  const TensorIndex codes = dequantize.option.first_input();
  EXPECT_EQ(g.tensor(codes).element_type(), int8(-1, 1));
  const Operator& requantize = g.operator_at(*g.producer_of(codes));
  ASSERT_TRUE(requantize.option.is_requantize());
  EXPECT_EQ(requantize.option.first_input(), x);
  EXPECT_TRUE(requantize.option.clipping()->is_unbounded());
  EXPECT_TRUE(g.operator_at(*g.producer_of(q)).option.is_requantize());
  EXPECT_NO_THROW(g.verify());
}

TEST(WithoutQuantize, OneInputQuantizedToTwoRangesFails) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex q1 = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex q2 = b.tensor(GraphBuilder::sizes({4}), int8(-2, 2));
  const TensorIndex sum = b.tensor(GraphBuilder::sizes({4}), int8(-3, 3));
  b.inputs = {x};
  b.outputs = {sum};
  Graph g = b.build();
  g.insert_operator(Operator("a", op::Quantize{x, q1}));
  g.insert_operator(Operator("b", op::Quantize{x, q2}));
  g.insert_operator(Operator("add", op::Add{q1, q2, sum}));
  EXPECT_EQ(error_of([&] { without_quantize(WithoutQuantize{}, g); }), "WithoutQuantize can't be applied on the model");
}

TEST(WithoutDequantize, RewritesListedOutputsAndRefusesBadPositions) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("dq", op::Dequantize{x, y}));
  EXPECT_EQ(error_of([&] { without_dequantize(WithoutDequantize{{0, 1}}, g); }),
            "output position 1 is out of range for 1 graph outputs");
  EXPECT_TRUE(g.operator_at(npu_ir::OperatorIndex(0)).option.is_dequantize());  // nothing changed
  without_dequantize(WithoutDequantize{{0}}, g);
  EXPECT_EQ(g.tensor(y).element_type(), uint8(0, 1));
  EXPECT_TRUE(operators_of(g, OperatorKind::Dequantize).empty());
  EXPECT_NO_THROW(g.verify());
}

// A compiled Relu: x -> Quantize to Int8 (0, 1) -> q, the Relu living in that range, read by two
// Dequantize operators into the outputs y0 and y1. Removing the dequantization of the listed
// outputs must leave the other output (and, with no position, the whole graph) computing the Relu.
// This is why the pass runs only the Requantize fold loop: the whole requantize_optimizer would
// fold Quantize -> Dequantize into a Noop and make both outputs the input x itself.
TEST(WithoutDequantize, UnlistedOutputsKeepTheirQuantizePair) {
  for (const std::vector<uint64_t>& positions : {std::vector<uint64_t>{}, {0}, {1}}) {
    SCOPED_TRACE(positions.size() == 0 ? "no position" : "position " + std::to_string(positions[0]));
    GraphBuilder b;
    const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
    const TensorIndex q = b.tensor(GraphBuilder::sizes({4}), int8(0, 1));
    const TensorIndex y0 = b.tensor(GraphBuilder::sizes({4}));
    const TensorIndex y1 = b.tensor(GraphBuilder::sizes({4}));
    b.inputs = {x};
    b.outputs = {y0, y1};
    Graph g = b.build();
    g.insert_operator(Operator("relu", op::Quantize{x, q}));
    g.insert_operator(Operator("y0", op::Dequantize{q, y0}));
    g.insert_operator(Operator("y1", op::Dequantize{q, y1}));
    without_dequantize(WithoutDequantize{positions}, g);
    EXPECT_EQ(g.outputs(), (std::vector<TensorIndex>{y0, y1}));
    EXPECT_EQ(operators_of(g, OperatorKind::Quantize).size(), 1u);
    EXPECT_TRUE(operators_of(g, OperatorKind::Noop).empty());
    const std::vector<TensorIndex> outputs{y0, y1};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const bool listed = !positions.empty() && positions[0] == i;
      const Operator& p = g.operator_at(*g.producer_of(outputs[i]));
      EXPECT_EQ(p.option.is_dequantize(), !listed);
      EXPECT_EQ(g.tensor(outputs[i]).element_type(), listed ? uint8(0, 1) : ElementType());
    }
    EXPECT_NO_THROW(g.verify());
  }
}

TEST(NoopRemover, BypassesSameShapeReshapes) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex same = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({2, 2}));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("noop", op::Reshape{x, same}));
  g.insert_operator(Operator("real", op::Reshape{same, y}));
  noop_remover(PassSettings{false}, g);
  EXPECT_EQ(g.operator_count(), 2u);
  EXPECT_EQ(g.operator_at(*g.producer_of(y)).option.first_input(), x);
  noop_remover(PassSettings{true}, g);
  EXPECT_EQ(g.operator_count(), 1u);
}

TEST(NoopRemover, AGraphOutputMovesToTheNoopInput) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex s = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("sig", op::Sigmoid{x, s}));
  g.insert_operator(Operator("noop", op::Noop{s, y}));
  noop_remover(PassSettings{true}, g);
  EXPECT_EQ(g.outputs(), (std::vector<TensorIndex>{s}));
  EXPECT_EQ(g.operator_count(), 1u);
}

// Removes the no-ops as the pass does with a prune and, on a copy, fold by fold with the kept
// index before the same prune: the graphs, their indexes and the upkeep steps each took.
struct BothWays {
  Graph at_once;
  Graph one_by_one;
  uint64_t at_once_steps;
  uint64_t one_by_one_steps;
};
BothWays remove_noops_both_ways(const Graph& g) {
  Graph at_once = g;
  Graph one_by_one = g;
  const uint64_t a = at_once.consumer_upkeep_steps();
  noop_remover(PassSettings{true}, at_once);
  const uint64_t b = one_by_one.consumer_upkeep_steps();
  noop_remover(PassSettings{false}, one_by_one);
  one_by_one.prune_operators();
  return {std::move(at_once), std::move(one_by_one), at_once.consumer_upkeep_steps() - a,
          one_by_one.consumer_upkeep_steps() - b};
}

void expect_same_graphs(const Graph& a, const Graph& b) {
  EXPECT_EQ(a.to_bytes(), b.to_bytes());
  EXPECT_EQ(a.producer_index(), b.producer_index());
  EXPECT_EQ(a.consumer_index(), b.consumer_index());
}

TEST(NoopRemover, AnOutputGivenOutTwiceKeepsItsWriterForTheSecondPlace) {
  // The edit moves the first place that names y; the second still reads y, whose Noop stays to write
  // it (the same values): no place is left naming a tensor nothing writes, by either way of removal.
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex s = b.tensor(GraphBuilder::sizes({4}));
  const TensorIndex y = b.tensor(GraphBuilder::sizes({4}));
  b.inputs = {x};
  b.outputs = {y, y};
  Graph g = b.build();
  g.insert_operator(Operator("sig", op::Sigmoid{x, s}));
  g.insert_operator(Operator("noop", op::Noop{s, y}));
  const BothWays both = remove_noops_both_ways(g);
  expect_same_graphs(both.at_once, both.one_by_one);
  EXPECT_EQ(both.at_once.outputs(), (std::vector<TensorIndex>{s, y}));
  EXPECT_NO_THROW(both.at_once.verify());
  for (TensorIndex t : both.at_once.outputs()) EXPECT_TRUE(both.at_once.producer_of(t).has_value()) << t.value;
}

TEST(NoopRemover, BeforeAPruneAChainOfNoopsResolvesInOneStepToTheSameGraph) {
  // x -> Sigmoid -> Noop -> ... -> y: every third Noop read by a second Noop, t2 and its Noop's
  // output both read by an Add writing z (lists of two readers), a Noop nothing reads, and y
  // written by a Noop (the output moves).
  constexpr uint64_t k = 60;
  GraphBuilder b;
  const auto t = [&] { return b.tensor(GraphBuilder::sizes({4})); };
  const TensorIndex x = t();
  const TensorIndex z = t();
  const TensorIndex unread = t();
  std::vector<Operator> ops;
  TensorIndex prev = x;
  TensorIndex s2, n2;
  for (uint64_t i = 1; i <= k; ++i) {
    const TensorIndex s = t();
    const TensorIndex n = t();
    ops.push_back(Operator(op::Sigmoid{prev, s}));
    ops.push_back(Operator(op::Noop{s, n}));
    prev = n;
    if (i % 3 == 0) {
      const TensorIndex m = t();
      ops.push_back(Operator(op::Noop{n, m}));
      prev = m;
    }
    if (i == 2) std::tie(s2, n2) = std::pair{s, n};
  }
  ops.push_back(Operator(op::Add{s2, n2, z}));
  ops.push_back(Operator(op::Noop{x, unread}));
  b.inputs = {x};
  b.outputs = {prev, z};
  Graph g = b.build();
  for (Operator& o : ops) g.insert_operator(std::move(o));

  const BothWays r = remove_noops_both_ways(g);
  expect_same_graphs(r.at_once, r.one_by_one);
  EXPECT_EQ(r.at_once.operator_count(), k + 1);
  // One by one, each fold retired the chain above it and activated it again.
  EXPECT_GT(r.one_by_one_steps, k * k);
  EXPECT_EQ(r.at_once_steps, 0u);
  EXPECT_NO_THROW(r.at_once.verify());
}

TEST(NoopRemover, ANoopThatDoesNotWriteItsOutputIsFoldedOneByOne) {
  // N reads s and writes t, which W writes after it: folding N moves R onto s, which makes P and
  // the Noop M above it live, and M's fold then moves P. Resolved from the readers live at the
  // start, P would keep reading u.
  GraphBuilder b;
  const auto t = [&] { return b.tensor(GraphBuilder::sizes({4})); };
  const TensorIndex x = t(), v = t(), u = t(), s = t(), w = t(), y = t();
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("V", op::Sigmoid{x, v}));
  g.insert_operator(Operator("P", op::Sigmoid{u, s}));
  g.insert_operator(Operator("N", op::Noop{s, w}));
  g.insert_operator(Operator("W", op::Sigmoid{x, w}));
  g.insert_operator(Operator("R", op::Sigmoid{w, y}));
  g.insert_operator(Operator("M", op::Noop{v, u}));

  Graph untouched = g;
  EXPECT_FALSE(untouched.bypass_before_prune([&](const Operator& o) { return o.option.is_noop(g.tensors()); }));
  expect_same_graphs(untouched, g);
  const BothWays r = remove_noops_both_ways(g);
  expect_same_graphs(r.at_once, r.one_by_one);
  ASSERT_EQ(r.at_once.operator_count(), 3u);
  EXPECT_EQ(r.at_once.operator_at(*r.at_once.producer_of(s)).option.first_input(), v);
}


// Chains of n links as a QDQ model's import leaves them, alternating between two Int8 ranges:
// "dq" x -> (Dequantize -> Quantize)*n, "qd" x -> (Quantize -> Dequantize -> Sigmoid)*n and
// "moves" x -> (Reshape -> Requantize)*n.
Graph quantize_chain(const std::string& kind, uint64_t n) {
  GraphBuilder b;
  uint64_t k = 0;
  const auto q8 = [&](std::vector<uint64_t> sizes) {
    const double r = 1.0 + static_cast<double>(++k % 2);
    return b.tensor(GraphBuilder::sizes(std::move(sizes)), int8(-r, r));
  };
  const auto f32 = [&] { return b.tensor(GraphBuilder::sizes({4})); };
  std::vector<Operator> ops;
  const TensorIndex x = kind == "qd" ? f32() : q8({4});
  TensorIndex prev = x;
  for (uint64_t i = 0; i < n; ++i) {
    if (kind == "dq") {
      const TensorIndex f = f32(), q = q8({4});
      ops.push_back(Operator(op::Dequantize{prev, f}));
      ops.push_back(Operator(op::Quantize{f, q}));
      prev = q;
    } else if (kind == "qd") {
      const TensorIndex q = q8({4}), f = f32(), s = f32();
      ops.push_back(Operator(op::Quantize{prev, q}));
      ops.push_back(Operator(op::Dequantize{q, f}));
      ops.push_back(Operator(op::Sigmoid{f, s}));
      prev = s;
    } else {
      const std::vector<uint64_t> sizes = i % 2 ? std::vector<uint64_t>{4} : std::vector<uint64_t>{2, 2};
      const TensorIndex m = b.tensor(GraphBuilder::sizes(sizes), b.tensors[prev.index()].element_type());
      const TensorIndex q = q8(sizes);
      ops.push_back(Operator(op::Reshape{prev, m}));
      ops.push_back(requantize("r" + std::to_string(i), m, q, -kInf, kInf));
      prev = q;
    }
  }
  b.inputs = {x};
  b.outputs = {prev};
  Graph g = b.build();
  for (Operator& o : ops) g.insert_operator(std::move(o));
  return g;
}

TEST(RequantizeOptimizer, AChainOfQuantizePairsFoldsInStepsAndOperatorsLinearInItsLength) {
  // Each insert retired the chain above it and activated it again, and each Requantize an earlier
  // fold had left without readers was folded again down the chain: n^2 steps and operators.
  constexpr uint64_t n = 2000;
  for (const std::string kind : {"dq", "qd", "moves"}) {
    SCOPED_TRACE(kind);
    Graph g = quantize_chain(kind, n);
    const uint64_t start = g.consumer_upkeep_steps();
    fold_quantize_pairs(g);
    fold_requantizes(g);
    EXPECT_LT(g.consumer_upkeep_steps() - start, 8 * n);
    EXPECT_LT(g.operator_count(), 5 * n);
    g.prune_operators();
    EXPECT_NO_THROW(g.verify());
    // The pairs fold to one Requantize (moved in front of every Reshape) or to nothing.
    std::map<std::string, size_t> kinds;
    for (const Operator& o : g.operators()) ++kinds[std::string(o.option.variant_name())];
    const std::map<std::string, size_t> expected = kind == "dq"   ? std::map<std::string, size_t>{{"Requantize", 1}}
                                                   : kind == "qd" ? std::map<std::string, size_t>{{"Sigmoid", n}}
                                                                  : std::map<std::string, size_t>{{"Requantize", 1}, {"Reshape", n}};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(g.consumers_of(g.inputs()[0]).size(), 1u);
  }
}


// x -> (Reshape -> Requantize)*k -> y beside x2 -> Reshape -> Requantize -> z, the second branch
// examined last. The k-th Requantize's folds take the chain's Requantizes in front of its
// Reshapes and leave the others without readers; the other branch's move numbers its new tensor
// after every tensor the folds of those would have numbered. Link i's output is of types[i % n].
Graph moves_beside(uint64_t k, const std::vector<ElementType>& types) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::sizes({4}), types.back());
  const TensorIndex x2 = b.tensor(GraphBuilder::sizes({4}), int8(-1, 1));
  const TensorIndex m2 = b.tensor(GraphBuilder::sizes({2, 2}), int8(-1, 1));
  const TensorIndex z = b.tensor(GraphBuilder::sizes({2, 2}), int8(-2, 2));
  std::vector<Operator> ops{Operator(op::Reshape{x2, m2}), requantize("beside", m2, z, -kInf, kInf)};
  TensorIndex prev = x;
  for (uint64_t i = 0; i < k; ++i) {
    const std::vector<uint64_t> sizes = i % 2 ? std::vector<uint64_t>{4} : std::vector<uint64_t>{2, 2};
    const TensorIndex m = b.tensor(GraphBuilder::sizes(sizes), b.tensors[prev.index()].element_type());
    const TensorIndex q = b.tensor(GraphBuilder::sizes(sizes), types[i % types.size()]);
    ops.push_back(Operator(op::Reshape{prev, m}));
    ops.push_back(requantize("r" + std::to_string(i), m, q, -kInf, kInf));
    prev = q;
  }
  b.inputs = {x, x2};
  b.outputs = {prev, z};
  Graph g = b.build();
  for (Operator& o : ops) g.insert_operator(std::move(o));
  return g;
}

TEST(RequantizeOptimizer, TheFoldsOfRequantizesNothingReadsNumberTheTensorsAfterThem) {
  // A Requantize that an earlier fold left without readers is not folded, but the tensors its
  // folds would have numbered (one per Reshape crossed) are skipped: later tensors, and the
  // Requantize named after its new tensor, number as the loop that folds them gives (pinned from
  // it). Of one kind the chain's folds add k tensors and the left ones k(k - 1)/2, after 2k + 4.
  const std::vector<ElementType> one_kind{int8(-1, 1), int8(-2, 2)};
  const std::vector<ElementType> two_kinds{int8(-1, 1), uint8(0, 2), uint8(0, 3)};
  // Int8 and Uint8 of one range: a fold between them is left alone.
  const std::vector<ElementType> one_range{int8(-1.28, 1.27), uint8(-1.28, 1.27), uint8(0, 2)};
  const struct Row {
    uint64_t k;
    const std::vector<ElementType>* types;
    const char* moved;  // the name of the other branch's moved Requantize: its new tensor
  } rows[] = {
      {1, &one_kind, "7"},   {2, &one_kind, "11"},  {3, &one_kind, "16"},  {6, &one_kind, "37"},
      {2, &two_kinds, "11"}, {6, &two_kinds, "37"}, {4, &one_range, "17"}, {5, &one_range, "19"},
      {6, &one_range, "27"}, {7, &one_range, "30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("k " + std::to_string(row.k) + (row.types == &one_kind    ? " one kind"
                                                 : row.types == &two_kinds ? " two kinds"
                                                                           : " one range"));
    Graph g = moves_beside(row.k, *row.types);
    fold_requantizes(g);
    g.prune_operators();
    EXPECT_NO_THROW(g.verify());
    std::string moved;
    for (const Operator& o : g.operators()) {
      if (o.option.is_requantize() && o.option.first_input() == TensorIndex(1)) moved = o.name;
    }
    EXPECT_EQ(moved, row.moved);
  }
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer
