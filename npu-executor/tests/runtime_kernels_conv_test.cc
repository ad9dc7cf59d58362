// The runtime's road to the convolution family's kernels: quantized 2-D, depthwise, general and
// transposed convolutions, quantized average pooling, max pooling and resize, each case sent
// through the runtime's dispatch and checked against a plain loop or a worked value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "conv_fixtures.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::runtime {
namespace {

using namespace npu_executor_common::testing;
using npu_ir_common::GeneralPadding;
using npu_ir_common::HeightWidth;
using npu_ir_common::Padding;
namespace op = npu_ir::op;

const TensorIndex kIn(0), kFilter(1), kBias(2), kOut(3);

TensorMap four(Tensor input, Tensor filter, Tensor bias, Tensor output) {
  return TensorMap::from_tensors({std::move(input), std::move(filter), std::move(bias), std::move(output)});
}

// An 8-bit type with scale 1 and the given zero point, also outside the code range (the
// parameter is built from its real range, as an imported model may carry it).
ElementType unit_type(ElementKind kind, int32_t zero_point) {
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter::from_scale_and_zero_point(kind, 1.0, zero_point));
  return ElementType(kind, std::move(info));
}
// The same with one parameter per output channel, all equal.
ElementType unit_type_per_channel(ElementKind kind, int32_t zero_point, uint64_t channels) {
  ElementType one = unit_type(kind, zero_point);
  QuantizationInfo info;
  info.axes.push_back(npu_ir_common::AxisIndex(0));
  for (uint64_t c = 0; c < channels; ++c)
    info.quantization_parameters.push_back(one.quantization_info()->quantization_parameters[0]);
  return ElementType(kind, std::move(info));
}

// The NPU sum of a 2-D convolution in NHWC with every multiplier 1: z_out + bias + the window's
// Σ (x − z_in)(w − z_w), clamped; filter [Co, KH, KW, Cg].
struct ConvCase {
  uint64_t n, h, w, c, co, kh, kw, groups;
  Padding pad;
  uint64_t sh, sw, dh, dw;
};
std::vector<int32_t> conv_reference(const ConvCase& k, const std::vector<int32_t>& x, const std::vector<int32_t>& f,
                                    const std::vector<int32_t>& b, int32_t zi, int32_t zw, int32_t zo, int32_t lo,
                                    int32_t hi) {
  const PlainConvSizes sizes{k.n,  k.h,  k.w,      k.c,       k.co,         k.kh,       k.kw,       k.sh,
                             k.sw, k.dh, k.dw, k.groups, k.pad.top, k.pad.bottom, k.pad.left, k.pad.right};
  std::vector<int32_t> out = plain_conv_loop<int32_t>(
      sizes, [&](uint64_t o) { return b[o]; },
      [&](int32_t acc, uint64_t, uint64_t fi, bool inside, uint64_t xi) {
        return inside ? acc + (x[xi] - zi) * (f[fi] - zw) : acc;  // a padded tap is z_in: adds 0
      });
  for (int32_t& v : out) v = std::clamp(v + zo, lo, hi);
  return out;
}

template <class T>
std::vector<T> narrow(const std::vector<int32_t>& v) {
  return std::vector<T>(v.begin(), v.end());
}
template <class T>
std::vector<int32_t> widen(const std::vector<T>& v) {
  return std::vector<int32_t>(v.begin(), v.end());
}

op::Conv2d conv2d_op(const ConvCase& k) {
  op::Conv2d o;
  o.input = kIn;
  o.filter = kFilter;
  o.bias = kBias;
  o.output = kOut;
  o.padding = k.pad;
  o.stride = {k.sh, k.sw};
  o.dilation = {k.dh, k.dw};
  o.groups = k.groups;
  return o;
}

