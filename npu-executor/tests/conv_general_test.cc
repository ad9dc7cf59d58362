// The ONNX-layout convolution over 1, 2 and 3 spatial axes and the quantized transposed
// convolution, against plain loops, with their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;
using npu_ir_common::GeneralPadding;
using npu_ir_common::TensorIndex;
using npu_utils::testing::error_of;

// 1-D convolution in ONNX layout [N, C, L] with groups, as plain loops in f32 order (bias first).
std::vector<float> conv1d(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b, uint64_t c,
                          uint64_t l, uint64_t co, uint64_t k, uint64_t pad, uint64_t s, uint64_t d, uint64_t groups) {
  const uint64_t cg = c / groups, per = co / groups, ol = (l + 2 * pad - ((k - 1) * d + 1)) / s + 1;
  std::vector<float> out;
  for (uint64_t o = 0; o < co; ++o)
    for (uint64_t p = 0; p < ol; ++p) {
      float acc = b[o];
      for (uint64_t q = 0; q < k; ++q)
        for (uint64_t ci = 0; ci < cg; ++ci) {
          const int64_t i = int64_t(p * s + q * d) - int64_t(pad);
          const float xv = i >= 0 && i < int64_t(l) ? x[((o / per) * cg + ci) * l + i] : 0.0f;
          acc = acc + w[(o * cg + ci) * k + q] * xv;
        }
      out.push_back(acc);
    }
  return out;
}

TEST(ConvGeneral, OneAndThreeSpatialAxesAndDepthwiseGroups) {
  std::mt19937 rng(8);
  for (uint64_t groups : {1, 4}) {
    const uint64_t c = 4, l = 9, co = 8, k = 3;
    const auto x = random_floats(c * l, rng), w = random_floats(co * (c / groups) * k, rng), b = random_floats(co, rng);
    const GeneralPadding pad[] = {{1, 1}};
    const uint64_t st[] = {2}, dl[] = {1};
    const auto want = conv1d(x, w, b, c, l, co, k, 1, 2, 1, groups);
    const Buffer got = calculate_conv_float<float>(tensor_of(unlabeled({1, c, l}), {}, x),
                                                   tensor_of(unlabeled({co, c / groups, k}), {}, w),
                                                   tensor_of(unlabeled({co}), {}, b),
                                                   Tensor::create(unlabeled({1, co, want.size() / co}), {}, {}), pad, st, dl, groups);
    EXPECT_EQ(values_of<float>(got), want);
  }
  // Three spatial axes of extent 2 with a 2 x 2 x 2 window: one output, the plain sum.
  const auto x = random_floats(8, rng), w = random_floats(8, rng);
  float acc = 0.5f;
  for (int i = 0; i < 8; ++i) acc = acc + w[i] * x[i];
  const GeneralPadding pad3[] = {{0, 0}, {0, 0}, {0, 0}};
  const uint64_t ones[] = {1, 1, 1};
  EXPECT_EQ(values_of<float>(calculate_conv_float<float>(
                tensor_of(unlabeled({1, 1, 2, 2, 2}), {}, x), tensor_of(unlabeled({1, 1, 2, 2, 2}), {}, w),
                tensor_of(unlabeled({1}), {}, std::vector<float>{0.5f}), Tensor::create(unlabeled({1, 1, 1, 1, 1}), {}, {}),
                pad3, ones, ones, 1)),
            std::vector<float>{acc});
}

