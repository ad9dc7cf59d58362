// The runtime's road to the reduction and normalization kernels: quantized Mean by either
// method, the quantized axis reductions, the chunk normalizations, the lowered channel rows and
// batch normalization, each case sent through the runtime's dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "layout_test_support.h"
#include "npu_alu/activation_function.h"
#include "npu_alu/bf16.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::runtime {
namespace {

using namespace npu_executor_common::testing;
namespace op = npu_ir::op;

const TensorIndex kIn(0), kOut(1);

std::vector<AxisIndex> axes_of(std::vector<uint8_t> positions) {
  std::vector<AxisIndex> out;
  for (uint8_t p : positions) out.push_back(AxisIndex(p));
  return out;
}

template <class O>
O unary(std::vector<uint8_t> axes) {
  O o;
  o.input = kIn;
  o.output = kOut;
  o.axes = axes_of(std::move(axes));
  return o;
}

// ---- Mean ----

// The averaging convolution's result: u · Σ (x − z_in) over the m codes, requantized by the
// multiplier of (1 / (m·u)) · s_in / s_out, plus z_out, clamped.
template <class T>
T mean_by_convolution(const std::vector<int32_t>& codes, int32_t zi, double si, int32_t zo, double so) {
  const uint64_t m = codes.size();
  const uint64_t u = std::clamp<uint64_t>(uint64_t(8421504.498039216 / double(m)), 1, 255);
  int32_t acc = 0;
  for (int32_t x : codes) acc += int32_t(u) * (x - zi);
  const auto [mult, shift] = npu_alu::quantize_multiplier((1.0 / double(m * u)) * si / so);
  const int32_t q = npu_alu::multiply_by_quantized_multiplier(acc, mult, shift) + zo;
  return T(std::clamp<int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The integer method: ((S / N) · ratio + (0.5 − ratio · z_in)) rounded half away, + z_out − 1.
template <class T>
T mean_by_integers(const std::vector<int32_t>& codes, int32_t zi, double si, int32_t zo, double so) {
  int32_t s = 0;
  for (int32_t x : codes) s += x;
  const double ratio = si / so, offset = ratio * double(-zi) + 0.5;
  const double v = (double(s) / double(codes.size())) * ratio + offset;
  const int32_t q = int32_t(std::round(v)) + zo - 1;
  return T(std::clamp<int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

TEST(RuntimeMeanQuantized, ConvolutionMethodForPowerOfTwoBatches) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> code(-128, 127);
  std::vector<int8_t> x(4 * 4 * 8);
  for (auto& v : x) v = int8_t(code(rng));
  const ElementType in = ElementType::new_int8(-7, 0.04), out = ElementType::new_int8(3, 0.03);
  const TensorMap map = map_of({tensor_of(nhwc(1, 4, 4, 8), in, x), shape_only(nhwc(1, 1, 1, 8), out)});
  // Height and Width: depthwise, m = 16, u = 255, one mean per channel.
  std::vector<int8_t> want;
  for (uint64_t c = 0; c < 8; ++c) {
    std::vector<int32_t> codes;
    for (uint64_t p = 0; p < 16; ++p) codes.push_back(x[p * 8 + c]);
    want.push_back(mean_by_convolution<int8_t>(codes, -7, 0.04, 3, 0.03));
  }
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::Mean>({1, 2}), map)), want);
  // Height, Width and Channel: the full convolution, m = 128, one output.
  const std::vector<int32_t> all(x.begin(), x.end());
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::Mean>({1, 2, 3}), map)),
            (std::vector<int8_t>{mean_by_convolution<int8_t>(all, -7, 0.04, 3, 0.03)}));
  // No axes at all: a 1 x 1 depthwise window of code 255 (Uint8) per element.
  const std::vector<uint8_t> y = {0, 7, 200, 255};
  const TensorMap ones = map_of({tensor_of(nhwc(1, 1, 2, 2), ElementType::new_uint8(5, 0.5), y),
                                 shape_only(nhwc(1, 1, 2, 2), ElementType::new_uint8(9, 0.25))});
  std::vector<uint8_t> each;
  for (uint8_t v : y) each.push_back(mean_by_convolution<uint8_t>({v}, 5, 0.5, 9, 0.25));
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::Mean>({}), ones)), each);
  // An empty reduced axis makes m = 0 and an infinite filter scale, which no type takes.
  const TensorMap empty = map_of({tensor_of(nhwc(1, 0, 2, 2), ElementType::new_uint8(5, 0.5), std::vector<uint8_t>{}),
                                  shape_only(nhwc(1, 1, 2, 2), ElementType::new_uint8(9, 0.25))});
  EXPECT_NE(error_of([&] { calculate_option(unary<op::Mean>({1}), empty); }), npu_utils::testing::kNoError);
}