template <class T>
void check_conv2d_cases(ElementKind kind) {
  const int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  std::mt19937 rng(kind == ElementKind::Uint8 ? 3 : 4);
  const std::vector<ConvCase> cases = {
      {1, 9, 9, 2, 3, 3, 3, 1, {0, 0, 0, 0}, 2, 2, 2, 2},  // (9 − 5) / 2 + 1 = 3 rows
      {2, 4, 5, 3, 2, 3, 3, 1, {1, 1, 1, 1}, 1, 1, 1, 1},  // padded border windows
      {1, 5, 4, 4, 4, 2, 3, 2, {2, 0, 1, 3}, 1, 2, 1, 1},  // two groups, uneven padding
  };
  for (const ConvCase& k : cases) {
    const int32_t zi = lo + 7, zw = lo + 120, zo = lo + 100;
    const auto x = random_values<int32_t>(k.n * k.h * k.w * k.c, rng, lo, hi);
    const auto f = random_values<int32_t>(k.co * k.kh * k.kw * (k.c / k.groups), rng, zw - 3, zw + 3);
    const auto b = random_values<int32_t>(k.co, rng, -20, 20);
    const auto want = conv_reference(k, x, f, b, zi, zw, zo, lo, hi);
    const uint64_t oh = (k.h + k.pad.top + k.pad.bottom - ((k.kh - 1) * k.dh + 1)) / k.sh + 1;
    const uint64_t ow = (k.w + k.pad.left + k.pad.right - ((k.kw - 1) * k.dw + 1)) / k.sw + 1;
    const Tensor filter = tensor_of(nhwc(k.co, k.kh, k.kw, k.c / k.groups), unit_type(kind, zw), narrow<T>(f));
    const Tensor bias = tensor_of(vec_shape(k.co), i32(1.0), b);
    const Tensor nhwc_in = tensor_of(nhwc(k.n, k.h, k.w, k.c), unit_type(kind, zi), narrow<T>(x));
    const Buffer got = calculate_option(
        conv2d_op(k), four(nhwc_in, filter, bias, shape_only(nhwc(k.n, oh, ow, k.co), unit_type(kind, zo))));
    EXPECT_EQ(widen(values_of<T>(got)), want) << k.h << "x" << k.w;

    // The same data in Batch, Channel, Height, Width order and a per-channel filter of equal
    // parameters: the same numbers, the output in its own (NCHW) order.
    std::vector<T> chw(x.size());
    for (uint64_t n = 0; n < k.n; ++n)
      for (uint64_t y = 0; y < k.h; ++y)
        for (uint64_t q = 0; q < k.w; ++q)
          for (uint64_t c = 0; c < k.c; ++c)
            chw[((n * k.c + c) * k.h + y) * k.w + q] = T(x[((n * k.h + y) * k.w + q) * k.c + c]);
    const Tensor per_channel = tensor_of(nhwc(k.co, k.kh, k.kw, k.c / k.groups),
                                         unit_type_per_channel(kind, zw, k.co), narrow<T>(f));
    const Buffer nchw_got = calculate_option(
        conv2d_op(k), four(tensor_of(nchw(k.n, k.c, k.h, k.w), unit_type(kind, zi), chw), per_channel, bias,
                           shape_only(nchw(k.n, k.co, oh, ow), unit_type(kind, zo))));
    std::vector<int32_t> back(want.size());
    const std::vector<T> g = values_of<T>(nchw_got);
    ASSERT_EQ(g.size(), want.size());
    for (uint64_t n = 0; n < k.n; ++n)
      for (uint64_t c = 0; c < k.co; ++c)
        for (uint64_t y = 0; y < oh; ++y)
          for (uint64_t q = 0; q < ow; ++q)
            back[((n * oh + y) * ow + q) * k.co + c] = g[((n * k.co + c) * oh + y) * ow + q];
    EXPECT_EQ(back, want) << "NCHW " << k.h << "x" << k.w;
  }
}

TEST(RuntimeConv2dQuantized, MatchesTheNpuSumInEitherLayoutAndFilterQuantization) {
  check_conv2d_cases<uint8_t>(ElementKind::Uint8);
  check_conv2d_cases<int8_t>(ElementKind::Int8);
}

TEST(RuntimeConv2dQuantized, FullyConnectedIsAOneByOneConvolution) {
  // input [2, 3] x filter [2, 3]: out[r][o] = z_out + bias[o] + Σ (x − 3)(w − 1).
  const std::vector<uint8_t> x = {4, 5, 6, 7, 8, 9}, w = {1, 2, 3, 3, 2, 1};
  op::FullyConnected fc;
  fc.input = kIn;
  fc.filter = kFilter;
  fc.bias = kBias;
  fc.output = kOut;
  const TensorMap map = four(tensor_of(unlabeled({2, 3}), unit_type(ElementKind::Uint8, 3), x),
                             tensor_of(unlabeled({2, 3}), unit_type(ElementKind::Uint8, 1), w),
                             tensor_of(unlabeled({2}), i32(1.0), std::vector<int32_t>{10, -1}),
                             shape_only(unlabeled({2, 2}), unit_type(ElementKind::Uint8, 20)));
  // Row 0: (1, 2, 3) · (0, 1, 2) = 8 and · (2, 1, 0) = 4; row 1: (4, 5, 6) gives 17 and 13.
  EXPECT_EQ(values_of<uint8_t>(calculate_option(fc, map)), (std::vector<uint8_t>{38, 23, 47, 32}));
  const TensorMap bf16 = four(shape_only(unlabeled({2, 3}), ElementType::bfloat16()),
                              shape_only(unlabeled({2, 3}), ElementType::bfloat16()),
                              shape_only(unlabeled({2}), ElementType::bfloat16()),
                              shape_only(unlabeled({2, 2}), ElementType::bfloat16()));
  EXPECT_EQ(error_of([&] { calculate_option(fc, bf16); }), "not implemented: FullyConnected");
}