TEST(ConvGeneral, TwoSpatialAxesTakeTheFastEngine) {
  std::mt19937 rng(9);
  const uint64_t c = 5, h = 7, w = 9, co = 33;
  const auto x = random_floats(c * h * w, rng), f = random_floats(co * c * 9, rng), b = random_floats(co, rng);
  std::vector<float> want;
  for (uint64_t o = 0; o < co; ++o)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t q = 0; q < w; ++q) {
        // The bias, then kh, kw, ci, a rounded product and a rounded sum per tap (padded ones too).
        float acc = b[o];
        for (uint64_t i = 0; i < 3; ++i)
          for (uint64_t j = 0; j < 3; ++j)
            for (uint64_t ci = 0; ci < c; ++ci) {
              const int64_t yy = int64_t(y + i) - 1, xx = int64_t(q + j) - 1;
              const bool inside = yy >= 0 && xx >= 0 && yy < int64_t(h) && xx < int64_t(w);
              const float product = f[((o * c + ci) * 3 + i) * 3 + j] * (inside ? x[(ci * h + yy) * w + xx] : 0.0f);
              acc = acc + product;
            }
        want.push_back(acc);
      }
  const GeneralPadding pad[] = {{1, 1}, {1, 1}};
  const uint64_t ones[] = {1, 1};
  const Buffer got = calculate_conv_float<float>(tensor_of(unlabeled({1, c, h, w}), {}, x),
                                                 tensor_of(unlabeled({co, c, 3, 3}), {}, f), tensor_of(unlabeled({co}), {}, b),
                                                 Tensor::create(unlabeled({1, co, h, w}), {}, {}), pad, ones, ones, 1);
  expect_same_bits(want, values_of<float>(got), "Conv 1x5x7x9, 3 x 3, padding 1");
}

TEST(ConvGeneral, GroupsTakeTheFastEngineInTheSameOrder) {
  // Three groups of two input channels, three outputs each, a 2 x 2 window at step (1, 2).
  std::mt19937 rng(10);
  const uint64_t c = 6, h = 5, w = 7, co = 9, groups = 3, cg = 2, oh = 4, ow = 3;
  const auto x = random_floats(c * h * w, rng), f = random_floats(co * cg * 4, rng), b = random_floats(co, rng);
  std::vector<float> want;
  for (uint64_t o = 0; o < co; ++o)
    for (uint64_t y = 0; y < oh; ++y)
      for (uint64_t q = 0; q < ow; ++q) {
        float acc = b[o];
        for (uint64_t i = 0; i < 2; ++i)
          for (uint64_t j = 0; j < 2; ++j)
            for (uint64_t ci = 0; ci < cg; ++ci) {
              const float product = f[((o * cg + ci) * 2 + i) * 2 + j] * x[((o / 3 * cg + ci) * h + y + i) * w + q * 2 + j];
              acc = acc + product;
            }
        want.push_back(acc);
      }
  const GeneralPadding pad[] = {{0, 0}, {0, 0}};
  const uint64_t stride[] = {1, 2}, ones[] = {1, 1};
  const Buffer got = calculate_conv_float<float>(tensor_of(unlabeled({1, c, h, w}), {}, x),
                                                 tensor_of(unlabeled({co, cg, 2, 2}), {}, f), tensor_of(unlabeled({co}), {}, b),
                                                 Tensor::create(unlabeled({1, co, oh, ow}), {}, {}), pad, stride, ones, groups);
  expect_same_bits(want, values_of<float>(got), "Conv 1x6x5x7, 3 groups");
}

TEST(ConvGeneral, QuantizedPadsWithTheZeroPointAndSkipsTheShapeCheck) {
  // Int8, zero point -128: a 1 x 3 window at the border meets two padded -128s, which count 0.
  const Tensor x = tensor_of(unlabeled({1, 1, 1}), i8(-128, 1.0), std::vector<int8_t>{-118});
  const Tensor w = tensor_of(unlabeled({1, 1, 3}), i8(0, 1.0), std::vector<int8_t>{5, 2, 7});
  const Tensor b = tensor_of(unlabeled({1}), i32(1.0), std::vector<int32_t>{1});
  const GeneralPadding pad[] = {{1, 1}};
  const uint64_t one[] = {1};
  // (−118 + 128) · 2 + 1 = 21; requantized by 1 / 0.5 -> 42; the wrong declared size goes unnoticed.
  EXPECT_EQ(values_of<int8_t>(calculate_conv_quantized<int8_t>(x, w, b, Tensor::create(unlabeled({1, 1, 5}), i8(0, 0.5), {}),
                                                               pad, one, one, 1)),
            std::vector<int8_t>{42});
}