TEST(RuntimeMeanQuantized, IntegerMethodWorkedValues) {
  struct Row {
    const char* what;
    TensorShape shape;
    std::vector<uint8_t> axes;
    std::vector<uint8_t> codes;
    ElementType in, out;
    std::vector<uint8_t> want;
  };
  const std::vector<Row> rows = {
      // (Three axes: an unlabeled two-axis input would be read as [1, a, b, 1] and averaged by
      // the convolution.) 10 and 11 with equal scales: 10.5 + 0.5 = 11, rounded 11, minus 1.
      {"pair", sizes({1, 1, 2}), {2}, {10, 11}, ElementType::new_uint8(0, 1.0), ElementType::new_uint8(0, 1.0), {10}},
      // 0 and 3 into s_out 2, z_out 5: 1.5 · 0.5 + 0.5 = 1.25 -> 1, + 5 − 1.
      {"scales", sizes({1, 1, 2}), {2}, {0, 3}, ElementType::new_uint8(0, 1.0), ElementType::new_uint8(5, 2.0), {5}},
      // No axes: every code on its own.
      {"none", sizes({3}), {}, {0, 1, 254}, ElementType::new_uint8(0, 1.0), ElementType::new_uint8(0, 1.0), {0, 1, 254}},
      // A batch of 3 takes the integer method even over Height and Width.
      {"batch 3", nhwc(3, 1, 2, 1), {1, 2}, {1, 2, 3, 5, 8, 13}, ElementType::new_uint8(0, 1.0),
       ElementType::new_uint8(0, 1.0), {1, 4, 10}},
      // An axis listed twice counts its size once: 100 / 4 = 25 (+ 0.5, rounded, − 1), not 100 / 16.
      {"axis listed twice", sizes({1, 1, 4}), {2, 2}, {10, 20, 30, 40}, ElementType::new_uint8(0, 1.0),
       ElementType::new_uint8(0, 1.0), {25}},
      // A listed Batch axis takes it too.
      {"batch axis", nhwc(2, 1, 1, 2), {0}, {1, 2, 4, 8}, ElementType::new_uint8(0, 1.0), ElementType::new_uint8(0, 1.0),
       {2, 5}},
  };
  for (const Row& r : rows) {
    const TensorMap map = map_of({tensor_of(r.shape, r.in, r.codes), shape_only(r.shape, r.out)});
    EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::Mean>(r.axes), map)), r.want) << r.what;
  }
  // The three-axis form against the formula on random codes (Int8, unequal scales).
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> code(-128, 127);
  std::vector<int8_t> x(3 * 5 * 2);
  for (auto& v : x) v = int8_t(code(rng));
  const TensorMap map = map_of({tensor_of(sizes({3, 5, 2}), ElementType::new_int8(4, 0.1), x),
                                shape_only(sizes({3, 1, 2}), ElementType::new_int8(-2, 0.07))});
  std::vector<int8_t> want;
  for (uint64_t a = 0; a < 3; ++a)
    for (uint64_t c = 0; c < 2; ++c) {
      std::vector<int32_t> codes;
      for (uint64_t b = 0; b < 5; ++b) codes.push_back(x[(a * 5 + b) * 2 + c]);
      want.push_back(mean_by_integers<int8_t>(codes, 4, 0.1, -2, 0.07));
    }
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::Mean>({1}), map)), want);
  const TensorMap mixed = map_of({tensor_of(sizes({2}), ElementType::new_uint8(0, 1.0), std::vector<uint8_t>{1, 2}),
                                  shape_only(sizes({1}), ElementType::new_int8(0, 1.0))});
  EXPECT_EQ(error_of([&] { calculate_option(unary<op::Mean>({0}), mixed); }), "not implemented: Mean");
}

// ---- ReduceSum, ReduceL1, ReduceL2 ----