TEST(RuntimeConv2dQuantized, RefusalsAndTheZeroPointRange) {
  const ConvCase k{1, 3, 3, 1, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, 1, 1};
  auto map_with = [&](ElementKind kind, int32_t zi) {
    return four(tensor_of(nhwc(1, 3, 3, 1), unit_type(kind, zi), std::vector<uint8_t>(9, 0)),
                tensor_of(nhwc(1, 1, 1, 1), unit_type(kind, 0), std::vector<uint8_t>{1}),
                tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0}),
                shape_only(nhwc(1, 3, 3, 1), unit_type(kind, 0)));
  };
  const std::string range = "out of range integral type conversion attempted";
  for (const auto& [kind, zi] : {std::pair{ElementKind::Uint8, 256}, std::pair{ElementKind::Uint8, -1},
                                 std::pair{ElementKind::Int8, 128}}) {
    EXPECT_EQ(error_of([&] { calculate_option(conv2d_op(k), map_with(kind, zi)); }), range) << zi;
    op::DepthwiseConv2d dw;
    dw.input = kIn;
    dw.filter = kFilter;
    dw.bias = kBias;
    dw.output = kOut;
    dw.stride = dw.dilation = HeightWidth::ones();
    EXPECT_EQ(error_of([&] { calculate_option(dw, map_with(kind, zi)); }), range) << zi;
  }
  // The axes are checked before the zero point: a three-axis input with z_in 256 reports its axes.
  const TensorShape three(npu_ir_common::LabeledShape(npu_ir_common::AxisSizeMap{
      {npu_ir_common::Axis::Batch, 1}, {npu_ir_common::Axis::Height, 3}, {npu_ir_common::Axis::Width, 3}}));
  TensorMap axes = map_with(ElementKind::Uint8, 256);
  axes.insert(kIn, tensor_of(three, unit_type(ElementKind::Uint8, 256), std::vector<uint8_t>(9, 0)));
  EXPECT_EQ(error_of([&] { calculate_option(conv2d_op(k), axes); }).rfind("target axis_map(", 0), 0u)
      << error_of([&] { calculate_option(conv2d_op(k), axes); });
  // Mixed kinds are no member.
  const TensorMap mixed = four(tensor_of(nhwc(1, 1, 1, 1), u8(0, 1.0), std::vector<uint8_t>{1}),
                               tensor_of(nhwc(1, 1, 1, 1), i8(0, 1.0), std::vector<int8_t>{1}),
                               tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0}),
                               shape_only(nhwc(1, 1, 1, 1), u8(0, 1.0)));
  EXPECT_EQ(error_of([&] { calculate_option(conv2d_op(k), mixed); }), "not implemented: Conv2d");
  op::DepthwiseConv2d dw;
  dw.input = kIn;
  dw.filter = kFilter;
  dw.bias = kBias;
  dw.output = kOut;
  EXPECT_EQ(error_of([&] { calculate_option(dw, mixed); }), "not implemented: DepthwiseConv2d");
  const TensorMap floats = four(tensor_of(nhwc(1, 1, 1, 2), {}, std::vector<float>{1, 2}),
                                tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1}),
                                tensor_of(vec_shape(1), {}, std::vector<float>{0}), shape_only(nhwc(1, 1, 1, 1), {}));
  op::Conv2d grouped = conv2d_op(k);
  grouped.groups = 2;
  EXPECT_EQ(error_of([&] { calculate_option(grouped, floats); }), "Group convolution is not supported yet");
}

TEST(RuntimeDepthwiseConv2dQuantized, EachChannelWithItsOwnKernelAndOnlyTheFirstFilterSlice) {
  // Input 1 x 3 x 3 x 2 with z_in 2, a 2 x 2 kernel, padding 1 on the top and left; the filter's
  // Channel axis has two entries, of which the second (all 100) is never read.
  const std::vector<uint8_t> x = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  std::vector<uint8_t> f(2 * 2 * 2 * 2, 100);  // [C = 2 (Batch), KH, KW, 2 (Channel)]
  const uint8_t taps[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t t = 0; t < 4; ++t) f[(c * 4 + t) * 2] = taps[c][t];
  op::DepthwiseConv2d dw;
  dw.input = kIn;
  dw.filter = kFilter;
  dw.bias = kBias;
  dw.output = kOut;
  dw.padding = {1, 1, 0, 0};
  dw.stride = dw.dilation = HeightWidth::ones();
  const TensorMap map = four(tensor_of(nhwc(1, 3, 3, 2), unit_type(ElementKind::Uint8, 2), x),
                             tensor_of(nhwc(2, 2, 2, 2), unit_type(ElementKind::Uint8, 0), f),
                             tensor_of(vec_shape(2), i32(1.0), std::vector<int32_t>{0, 1}),
                             shape_only(nhwc(1, 3, 3, 2), unit_type(ElementKind::Uint8, 0)));
  std::vector<int32_t> want;
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t q = 0; q < 3; ++q)
      for (uint64_t c = 0; c < 2; ++c) {
        int32_t acc = int32_t(c);
        for (int64_t i = 0; i < 2; ++i)
          for (int64_t j = 0; j < 2; ++j) {
            const int64_t r = y + i - 1, s = q + j - 1;
            if (r >= 0 && s >= 0) acc += (x[(r * 3 + s) * 2 + int64_t(c)] - 2) * taps[c][i * 2 + j];
          }
        want.push_back(std::min(acc, 255));
      }
  EXPECT_EQ(widen(values_of<uint8_t>(calculate_option(dw, map))), want);

  // A filter whose Channel axis is empty has no first slice.
  const TensorMap empty = four(tensor_of(nhwc(1, 3, 3, 2), unit_type(ElementKind::Uint8, 2), x),
                               tensor_of(nhwc(2, 2, 2, 0), unit_type(ElementKind::Uint8, 0), std::vector<uint8_t>{}),
                               tensor_of(vec_shape(2), i32(1.0), std::vector<int32_t>{0, 1}),
                               shape_only(nhwc(1, 3, 3, 2), unit_type(ElementKind::Uint8, 0)));
  EXPECT_EQ(error_of([&] { calculate_option(dw, empty); }),
            "a depthwise filter needs a Channel entry, but its Channel axis is empty");
}