TEST(ConvGeneral, Refusals) {
  const Tensor x = tensor_of(unlabeled({1, 1, 3}), {}, std::vector<float>{1, 2, 3});
  const Tensor w = tensor_of(unlabeled({1, 1, 1}), {}, std::vector<float>{1});
  const Tensor b = tensor_of(unlabeled({1}), {}, std::vector<float>{0});
  const uint64_t one[] = {1};
  const GeneralPadding pad[] = {{0, 0}};
  EXPECT_EQ(error_of([&] { calculate_conv_float<float>(x, w, b, Tensor::create(unlabeled({1, 1, 4}), {}, {}), pad, one, one, 1); }),
            "output shape([1, 1, 3]) is not equal to expected shape([1, 1, 4])");
  EXPECT_EQ(error_of([&] {
              calculate_conv_float<float>(x, w, b, Tensor::create(unlabeled({1, 1, 3}), {}, {}), {}, one, one, 1);
            }).rfind("the length of padding should be equal to the number of dimensions, 3, but was 2", 0),
            0u);
  npu_ir::op::Conv op;
  op.input = TensorIndex(0);
  op.filter = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  const auto map = npu_ir_common::TensorMap::from_tensors(
      {x, w, b, Tensor::create(unlabeled({1, 1, 3}), npu_ir_common::ElementType::bfloat16(), {})});
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op, map); }), "not implemented: (Float32, Float32, Float32, Bfloat16)");
}

// The full transposed result: out[y, x, o] = bias + Σ (w − zw)(in − zi) over h·s + kh = y, w·s + kw = x.
std::vector<int32_t> transpose_sums(const std::vector<uint8_t>& in, const std::vector<uint8_t>& w, uint64_t h, uint64_t wd,
                                    uint64_t c, uint64_t co, uint64_t k, uint64_t s, int32_t zi, int32_t zw, uint64_t* fh,
                                    uint64_t* fw) {
  *fh = (h - 1) * s + k;
  *fw = (wd - 1) * s + k;
  std::vector<int32_t> out(*fh * *fw * co, 0);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < wd; ++x)
      for (uint64_t i = 0; i < k; ++i)
        for (uint64_t j = 0; j < k; ++j)
          for (uint64_t o = 0; o < co; ++o)
            for (uint64_t ci = 0; ci < c; ++ci)
              out[((y * s + i) * *fw + x * s + j) * co + o] +=
                  (w[((o * k + i) * k + j) * c + ci] - zw) * (in[(y * wd + x) * c + ci] - zi);
  return out;
}

TEST(Conv2dTranspose, StrideTwoWindowAgainstTheScatterForm) {
  std::mt19937 rng(10);
  const uint64_t h = 3, w = 3, c = 2, co = 3, k = 3, s = 2;
  const auto x = random_values<uint8_t>(h * w * c, rng, 0, 255), f = random_values<uint8_t>(co * k * k * c, rng, 0, 255);
  const int32_t zi = 128, zw = 100, zo = 5;
  const double si = 0.02, sw = 0.01, so = 0.5;
  uint64_t fh, fw;
  const auto sums = transpose_sums(x, f, h, w, c, co, k, s, zi, zw, &fh, &fw);
  ASSERT_EQ(fh, 7u);
  const auto [m, sh] = npu_alu::quantize_multiplier(sw * si / so);
  std::vector<uint8_t> want;  // the centre 5 x 5 window (top 1, left 1)
  for (uint64_t y = 1; y < 6; ++y)
    for (uint64_t q = 1; q < 6; ++q)
      for (uint64_t o = 0; o < co; ++o)
        want.push_back(uint8_t(std::clamp(
            npu_alu::multiply_by_quantized_multiplier(sums[(y * fw + q) * co + o] + int32_t(o), m, sh) + zo, 0, 255)));
  const Buffer got = calculate_conv2d_transpose_quantized<uint8_t>(
      tensor_of(nhwc(1, h, w, c), u8(zi, si), x), tensor_of(nhwc(co, k, k, c), u8(zw, sw), f),
      tensor_of(vec_shape(co), i32(si * sw), std::vector<int32_t>{0, 1, 2}), Tensor::create(nhwc(1, 5, 5, co), u8(zo, so), {}),
      1, 1, s, s, npu_ir_common::HeightWidth::ones(), 1);
  EXPECT_EQ(values_of<uint8_t>(got), want);
}

// One transposed convolution of the table below: sizes, padding (bottom and right less than
// top and left is ONNX's output_padding), groups, per-channel filter types, and the layout the
// ONNX importer gives (channels first, the filter [C_in / groups, C_out, KH, KW]).
struct TransposeCase {
  uint64_t n, h, w, c, co, kh, kw, sh, sw, top, bottom, left, right, groups;
  bool per_channel, channels_first;
  int64_t bias_lo = -5000, bias_hi = 5000;  // every bias drawn from this range
  npu_ir_common::HeightWidth dilation = npu_ir_common::HeightWidth::ones();
  int64_t extra_rows = 0;  // added to the output's height past the full result
};

