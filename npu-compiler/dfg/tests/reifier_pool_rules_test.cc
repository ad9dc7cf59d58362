// Tests of the reifier's averaging and normalizing rules: AveragePool2d and Mean as constant-filter
// convolutions, L2 normalization on the innermost axis, and the table-driven Softmax.
#include <gtest/gtest.h>

#include <cmath>

#include "reifier_rules_fixture.h"

namespace npu_compiler::dfg::reifier {
namespace {

using namespace npu_compiler::dfg::reifier::testing;
using npu_ir_common::ElementKind;
using npu_ir_common::HeightWidth;
using npu_ir_common::TensorShape;

// The order of the axes matters here, not just the set: the Mean rows below tell this order apart
// from Batch, Channel, Height, Width. On a filter, Batch counts the output channels or, for a
// depthwise one, the channels pooled.
const AxisSet kNHWC{Axis::Batch, Axis::Height, Axis::Width, Axis::Channel};

// The indices are taken before the run and stay usable after it, because the rule rewires
// operators around the graph's own input and output; the tests compare a rewritten operator's
// input and output with them.
struct PoolGraph {
  Graph g;
  TensorIndex in, out;
};

// AveragePool2d "pool" over an NCHW input of 4 channels and `width` columns (8 rows), no padding.
PoolGraph avg_pool(HeightWidth kernel, HeightWidth stride, ElementType in_type, ElementType out_type, uint64_t width = 8) {
  // Output length without padding, for example n = 8, k = 3, s = 2 gives (8 - 3) / 2 + 1 = 3. The
  // guard comes first because a zero stride would divide by zero and k > n would wrap the unsigned
  // subtraction; the 1 it gives lets the refusal test build a graph with a zero window.
  const auto out_size = [](uint64_t n, uint64_t k, uint64_t s) { return k == 0 || s == 0 || k > n ? 1 : (n - k) / s + 1; };
  GraphBuilder b;
  PoolGraph m;
  m.in = b.tensor(GraphBuilder::dims({1, 4, 8, width}), in_type);
  m.out = b.tensor(GraphBuilder::dims({1, 4, out_size(8, kernel.height, stride.height), out_size(width, kernel.width, stride.width)}),
                   out_type);
  b.inputs = {m.in};
  b.outputs = {m.out};
  // The helper does not compare the two element types, so a test can pass a mismatched pair and
  // see how the reifier reacts.
  m.g = b.build({Operator("pool", op::AveragePool2d{m.in, m.out, npu_ir_common::Padding::uniform(0), stride, kernel,
                                                    npu_ir_common::unbounded_clip_range(), HeightWidth{1, 1}})});
  return m;
}

// A mean over g = height * width values is a sum weighted by 1 / g. A quantized filter stores one
// constant t and carries the division in its scale: for a 2 x 2 window, 255 * (1 / 1020) = 0.25.
// With Int8 the zero point -128 gives the same weight, (127 + 128) / 1020 = 0.25.
TEST(AveragePoolRule, DepthwiseConvolutionWithScaledConstantFilter) {
  const ElementType u8 = uint8(0, 2), i8 = int8(-1, 1);
  struct Row {
    HeightWidth kernel;
    ElementType type;
    double filter_scale;  // 0: a float filter of 1 / g
    int64_t stored;       // the stored filter value
  } rows[] = {
      {{2, 2}, u8, 1.0 / 1020, 255},       // h = 4, t = 255
      {{7, 7}, u8, 1.0 / (49 * 255), 255},  // the quotient is far above 255
      {{2, 2}, i8, 1.0 / 1020, 127},        // t - 128 stands for t
      {{2, 2}, ElementType(), 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type.fmt_debug());
    PoolGraph m = avg_pool(row.kernel, HeightWidth{1, 1}, row.type, row.type);
    reify_all(m.g);
    // These references point into m.g, so the graph must not be changed again while the checks
    // below use them.
    const Operator& dw = only(m.g, OperatorKind::DepthwiseConv2d);
    EXPECT_EQ(dw.name, "pool");
    const auto& c = *dw.option.get_if<op::DepthwiseConv2d>();
    EXPECT_EQ(c.input, m.in);
    EXPECT_EQ(c.output, m.out);
    const Tensor& f = m.g.tensor(c.filter);
    // One single-channel window per input channel: 4 channels with a 7 x 7 window give [4, 7, 7,
    // 1], which is 196 stored values.
    EXPECT_EQ(f.shape().sizes(), (std::vector<uint64_t>{4, row.kernel.height, row.kernel.width, 1}));
    EXPECT_EQ(f.shape().axes(), kNHWC);
    const Tensor& bias = m.g.tensor(c.bias);
    EXPECT_EQ(bias.shape().sizes(), (std::vector<uint64_t>{4}));
    EXPECT_EQ(values_of(m.g, c.bias), std::vector<double>(4, 0.0));
    const uint64_t count = 4 * row.kernel.height * row.kernel.width;
    if (row.filter_scale == 0) {
      EXPECT_EQ(f.element_type().kind(), ElementKind::Float32);
      // The literal 0.25 is 1 / 4 and fits a 2 x 2 window only; a float row with another kernel
      // needs its own expected value.
      EXPECT_EQ(values_of(m.g, c.filter), std::vector<double>(count, 0.25));
      EXPECT_EQ(bias.element_type().kind(), ElementKind::Float32);
    } else {
      EXPECT_EQ(f.element_type().kind(), row.type.kind());
      EXPECT_DOUBLE_EQ(f.element_type().scale(), row.filter_scale);
      EXPECT_EQ(f.element_type().zero_point(), row.type.kind() == ElementKind::Int8 ? -128 : 0);
      // Widened to int64_t so that both 8-bit types share one comparison. These are the stored
      // integers, before scale and zero point are applied.
      std::vector<int64_t> stored;
      if (row.type.kind() == ElementKind::Int8) {
        for (int8_t v : f.to_array<int8_t>().view().to_vec()) stored.push_back(v);
      } else {
        for (uint8_t v : f.to_array<uint8_t>().view().to_vec()) stored.push_back(v);
      }
      EXPECT_EQ(stored, std::vector<int64_t>(count, row.stored));
      EXPECT_EQ(bias.element_type().kind(), ElementKind::Int32);
      // An Int32 bias is added to products of input and filter integers, so its scale has to be
      // the product of their two scales. With zeros as values a wrong scale would not show in the
      // bias values checked above.
      EXPECT_DOUBLE_EQ(bias.element_type().scale(), row.type.scale() * row.filter_scale);
    }
    expect_valid(m.g);
  }
}

// The flag follows the window's width. Kernel width 3 with stride 2 on 8 columns is neither a
// multiple nor the full width, so it is false. In the last row 8 is no multiple of 3 but equals
// the input width, which is enough, even though the kernel height 2 meets neither condition.
TEST(AveragePoolRule, FilterBroadcastFlag) {
  struct Row {
    HeightWidth kernel, stride;
    uint64_t width;
    bool flag;
  } rows[] = {
      {{3, 3}, {2, 2}, 8, false},
      {{3, 3}, {3, 3}, 9, true},  // the kernel width is a multiple of the stride width
      {{2, 8}, {3, 3}, 8, true},  // the kernel spans the input's width
  };
  for (const Row& row : rows) {
    PoolGraph m = avg_pool(row.kernel, row.stride, ElementType(), ElementType(), row.width);
    reify_all(m.g);
    const auto& c = only_record<op::DepthwiseConv2d>(m.g, OperatorKind::DepthwiseConv2d);
    EXPECT_EQ(m.g.tensor(c.filter).shape().as_labeled().filter_hw_broadcasted, row.flag) << row.stride.width;
  }
}

// Two outcomes are kept apart: a zero window is recorded as a refusal and the run goes on, while a
// bad element type throws out of the run.
TEST(AveragePoolRule, ZeroWindowsAreRefusedAndTypeMismatchesFail) {
  const struct {
    HeightWidth kernel, stride;
    std::string hint;
  } refusals[] = {
      {{0, 2}, {1, 1}, "unreifiable AveragePool2d: kernel(0, 2) and stride(1, 1) should be non-zero"},
      {{2, 2}, {1, 0}, "unreifiable AveragePool2d: kernel(2, 2) and stride(1, 0) should be non-zero"},
  };
  for (const auto& row : refusals) {
    PoolGraph m = avg_pool(row.kernel, row.stride, ElementType(), ElementType());
    EXPECT_EQ(refusal(reify_all(m.g), "pool"), row.hint);
    // A refusal must leave the graph as it was, so the pooling operator is still the one operator
    // in it.
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::AveragePool2d}));
  }
  PoolGraph mixed = avg_pool({2, 2}, {1, 1}, uint8(0, 1), int8(-1, 1));
  EXPECT_EQ(error_of<DfgFormatError>([&] { reify_all(mixed.g); }), "Input(u8) and output(i8) should have the same element type");
  // Input and output agree here, so the equal-type check passes and the error comes from the type
  // itself being unsupported.
  PoolGraph wide = avg_pool({2, 2}, {1, 1}, ElementType::int32_unit_scale(), ElementType::int32_unit_scale());
  EXPECT_EQ(error_of([&] { reify_all(wide.g); }), "Unsupported element type for AveragePool: input(i32), output(i32)");
}