// ---- general convolution ----

op::Conv conv_op(std::vector<GeneralPadding> pads, std::vector<uint64_t> stride, std::vector<uint64_t> dilation) {
  op::Conv o;
  o.input = kIn;
  o.filter = kFilter;
  o.bias = kBias;
  o.output = kOut;
  o.general_padding = std::move(pads);
  o.general_stride = std::move(stride);
  o.general_dilation = std::move(dilation);
  o.groups = 1;
  return o;
}

TEST(RuntimeConv, SpatialRanksAsymmetricPaddingAndTheShapeCheck) {
  // 1-d: [1, 1, 5] with padding (1, 1) and a kernel of 3 keeps the length.
  // Input 1 .. 5, kernel (1, 10, 100), one bias.
  auto length_five = [](float bias) {
    return four(tensor_of(unlabeled({1, 1, 5}), {}, std::vector<float>{1, 2, 3, 4, 5}),
                tensor_of(unlabeled({1, 1, 3}), {}, std::vector<float>{1, 10, 100}),
                tensor_of(unlabeled({1}), {}, std::vector<float>{bias}), shape_only(unlabeled({1, 1, 5}), {}));
  };
  const TensorMap one_d = length_five(0.5f);
  EXPECT_EQ(values_of<float>(calculate_option(conv_op({{1, 1}}, {1}, {1}), one_d)),
            (std::vector<float>{210.5f, 321.5f, 432.5f, 543.5f, 54.5f}));
  // Asymmetric (2, 0): two zeros in front, none behind; the float shape check names both lists.
  const TensorMap front = length_five(0);
  EXPECT_EQ(values_of<float>(calculate_option(conv_op({{2, 0}}, {1}, {1}), front)),
            (std::vector<float>{100, 210, 321, 432, 543}));
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({{1, 1}}, {2}, {1}), one_d); }),
            "output shape([1, 1, 3]) is not equal to expected shape([1, 1, 5])");

  // 3-d: [N, C, D, H, W] = [1, 2, 2, 2, 2] with a [1, 2, 2, 2, 2] filter is one sum over all 16.
  std::vector<float> x3(16), w3(16);
  for (int i = 0; i < 16; ++i) x3[i] = float(i), w3[i] = float(i % 3);
  float sum = 0;
  for (int i = 0; i < 16; ++i) sum += x3[i] * w3[i];
  const TensorMap three_d = four(tensor_of(unlabeled({1, 2, 2, 2, 2}), {}, x3),
                                 tensor_of(unlabeled({1, 2, 2, 2, 2}), {}, w3),
                                 tensor_of(unlabeled({1}), {}, std::vector<float>{0}),
                                 shape_only(unlabeled({1, 1, 1, 1, 1}), {}));
  EXPECT_EQ(values_of<float>(calculate_option(conv_op({{0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}, {1, 1, 1}), three_d)),
            (std::vector<float>{sum}));
  // Two output channels over a 3-d input: the channel axis comes back second.
  std::vector<float> w2(32);
  for (int i = 0; i < 32; ++i) w2[i] = i < 16 ? 1.0f : 0.0f;
  const TensorMap two_out = four(tensor_of(unlabeled({1, 2, 2, 2, 2}), {}, x3),
                                 tensor_of(unlabeled({2, 2, 1, 1, 1}), {}, std::vector<float>{1, 0, 0, 1}),
                                 tensor_of(unlabeled({2}), {}, std::vector<float>{0, 0}),
                                 shape_only(unlabeled({1, 2, 2, 2, 2}), {}));
  EXPECT_EQ(values_of<float>(calculate_option(conv_op({{0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}, {1, 1, 1}), two_out)), x3);

  // The quantized kernel makes no shape comparison and pads with the zero point.
  const TensorMap q = four(tensor_of(unlabeled({1, 1, 3}), unit_type(ElementKind::Int8, -5), std::vector<int8_t>{-4, -3, -2}),
                           tensor_of(unlabeled({1, 1, 3}), unit_type(ElementKind::Int8, 0), std::vector<int8_t>{1, 1, 1}),
                           tensor_of(unlabeled({1}), i32(1.0), std::vector<int32_t>{0}),
                           shape_only(unlabeled({1, 1, 7}), unit_type(ElementKind::Int8, 0)));
  EXPECT_EQ(values_of<int8_t>(calculate_option(conv_op({{1, 1}}, {1}, {1}), q)), (std::vector<int8_t>{3, 6, 5}));
}

TEST(RuntimeConv, Refusals) {
  const std::vector<float> x = {1, 2, 3};
  auto floats = [&](std::vector<uint64_t> in, std::vector<uint64_t> w) {
    return four(tensor_of(unlabeled(in), {}, std::vector<float>(in.empty() ? 1 : 3, 1.0f)),
                tensor_of(unlabeled(w), {}, std::vector<float>(3, 1.0f)), tensor_of(unlabeled({1}), {}, std::vector<float>{0}),
                shape_only(unlabeled({1, 1, 1}), {}));
  };
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({{0, 0}}, {1}, {1}), floats({1, 1, 3}, {1, 3})); }),
            "input ndim(3) is not equal to weight ndim(2).");
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({{0, 0}, {0, 0}}, {1}, {1}), floats({1, 1, 3}, {1, 1, 3})); }),
            "the length of padding should be equal to the number of dimensions, 3, but was 4 ");  // the blank is the routine's own
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({}, {}, {}), floats({3}, {1, 1, 3})); }),
            "a convolution needs Batch and Channel axes, got 1 axes");
  const std::string tuple =
      "not implemented: (" + u8(0, 1.0).fmt_debug() + ", " + u8(0, 1.0).fmt_debug() + ", " + ElementType().fmt_debug() +
      ", " + u8(0, 1.0).fmt_debug() + ")";
  const TensorMap mixed = four(tensor_of(unlabeled({1, 1, 3}), u8(0, 1.0), std::vector<uint8_t>{1, 2, 3}),
                               tensor_of(unlabeled({1, 1, 3}), u8(0, 1.0), std::vector<uint8_t>{1, 2, 3}),
                               tensor_of(unlabeled({1}), {}, std::vector<float>{0}),
                               shape_only(unlabeled({1, 1, 1}), u8(0, 1.0)));
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({{0, 0}}, {1}, {1}), mixed); }), tuple);
  const TensorMap zp = four(tensor_of(unlabeled({1, 1, 3}), unit_type(ElementKind::Int8, 128), std::vector<int8_t>{1, 2, 3}),
                            tensor_of(unlabeled({1, 1, 3}), unit_type(ElementKind::Int8, 0), std::vector<int8_t>{1, 2, 3}),
                            tensor_of(unlabeled({1}), i32(1.0), std::vector<int32_t>{0}),
                            shape_only(unlabeled({1, 1, 1}), unit_type(ElementKind::Int8, 0)));
  EXPECT_EQ(error_of([&] { calculate_option(conv_op({{0, 0}}, {1}, {1}), zp); }),
            "out of range integral type conversion attempted");
}