// The phases' codes (or failure) against the spread form's on the same tensors.
template <class T>
void expect_spread_codes(const TransposeCase& k, std::mt19937& rng) {
  using npu_ir_common::Axis;
  constexpr bool kSigned = std::is_signed_v<T>;
  const int lo = kSigned ? -128 : 0, hi = kSigned ? 127 : 255;
  const uint64_t cg = k.c / k.groups, fh = (k.h - 1) * k.sh + k.kh, fw = (k.w - 1) * k.sw + k.kw;
  const uint64_t oh = fh - k.top - k.bottom + k.extra_rows, ow = fw - k.left - k.right;
  auto type = [&](int32_t zp, double scale) {
    return kSigned ? npu_ir_common::ElementType::new_int8(zp, scale) : npu_ir_common::ElementType::new_uint8(zp, scale);
  };
  const int32_t zi = std::uniform_int_distribution<int>(lo, hi)(rng);
  const double si = 0.02, sw = 0.01, so = si * sw * 128.0 * 100.0 * std::sqrt(double(k.kh * k.kw * cg));
  npu_ir_common::ElementType filter_type = type(std::uniform_int_distribution<int>(lo, hi)(rng), sw);
  if (k.per_channel) {
    npu_ir_common::QuantizationInfo info;
    for (uint64_t o = 0; o < k.co; ++o)
      info.quantization_parameters.push_back(npu_ir_common::QuantizationParameter::from_scale_and_zero_point(
          filter_type.kind(), sw * (1.0 + 0.25 * double(o % 5)), std::uniform_int_distribution<int>(lo, hi)(rng)));
    info.axes = {npu_ir_common::AxisIndex(k.channels_first ? 1 : 0)};
    filter_type = npu_ir_common::ElementType(filter_type.kind(), info);
  }
  const TensorShape in_shape = k.channels_first ? nchw(k.n, k.c, k.h, k.w) : nhwc(k.n, k.h, k.w, k.c);
  const TensorShape out_shape = k.channels_first ? nchw(k.n, k.co, oh, ow) : nhwc(k.n, oh, ow, k.co);
  const TensorShape filter_shape = k.channels_first ? labeled({{Axis::Channel, cg}, {Axis::Batch, k.co}, {Axis::Height, k.kh}, {Axis::Width, k.kw}})
                                                    : nhwc(k.co, k.kh, k.kw, cg);
  std::vector<int32_t> bias(k.co);
  for (auto& v : bias) v = int32_t(std::uniform_int_distribution<int64_t>(k.bias_lo, k.bias_hi)(rng));
  const Tensor input = tensor_of(in_shape, type(zi, si), random_values<T>(k.n * k.h * k.w * k.c, rng, lo, hi));
  const Tensor filter = tensor_of(filter_shape, filter_type, random_values<T>(k.co * k.kh * k.kw * cg, rng, lo, hi));
  const Tensor b = tensor_of(vec_shape(k.co), i32(si * sw), bias);
  const Tensor output = Tensor::create(out_shape, type(std::uniform_int_distribution<int>(lo, hi)(rng), so), {});
  std::optional<Buffer> want, got;
  const std::string want_error = error_of([&] {
    want = calculate_conv2d_transpose_quantized_spread<T>(input, filter, b, output, k.top, k.left, k.sh, k.sw, k.dilation, k.groups);
  });
  const std::string got_error = error_of([&] {
    got = calculate_conv2d_transpose_quantized<T>(input, filter, b, output, k.top, k.left, k.sh, k.sw, k.dilation, k.groups);
  });
  ASSERT_EQ(got_error, want_error);
  if (!want) return;
  const std::vector<T> w = values_of<T>(*want), g = values_of<T>(*got);
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < w.size(); ++i)
    ASSERT_EQ(int(g[i]), int(w[i])) << "at " << i << " of output " << npu_utils::nd_list_text(out_shape.sizes());
}