TEST(RuntimeAxisReductionsQuantized, WorkedValues) {
  const ElementType unit_u8 = ElementType::new_uint8(0, 1.0);
  // ReduceSum of 3 and 5 with z_in 2: 8 − 2 · 2 = 4, the real sum in output units.
  const TensorMap sum = map_of({tensor_of(sizes({2}), ElementType::new_uint8(2, 1.0), std::vector<uint8_t>{3, 5}),
                                shape_only(sizes({1}), unit_u8)});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceSum>({0}), sum)), (std::vector<uint8_t>{4}));
  // No axes: each code rescaled alone; a real sum past the range saturates.
  const TensorMap each = map_of({tensor_of(sizes({3}), ElementType::new_uint8(2, 1.0), std::vector<uint8_t>{3, 5, 250}),
                                 shape_only(sizes({3}), ElementType::new_uint8(0, 0.5))});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceSum>({}), each)), (std::vector<uint8_t>{2, 6, 255}));
  const TensorMap over = map_of({tensor_of(sizes({3}), ElementType::new_int8(0, 1.0), std::vector<int8_t>{100, 100, -1}),
                                 shape_only(sizes({1}), ElementType::new_int8(0, 1.0))});
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::ReduceSum>({0}), over)), (std::vector<int8_t>{127}));

  // ReduceL1 of −3 and 4: 7 through a unit multiplier; with z_in 1 the distances 4 and 3, and
  // z_out added after the rescaling: 7 · 2 − 10 = 4 (the zero point is not taken off the sum a
  // second time, which would give 2).
  const TensorMap l1 = map_of({tensor_of(sizes({2}), ElementType::new_int8(0, 1.0), std::vector<int8_t>{-3, 4}),
                               shape_only(sizes({1}), ElementType::new_int8(0, 1.0))});
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::ReduceL1>({0}), l1)), (std::vector<int8_t>{7}));
  const TensorMap l1z = map_of({tensor_of(sizes({2}), ElementType::new_int8(1, 1.0), std::vector<int8_t>{-3, 4}),
                                shape_only(sizes({1}), ElementType::new_int8(-10, 0.5))});
  EXPECT_EQ(values_of<int8_t>(calculate_option(unary<op::ReduceL1>({0}), l1z)), (std::vector<int8_t>{4}));

  // ReduceL2 of the reals 3 and 4: 5 before the output's quantization.
  const TensorMap l2 = map_of({tensor_of(sizes({2}), ElementType::new_uint8(10, 0.5), std::vector<uint8_t>{16, 18}),
                               shape_only(sizes({1}), ElementType::new_uint8(0, 0.25))});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceL2>({0}), l2)), (std::vector<uint8_t>{20}));
  // Two listed axes: along the first, then along the second (the sums of squares are exact here).
  const TensorMap l2two = map_of({tensor_of(sizes({2, 2}), unit_u8, std::vector<uint8_t>{1, 2, 2, 4}),
                                  shape_only(sizes({1, 1}), unit_u8)});
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceL2>({1, 0}), l2two)), (std::vector<uint8_t>{5}));
}

TEST(RuntimeAxisReductionsQuantized, ReduceSumAndL1MatchThePlainSumsOverTwoAxes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, 255);
  std::vector<uint8_t> x(3 * 4 * 5);
  for (auto& v : x) v = uint8_t(code(rng));
  const int32_t zi = 100, zo = 7;
  const double si = 0.02, so = 0.3;
  const TensorMap map = map_of({tensor_of(sizes({3, 4, 5}), ElementType::new_uint8(zi, si), x),
                                shape_only(sizes({3, 1, 1}), ElementType::new_uint8(zo, so))});
  const auto [m, shift] = npu_alu::quantize_multiplier(si / so);
  std::vector<uint8_t> want_sum, want_l1;
  for (uint64_t a = 0; a < 3; ++a) {
    int32_t s = 0, d = 0;
    for (uint64_t i = 0; i < 20; ++i) {
      s += x[a * 20 + i];
      d += std::abs(int32_t(x[a * 20 + i]) - zi);
    }
    const double v = double(s) * (si / so) + ((si / so) * -double(zi)) * 20.0;
    want_sum.push_back(uint8_t(std::clamp<int32_t>(int32_t(std::round(v)) + zo, 0, 255)));
    want_l1.push_back(uint8_t(std::clamp<int32_t>(npu_alu::multiply_by_quantized_multiplier(d, m, shift) + zo, 0, 255)));
  }
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceSum>({2, 1}), map)), want_sum);
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unary<op::ReduceL1>({2, 1}), map)), want_l1);
}

// ---- chunk normalizations ----