struct MeanGraph {
  Graph g;
  TensorIndex in, out;
};

// The caller gives the output sizes, with an averaged axis kept at size 1. Nothing here checks the
// axis positions against the rank, which lets the refusal test pass position 4 for a 4-axis input.
MeanGraph mean(std::vector<uint64_t> in, std::vector<uint8_t> axes, std::vector<uint64_t> out, ElementType type = uint8(0, 1)) {
  GraphBuilder b;
  MeanGraph m;
  m.in = b.tensor(GraphBuilder::sizes(in), type);
  m.out = b.tensor(GraphBuilder::sizes(out), type);
  b.inputs = {m.in};
  b.outputs = {m.out};
  std::vector<npu_ir_common::AxisIndex> a;
  for (uint8_t x : axes) a.push_back(npu_ir_common::AxisIndex(x));
  m.g = b.build({Operator("mean", op::Mean{m.in, m.out, a, npu_ir_common::unbounded_clip_range()})});
  return m;
}

// The mean turns into a convolution whose filter is one constant and covers the averaged axes. If
// the channels are averaged too, a Conv2d with a single output channel sums across them; otherwise
// the depthwise form keeps them apart. The stored constant is held within 1 to 255: 100 * 100 *
// 512 = 5,120,000 averaged values still give 1, and so do twice as many.
TEST(MeanRule, AveragedAxesBecomeAPoolingWindow) {
  struct Row {
    std::vector<uint64_t> in;
    std::vector<uint8_t> axes;
    std::vector<uint64_t> out;
    AxisSet labels;              // of the reshaped input
    OperatorKind conv;           // DepthwiseConv2d when the channels are kept
    std::vector<uint64_t> filter, t;
    uint64_t stored;             // the filter constant t
  } rows[] = {
      // Position 3 averaged: NHWC (Height 64, Width 7, Channel 7); window (1, 7), channels too.
      {{1, 64, 7, 7}, {2, 3}, {1, 64, 1, 1}, kNHWC, OperatorKind::Conv2d, {1, 1, 7, 7}, {1, 64, 1, 1}, 255},
      // Only the channels (NCHW position 1): window (1, 1).
      {{1, 64, 7, 7}, {1}, {1, 1, 7, 7}, AxisSet{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width},
       OperatorKind::Conv2d, {1, 1, 1, 64}, {1, 1, 7, 7}, 255},
      // Height and width only: a depthwise pooling over the 2-axis form [4, 6] -> NHWC [4, 6, 1, 1].
      {{4, 6}, {1}, {4, 1}, kNHWC, OperatorKind::DepthwiseConv2d, {1, 6, 1, 1}, {4, 1, 1, 1}, 255},
      // 512 channels over a 100 x 100 window: the quotient lies between 1 and 2.
      {{1, 100, 100, 512}, {1, 2, 3}, {1, 1, 1, 1}, kNHWC, OperatorKind::Conv2d, {1, 100, 100, 512}, {1, 1, 1, 1}, 1},
      // A quotient below 1 still gives 1.
      {{1, 100, 100, 1024}, {1, 2, 3}, {1, 1, 1, 1}, kNHWC, OperatorKind::Conv2d, {1, 100, 100, 1024}, {1, 1, 1, 1}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    MeanGraph m = mean(row.in, row.axes, row.out);
    Reifier r = reify_all(m.g);
    // An empty record also shows that no operator the rule added was refused when the run reached
    // it.
    EXPECT_TRUE(r.unreifiable_operators().empty());
    const Operator& conv = only(m.g, row.conv);
    EXPECT_EQ(conv.name, "mean");
    // Input 0 is the data, input 1 the filter. Reading them by position works for both convolution
    // kinds, so the rows need no separate record type.
    const TensorIndex x = conv.option.input(0), f = conv.option.input(1), t = conv.option.output(0);
    EXPECT_EQ(axes_of(m.g, x), row.labels);
    EXPECT_EQ(sizes_of(m.g, f), row.filter);
    EXPECT_EQ(sizes_of(m.g, t), row.t);
    const std::vector<uint8_t> stored = m.g.tensor(f).to_array<uint8_t>().view().to_vec();
    EXPECT_EQ(stored.front(), row.stored);
    // The convolution does not write the graph's output itself: one more operator reads t and
    // brings it back to the output's own sizes, such as [4, 1, 1, 1] to [4, 1].
    EXPECT_EQ(m.g.operator_at(*m.g.producer_of(m.out)).option.input(0), t);
    expect_valid(m.g);
  }
}

// Hints are compared character by character, so a message and its row must change together. The
// labels printed in the empty-axis hints show the order picked from the averaged positions: {2, 3}
// gives NxHxWxC and {1} gives NxCxHxW.
TEST(MeanRule, Refusals) {
  const std::string no_conv = "unreifiable Mean: not converfible to Conv";
  struct Row {
    std::vector<uint64_t> in;
    std::vector<uint8_t> axes;
    std::vector<uint64_t> out;
    std::string hint;
  } rows[] = {
      {{3, 10}, {1}, {3, 1}, no_conv},                 // 3 is not a power of two
      {{2, 64, 7, 7}, {0}, {1, 64, 7, 7}, no_conv},    // the batch axis
      {{1, 64, 7, 7}, {4}, {1, 64, 7, 7}, no_conv},    // a position past the axes
      {{1, 64, 7}, {2}, {1, 64, 1}, "unreifiable Mean: input ndim should be 2d/4d (actual: 3d)"},
      {{1, 64, 0, 7}, {2, 3}, {1, 64, 1, 1}, "unreifiable Mean: input shape([1x64x0x7] NxHxWxC) has an empty axis"},
      {{1, 0, 7, 7}, {1}, {1, 1, 7, 7}, "unreifiable Mean: input shape([1x0x7x7] NxCxHxW) has an empty axis"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    MeanGraph m = mean(row.in, row.axes, row.out);
    EXPECT_EQ(refusal(reify_all(m.g), "mean"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Mean}));
  }
}

struct L2Graph {
  Graph g;
  TensorIndex in, out;
};

// Normalizing keeps the shape, so the tests pass the same one for input and output.
L2Graph l2(TensorShape in, TensorShape out, uint64_t axis) {
  GraphBuilder b;
  L2Graph m;
  m.in = b.tensor(std::move(in));
  m.out = b.tensor(std::move(out));
  b.inputs = {m.in};
  b.outputs = {m.out};
  m.g = b.build({Operator("l2", op::L2Normalization{m.in, m.out, axis})});
  return m;
}

// The normalized axis is swapped with the last one, then the shape is folded to [first, product of
// the middle, 1, normalized]. For [1, 32, 8, 8] along axis 1 the swap gives [1, 8, 8, 32] and the
// fold [1, 64, 1, 32]. Along axis 3 the Transpose keeps the order and the fold is [1, 32 * 8, 1,
// 8] = [1, 256, 1, 8].
TEST(L2NormalizationRule, NormalizedAxisMovesToTheNhwcChannel) {
  struct Row {
    TensorShape in;
    uint64_t axis;
    AxisSet transposed;  // the order of the first Transpose's result
    std::vector<uint64_t> s3;
    std::vector<OperatorKind> tail;  // the operators that write the output
  } rows[] = {
      {GraphBuilder::dims({1, 32, 8, 8}), 1, AxisSet{Axis::Batch, Axis::Width, Axis::Height, Axis::Channel},
       {1, 64, 1, 32}, {OperatorKind::Transpose}},
      {GraphBuilder::dims({1, 32, 8, 8}), 3, AxisSet{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width},
       {1, 256, 1, 8}, {OperatorKind::Transpose}},
      {GraphBuilder::sizes({4, 10}), 1, AxisSet{Axis::Height, Axis::Width}, {4, 1, 1, 10},
       {OperatorKind::Transpose, OperatorKind::Reshape}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in.to_string());
    L2Graph m = l2(row.in, row.in, row.axis);
    reify_all(m.g);
    const auto& n = only_record<op::L2Normalization>(m.g, OperatorKind::L2Normalization);
    EXPECT_EQ(n.axis, 3u);
    EXPECT_EQ(sizes_of(m.g, n.input), row.s3);
    EXPECT_EQ(axes_of(m.g, n.input), kNHWC);
    EXPECT_EQ(sizes_of(m.g, n.output), row.s3);
    const auto transposes = operators_of(m.g, OperatorKind::Transpose);
    // One Transpose comes before the normalization and one after it; the assertion stops the test
    // before index 0 is read from a shorter list.
    ASSERT_EQ(transposes.size(), 2u);
    EXPECT_EQ(axes_of(m.g, transposes[0]->option.output(0)), row.transposed);
    std::vector<OperatorKind> tail;
    // Walks back from the output through input 0 and inserts at the front, so the list reads in
    // execution order: for [4, 10] Reshape is found first and Transpose is then put before it. The
    // walk ends at a tensor without a producer or once the expected length is reached.
    for (TensorIndex t = m.out; m.g.producer_of(t) && tail.size() < row.tail.size();) {
      const Operator& p = m.g.operator_at(*m.g.producer_of(t));
      tail.insert(tail.begin(), p.option.kind());
      t = p.option.input(0);
    }
    EXPECT_EQ(tail, row.tail);
    expect_valid(m.g);
  }
}

// Each row gets past the checks of the rows above it: [4, 10] has a valid rank but no axis 2, and
// [0, 10] has a valid axis but no elements. [5] along axis 0 has no axis left over to serve as the
// batch.
TEST(L2NormalizationRule, Refusals) {
  struct Row {
    std::vector<uint64_t> in;
    uint64_t axis;
    std::string hint;
  } rows[] = {
      {{1, 2, 3, 4, 5}, 1, "unreifiable L2Normalization: input ndim(5) should be less than equal to DEFAULT_LABELED_SHAPE_LEN(4)"},
      {{4, 10}, 2, "unreifiable L2Normalization: axis(2) should be less than input ndim(2)"},
      {{0, 10}, 1, "unreifiable L2Normalization: input shape([0, 10]) can't be folded to NHWC along axis 1"},
      {{5}, 0, "unreifiable L2Normalization: input shape([5]) can't be folded to NHWC along axis 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    L2Graph m = l2(GraphBuilder::sizes(row.in), GraphBuilder::sizes(row.in), row.axis);
    EXPECT_EQ(refusal(reify_all(m.g), "l2"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::L2Normalization}));
  }
}

struct SoftmaxGraph {
  Graph g;
  TensorIndex in, out;
};

// The shape is used for two tensors and is therefore copied, not moved; the element types are used
// once and can be moved.
SoftmaxGraph softmax(TensorShape shape, ElementType in_type, ElementType out_type, uint64_t axis, float beta = 1.0f) {
  GraphBuilder b;
  SoftmaxGraph m;
  m.in = b.tensor(shape, std::move(in_type));
  m.out = b.tensor(shape, std::move(out_type));
  b.inputs = {m.in};
  b.outputs = {m.out};
  m.g = b.build({Operator("sm", op::Softmax{m.in, m.out, beta, axis})});
  return m;
}

// The softmax axis is moved last and the shape padded to four axes, so [1, 5, 7] along axis 1
// becomes [1, 7, 1, 5]. The lookup's result is then requantized, and a second reorder restores the
// original order.
TEST(SoftmaxRule, EightBitInputBecomesATableLookupOnTheChannelAxis) {
  struct Row {
    TensorShape shape;
    ElementType type;
    uint64_t axis;
    std::vector<uint64_t> shape4;
    OperatorKind reorder;  // Permute for unlabeled tensors, else Transpose
  } rows[] = {
      {GraphBuilder::sizes({2, 10}), uint8(0, 4), 1, {2, 1, 1, 10}, OperatorKind::Permute},
      {GraphBuilder::dims({1, 5, 7}), int8(-2, 2), 1, {1, 7, 1, 5}, OperatorKind::Transpose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape.to_string());
    // Differs from the helper's default of 1, so a table built without beta would fail the entry
    // checks.
    const float beta = 0.5f;
    SoftmaxGraph m = softmax(row.shape, row.type, uint8(0, 1), row.axis, beta);
    reify_all(m.g);
    EXPECT_EQ(operators_of(m.g, row.reorder).size(), 2u);
    const auto& qs = only_record<op::QuantizedSoftmax>(m.g, OperatorKind::QuantizedSoftmax);
    EXPECT_EQ(sizes_of(m.g, qs.input), row.shape4);
    EXPECT_EQ(axes_of(m.g, qs.input), kNHWC);
    // The table: exp(n * scale * beta) * 2^31 at index n taken as a byte, saturated.
    const Tensor& table = m.g.tensor(qs.table);
    EXPECT_EQ(table.element_type(), ElementType::new_int32(1.0));
    const std::vector<int32_t> entries = table.to_array<int32_t>().view().to_vec();
    ASSERT_EQ(entries.size(), 256u);
    // The exponent per quantization step. For a range 4 wide, a scale of 4 / 255 and beta 0.5 give
    // 2 / 255.
    const double sb = row.type.scale() * beta;
    // Index 0 is n = 0, where exp(0) * 2^31 is one more than an int32_t can hold, hence the
    // saturated value.
    EXPECT_EQ(entries[0], 2147483647);
    // The index is n modulo 256, so byte 255 stands for n = -1 and byte 1 for n = -255. The
    // entries therefore grow from index 1 up to 255, and index 1 holds the smallest: about exp(-2)
    // * 2^31 for a step of 2 / 255.
    EXPECT_EQ(entries[255], static_cast<int32_t>(std::round(std::exp(-sb) * 2147483648.0)));
    EXPECT_EQ(entries[1], static_cast<int32_t>(std::round(std::exp(-255 * sb) * 2147483648.0)));
    // Its result covers [0, 255 * 2^-shift] and is requantized into the output's type.
    const uint64_t shift = row.type.lut_shift(row.shape4[3]);
    const auto [lo, hi] = m.g.tensor(qs.output).element_type().value_range();
    EXPECT_DOUBLE_EQ(lo, 0.0);
    EXPECT_NEAR(hi, std::ldexp(255.0, -static_cast<int>(shift)), 1e-9);
    const auto& rq = only_record<op::Requantize>(m.g, OperatorKind::Requantize);
    EXPECT_EQ(rq.input, qs.output);
    EXPECT_EQ(m.g.tensor(rq.output).element_type(), m.g.tensor(m.out).element_type());
    // The requantized tensor already has the output's element type but still the four-axis shape;
    // the operators after it restore the shape.
    EXPECT_EQ(sizes_of(m.g, rq.output), row.shape4);
    expect_valid(m.g);
  }
}

// The first row has a float output as well as a float input and is still refused rather than
// thrown, so the input type is looked at before the output type.
TEST(SoftmaxRule, FormsWithoutATableAreRefused) {
  struct Row {
    std::vector<uint64_t> sizes;
    ElementType type;
    uint64_t axis;
    std::string hint;
  } rows[] = {
      {{2, 10}, ElementType(), 1, "unreifiable Softmax: input element type(f32) should be u8 or i8"},
      {{2, 10}, uint8(0, 1), 0, "unreifiable Softmax: axis(0) should be between 1 and input ndim(2) - 1"},
      {{2, 10}, uint8(0, 1), 2, "unreifiable Softmax: axis(2) should be between 1 and input ndim(2) - 1"},
      {{0, 10}, uint8(0, 1), 1, "unreifiable Softmax: input shape([0, 10]) has an empty axis"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    SoftmaxGraph m = softmax(GraphBuilder::sizes(row.sizes), row.type, row.type, row.axis);
    EXPECT_EQ(refusal(reify_all(m.g), "sm"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Softmax}));
  }
  // With a valid 8-bit input, a float output is an error that ends the run, not a recorded
  // refusal.
  SoftmaxGraph f32_out = softmax(GraphBuilder::sizes({2, 10}), uint8(0, 1), ElementType(), 1);
  EXPECT_EQ(error_of([&] { reify_all(f32_out.g); }), "Softmax output element type(f32) should be quantized per tensor");
  // A NaN factor gives the device's all-zero table.
  SoftmaxGraph nan_beta = softmax(GraphBuilder::sizes({2, 10}), uint8(0, 1), uint8(0, 1), 1, std::nanf(""));
  reify_all(nan_beta.g);
  const auto& qs = only_record<op::QuantizedSoftmax>(nan_beta.g, OperatorKind::QuantizedSoftmax);
  // The zeros include index 0, which holds 2147483647 for a finite beta.
  EXPECT_EQ(nan_beta.g.tensor(qs.table).to_array<int32_t>().view().to_vec(), std::vector<int32_t>(256, 0));
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
