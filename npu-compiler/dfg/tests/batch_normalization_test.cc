// Tests of batch-normalization fusion into convolutions and of its decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"
#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer::fuse_batch_normalization {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;

constexpr PassSettings kPrune{true};
constexpr double kInf = std::numeric_limits<double>::infinity();

// x [1, 2, 2, 2] -> BatchNormalization(scale, bias, mean, var, eps) -> y, NCHW, C = 2.
struct BnGraph {
  Graph g;
  TensorIndex x, y;
};
BnGraph bn_graph(std::vector<double> scale, std::vector<double> bias, std::vector<double> mean, std::vector<double> var,
                 float eps, ElementType x_type = {}, ElementType y_type = {}) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 2, 2, 2}), x_type);
  const TensorIndex s = b.tensor(GraphBuilder::sizes({2}), {}, scale);
  const TensorIndex bi = b.tensor(GraphBuilder::sizes({2}), {}, bias);
  const TensorIndex m = b.tensor(GraphBuilder::sizes({2}), {}, mean);
  const TensorIndex v = b.tensor(GraphBuilder::sizes({2}), {}, var);
  const TensorIndex y = b.tensor(GraphBuilder::dims({1, 2, 2, 2}), y_type);
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("bn", op::BatchNormalization{x, s, bi, m, v, y, eps}));
  return {std::move(g), x, y};
}

TEST(BatchNormalizationCoefficients, FactorAndShift) {
  struct Row {
    std::vector<double> scale, bias, mean, var;
    float eps;
    std::vector<double> factor, shift;
  } rows[] = {
      {{1, 2}, {0, 1}, {0, 3}, {3, 0}, 1, {1.0 / std::sqrt(4.0), 2.0}, {0, 1 - 6.0}},
      {{3, 3}, {5, 5}, {1, 1}, {0.25, 0.25}, 0, {6, 6}, {-1, -1}},
  };
  for (const Row& row : rows) {
    BnGraph b = bn_graph(row.scale, row.bias, row.mean, row.var, row.eps);
    const auto [factor, shift] = batch_normalization_coefficients(b.g, b.g.operators()[0].option);
    EXPECT_EQ(factor, row.factor);
    EXPECT_EQ(shift, row.shift);
  }
  // No finite factor: an error, not an infinite filter.
  BnGraph zero = bn_graph({1, 1}, {0, 0}, {0, 0}, {1, 0}, 0);
  EXPECT_EQ(error_of([&] { batch_normalization_coefficients(zero.g, zero.g.operators()[0].option); }),
            "variance plus epsilon of channel 1 is 0.000000, not positive");
  EXPECT_EQ(error_of([&] { batch_normalization_coefficients(zero.g, op::Sigmoid{zero.x, zero.y}); }),
            "the operator should be BatchnNormalization");
}

