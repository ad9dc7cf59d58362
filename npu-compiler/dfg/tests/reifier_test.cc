// Tests of the reifier: its core (visits, refusals, pruning) and the MatMul, Gemm and Conv rules.
#include <gtest/gtest.h>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier.h"
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_config/config.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/graphviz.h"
#include "npu_ir_common/axis_orders.h"

namespace npu_compiler::dfg::reifier {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;

bool on_vantorin() {
  return npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
}

Reifier targets_only() {
  Reifier r = Reifier::create();
  r.reify_all_operators = false;
  return r;
}

// lhs [rows, 64] (Int8) x constant rhs `rhs_sizes` (Int8) -> output [rows, 32], as a MatMul "mm".
struct MatMulGraph {
  Graph g;
  TensorIndex lhs, rhs, out;
};

MatMulGraph matmul(uint64_t rows, std::vector<uint64_t> rhs_sizes) {
  GraphBuilder b;
  MatMulGraph m;
  m.lhs = b.tensor(GraphBuilder::sizes({rows, 64}), int8(-1, 1));
  uint64_t volume = 1;
  for (uint64_t s : rhs_sizes) volume *= s;
  m.rhs = b.tensor(GraphBuilder::sizes(rhs_sizes), int8(-1, 1), std::vector<double>(volume, 0.5));
  m.out = b.tensor(GraphBuilder::sizes({rows, 32}), int8(-4, 4));
  b.inputs = {m.lhs};
  b.outputs = {m.out};
  // Unconvertible products do not pass the MatMul check off Vantorin; the rule must still
  // handle one that reaches it.
  m.g = b.build({Operator("mm", op::MatMul{m.lhs, m.rhs, m.out})});
  return m;
}

TEST(MatMulRule, BecomesOneByOneConvolutionBetweenReshapes) {
  MatMulGraph m = matmul(8, {64, 32});
  Reifier r = targets_only();
  r.reify(m.g);
  EXPECT_TRUE(r.unreifiable_operators().empty());
  EXPECT_TRUE(operators_of(m.g, OperatorKind::MatMul).empty());
  auto convs = operators_of(m.g, OperatorKind::Conv2d);
  ASSERT_EQ(convs.size(), 1u);
  const auto& conv = *convs[0]->option.get_if<op::Conv2d>();
  EXPECT_EQ(m.g.tensor(conv.input).shape().sizes(), (std::vector<uint64_t>{8, 1, 1, 64}));
  EXPECT_EQ(m.g.tensor(conv.input).shape().axes(), npu_ir_common::AXES_NHWC());
  EXPECT_EQ(m.g.tensor(conv.filter).shape().sizes(), (std::vector<uint64_t>{32, 1, 1, 64}));
  const Tensor& bias = m.g.tensor(conv.bias);
  EXPECT_EQ(bias.element_type().kind(), npu_ir_common::ElementKind::Int32);
  EXPECT_EQ(bias.shape().sizes(), (std::vector<uint64_t>{32}));
  EXPECT_EQ(values_of(m.g, conv.bias), std::vector<double>(32, 0.0));
  EXPECT_EQ(m.g.tensor(conv.output).element_type(), m.g.tensor(m.out).element_type());
  // The operator that writes the product's output is a Reshape named like the MatMul.
  const Operator& last = m.g.operator_at(*m.g.producer_of(m.out));
  EXPECT_TRUE(last.option.is_reshape());
  EXPECT_EQ(last.name, "mm");
  EXPECT_NO_THROW(m.g.verify());
}

TEST(MatMulRule, UnconvertibleShapesAreRefusedBeforeAnyChange) {
  struct Row {
    uint64_t rows;
    std::vector<uint64_t> rhs;
    bool convertible;
  } rows[] = {
      {6, {64, 32}, false},         // 6 rows: not a power of two
      {8, {2, 64, 32}, false},      // a leading weight size other than 1
      {8, {1, 1, 64, 32}, true},
  };
  for (const Row& row : rows) {
    MatMulGraph m = matmul(row.rows, row.rhs);
    const size_t before = m.g.operator_count();
    Reifier r = targets_only();
    r.reify(m.g);
    if (row.convertible) {
      EXPECT_EQ(operators_of(m.g, OperatorKind::MatMul).size(), 0u);
      continue;
    }
    // Refused (or on Vantorin left alone): the MatMul stays unchanged.
    EXPECT_EQ(m.g.operator_count(), before);
    ASSERT_EQ(operators_of(m.g, OperatorKind::MatMul).size(), 1u);
    if (on_vantorin()) {
      EXPECT_TRUE(r.unreifiable_operators().empty());
    } else {
      ASSERT_EQ(r.unreifiable_operators().count("mm"), 1u);
      EXPECT_EQ(r.unreifiable_operators().at("mm"),
                (std::unordered_set<std::string>{"unreifiable MatMul: not convertible to Conv2d"}));
    }
  }
}

TEST(ReifierCore, RefusalsAreRecordedOncePerHintAndKindsWithoutRuleAreLeftAlone) {
  if (on_vantorin()) GTEST_SKIP() << "Vantorin leaves unconvertible products alone";
  MatMulGraph m = matmul(6, {64, 32});
  Reifier r = Reifier::create().with_unreifiable_operators({{"mm", {"unreifiable MatMul: not convertible to Conv2d"}},
                                                            {"other", {"a hint"}}});
  r.reify(m.g);  // every operator visited: the MatMul is refused again
  UnreifiableOperators map = r.take_unreifiable_operators();
  EXPECT_EQ(map.at("mm").size(), 1u);
  EXPECT_EQ(map.at("other"), (std::unordered_set<std::string>{"a hint"}));
  EXPECT_TRUE(r.unreifiable_operators().empty());
  EXPECT_EQ(UnreifiableError("mm", "why \"so\"").what(),
            std::string("UnreifiableError { operator_name: \"mm\", hint: \"why \\\"so\\\"\" }"));
}

TEST(ReifierCore, SnapshotLabelledReifiedWhenTheLogIsEnabled) {
  MatMulGraph m = matmul(8, {64, 32});
  m.g.dag_writer().with_writer([](npu_utils::DagWriter& w) { w.enabled = true; });
  targets_only().reify(m.g);
  const std::string body = m.g.dag_writer().with_writer([](npu_utils::DagWriter& w) { return w.body; });
  EXPECT_EQ(body.rfind("subgraph cluster_graph0 {", 0), 0u) << body.substr(0, 80);
  EXPECT_NE(body.find("label = \"reified\";"), std::string::npos);
}

// Gemm over lhs [8, 2] and constant Int8 weights [2, 2] (range (-1, 3)), bias [2].
struct GemmGraph {
  Graph g;
  TensorIndex lhs, rhs, bias, out;
};

// With `second_reader`, a Dequantize named "reader" also reads the weights (into a graph output).
GemmGraph gemm(float alpha, bool trans_b, TensorShape bias_shape, std::vector<double> bias_values,
               bool second_reader = false) {
  GraphBuilder b;
  GemmGraph m;
  m.lhs = b.tensor(GraphBuilder::sizes({8, 2}), int8(-1, 1));
  m.rhs = b.tensor(GraphBuilder::sizes({2, 2}), int8(-1, 3), std::vector<double>{-1, 3, 1, 0});
  m.bias = b.tensor(std::move(bias_shape), ElementType(), bias_values);
  m.out = b.tensor(GraphBuilder::sizes({8, 2}), int8(-8, 8));
  const TensorIndex other = b.tensor(GraphBuilder::sizes({2, 2}));
  b.inputs = {m.lhs};
  b.outputs = {m.out};
  if (second_reader) b.outputs.push_back(other);
  m.g = b.build();
  if (second_reader) m.g.insert_operator(Operator("reader", op::Dequantize{m.rhs, other}));
  op::Gemm gm;
  gm.lhs = m.lhs;
  gm.rhs = m.rhs;
  gm.bias = m.bias;
  gm.output = m.out;
  gm.alpha = alpha;
  gm.beta = 1.0f;
  gm.trans_b = trans_b;
  m.g.insert_operator(Operator("gemm", std::move(gm)));
  return m;
}

// The weight tensor the Conv2d's filter was made from (through Reshape and Transpose).
TensorIndex gemm_weight(const Graph& g) {
  const auto& conv = *operators_of(g, OperatorKind::Conv2d).at(0)->option.get_if<op::Conv2d>();
  TensorIndex t = conv.filter;
  for (int step = 0; step < 2; ++step) t = g.operator_at(*g.producer_of(t)).option.first_input();
  return t;
}

TEST(GemmRule, AlphaScalesAPrivateCopyOfTheWeights) {
  // A second reader of the weights must keep seeing them unchanged.
  GemmGraph m = gemm(-2.0f, false, GraphBuilder::sizes({2}), {0.5, -0.5}, true);
  const Tensor original = m.g.tensor(m.rhs);

  targets_only().reify(m.g);
  const TensorIndex w = gemm_weight(m.g);
  EXPECT_NE(w, m.rhs);
  const auto& scaled_type = m.g.tensor(w).element_type();
  ASSERT_EQ(scaled_type.kind(), npu_ir_common::ElementKind::Int8);
  const auto& parameter = scaled_type.quantization_info()->quantization_parameters.at(0);
  // The new range is the weights' value range (their dequantized extremes, -1 and 3 up to one
  // quantization step) times alpha, ends swapped.
  EXPECT_NEAR(parameter.min, -6.0, 8.0 / 255);
  EXPECT_NEAR(parameter.max, 2.0, 8.0 / 255);
  const std::vector<double> scaled = values_of(m.g, w);
  const std::vector<double> expected{2, -6, -2, 0};
  ASSERT_EQ(scaled.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(scaled[i], expected[i], 8.0 / 255) << i;
  EXPECT_TRUE(m.g.tensor(m.rhs) == original);
  EXPECT_NO_THROW(m.g.verify());
}

// The filter ([N, 1, 1, K]) of a weight [K, N], or of one [N, K] under transB, is alpha times the
// weight in that order; unscaled, its Transpose reads the weight in place (the reifier makes no
// transposed copy), scaled, a private copy is scaled and then transposed, and a second reader of
// the weights sees them as they were.
TEST(GemmRule, FilterIsAlphaTimesTheWeightInItsOrder) {
  const struct {
    float alpha;
    bool trans_b;
  } rows[] = {{1.0f, false}, {1.0f, true}, {-2.0f, false}, {-2.0f, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "alpha " << row.alpha << ", transB " << row.trans_b);
    GemmGraph m = gemm(row.alpha, row.trans_b, GraphBuilder::sizes({2}), {0, 0}, row.alpha != 1.0f);
    const Tensor original = m.g.tensor(m.rhs);
    targets_only().reify(m.g);
    reifier::optimizer::fold_constants({.prune = false}, m.g);
    const auto& conv = *operators_of(m.g, OperatorKind::Conv2d).at(0)->option.get_if<op::Conv2d>();
    const std::vector<double> o = original.to_f64_array().view().to_vec();
    std::vector<double> expected = row.trans_b ? o : std::vector<double>{o[0], o[2], o[1], o[3]};
    for (double& v : expected) v *= row.alpha;
    const std::vector<double> filter = values_of(m.g, conv.filter);
    if (row.alpha == 1.0f) {
      EXPECT_EQ(filter, expected);
    } else {
      // Requantized to the scaled range (-6, 2): within a step of it.
      ASSERT_EQ(filter.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(filter[i], expected[i], 8.0 / 255) << i;
    }
    EXPECT_TRUE(m.g.tensor(m.rhs) == original);
  }
}

TEST(GemmRule, BiasShapes) {
  struct Row {
    std::vector<uint64_t> sizes;
    bool convertible;
  } rows[] = {{{2}, true}, {{1, 2}, true}, {{1}, true}, {{1, 1}, true}, {{8, 2}, false}};
  for (const Row& row : rows) {
    uint64_t n = 1;
    for (uint64_t s : row.sizes) n *= s;
    GemmGraph m = gemm(1.0f, false, GraphBuilder::sizes(row.sizes), std::vector<double>(n, 0.25));
    Reifier r = targets_only();
    r.reify(m.g);
    const bool left = !operators_of(m.g, OperatorKind::Gemm).empty();
    EXPECT_EQ(left, !row.convertible) << row.sizes.size();
    if (row.convertible) {
      // The bias is rebuilt as a new Int32 tensor of n values, broadcast from the given one.
      const auto& conv = *operators_of(m.g, OperatorKind::Conv2d).at(0)->option.get_if<op::Conv2d>();
      EXPECT_EQ(m.g.tensor(conv.bias).element_type().kind(), npu_ir_common::ElementKind::Int32);
      const std::vector<double> b = values_of(m.g, conv.bias);
      ASSERT_EQ(b.size(), 2u);
      EXPECT_NEAR(b[0], 0.25, 1e-3);
      EXPECT_NEAR(b[1], 0.25, 1e-3);
    } else if (!on_vantorin()) {
      EXPECT_EQ(r.unreifiable_operators().at("gemm"),
                (std::unordered_set<std::string>{"unreifiable Gemm: not convertible to Reshape - Conv2d - Reshape"}));
    }
  }
}

TEST(GemmRule, UnsignedWeightsWithAlphaZeroFailTheRun) {
  GraphBuilder b;
  const TensorIndex lhs = b.tensor(GraphBuilder::sizes({8, 2}), uint8(0, 1));
  const TensorIndex rhs = b.tensor(GraphBuilder::sizes({2, 2}), uint8(0, 3), std::vector<double>{0, 3, 1, 0});
  const TensorIndex bias = b.tensor(GraphBuilder::sizes({2}), ElementType(), std::vector<double>{0, 0});
  const TensorIndex out = b.tensor(GraphBuilder::sizes({8, 2}), uint8(0, 8));
  b.inputs = {lhs};
  b.outputs = {out};
  Graph g = b.build();
  op::Gemm gm;
  gm.lhs = lhs;
  gm.rhs = rhs;
  gm.bias = bias;
  gm.output = out;
  gm.alpha = 0.0f;
  gm.beta = 1.0f;
  g.insert_operator(Operator("gemm", std::move(gm)));
  EXPECT_EQ(error_of([&] { targets_only().reify(g); }), "min_value(0) should be less than max_value(0)");
}

TEST(ConvRule, OneDimensionalConvolutionBecomesConv2d) {
  GraphBuilder b;
  const TensorIndex in = b.tensor(GraphBuilder::sizes({1, 16, 100}));
  const TensorIndex filter = b.tensor(GraphBuilder::sizes({32, 16, 3}), ElementType(),
                                      std::vector<double>(32 * 16 * 3, 0.1), "w");
  const TensorIndex bias = b.tensor(GraphBuilder::sizes({32}), ElementType(), std::vector<double>(32, 0.0));
  const TensorIndex out = b.tensor(GraphBuilder::sizes({1, 32, 50}));
  b.inputs = {in};
  b.outputs = {out};
  Graph g = b.build();
  op::Conv c;
  c.input = in;
  c.filter = filter;
  c.bias = bias;
  c.output = out;
  c.general_padding = {npu_ir_common::GeneralPadding{1, 1}};
  c.general_stride = {2};
  c.general_dilation = {1};
  c.clipping = npu_ir_common::unbounded_clip_range();
  c.groups = 1;
  g.insert_operator(Operator("conv", c));
  const Tensor original_filter = g.tensor(filter);

  targets_only().reify(g);
  std::vector<std::string> names;
  for (const Operator& o : g.operators()) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"conv_0", "conv_1", "conv_2"}));
  const auto& conv = *operators_of(g, OperatorKind::Conv2d).at(0)->option.get_if<op::Conv2d>();
  EXPECT_EQ(g.tensor(conv.input).shape().sizes(), (std::vector<uint64_t>{1, 16, 1, 100}));
  EXPECT_EQ(g.tensor(conv.input).shape().axes(), npu_ir_common::AXES_NCHW());
  EXPECT_EQ(g.tensor(conv.input).name(), "");
  EXPECT_EQ(g.tensor(conv.filter).shape().sizes(), (std::vector<uint64_t>{32, 16, 1, 3}));
  EXPECT_EQ(g.tensor(conv.filter).name(), "w_expanded");
  EXPECT_EQ(conv.padding, (npu_ir_common::Padding{0, 1, 0, 1}));
  EXPECT_EQ(conv.stride, (npu_ir_common::HeightWidth{1, 2}));
  EXPECT_EQ(conv.dilation, (npu_ir_common::HeightWidth{1, 1}));
  // The filter the Conv read is not reshaped in place: another reader would still see it.
  EXPECT_NE(conv.filter, filter);
  EXPECT_FALSE(g.tensors().contains(filter) && !(g.tensor(filter) == original_filter));
  EXPECT_NO_THROW(g.verify());
}