TEST(RuntimeChunkNormalization, WorkedChunks) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    void (*kernel)(std::span<float>, uint64_t);
    std::vector<float> values;
    uint64_t chunk;
    std::vector<float> want;  // NaN where NaN is expected
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {
      {"l2", kernels::l2_normalize_lanes, {3, 4}, 2, {0.6f, 0.8f}},
      {"l1", kernels::l1_normalize_lanes, {-1, 3}, 2, {-0.25f, 0.75f}},
      {"sum", kernels::normalize_lanes_by_sum, {1, 1, 2}, 3, {0.25f, 0.25f, 0.5f}},
      {"l2 zeros", kernels::l2_normalize_lanes, {0, 0}, 2, {nan, nan}},
      {"l1 zeros", kernels::l1_normalize_lanes, {0, 0}, 2, {nan, nan}},
      {"sum zeros", kernels::normalize_lanes_by_sum, {0, 0}, 2, {nan, nan}},
      {"l2 underflow", kernels::l2_normalize_lanes, {1e-30f, 1e-30f}, 2, {inf, inf}},
      {"l2 of one", kernels::l2_normalize_lanes, {-2, 0, 5}, 1, {-1, nan, 1}},
      {"l1 of one", kernels::l1_normalize_lanes, {-2, 0, 5}, 1, {-1, nan, 1}},
      {"sum of one", kernels::normalize_lanes_by_sum, {-2, 5}, 1, {1, 1}},
      {"tail kept", kernels::normalize_lanes_by_sum, {1, 1, 2, 1, 3, 0, 7}, 3, {0.25f, 0.25f, 0.5f, 0.25f, 0.75f, 0, 7}},
  };
  for (const Row& r : rows) {
    std::vector<float> v = r.values;
    r.kernel(v, r.chunk);
    ASSERT_EQ(v.size(), r.want.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(r.want[i])) EXPECT_TRUE(std::isnan(v[i])) << r.what << " " << i;
      else EXPECT_EQ(v[i], r.want[i]) << r.what << " " << i;
    }
  }
  // Through the dispatch: L2 and L1 along axis 0 of a [2, 2] array.
  const ElementType f32(ElementKind::Float32);
  const TensorMap map = map_of({tensor_of(sizes({2, 2}), f32, std::vector<float>{3, -1, 4, 3}), shape_only(sizes({2, 2}), f32)});
  op::L2Normalization l2;
  l2.input = kIn;
  l2.output = kOut;
  l2.axis = 0;
  EXPECT_EQ(values_of<float>(calculate_option(l2, map)), (std::vector<float>{0.6f, -1 / std::sqrt(10.0f), 0.8f, 3 / std::sqrt(10.0f)}));
  op::L1Normalization l1;
  l1.input = kIn;
  l1.output = kOut;
  l1.axis = 0;
  EXPECT_EQ(values_of<float>(calculate_option(l1, map)), (std::vector<float>{3.0f / 7, -0.25f, 4.0f / 7, 0.75f}));
}

// ---- lowered channel rows ----

TEST(RuntimeLoweredChannelRows, AlignmentCodesAreZeroAndTheLayoutIsKept) {
  // Two channel partitions of 3 channels aligned to 8: every partition's run gets five codes 0.
  const AxisSizeMap sizes{{Axis::Batch, 1}, {Axis::HeightOuter, 1}, {Axis::ChannelOuter, 2},
                          {Axis::Height, 2}, {Axis::Width, 2},     {Axis::Channel, 3}};
  const TensorShape shape(LoweredActivationShape::create_with(sizes, 3, 8, 2));
  const ElementType in_type = ElementType::new_int8(3, 0.1), out_type = ElementType::new_int8(-5, 1.0 / 128);
  std::vector<int8_t> codes(2 * 2 * 2 * 8, 99);  // alignment bytes hold 99 on the way in
  std::mt19937 rng(9);
  for (uint64_t i = 0; i < codes.size(); ++i)
    if (i % 8 < 3) codes[i] = int8_t(int(rng() % 200) - 100);
  const TensorMap map = map_of({tensor_of(shape, in_type, codes), shape_only(shape, out_type)});
  op::LowLevelL2Normalization o;
  o.input = kIn;
  o.output = kOut;
  const std::vector<int8_t> got = values_of<int8_t>(calculate_option(o, map));
  ASSERT_EQ(got.size(), codes.size());  // the product of the six aligned sizes
  // Lane (h, w) holds the partitions' three codes each, in ChannelOuter order.
  for (uint64_t h = 0; h < 2; ++h)
    for (uint64_t w = 0; w < 2; ++w) {
      std::vector<int8_t> lane;
      for (uint64_t co = 0; co < 2; ++co)
        for (uint64_t c = 0; c < 3; ++c) lane.push_back(codes[((co * 2 + h) * 2 + w) * 8 + c]);
      const auto ref = npu_alu::lp_normalization<int8_t>(npu_utils::NdArray<int8_t>::from_vec({1, 6}, lane), 3, -5, 2);
      const std::vector<int8_t> r = ref.view().to_vec();
      for (uint64_t co = 0; co < 2; ++co)
        for (uint64_t c = 0; c < 8; ++c)
          EXPECT_EQ(got[((co * 2 + h) * 2 + w) * 8 + c], c < 3 ? r[co * 3 + c] : 0) << h << w << co << c;
    }
  const TensorMap flat = map_of({tensor_of(nhwc(1, 1, 1, 3), in_type, std::vector<int8_t>{1, 2, 3}),
                                 shape_only(nhwc(1, 1, 1, 3), out_type)});
  EXPECT_EQ(error_of([&] { calculate_option(o, flat); }),
            "tensor shape(" + nhwc(1, 1, 1, 3).to_string() + ") should be a lowered activation.");
}