TEST(Conv2dTranspose, PhasesGiveTheSpreadFormsCodesAndFailures) {
  const int64_t kMax = std::numeric_limits<int32_t>::max();
  const TransposeCase cases[] = {
      // n  h  w   c  co kh kw sh sw top bot left right groups per_channel channels_first
      {1, 8, 8, 8, 4, 2, 2, 2, 2, 0, 0, 0, 0, 1, false, true},     // the decoder block's
      {1, 5, 6, 3, 5, 3, 3, 2, 2, 1, 0, 1, 0, 1, true, true},      // pads 1, output_padding 1
      {1, 4, 3, 2, 3, 1, 1, 2, 2, 0, 0, 0, 0, 1, false, false},    // phases without taps
      {2, 3, 4, 5, 2, 1, 1, 3, 3, 1, 1, 0, 2, 1, true, false},     // ... and a window cut
      {1, 4, 4, 7, 6, 4, 4, 3, 3, 2, 1, 1, 2, 1, false, true},     // uneven phases
      {1, 5, 4, 4, 4, 2, 3, 1, 2, 0, 1, 1, 0, 2, true, false},     // rectangular, groups
      {1, 6, 6, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, true},     // stride 1, one channel
      {2, 4, 5, 3, 6, 4, 4, 2, 2, 1, 1, 1, 1, 3, true, false},     // a channel per group, batch 2
      {1, 2, 3, 7, 5, 3, 3, 3, 3, 0, 0, 0, 0, 1, false, true},     // prime channels
      {1, 5, 7, 37, 33, 2, 2, 2, 2, 0, 0, 0, 0, 1, true, true},    // past the engine's blocks
      {1, 3, 3, 2, 2, 2, 2, 4, 4, 0, 0, 0, 0, 1, false, false},    // gaps between the taps
      {1, 1, 1, 3, 2, 4, 4, 1, 1, 0, 0, 0, 0, 1, false, true},     // one input position
      {2, 4, 3, 2, 3, 1, 1, 2, 2, 0, 1, 1, 0, 1, true, true},      // tapless phases, channels first
      {1, 4, 5, 32, 6, 3, 3, 2, 2, 1, 0, 1, 1, 1, false, true},    // phases too wide for the planes
      {1, 3, 4, 5, 17, 3, 3, 2, 2, 1, 1, 0, 0, 1, true, true},     // many channels, phase by phase
      {1, 6, 6, 4, 6, 3, 3, 2, 2, 1, 0, 1, 0, 2, true, true},      // the grouped decoder's: phases joined
      {1, 5, 4, 6, 4, 4, 3, 3, 2, 2, 1, 0, 1, 2, false, false},    // joined, uneven taps, channels last
      {1, 16, 16, 16, 16, 4, 4, 2, 2, 1, 1, 1, 1, 16, true, true}, // the depthwise decoder's, on the planes
      {1, 16, 16, 16, 8, 2, 2, 2, 2, 0, 0, 0, 0, 4, false, true},  // the group-4 decoder's
      {2, 5, 3, 6, 6, 3, 2, 3, 2, 1, 0, 0, 1, 6, true, true},      // depthwise, uneven taps and phases, batch 2
      {1, 6, 5, 9, 6, 3, 3, 2, 2, 1, 1, 1, 1, 3, false, true},     // three groups of three outputs
      {1, 4, 3, 4, 8, 1, 1, 2, 2, 0, 1, 1, 0, 4, true, true},      // tapless phases, groups, channels first
      {1, 7, 7, 8, 16, 5, 5, 2, 2, 2, 2, 2, 2, 8, true, true},     // phases apart (large uneven taps), groups
      {1, 3, 1, 2, 2, 2, 1, 2, 2, 0, 0, 0, 0, 1, false, true},     // one column: a width stride of 2, one column phase
      // The proof fails (a bias near the i32 bound): the spread form's sum and its overflow.
      {1, 3, 3, 16, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, false, true, kMax - 100000, kMax},
      {1, 3, 3, 16, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, false, true, kMax - 1000000, kMax - 900000},
      // Refused alike: a dilation, and a window past the full result.
      {1, 3, 3, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 1, false, true, -5000, 5000, {2, 1}},
      {1, 3, 3, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 1, false, true, -5000, 5000, npu_ir_common::HeightWidth::ones(), 1},
  };
  std::mt19937 rng(31);
  for (const TransposeCase& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.n << "x" << k.h << "x" << k.w << "x" << k.c << " -> " << k.co << ", kernel "
                                    << k.kh << "x" << k.kw << ", stride " << k.sh << "x" << k.sw << ", groups " << k.groups);
    expect_spread_codes<uint8_t>(k, rng);
    expect_spread_codes<int8_t>(k, rng);
  }
}

