// Tests of batch-normalization fusion into convolutions and of its decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph_passes.h"
#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer::fuse_batch_normalization {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;

// Pruning is on because the size and emptiness checks below count the operators left in the graph:
// a fused or decomposed operator must be gone, not just unread.
constexpr PassSettings kPrune{true};
// Used as both clipping bounds of the convolutions, so nothing is clamped between a convolution
// and the normalization. A finite clamp there could not be folded into the weights, since scaling
// and shifting would no longer commute with it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// x [1, 2, 2, 2] -> BatchNormalization(scale, bias, mean, var, eps) -> y, NCHW, C = 2.
struct BnGraph {
  Graph g;
  TensorIndex x, y;
};
// Each of the four vectors must hold two values, one per channel, to fill its constant of shape
// {2}. The default element types leave x and y unquantized; passing quantized ones is what makes
// finish() decompose the operator.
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
  // build() takes the input and output lists as they are now, so both are set before it. The
  // operator goes in afterwards through the checked insertion and is therefore operators()[0].
  Graph g = b.build();
  g.insert_operator(Operator("bn", op::BatchNormalization{x, s, bi, m, v, y, eps}));
  // x and y are indexes, not pointers, so they still name the same tensors after the graph is
  // moved.
  return {std::move(g), x, y};
}

TEST(BatchNormalizationCoefficients, FactorAndShift) {
  struct Row {
    std::vector<double> scale, bias, mean, var;
    float eps;
    // factor = scale / sqrt(var + eps) and shift = bias - factor * mean. In the first row, channel
    // 1 gives 2 / sqrt(0 + 1) = 2 and 1 - 2 * 3 = -5; in the second, 3 / sqrt(0.25) = 6 and 5 - 6
    // * 1 = -1.
    std::vector<double> factor, shift;
  } rows[] = {
      {{1, 2}, {0, 1}, {0, 3}, {3, 0}, 1, {1.0 / std::sqrt(4.0), 2.0}, {0, 1 - 6.0}},
      {{3, 3}, {5, 5}, {1, 1}, {0.25, 0.25}, 0, {6, 6}, {-1, -1}},
  };
  for (const Row& row : rows) {
    BnGraph b = bn_graph(row.scale, row.bias, row.mean, row.var, row.eps);
    const auto [factor, shift] = batch_normalization_coefficients(b.g, b.g.operators()[0].option);
    // Exact equality works because the sums under the root are 4, 1 and 0.25, whose roots are
    // exact in binary. A new row with an inexact root would need a tolerance.
    EXPECT_EQ(factor, row.factor);
    EXPECT_EQ(shift, row.shift);
  }
  // No finite factor: an error, not an infinite filter.
  BnGraph zero = bn_graph({1, 1}, {0, 0}, {0, 0}, {1, 0}, 0);
  // Only channel 1 has variance 0 with epsilon 0, so the message also shows that the check runs
  // per channel and reports the right one.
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
  // Row-major with the output channel first: the three ones feed output channel 0 and the three
  // twos feed channel 1, so a factor applied along the wrong axis would show.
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
  // An assertion that stops the test, because the next line indexes the list and dereferences the
  // get_if result unchecked.
  ASSERT_EQ(g.operators().size(), 1u);
  const auto& conv = *g.operators()[0].option.get_if<op::Conv2d>();
  // The fused convolution writes the Mul's output tensor itself, so the graph's output list needs
  // no change.
  EXPECT_EQ(conv.output, y);
  // factor (2, 0.5), shift (-2, 10); then the multiplier (3, 5).
  EXPECT_EQ(values_of(g, conv.filter), (std::vector<double>{6, 6, 6, 5, 5, 5}));
  // The old bias goes through the factor before the shift is added, and the multiplier scales the
  // sum: (1 * 2 - 2) * 3 = 0 and (-1 * 0.5 + 10) * 5 = 47.5.
  EXPECT_EQ(values_of(g, conv.bias), (std::vector<double>{(2 - 2) * 3.0, (-0.5 + 10) * 5.0}));
  EXPECT_EQ(g.tensor(conv.filter).name(), "w_bn_fused");
  EXPECT_EQ(g.tensor(conv.bias).name(), "b_bias_bn_fused");
}