// ---- transposed convolution ----

op::Conv2dTranspose transpose_op(Padding pad, uint64_t stride, HeightWidth dilation = HeightWidth::ones()) {
  op::Conv2dTranspose o;
  o.input = kIn;
  o.filter = kFilter;
  o.bias = kBias;
  o.output = kOut;
  o.padding = pad;
  o.stride = {stride, stride};
  o.dilation = dilation;
  o.groups = 1;
  return o;
}

// The scatter form of a one-channel transposed convolution with unit multipliers: every input
// tap adds (x − z_in)(w − z_w) at (h·s + i, w·s + j) of the full result.
std::vector<int32_t> scatter(const std::vector<int32_t>& x, uint64_t h, uint64_t w, const std::vector<int32_t>& f,
                             uint64_t k, uint64_t s, int32_t zi, int32_t zw, uint64_t* fh, uint64_t* fw) {
  *fh = (h - 1) * s + k;
  *fw = (w - 1) * s + k;
  std::vector<int32_t> out(*fh * *fw, 0);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t q = 0; q < w; ++q)
      for (uint64_t i = 0; i < k; ++i)
        for (uint64_t j = 0; j < k; ++j) out[(y * s + i) * *fw + q * s + j] += (x[y * w + q] - zi) * (f[i * k + j] - zw);
  return out;
}