// The plans kept for a filter serve later calls with its strides only: the same filter and bias
// at other strides and input sizes (which join the phases or keep them apart, or leave phases
// without taps at a stride past the kernel) give the spread form's codes on every call, the first
// and the kept ones.
TEST(Conv2dTranspose, AKeptPlanServesItsOwnStridesOnly) {
  using npu_ir_common::Axis;
  std::mt19937 rng(41);
  const uint64_t c = 4, co = 6, groups = 2, k = 3;
  const Tensor filter =
      tensor_of(labeled({{Axis::Channel, c / groups}, {Axis::Batch, co}, {Axis::Height, k}, {Axis::Width, k}}),
                u8(120, 0.01), random_values<uint8_t>(c / groups * co * k * k, rng, 0, 255));
  const Tensor b = tensor_of(vec_shape(co), i32(0.0002), random_values<int32_t>(co, rng, -3000, 3000));
  struct Call {
    uint64_t h, w, s, pad;
  };
  for (const Call call : {Call{5, 6, 2, 1}, Call{5, 6, 2, 1}, Call{4, 4, 3, 0}, Call{5, 6, 2, 1}, Call{30, 2, 2, 0},
                          Call{4, 4, 3, 0}, Call{3, 5, 4, 0}, Call{3, 5, 4, 0}}) {
    SCOPED_TRACE(::testing::Message() << call.h << "x" << call.w << " stride " << call.s);
    const Tensor input =
        tensor_of(nchw(1, c, call.h, call.w), u8(130, 0.02), random_values<uint8_t>(c * call.h * call.w, rng, 0, 255));
    const uint64_t oh = (call.h - 1) * call.s + k - 2 * call.pad, ow = (call.w - 1) * call.s + k - 2 * call.pad;
    const Tensor output = Tensor::create(nchw(1, co, oh, ow), u8(7, 0.3), {});
    const auto run = [&](auto kernel) {
      return values_of<uint8_t>(kernel(input, filter, b, output, call.pad, call.pad, call.s, call.s,
                                       npu_ir_common::HeightWidth::ones(), groups));
    };
    EXPECT_EQ(run(calculate_conv2d_transpose_quantized<uint8_t>), run(calculate_conv2d_transpose_quantized_spread<uint8_t>));
  }
}

TEST(Conv2dTranspose, Refusals) {
  npu_ir::op::Conv2dTranspose op;
  op.input = TensorIndex(0);
  op.filter = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  op.stride = npu_ir_common::HeightWidth::ones();
  op.dilation = {1, 2};
  op.groups = 1;
  const Tensor q = tensor_of(nhwc(1, 1, 1, 1), u8(0, 1.0), std::vector<uint8_t>{1});
  const Tensor b = tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0});
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({q, q, b, q})); }),
            "TODO: transpose conv dilation HeightWidth { height: 1, width: 2 }");
  // The verdict on the operator alone, before any run, gives the kernel's own text; dilation 1
  // and kinds without such a check have none.
  EXPECT_EQ(calculate::host_refusal(npu_ir::OperatorOption(op)),
            std::optional<std::string>("TODO: transpose conv dilation HeightWidth { height: 1, width: 2 }"));
  npu_ir::op::Conv2dTranspose plain = op;
  plain.dilation = npu_ir_common::HeightWidth::ones();
  EXPECT_EQ(calculate::host_refusal(npu_ir::OperatorOption(plain)), std::nullopt);
  EXPECT_EQ(calculate::host_refusal(npu_ir::OperatorOption(npu_ir::op::LeakyRelu{})), std::nullopt);
  const Tensor f = tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1});
  const Tensor fb = tensor_of(vec_shape(1), {}, std::vector<float>{0});
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({f, f, fb, f})); }),
            "not implemented: Conv2dTranspose");
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(npu_ir::op::ConvTranspose{}, npu_ir_common::TensorMap{}); }),
            "not yet implemented: ConvTranspose");
}

}  // namespace
}  // namespace npu_executor_common::kernels