TEST(FuseBatchNormalization, BatchNormalizationWithoutConvolutionStays) {
  // These constants give factor 1 and shift 0, so the operator stays even where it changes no
  // value.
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
  // The Mul comes first and reads x directly, the Add last and writes y: x * factor + shift, with
  // the product as the only new intermediate value.
  EXPECT_EQ(muls[0]->option.first_input(), q.x);
  EXPECT_EQ(adds[0]->option.first_output(), q.y);
  // The product's range comes from the corners of x's (-2, 2) and the factor's (0.5, 2).
  const auto [lo, hi] = q.g.tensor(muls[0]->option.first_output()).element_type().value_range();
  // The four corner products are -1, -4, 1 and 4, so the smallest and largest are -4 and 4.
  EXPECT_NEAR(lo, -4.0, 1e-6);
  EXPECT_NEAR(hi, 4.0, 1e-6);
  const npu_ir_common::Tensor& factor = q.g.tensor(muls[0]->option.input(1));
  // Labeled by the input's own axes: C on Channel.
  EXPECT_EQ(factor.shape(), GraphBuilder::dims({1, 2, 1, 1}));
  EXPECT_EQ(factor.shape().channel(), 2u);
  const std::vector<double> fv = values_of(q.g, muls[0]->option.input(1));
  // The constants are now stored in 8 bits. The tolerance is one step of a range 2 wide cut into
  // 255 steps; the shift below gets the same allowance over a width of 5.
  EXPECT_NEAR(fv[0], 0.5, 2.0 / 255);
  EXPECT_NEAR(fv[1], 2.0, 2.0 / 255);
  const std::vector<double> sv = values_of(q.g, adds[0]->option.input(1));
  EXPECT_NEAR(sv[0], 0.0, 5.0 / 255);
  EXPECT_NEAR(sv[1], -5.0, 5.0 / 255);

  // Same coefficients, but x and y keep the default element type: finish() then leaves the
  // operator whole.
  BnGraph f = bn_graph({1, 2}, {0, 1}, {0, 3}, {3, 0}, 1);
  finish(kPrune, f.g);
  EXPECT_EQ(operators_of(f.g, OperatorKind::BatchNormalization).size(), 1u);
}