TEST(RuntimeConv2dTransposeQuantized, StrideSpreadsWithTheZeroPointAndTheWindowIsCut) {
  std::mt19937 rng(12);
  // Stride 2, kernel 3, input height 4: the full result is 9 high; top 1 and height 7 give rows 1..7.
  const int32_t zi = -5, zw = 1, zo = 3;
  const auto x = random_values<int32_t>(4 * 3, rng, -20, 10), f = random_values<int32_t>(9, rng, -2, 4);
  uint64_t fh = 0, fw = 0;
  const auto full = scatter(x, 4, 3, f, 3, 2, zi, zw, &fh, &fw);
  ASSERT_EQ(fh, 9u);
  std::vector<int32_t> want;
  for (uint64_t y = 1; y < 8; ++y)
    for (uint64_t q = 0; q < 6; ++q) want.push_back(std::clamp(full[y * fw + q] + zo, -128, 127));
  for (uint64_t bottom : {0, 5}) {  // bottom and right take no part beyond the output size
    const TensorMap map = four(tensor_of(nhwc(1, 4, 3, 1), unit_type(ElementKind::Int8, zi), narrow<int8_t>(x)),
                               tensor_of(nhwc(1, 3, 3, 1), unit_type(ElementKind::Int8, zw), narrow<int8_t>(f)),
                               tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0}),
                               shape_only(nhwc(1, 7, 6, 1), unit_type(ElementKind::Int8, zo)));
    EXPECT_EQ(widen(values_of<int8_t>(calculate_option(transpose_op({1, 0, bottom, bottom}, 2), map))), want);
  }
  // Stride 1 and a 1 x 1 kernel: the 1 x 1 convolution.
  const TensorMap unit = four(tensor_of(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 4), std::vector<uint8_t>{4, 5, 6, 7}),
                              tensor_of(nhwc(1, 1, 1, 1), unit_type(ElementKind::Uint8, 0), std::vector<uint8_t>{3}),
                              tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{1}),
                              shape_only(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 0)));
  EXPECT_EQ(values_of<uint8_t>(calculate_option(transpose_op({0, 0, 0, 0}, 1), unit)), (std::vector<uint8_t>{1, 4, 7, 10}));
  // A window past the full result (2 x 2 here) and a dilation are refused.
  const TensorMap past = four(tensor_of(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 4), std::vector<uint8_t>{4, 5, 6, 7}),
                              tensor_of(nhwc(1, 1, 1, 1), unit_type(ElementKind::Uint8, 0), std::vector<uint8_t>{3}),
                              tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{1}),
                              shape_only(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 0)));
  EXPECT_EQ(error_of([&] { calculate_option(transpose_op({1, 0, 0, 0}, 1), past); }),
            "the output window (1..3, 0..2) lies outside the full result [1, 2, 2, 1]");
  // A kernel of height 0 has no border of kernel − 1 rows.
  const TensorMap flat = four(tensor_of(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 4), std::vector<uint8_t>{4, 5, 6, 7}),
                              tensor_of(nhwc(1, 0, 1, 1), unit_type(ElementKind::Uint8, 0), std::vector<uint8_t>{}),
                              tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{1}),
                              shape_only(nhwc(1, 2, 2, 1), unit_type(ElementKind::Uint8, 0)));
  EXPECT_EQ(error_of([&] { calculate_option(transpose_op({0, 0, 0, 0}, 1), flat); }), "attempt to subtract with overflow");
  EXPECT_EQ(error_of([&] { calculate_option(transpose_op({0, 0, 0, 0}, 1, {2, 1}), past); }),
            "TODO: transpose conv dilation HeightWidth { height: 2, width: 1 }");
  const TensorMap floats = four(tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1}),
                                tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1}),
                                tensor_of(vec_shape(1), {}, std::vector<float>{0}), shape_only(nhwc(1, 1, 1, 1), {}));
  EXPECT_EQ(error_of([&] { calculate_option(transpose_op({0, 0, 0, 0}, 1), floats); }),
            "not implemented: Conv2dTranspose");
}

// ---- pooling ----

// A 2-D pooling operator from tensor 0 to tensor 1.
template <class O>
O pool_op(Padding pad, HeightWidth kernel, HeightWidth stride, HeightWidth dilation) {
  O o;
  o.input = TensorIndex(0);
  o.output = TensorIndex(1);
  o.padding = pad;
  o.kernel = kernel;
  o.stride = stride;
  o.dilation = dilation;
  return o;
}
op::AveragePool2d average_op(Padding pad, HeightWidth kernel, HeightWidth stride, HeightWidth dilation) {
  return pool_op<op::AveragePool2d>(pad, kernel, stride, dilation);
}

TEST(RuntimeAveragePool2dQuantized, TheFullWindowIsTheDivisorAndDilationIsHonoured) {
  EXPECT_EQ(kernels::average_pool_filter_level(9), 255u);
  EXPECT_EQ(kernels::average_pool_filter_level(33025), 255u);
  EXPECT_EQ(kernels::average_pool_filter_level(33026), 254u);
  EXPECT_EQ(kernels::average_pool_filter_level(65536), 128u);
  EXPECT_EQ(kernels::average_pool_filter_level(100000000), 1u);

  // 3 x 3 with padding 1 on a 3 x 3 image of z_in 10 + 9·v: the corner window covers four
  // values, (sum − 4 z_in) / 9 in the output scale; with s_in = 1, s_out = 1 / 9 that is the
  // sum of the four deviations.
  const std::vector<uint8_t> x = {19, 28, 37, 46, 55, 64, 73, 82, 91};
  const TensorMap map = TensorMap::from_tensors({tensor_of(nhwc(1, 3, 3, 1), u8(10, 1.0), x),
                                                 shape_only(nhwc(1, 3, 3, 1), u8(0, 1.0 / 9.0))});
  const std::vector<uint8_t> got =
      values_of<uint8_t>(calculate_option(average_op({1, 1, 1, 1}, {3, 3}, {1, 1}, {1, 1}), map));
  // Deviations 9 · (1 .. 9): the top-left window holds 1, 2, 4, 5.
  EXPECT_EQ(got[0], 9 * (1 + 2 + 4 + 5));
  EXPECT_EQ(got[4], 9 * 45 > 255 ? 255 : 9 * 45);

  // Equal quantization, no padding, dilation 2: rows r and r + 2, columns c and c + 2.
  std::vector<int8_t> y(16);
  for (int i = 0; i < 16; ++i) y[i] = int8_t(i * 5 - 40);
  const TensorMap dil = TensorMap::from_tensors({tensor_of(nhwc(1, 4, 4, 1), i8(-3, 0.5), y),
                                                 shape_only(nhwc(1, 2, 2, 1), i8(-3, 0.5))});
  std::vector<int8_t> want;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      const double mean = (y[r * 4 + c] + y[r * 4 + c + 2] + y[(r + 2) * 4 + c] + y[(r + 2) * 4 + c + 2] + 12) / 4.0;
      want.push_back(int8_t(std::lround(mean) - 3));  // exact quarters round half away here
    }
  EXPECT_EQ(values_of<int8_t>(calculate_option(average_op({0, 0, 0, 0}, {2, 2}, {1, 1}, {2, 2}), dil)), want);

  // An empty kernel has no filter scale (1 / 0): the filter type refuses it.
  const TensorMap small = TensorMap::from_tensors({tensor_of(nhwc(1, 2, 2, 1), u8(0, 1.0), std::vector<uint8_t>{1, 2, 3, 4}),
                                                   shape_only(nhwc(1, 1, 1, 1), u8(0, 1.0))});
  EXPECT_NE(error_of([&] { calculate_option(average_op({0, 0, 0, 0}, {0, 2}, {1, 1}, {1, 1}), small); }),
            npu_utils::testing::kNoError);
}