// x [1, 3, 2, 2] -> Conv2d 1x1 (2 output channels) -> BatchNormalization -> Mul(constant
// [1, 2, 1, 1]) -> y.
TEST(FuseBatchNormalization, ConvBnMulLeavesOneConvolution) {
  GraphBuilder b;
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 3, 2, 2}));
  const TensorIndex f = b.tensor(GraphBuilder::dims({2, 3, 1, 1}), {}, std::vector<double>{1, 1, 1, 2, 2, 2}, "w");
  const TensorIndex bias = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{1, -1}, "b");
  const TensorIndex c = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  const TensorIndex s = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{2, 1});
  const TensorIndex bb = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{0, 10});
  const TensorIndex m = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{1, 0});
  const TensorIndex v = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{1, 4});
  const TensorIndex n = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  const TensorIndex k = b.tensor(GraphBuilder::dims({1, 2, 1, 1}), {}, std::vector<double>{3, 5});
  const TensorIndex y = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  b.inputs = {x};
  b.outputs = {y};
  Graph g = b.build();
  g.insert_operator(Operator("conv", op::Conv2d{x, f, bias, c, {}, {1, 1}, {1, 1}, {-kInf, kInf}, 1}));
  g.insert_operator(Operator("bn", op::BatchNormalization{c, s, bb, m, v, n, 0.0f}));
  g.insert_operator(Operator("mul", op::Mul{n, k, y}));
  fuse_batch_normalization::fuse_batch_normalization(kPrune, g);
  EXPECT_NO_THROW(g.verify());
  ASSERT_EQ(g.operators().size(), 1u);
  const auto& conv = *g.operators()[0].option.get_if<op::Conv2d>();
  EXPECT_EQ(conv.output, y);
  // factor (2, 0.5), shift (-2, 10); then the multiplier (3, 5).
  EXPECT_EQ(values_of(g, conv.filter), (std::vector<double>{6, 6, 6, 5, 5, 5}));
  EXPECT_EQ(values_of(g, conv.bias), (std::vector<double>{(2 - 2) * 3.0, (-0.5 + 10) * 5.0}));
  EXPECT_EQ(g.tensor(conv.filter).name(), "w_bn_fused");
  EXPECT_EQ(g.tensor(conv.bias).name(), "b_bias_bn_fused");
}

TEST(FuseBatchNormalization, BatchNormalizationWithoutConvolutionStays) {
  BnGraph b = bn_graph({1, 1}, {0, 0}, {0, 0}, {1, 1}, 0);
  fuse_batch_normalization::fuse_batch_normalization(kPrune, b.g);
  EXPECT_EQ(operators_of(b.g, OperatorKind::BatchNormalization).size(), 1u);
}

TEST(FinishBatchNormalization, PerTensorQuantizedInputBecomesMulAndAdd) {
  // scale (1, 2), bias (0, 1), mean (0, 3), var (3, 0), eps 1: factor (0.5, 2), shift (0, -5).
  BnGraph q = bn_graph({1, 2}, {0, 1}, {0, 3}, {3, 0}, 1, int8(-2, 2), int8(-10, 10));
  finish(kPrune, q.g);
  EXPECT_NO_THROW(q.g.verify());
  EXPECT_TRUE(operators_of(q.g, OperatorKind::BatchNormalization).empty());
  const auto muls = operators_of(q.g, OperatorKind::Mul);
  const auto adds = operators_of(q.g, OperatorKind::Add);
  ASSERT_EQ(muls.size(), 1u);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(muls[0]->option.first_input(), q.x);
  EXPECT_EQ(adds[0]->option.first_output(), q.y);
  // The product's range comes from the corners of x's (-2, 2) and the factor's (0.5, 2).
  const auto [lo, hi] = q.g.tensor(muls[0]->option.first_output()).element_type().value_range();
  EXPECT_NEAR(lo, -4.0, 1e-6);
  EXPECT_NEAR(hi, 4.0, 1e-6);
  const npu_ir_common::Tensor& factor = q.g.tensor(muls[0]->option.input(1));
  // Labeled by the input's own axes: C on Channel.
  EXPECT_EQ(factor.shape(), GraphBuilder::dims({1, 2, 1, 1}));
  EXPECT_EQ(factor.shape().channel(), 2u);
  const std::vector<double> fv = values_of(q.g, muls[0]->option.input(1));
  EXPECT_NEAR(fv[0], 0.5, 2.0 / 255);
  EXPECT_NEAR(fv[1], 2.0, 2.0 / 255);
  const std::vector<double> sv = values_of(q.g, adds[0]->option.input(1));
  EXPECT_NEAR(sv[0], 0.0, 5.0 / 255);
  EXPECT_NEAR(sv[1], -5.0, 5.0 / 255);

  BnGraph f = bn_graph({1, 2}, {0, 1}, {0, 3}, {3, 0}, 1);
  finish(kPrune, f.g);
  EXPECT_EQ(operators_of(f.g, OperatorKind::BatchNormalization).size(), 1u);
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer::fuse_batch_normalization