// The frame the quantizer leaves: x_q -> Dequantize -> Conv2d 1x1 (filter of ones, 2 output
// channels) -> Quantize -> Dequantize -> BatchNormalization -> Quantize -> y_q. The variances
// span three decades, as after a depthwise convolution: on one Int8 range over [0, 2.86] the
// 0.0056 would be stored as 0 and its channel's factor be 23.7 times too large. A bias of 0 keeps
// its own (0, epsilon) parameter.
TEST(BatchNormalizationConstants, EveryFactorKeptBeforeAndAfterFusion) {
  const std::vector<double> scale{1.25, 0.8}, bias{0.0, -2.0}, mean{0.3, -1.2}, var{0.0056, 2.86};
  const float eps = 1e-5f;
  std::vector<double> factor;
  // About 16.69 for channel 0 and 0.473 for channel 1. Epsilon is widened from float, so the
  // expectation uses the very value the operator holds rather than the double 1e-5.
  for (size_t c = 0; c < 2; ++c) factor.push_back(1.0 / std::sqrt(var[c] + static_cast<double>(eps)) * scale[c]);
  GraphBuilder b;
  const TensorIndex xq = b.tensor(GraphBuilder::dims({1, 2, 2, 2}), int8(-1, 1));
  const TensorIndex x = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  const TensorIndex w = b.tensor(GraphBuilder::dims({2, 2, 1, 1}), {}, std::vector<double>{1, 1, 1, 1}, "w");
  const TensorIndex wb = b.tensor(GraphBuilder::sizes({2}), {}, std::vector<double>{0.5, -0.25}, "b");
  const TensorIndex c = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  const TensorIndex cq = b.tensor(GraphBuilder::dims({1, 2, 2, 2}), int8(-3, 3));
  const TensorIndex cd = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  const TensorIndex s = b.tensor(GraphBuilder::sizes({2}), {}, scale);
  const TensorIndex bb = b.tensor(GraphBuilder::sizes({2}), {}, bias);
  const TensorIndex m = b.tensor(GraphBuilder::sizes({2}), {}, mean);
  const TensorIndex v = b.tensor(GraphBuilder::sizes({2}), {}, var);
  const TensorIndex y = b.tensor(GraphBuilder::dims({1, 2, 2, 2}));
  // Wide enough that no value of c_q's range (-3, 3) clips: the extreme is channel 0 at -3, (-3 -
  // 0.3) * 16.69, about -55.
  const TensorIndex yq = b.tensor(GraphBuilder::dims({1, 2, 2, 2}), int8(-60, 60));
  b.inputs = {xq};
  b.outputs = {yq};
  Graph g = b.build();
  g.insert_operator(Operator("", op::Dequantize{xq, x}));
  g.insert_operator(Operator("conv", op::Conv2d{x, w, wb, c, {}, {1, 1}, {1, 1}, {-kInf, kInf}, 1}));
  g.insert_operator(Operator("", op::Quantize{c, cq}));
  g.insert_operator(Operator("", op::Dequantize{cq, cd}));
  g.insert_operator(Operator("bn", op::BatchNormalization{cd, s, bb, m, v, y, eps}));
  g.insert_operator(Operator("", op::Quantize{y, yq}));

  npu_ir::Unsandwich{false}.run(g);
  EXPECT_NO_THROW(g.verify());
  const auto bns = operators_of(g, OperatorKind::BatchNormalization);
  ASSERT_EQ(bns.size(), 1u);
  // A reference into g, valid for the checks up to the fusion. The blocks in between work on
  // copies of the graph, so they leave it intact.
  const auto& bn = *bns[0]->option.get_if<op::BatchNormalization>();
  // Per-axis types give each channel its own step. On a shared range up to 2.86 the step would be
  // about 0.01122, and 0.0056 lies just under half of it, so it would round to 0.
  for (TensorIndex t : {bn.scale, bn.bias, bn.mean, bn.var}) {
    EXPECT_TRUE(g.tensor(t).element_type().is_per_axis_quantized()) << g.tensor(t).element_type();
  }
  const auto [unfused_factor, unfused_shift] = batch_normalization_coefficients(g, bns[0]->option);
  // The tolerance is relative, 0.5 % of each factor. An absolute one that suits 16.69 could hide a
  // large error in 0.473.
  for (size_t ch = 0; ch < 2; ++ch) EXPECT_NEAR(unfused_factor[ch], factor[ch], 0.005 * factor[ch]) << ch;
  // The stored form keeps the per-value types.
  EXPECT_EQ(Graph::from_bytes(g.to_bytes()).tensor(bn.var).element_type(), g.tensor(bn.var).element_type());
  // The host computes the operator from these constants: a code of x maps to the float result.
  {
    // The calculation stores results in the graph's tensors, so it runs on a copy and g reaches
    // the fusion without computed data.
    Graph run = g;
    run.tensor_mut(xq).set_f64_array(npu_utils::NdArray<double>::from_vec({1, 2, 2, 2}, {0, 0.5, -0.5, 1, 0, 0, 0, 0}));
    npu_executor_common::calculate::graph::Calculator(run).calculate(run);
    const std::vector<double> conv_out = values_of(run, cq), got = values_of(run, yq);
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t ch = i / 4;
      // Starts from the computed, already rounded c_q instead of the ideal convolution result.
      // Otherwise its rounding error, up to about 0.012, would be multiplied by 16.69 and use up
      // much of the tolerance.
      const double want = (conv_out[i] - mean[ch]) * factor[ch] + bias[ch];
      EXPECT_NEAR(got[i], want, 120.0 / 255) << i;  // half a step of y_q's range, plus rounding
    }
  }

  // Left unfused, the decomposition reads the same exact coefficients: the factor constant is
  // only rounded on its own Int8 range.
  {
    Graph decomposed = g;
    finish(kPrune, decomposed);
    EXPECT_NO_THROW(decomposed.verify());
    const auto muls = operators_of(decomposed, OperatorKind::Mul);
    ASSERT_EQ(muls.size(), 1u);
    const npu_ir_common::Tensor& f = decomposed.tensor(muls[0]->option.input(1));
    const double step = f.element_type().scale();
    const std::vector<double> fv = values_of(decomposed, muls[0]->option.input(1));
    // Rounding to the nearest code is off by at most half a step; 1e-9 absorbs floating-point
    // error at that limit.
    for (size_t ch = 0; ch < 2; ++ch) EXPECT_NEAR(fv[ch], factor[ch], step / 2 + 1e-9) << ch;
  }

  fuse_batch_normalization::fuse_batch_normalization(kPrune, g);
  EXPECT_NO_THROW(g.verify());
  EXPECT_TRUE(operators_of(g, OperatorKind::BatchNormalization).empty());
  const auto convs = operators_of(g, OperatorKind::Conv2d);
  ASSERT_EQ(convs.size(), 1u);
  const auto& conv = *convs[0]->option.get_if<op::Conv2d>();
  // The fused convolution writes y_q directly, so no separate Quantize remains between it and the
  // graph output.
  EXPECT_EQ(conv.output, yq);
  // Each output channel's weights were ones: they now hold the channel's factor.
  const std::vector<double> fused = values_of(g, conv.filter);
  // The filter is {2, 2, 1, 1}, two weights per output channel, so i / 2 is the channel: weights 0
  // and 1 hold about 16.69, weights 2 and 3 about 0.473.
  for (size_t i = 0; i < fused.size(); ++i) EXPECT_NEAR(fused[i], factor[i / 2], 0.005 * factor[i / 2]) << i;
  const std::vector<double> fused_bias = values_of(g, conv.bias);
  const std::vector<double> conv_bias{0.5, -0.25};
  for (size_t ch = 0; ch < 2; ++ch) {
    // Channel 0 gives 0.5 * 16.69 + 0 - 16.69 * 0.3, about 3.34; channel 1 gives about -1.55. That
    // negative value is why the tolerance takes the absolute value.
    const double want = conv_bias[ch] * factor[ch] + bias[ch] - factor[ch] * mean[ch];
    EXPECT_NEAR(fused_bias[ch], want, 0.005 * std::fabs(want)) << ch;
  }
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer::fuse_batch_normalization