op::MaxPool2d max_op(Padding pad, HeightWidth kernel, HeightWidth stride, HeightWidth dilation, bool lowest) {
  op::MaxPool2d o = pool_op<op::MaxPool2d>(pad, kernel, stride, dilation);
  o.pad_value = lowest ? npu_ir_common::PadValue::Min : npu_ir_common::PadValue::Zero;
  return o;
}

TEST(RuntimeMaxPool2d, WindowsPaddingValuesAndTheNaNWalk) {
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = float((i * 7) % 16);
  const TensorMap plain = TensorMap::from_tensors({tensor_of(nhwc(1, 4, 4, 1), {}, x), shape_only(nhwc(1, 2, 2, 1), {})});
  // 2 x 2 blocks; dilation 2 reads rows y and y + 2, columns x and x + 2.
  auto block_max = [&](int r0, int c0, int step) {
    return std::max({x[r0 * 4 + c0], x[r0 * 4 + c0 + step], x[(r0 + step) * 4 + c0], x[(r0 + step) * 4 + c0 + step]});
  };
  EXPECT_EQ(values_of<float>(calculate_option(max_op({0, 0, 0, 0}, {2, 2}, {2, 2}, {1, 1}, false), plain)),
            (std::vector<float>{block_max(0, 0, 1), block_max(0, 2, 1), block_max(2, 0, 1), block_max(2, 2, 1)}));
  EXPECT_EQ(values_of<float>(calculate_option(max_op({0, 0, 0, 0}, {2, 2}, {1, 1}, {2, 2}, false), plain)),
            (std::vector<float>{block_max(0, 0, 2), block_max(0, 1, 2), block_max(1, 0, 2), block_max(1, 1, 2)}));

  // Padding with the flag clear on negative values: border windows give 0.
  const TensorMap negative = TensorMap::from_tensors(
      {tensor_of(nhwc(1, 2, 2, 1), {}, std::vector<float>{-1, -2, -3, -4}), shape_only(nhwc(1, 2, 2, 1), {})});
  EXPECT_EQ(values_of<float>(calculate_option(max_op({1, 1, 0, 0}, {2, 2}, {1, 1}, {1, 1}, false), negative)),
            (std::vector<float>{0, 0, 0, -1}));
  EXPECT_EQ(values_of<float>(calculate_option(max_op({1, 1, 0, 0}, {2, 2}, {1, 1}, {1, 1}, true), negative)),
            (std::vector<float>{-1, -1, -1, -1}));
  // The flag set on a Uint8 output: the padding is the output's lowest real value, so it never
  // beats data; with z_out 100 and scale 0.5 that is −50, and −60 in the input clamps to code 0.
  const TensorMap quantized = TensorMap::from_tensors(
      {tensor_of(nhwc(1, 1, 2, 1), {}, std::vector<float>{-60, -49}), shape_only(nhwc(1, 1, 2, 1), u8(100, 0.5))});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(max_op({0, 1, 0, 0}, {1, 2}, {1, 1}, {1, 1}, true), quantized)),
            (std::vector<uint8_t>{0, 2}));

  // A Bool output's lowest value is false: a window wholly in the padding gives false.
  const TensorMap flags = TensorMap::from_tensors({tensor_of(nhwc(1, 1, 1, 1), ElementType(ElementKind::Bool), std::vector<uint8_t>{1}),
                                                   shape_only(nhwc(1, 1, 2, 1), ElementType(ElementKind::Bool))});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(max_op({0, 0, 0, 1}, {1, 1}, {1, 1}, {1, 1}, true), flags)),
            (std::vector<uint8_t>{1, 0}));
  // The walk keeps the running value only while it compares greater than the next element.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<std::vector<float>, float>> walks = {
      {{1, nan, 3}, 3.0f}, {{5, nan, 3}, 3.0f}, {{1, 3, nan}, nan}};
  for (const auto& [w, want] : walks) {
    const TensorMap m = TensorMap::from_tensors({tensor_of(nhwc(1, 1, 3, 1), {}, w), shape_only(nhwc(1, 1, 1, 1), {})});
    const float got = values_of<float>(calculate_option(max_op({0, 0, 0, 0}, {1, 3}, {1, 1}, {1, 1}, false), m))[0];
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got));
    else EXPECT_EQ(got, want);
  }
  const TensorMap tiny = TensorMap::from_tensors({tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1}),
                                                  shape_only(nhwc(1, 1, 1, 1), {})});
  EXPECT_NE(error_of([&] { calculate_option(max_op({0, 0, 0, 0}, {0, 1}, {1, 1}, {1, 1}, false), tiny); }),
            npu_utils::testing::kNoError);
  EXPECT_NE(error_of([&] { calculate_option(max_op({0, 0, 0, 0}, {2, 1}, {1, 1}, {1, 1}, false), tiny); }),
            npu_utils::testing::kNoError);
}