TEST(ConvRule, OtherRanksAreLeftAlone) {
  GraphBuilder b;
  const TensorIndex in = b.tensor(GraphBuilder::sizes({1, 2, 4, 4, 4}));
  const TensorIndex filter = b.tensor(GraphBuilder::sizes({3, 2, 1, 1, 1}), ElementType(), std::vector<double>(6, 0.1));
  const TensorIndex bias = b.tensor(GraphBuilder::sizes({3}), ElementType(), std::vector<double>(3, 0.0));
  const TensorIndex out = b.tensor(GraphBuilder::sizes({1, 3, 4, 4, 4}));
  b.inputs = {in};
  b.outputs = {out};
  Graph g = b.build();
  op::Conv c;
  c.input = in;
  c.filter = filter;
  c.bias = bias;
  c.output = out;
  c.general_padding = {{0, 0}, {0, 0}, {0, 0}};
  c.general_stride = {1, 1, 1};
  c.general_dilation = {1, 1, 1};
  c.clipping = npu_ir_common::unbounded_clip_range();
  c.groups = 1;
  g.insert_operator(Operator("conv", c));
  targets_only().reify(g);
  ASSERT_EQ(g.operator_count(), 1u);
  EXPECT_TRUE(g.operator_at(npu_ir::OperatorIndex(0)).option.is_conv());
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