// ---- batch normalization ----

TEST(RuntimeBatchNormalization, WorkedValuesAndParameterCounts) {
  const ElementType f32(ElementKind::Float32);
  op::BatchNormalization o;
  o.input = TensorIndex(0);
  o.scale = TensorIndex(1);
  o.bias = TensorIndex(2);
  o.mean = TensorIndex(3);
  o.var = TensorIndex(4);
  o.output = TensorIndex(5);
  o.epsilon = 0.0f;
  auto map_with = [&](std::vector<float> x, std::vector<float> var, TensorShape scale_shape, std::vector<float> scale) {
    const uint64_t c = var.size();
    return map_of({tensor_of(sizes({1, c, 1, 1}), f32, x), tensor_of(scale_shape, f32, scale),
                   tensor_of(sizes({c}), f32, std::vector<float>(c, 3)), tensor_of(sizes({c}), f32, std::vector<float>(c, 1)),
                   tensor_of(sizes({c}), f32, var), shape_only(sizes({1, c, 1, 1}), f32)});
  };
  // mean 1, var 4, scale 2, bias 3: 5 becomes 7; a [1, C, 1, 1] scale is C elements.
  EXPECT_EQ(values_of<float>(calculate_option(o, map_with({5, 1}, {4, 4}, sizes({1, 2, 1, 1}), {2, 2}))),
            (std::vector<float>{7, 3}));
  // var 0 and epsilon 0: the mean itself is 0 / 0, every other value ±infinity.
  const auto zero = values_of<float>(calculate_option(o, map_with({1, 2, 0}, {0, 0, 0}, sizes({3}), {2, 2, 2})));
  EXPECT_TRUE(std::isnan(zero[0]));
  EXPECT_EQ(zero[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(zero[2], -std::numeric_limits<float>::infinity());
  EXPECT_NE(error_of([&] { calculate_option(o, map_with({5, 1}, {4, 4}, sizes({3}), {2, 2, 2})); }),
            npu_utils::testing::kNoError);

  // Bfloat16: x − mean is rounded before the division.
  using npu_alu::bf16;
  const ElementType b16(ElementKind::Bfloat16);
  const bf16 x = bf16::from_f32(1.0078125f), mean = bf16::from_f32(-300.0f), var = bf16::from_f32(9.0f);
  const auto code = [](float v) { return bf16::from_f32(v).bits; };
  const TensorMap bmap = map_of({tensor_of(sizes({1, 1}), b16, std::vector<uint16_t>{x.bits}),
                                 tensor_of(sizes({1}), b16, std::vector<uint16_t>{code(1)}),
                                 tensor_of(sizes({1}), b16, std::vector<uint16_t>{code(0)}),
                                 tensor_of(sizes({1}), b16, std::vector<uint16_t>{mean.bits}),
                                 tensor_of(sizes({1}), b16, std::vector<uint16_t>{var.bits}), shape_only(sizes({1, 1}), b16)});
  const bf16 diff = bf16::from_f32(x.to_f32() - mean.to_f32());
  const bf16 want = bf16::from_f32(bf16::from_f32(diff.to_f32() / 3.0f).to_f32() * 1.0f);
  EXPECT_EQ(values_of<uint16_t>(calculate_option(o, bmap)), (std::vector<uint16_t>{want.bits}));
}

}  // namespace
}  // namespace npu_executor_common::runtime