// ---- resize ----

op::Resize resize_op(std::vector<float> scales, npu_ir::ResizeCoordinateTransformationMode ctm, npu_ir::ResizeMode mode,
                     npu_ir::ResizeNearestMode nearest = npu_ir::ResizeNearestMode::RoundPreferFloor) {
  op::Resize o;
  o.input = TensorIndex(0);
  o.output = TensorIndex(1);
  o.scales = std::move(scales);
  o.coordinate_transformation_mode = ctm;
  o.mode = mode;
  o.nearest_mode = nearest;
  return o;
}

TEST(RuntimeResize, CoordinatesNeighboursAndRatios) {
  using Ctm = npu_ir::ResizeCoordinateTransformationMode;
  using Mode = npu_ir::ResizeMode;
  using Nearest = npu_ir::ResizeNearestMode;
  const std::vector<float> row = {10, 20, 30, 40};
  auto along_width = [&](std::vector<float> in, uint64_t out_w, op::Resize o) {
    const TensorMap m = TensorMap::from_tensors({tensor_of(unlabeled({1, 1, 1, in.size()}), {}, in),
                                                 shape_only(unlabeled({1, 1, 1, out_w}), {})});
    return values_of<float>(calculate_option(o, m));
  };
  // HalfPixel × 2: position 0 maps to −0.25 (neighbours 0, 0), position 1 to 0.25 (0.75 · a + 0.25 · b).
  const auto half = along_width(row, 8, resize_op({1, 1, 1, 2}, Ctm::HalfPixel, Mode::Linear));
  EXPECT_EQ(half[0], 10.0f);
  EXPECT_EQ(half[1], 12.5f);
  // Asymmetric × 2: position 2 maps to 1.0 exactly.
  EXPECT_EQ(along_width(row, 8, resize_op({1, 1, 1, 2}, Ctm::Asymmetric, Mode::Linear))[2], 20.0f);
  // AlignCorners 3 -> 5: positions 0, 2, 4 map to 0, 1, 2.
  const auto corners = along_width({1, 2, 3}, 5, resize_op({1, 1, 1, 5.0f / 3.0f}, Ctm::AlignCorners, Mode::Linear));
  EXPECT_EQ((std::vector<float>{corners[0], corners[2], corners[4]}), (std::vector<float>{1, 2, 3}));
  // AlignCorners onto one position: the coordinate is 0 (not 0 / 0), so linear and nearest both
  // give the first element.
  EXPECT_EQ(along_width(row, 1, resize_op({1, 1, 1, 0.25f}, Ctm::AlignCorners, Mode::Linear)),
            (std::vector<float>{10}));
  EXPECT_EQ(along_width(row, 1, resize_op({1, 1, 1, 0.25f}, Ctm::AlignCorners, Mode::Nearest)),
            (std::vector<float>{10}));
  // Nearest with x = 1.5 (Asymmetric, scale 2, position 3).
  const std::vector<std::pair<Nearest, float>> modes = {
      {Nearest::RoundPreferFloor, 20}, {Nearest::RoundPreferCeil, 30}, {Nearest::Floor, 20}, {Nearest::Ceil, 30}};
  for (const auto& [mode, want] : modes)
    EXPECT_EQ(along_width(row, 8, resize_op({1, 1, 1, 2}, Ctm::Asymmetric, Mode::Nearest, mode))[3], want);
  // Nearest copies the quantized byte whatever the output's parameters.
  const TensorMap q = TensorMap::from_tensors({tensor_of(unlabeled({1, 1, 1, 2}), u8(3, 0.1), std::vector<uint8_t>{7, 9}),
                                               shape_only(unlabeled({1, 1, 1, 4}), u8(50, 2.0))});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(resize_op({1, 1, 1, 2}, Ctm::Asymmetric, Mode::Nearest), q)),
            (std::vector<uint8_t>{7, 7, 9, 9}));
  // Ratios outside (0, 1] and the crop mode are refused.
  EXPECT_EQ(error_of([&] { along_width(row, 8, resize_op({1, 1, 1, 0.1f}, Ctm::Asymmetric, Mode::Linear)); }),
            "assertion failed: 0.0 < x_ratio && x_ratio <= 1.0");
  EXPECT_EQ(error_of([&] { along_width(row, 8, resize_op({1, 1, 1, 2}, Ctm::TfCropAndResize, Mode::Linear)); }),
            "not supported coordinate_transformation_mode");
}

}  // namespace
}  // namespace npu_executor_common::runtime
