// The quantized convolutions and their requantization record, against a plain nested-loop
// reference and the kernels' worked failures and traces.
#include "npu_alu/convolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "../src/depthwise_rows.h"
#include "npu_alu/fixed_point.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::testing::error_of;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

template <class T>
NdArray<T> random_array(NdShape shape, std::mt19937& rng) {
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return NdArray<T>::from_fn(std::move(shape), [&](const NdShape&) { return static_cast<T>(code(rng)); });
}

NdArray<std::int32_t> random_bias(std::uint64_t n, std::mt19937& rng) {
  std::uniform_int_distribution<std::int32_t> b(-50000, 50000);
  return NdArray<std::int32_t>::from_fn({n}, [&](const NdShape&) { return b(rng); });
}

// A record with per-channel multipliers near 1/2^10 and distinct filter zero points.
ConvRequantParams random_params(std::uint64_t channels, std::mt19937& rng) {
  std::vector<double> scales;
  std::vector<std::int32_t> zps;
  for (std::uint64_t c = 0; c < channels; ++c) {
    scales.push_back(std::uniform_real_distribution<double>(0.5, 4.0)(rng));
    zps.push_back(static_cast<std::int32_t>(rng() % 9) - 4);
  }
  return ConvRequantParams(scales, static_cast<std::int32_t>(rng() % 21) - 10, zps, static_cast<std::int32_t>(rng() % 11) - 5,
                           0.001, 1.0);
}

// Random i8 operands of a convolution with `channels` output channels, drawn in the order input,
// filter, bias, record.
struct Operands {
  NdArray<std::int8_t> input, filter;
  NdArray<std::int32_t> bias;
  ConvRequantParams params;
};
Operands random_operands(NdShape input, NdShape filter, std::uint64_t channels, std::mt19937& rng) {
  Operands o;
  o.input = random_array<std::int8_t>(std::move(input), rng);
  o.filter = random_array<std::int8_t>(std::move(filter), rng);
  o.bias = random_bias(channels, rng);
  o.params = random_params(channels, rng);
  return o;
}

// The plain reference of every quantized form: out[n, p, c] = clamp(mbqm(bias[c] + Σ_q Σ_k
// (x[n, p·s + q·d, in(c) + k] - zi) · (w(c, q, k) - wz[c])) + offset), as 64-bit sums.
template <class T>
NdArray<T> reference(const ConvRequantParams& pr, const NdArray<T>& input, const NdShape& kernel, std::uint64_t depth,
                     const std::vector<std::uint64_t>& strides, const std::vector<std::uint64_t>& dilations,
                     std::uint64_t out_channels, const NdArray<std::int32_t>& bias,
                     const std::function<std::uint64_t(std::uint64_t)>& input_channel,
                     const std::function<std::int32_t(std::uint64_t, const NdShape&, std::uint64_t)>& weight) {
  const std::size_t d = kernel.size();
  NdShape out_shape{input.shape()[0]};
  for (std::size_t a = 0; a < d; ++a)
    out_shape.push_back((input.shape()[a + 1] - ((kernel[a] - 1) * dilations[a] + 1)) / strides[a] + 1);
  out_shape.push_back(out_channels);
  const std::size_t wide = pr.multipliers.size() == out_channels;
  return NdArray<T>::from_fn(out_shape, [&](const NdShape& o) {
    const std::uint64_t c = o.back();
    const std::size_t t = wide ? c : 0;
    std::int64_t acc = bias[{c}];
    NdArray<int> positions(kernel, 0);
    positions.view().for_each_indexed([&](const NdShape& q, int&) {
      for (std::uint64_t k = 0; k < depth; ++k) {
        NdShape at{o[0]};
        for (std::size_t a = 0; a < d; ++a) at.push_back(o[a + 1] * strides[a] + q[a] * dilations[a]);
        at.push_back(input_channel(c) + k);
        acc += std::int64_t{input.at(at) - pr.input_zero_point} * (weight(c, q, k) - pr.weight_zero_points[t]);
      }
    });
    const std::int32_t q = multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc), pr.multipliers[t], pr.left_shifts[t]) +
                           pr.output_offset;
    return static_cast<T>(std::clamp<std::int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  });
}

template <class T>
void check_grouped_2d(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t groups = 1 + rng() % 3, depth = 1 + rng() % 4, per_group = 1 + rng() % 3;
    const std::uint64_t kh = 1 + rng() % 3, kw = 1 + rng() % 3, sh = 1 + rng() % 2, sw = 1 + rng() % 2;
    const std::uint64_t dh = 1 + rng() % 2, dw = 1 + rng() % 2, n = 1 + rng() % 2;
    const std::uint64_t h = (kh - 1) * dh + 1 + rng() % 5, w = (kw - 1) * dw + 1 + rng() % 5, c_out = groups * per_group;
    const auto input = random_array<T>({n, h, w, groups * depth}, rng);
    const auto filter = random_array<T>({c_out, kh, kw, depth}, rng);
    const auto bias = random_bias(c_out + rng() % 2, rng);
    const auto params = i % 4 == 0 ? ConvRequantParams(std::vector<double>{1.5}, 3, {-2}, 7, 0.001, 1.0) : random_params(c_out, rng);
    const auto got = quantized_grouped_conv2d<T>(params, input.view(), filter.view(), bias.view(), sh, sw, dh, dw, groups);
    const auto want = reference<T>(
        params, input, {kh, kw}, depth, {sh, sw}, {dh, dw}, c_out, bias, [&](std::uint64_t c) { return c / per_group * depth; },
        [&](std::uint64_t c, const NdShape& q, std::uint64_t k) { return std::int32_t{filter[{c, q[0], q[1], k}]}; });
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.storage(), want.storage()) << i;
    // The fixed-rank forms agree: a slice, and the batched input.
    if (n == 1) {
      const auto slice = input.view().slice_axis(0, {0, 1, 1}).reshaped({h, w, groups * depth});
      const auto got3 = quantized_grouped_conv2d_slice<T>(params, slice, filter.view(), bias.view(), sh, sw, dh, dw, groups);
      EXPECT_EQ(got3.shape(), NdShape(want.shape().begin() + 1, want.shape().end()));
      EXPECT_EQ(got3.storage(), want.storage());
      EXPECT_EQ(quantized_grouped_conv2d<T>(params, slice, filter.view(), bias.view(), sh, sw, dh, dw, groups).storage(), want.storage());
    }
    EXPECT_EQ(quantized_grouped_conv2d_4d<T>(params, input.view(), filter.view(), bias.view(), sh, sw, dh, dw, groups).storage(),
              want.storage());
  }
}

TEST(QuantizedGroupedConv2d, MatchesThePlainReference) {
  check_grouped_2d<std::int8_t>(1);
  check_grouped_2d<std::uint8_t>(2);
}

template <class T>
void check_depthwise(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t c = 1 + rng() % 4, dm = 1 + rng() % 2, kh = 1 + rng() % 3, kw = 1 + rng() % 3;
    const std::uint64_t sh = 1 + rng() % 2, sw = 1 + rng() % 2, dh = 1 + rng() % 2, dw = 1 + rng() % 2;
    const std::uint64_t h = (kh - 1) * dh + 1 + rng() % 4, w = (kw - 1) * dw + 1 + rng() % 4, n = 1 + rng() % 2;
    const std::uint64_t c_out = c * dm;
    const auto input = random_array<T>({n, h, w, c}, rng);
    const auto filter = random_array<T>({kh, kw, c_out}, rng);  // CF = CO: every channel its own plane
    const auto bias = random_bias(c_out, rng);
    const auto params = random_params(c_out, rng);
    const auto got = depthwise_conv2d_quantized<T>(params, input.view(), filter.view(), bias.view(), sh, sw, dh, dw, dm);
    const auto want = reference<T>(
        params, input, {kh, kw}, 1, {sh, sw}, {dh, dw}, c_out, bias, [&](std::uint64_t ch) { return ch / dm; },
        [&](std::uint64_t ch, const NdShape& q, std::uint64_t) { return std::int32_t{filter[{q[0], q[1], ch}]}; });
    EXPECT_EQ(got.storage(), want.storage()) << i;
    if (n == 1) {
      // The slice form takes a height partition as [H, W, C] or as [1, H, W, C].
      const auto partition = input.view().slice_axis(0, {0, 1, 1}).reshaped({h, w, c});
      for (const NdView<const T>& in : {NdView<const T>(input.view()), partition}) {
        const auto slice = depthwise_conv2d_quantized_slice<T>(params, in, filter.view(), bias.view(), sh, sw, dh, dw, dm);
        EXPECT_EQ(slice.ndim(), 3u);
        EXPECT_EQ(slice.storage(), want.storage());
      }
    }
  }
}

TEST(DepthwiseConv2dQuantized, MatchesThePlainReference) {
  check_depthwise<std::int8_t>(3);
  check_depthwise<std::uint8_t>(4);
}

// Many channels (vector bodies and their tails), an input that is a permuted view of an
// [N, C, H, W] array, and an output offset that overflows on the channel-row path.
TEST(DepthwiseConv2dQuantized, WideAndPermutedInputsMatchThePlainReference) {
  std::mt19937 rng(11);
  for (const std::uint64_t c : {17, 40, 67}) {
    const std::uint64_t kh = 1 + rng() % 3, kw = 1 + rng() % 3, h = kh + 2, w = kw + 3;
    const auto nchw = random_array<std::int8_t>({1, c, h, w}, rng);
    const NdArray<std::int8_t> input = nchw.view().permuted({0, 2, 3, 1}).to_owned();
    const auto filter = random_array<std::int8_t>({kh, kw, c}, rng);
    const auto bias = random_bias(c, rng);
    const auto params = random_params(c, rng);
    const auto want = reference<std::int8_t>(
        params, input, {kh, kw}, 1, {1, 1}, {1, 1}, c, bias, [](std::uint64_t ch) { return ch; },
        [&](std::uint64_t ch, const NdShape& q, std::uint64_t) { return std::int32_t{filter[{q[0], q[1], ch}]}; });
    for (const NdView<const std::int8_t>& in : {NdView<const std::int8_t>(input.view()), nchw.view().permuted({0, 2, 3, 1})})
      EXPECT_EQ(depthwise_conv2d_quantized<std::int8_t>(params, in, filter.view(), bias.view(), 1, 1, 1, 1, 1).storage(),
                want.storage()) << c;
  }
  const NdArray<std::int8_t> ones({1, 2, 2, 20}, 1), filter({1, 1, 20}, 1);
  const NdArray<std::int32_t> bias({20}, 0);
  const ConvRequantParams high(std::vector<double>{1.0}, 0, {0}, kMax, 1.0, 1.0);
  EXPECT_EQ(error_of([&] { depthwise_conv2d_quantized<std::int8_t>(high, ones.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1); }),
            "attempt to add with overflow");
}

// The plane route against the depthwise convolution of the padded input, byte for byte: odd
// widths and channel counts around the vector widths (two blocks of 16 among them), 1x1 to 5x5
// and uneven kernels, strides and dilations 1 to 3, uneven paddings (some wider than the kernel
// reaches, whole padded rows), per-channel and per-tensor tables, zero points at the code ends,
// left and right shifts, biases near the proof's bound, inputs and results in either layout.
// depthwise_conv2d_quantized_planned_into's codes in room filled with `stale` beforehand, which
// every code must write over (its callers leave the room unfilled); nothing where it gives none.
template <class T>
std::optional<std::vector<T>> planned_into_stale_room(const DepthwisePlanePlan& plan, const NdView<const T>& in,
                                                      const std::array<std::uint64_t, 4>& pads, std::uint64_t sh,
                                                      std::uint64_t sw, std::uint64_t dh, std::uint64_t dw,
                                                      const std::array<std::size_t, 4>& order, T stale) {
  std::vector<T> room;
  if (!depthwise_conv2d_quantized_planned_into<T>(plan, in, pads, sh, sw, dh, dw, order, [&](std::uint64_t count) {
        room.assign(count, stale);
        return room.data();
      }))
    return std::nullopt;
  return room;
}

template <class T>
void check_depthwise_planes(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t kh = 1 + rng() % 5, kw = i % 7 == 0 ? 2 + rng() % 2 : 1 + rng() % 5;
    const std::uint64_t sh = 1 + rng() % 3, sw = 1 + rng() % 3, dh = 1 + rng() % 2 * (1 + rng() % 2), dw = 1 + rng() % 3 % 2;
    const std::array<std::uint64_t, 4> pads{rng() % 4, rng() % 3, rng() % 4, i % 5 == 0 ? 6 : rng() % 3};
    const std::uint64_t n = 1 + rng() % 2, c = std::array<std::uint64_t, 7>{1, 3, 16, 17, 32, 33, 40}[rng() % 7];
    // Now and then planes of several chunks of rows.
    const std::uint64_t h = i % 13 == 0 ? 30 + rng() % 20 : 1 + rng() % 6;
    const std::uint64_t w = std::array<std::uint64_t, 6>{1, 7, 15, 16, 31, 97}[rng() % 6];
    if (h + pads[0] + pads[1] < (kh - 1) * dh + 1 || w + pads[2] + pads[3] < (kw - 1) * dw + 1) continue;
    const std::int32_t zi = std::array<std::int32_t, 4>{lo, hi, 0, lo + 1 + static_cast<std::int32_t>(rng() % 250)}[rng() % 4];
    const bool per_tensor = i % 4 == 1;
    std::vector<double> scales;
    std::vector<std::int32_t> wzs;
    for (std::uint64_t k = 0; k < (per_tensor ? 1 : c); ++k) {
      // Factors around 1/2^12 up to above 1 (left shifts), a zero one now and then.
      scales.push_back(i % 9 == 0 && k == 0 ? 0.0 : std::uniform_real_distribution<double>(0.3, 3.0)(rng) * (i % 3 ? 1e-3 : 1.0));
      wzs.push_back(std::array<std::int32_t, 3>{lo, hi, lo + static_cast<std::int32_t>(rng() % 256)}[rng() % 3]);
    }
    const std::int32_t zo = static_cast<std::int32_t>(rng() % 21) - 10 + (i % 11 == 0 ? 1 << 30 : 0);
    const ConvRequantParams params(scales, zi, wzs, zo, 0.01, 1.0);
    const auto nchw = random_array<T>({n, c, h, w}, rng);
    const NdArray<T> nhwc = nchw.view().permuted({0, 2, 3, 1}).to_owned();
    const auto filter = random_array<T>({kh, kw, c}, rng);
    // Biases up to the largest the proof allows beside the input type's bound.
    const std::int64_t room = 2147483647 - static_cast<std::int64_t>(kh * kw) * 255 * 255;
    std::uniform_int_distribution<std::int64_t> big(-room, room);
    const auto bias = NdArray<std::int32_t>::from_fn({c}, [&](const NdShape&) {
      return static_cast<std::int32_t>(i % 6 == 0 ? big(rng) : static_cast<std::int64_t>(rng() % 100001) - 50000);
    });
    const std::vector<std::pair<std::int64_t, std::int64_t>> pad_pairs{
        {0, 0}, {pads[0], pads[1]}, {pads[2], pads[3]}, {0, 0}};
    const NdArray<T> padded = npu_utils::pad_array(nhwc.view(), pad_pairs, static_cast<T>(zi));
    std::string want_error;
    NdArray<T> want;
    try {
      want = depthwise_conv2d_quantized<T>(params, padded.view(), filter.view(), bias.view(), sh, sw, dh, dw, 1);
    } catch (const npu::Error& e) {
      want_error = e.what();
    }
    // One plan serves every call below, as a caller keeping it would use it.
    const DepthwisePlanePlan plan = make_depthwise_plane_plan<T>(params, filter.view(), bias.view());
    for (const std::array<std::size_t, 4>& order : {std::array<std::size_t, 4>{0, 3, 1, 2}, std::array<std::size_t, 4>{0, 1, 2, 3}})
      for (const NdView<const T>& in : {NdView<const T>(nhwc.view()), nchw.view().permuted({0, 2, 3, 1})}) {
        const std::string what = std::to_string(i) + ": [" + std::to_string(n) + ", " + std::to_string(h) + ", " +
                                 std::to_string(w) + ", " + std::to_string(c) + "] k " + std::to_string(kh) + "x" +
                                 std::to_string(kw) + " s " + std::to_string(sh) + "," + std::to_string(sw) + " d " +
                                 std::to_string(dh) + "," + std::to_string(dw) + " order " + std::to_string(order[1]);
        if (!want_error.empty()) {
          EXPECT_EQ(error_of([&] { depthwise_conv2d_quantized_planes<T>(params, in, pads, filter.view(), bias.view(), sh, sw, dh, dw, order); }),
                    want_error) << what;
          EXPECT_EQ(error_of([&] { depthwise_conv2d_quantized_planned<T>(plan, in, pads, sh, sw, dh, dw, order); }), want_error)
              << what;
          continue;
        }
        const auto got = depthwise_conv2d_quantized_planes<T>(params, in, pads, filter.view(), bias.view(), sh, sw, dh, dw, order);
        ASSERT_TRUE(got.has_value()) << what;
        std::vector<std::size_t> perm(order.begin(), order.end());
        EXPECT_EQ(*got, want.view().permuted(perm).to_vec()) << what;
        EXPECT_EQ(depthwise_conv2d_quantized_planned<T>(plan, in, pads, sh, sw, dh, dw, order), got) << what;
        EXPECT_EQ(planned_into_stale_room<T>(plan, in, pads, sh, sw, dh, dw, order, static_cast<T>(0x5A ^ i)), got) << what;
        ++compared;
      }
  }
  EXPECT_GT(compared, 600);
}

TEST(DepthwiseConv2dPlanes, GivesThePaddedConvolutionsCodes) {
  check_depthwise_planes<std::int8_t>(21);
  check_depthwise_planes<std::uint8_t>(22);
}

// The rows of 3 x 3 windows at strides 1 and 2, which the vector members take three output rows at
// a time and the rest two and one at a time at stride 1, two and one at stride 2 (straight from one
// plane, the plain member split by column phase), against the
// padded convolution: widths around the blocks of 16 and planes of one row up to chunks of an odd
// row count, padding on each side alone and on none, planes narrower than 16 of 16 and 32 channels
// (the lane route) with plane sizes below, at and around its tiles of 16 positions and its steps of
// four positions, and the sums' bound cases: every code, weight and zero point at opposite ends of their types, so that each
// product is as large as 8-bit codes allow, with biases at the proof's limit; every other case a
// Relu'd result's zero point.
template <class T>
void check_three_by_three_rows(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  struct Case {
    std::uint64_t h, w, c, stride;
    std::array<std::uint64_t, 4> pads;  // top, bottom, left, right
  };
  const Case cases[] = {
      {1, 16, 3, 1, {1, 1, 1, 1}},   {2, 16, 2, 1, {1, 0, 1, 1}},   {5, 31, 3, 1, {1, 1, 1, 1}},
      {7, 32, 2, 1, {1, 0, 0, 1}},   {6, 33, 1, 1, {0, 1, 1, 0}},   {9, 48, 2, 1, {2, 0, 1, 1}},
      {4, 15, 3, 1, {0, 2, 0, 0}},   {17, 128, 2, 1, {1, 1, 1, 1}}, {11, 64, 3, 1, {0, 0, 2, 0}},
      {23, 100, 2, 1, {1, 1, 0, 2}}, {3, 18, 1, 1, {0, 0, 0, 0}},   {8, 64, 2, 2, {1, 1, 1, 1}},
      {9, 33, 3, 2, {0, 1, 1, 0}},   {5, 7, 2, 2, {1, 0, 0, 1}},    {16, 129, 1, 2, {1, 1, 2, 0}},
      {3, 31, 2, 2, {0, 0, 0, 0}},   {10, 40, 2, 2, {1, 0, 1, 1}},
      {25, 5, 32, 1, {1, 1, 1, 1}},  {4, 4, 16, 1, {0, 0, 0, 0}},   {3, 5, 16, 1, {1, 0, 0, 1}},
      {17, 1, 32, 1, {1, 1, 1, 1}},  {6, 15, 16, 1, {0, 1, 1, 0}},  {9, 7, 32, 2, {1, 1, 1, 1}},
      {2, 2, 16, 1, {2, 2, 2, 2}},
      // The lane route's steps of four positions with one, two and three left, over three blocks.
      {5, 3, 16, 1, {1, 1, 1, 1}},   {5, 9, 16, 2, {1, 0, 1, 1}},   {6, 11, 48, 1, {1, 1, 0, 0}},
      // Past the blocks of 32 a last block of 17 to 31 columns, and one alone.
      {7, 57, 2, 1, {1, 1, 1, 1}},   {4, 17, 2, 1, {1, 1, 1, 1}},   {6, 88, 1, 1, {1, 1, 0, 0}},
  };
  int compared = 0;
  for (const Case& k : cases)
    for (int extremes = 0; extremes < 3; ++extremes) {
      // 0: random codes; 1 and 2: inputs at one end, zero points and weights at the far ends.
      const std::int32_t zi = extremes == 0 ? lo + static_cast<std::int32_t>(rng() % 256) : extremes == 1 ? lo : hi;
      const T x_code = static_cast<T>(extremes == 1 ? hi : lo);
      std::vector<double> scales;
      std::vector<std::int32_t> wzs;
      for (std::uint64_t ch = 0; ch < k.c; ++ch) {
        scales.push_back(std::uniform_real_distribution<double>(0.3, 3.0)(rng) * (ch % 2 ? 1e-3 : 1e-2));
        wzs.push_back(extremes == 0 ? lo + static_cast<std::int32_t>(rng() % 256) : ch % 2 ? lo : hi);
      }
      // T's minimum as the result's zero point rounds with one constant.
      const std::int32_t zo = (&k - cases) % 2 ? lo : static_cast<std::int32_t>(rng() % 21) - 10;
      const ConvRequantParams params(scales, zi, wzs, zo, 0.01, 1.0);
      NdArray<T> nhwc = random_array<T>({1, k.h, k.w, k.c}, rng);
      NdArray<T> filter = random_array<T>({3, 3, k.c}, rng);
      if (extremes != 0) {
        nhwc = NdArray<T>::from_fn({1, k.h, k.w, k.c}, [&](const NdShape&) { return x_code; });
        // Each channel's weights at the end away from its zero point, some of either sign.
        filter = NdArray<T>::from_fn({3, 3, k.c}, [&](const NdShape& at) {
          return static_cast<T>(wzs[at[2]] == lo ? hi : lo);
        });
      }
      const std::int64_t room = 2147483647 - std::int64_t{9} * 255 * 255;
      const auto bias = NdArray<std::int32_t>::from_fn({k.c}, [&](const NdShape& at) {
        return static_cast<std::int32_t>(extremes == 0 ? static_cast<std::int64_t>(rng() % 100001) - 50000
                                                       : at[0] % 2 ? room : -room);
      });
      const NdArray<T> padded = npu_utils::pad_array(
          nhwc.view(), {{0, 0}, {k.pads[0], k.pads[1]}, {k.pads[2], k.pads[3]}, {0, 0}}, static_cast<T>(zi));
      const NdArray<T> want =
          depthwise_conv2d_quantized<T>(params, padded.view(), filter.view(), bias.view(), k.stride, k.stride, 1, 1, 1);
      const DepthwisePlanePlan plan = make_depthwise_plane_plan<T>(params, filter.view(), bias.view());
      const std::string what = "[" + std::to_string(k.h) + ", " + std::to_string(k.w) + ", " + std::to_string(k.c) +
                               "] s " + std::to_string(k.stride) + " extremes " + std::to_string(extremes);
      ASSERT_TRUE(plan.ok) << what;
      // Channels-first input and result, the layout of the rows (and the other, for the sums apart).
      for (const std::array<std::size_t, 4>& order : {std::array<std::size_t, 4>{0, 3, 1, 2}, std::array<std::size_t, 4>{0, 1, 2, 3}}) {
        const NdArray<T> nchw = nhwc.view().permuted({0, 3, 1, 2}).to_owned();
        const auto got = planned_into_stale_room<T>(plan, nchw.view().permuted({0, 2, 3, 1}), k.pads, k.stride,
                                                    k.stride, 1, 1, order, static_cast<T>(rng()));
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_EQ(*got, want.view().permuted({order.begin(), order.end()}).to_vec()) << what << " order " << order[1];
        ++compared;
      }
    }
  EXPECT_EQ(compared, 2 * 3 * static_cast<int>(std::size(cases)));
}

TEST(DepthwiseConv2dPlanes, ThreeByThreeRowsGiveThePaddedConvolutionsCodes) {
  check_three_by_three_rows<std::int8_t>(31);
  check_three_by_three_rows<std::uint8_t>(32);
}

// Under NPU_CPU_LEVEL=simde-<level> the depthwise rows' members come from the portable second
// build, the VNNI ones at simde-avx512 (the tests above then compare those with the plain
// references): an entry that ran the portable loops instead would pass and test nothing.
TEST(DepthwiseRows, ThePortableIntrinsicsBuildServesThem) {
  const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level();
  if (!emulated) GTEST_SKIP() << "NPU_CPU_LEVEL names no portable-intrinsics level";
  const depthwise_rows::Members* m = depthwise_rows::members();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->vnni, *emulated == npu_utils::CpuLevel::Avx512);
  // The lane route's 16-lane blocks with them.
  EXPECT_EQ(m->lanes<std::int8_t>() != nullptr, m->vnni);
  EXPECT_EQ(m->lanes<std::uint8_t>() != nullptr, m->vnni);
  // The table of the level without VNNI from the same build: the AVX2 one's below AVX-512.
  const depthwise_rows::Members* plain = depthwise_rows::members_without_vnni();
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->vnni);
  EXPECT_EQ(plain == m, !m->vnni);
}

// Where the plane route leaves the convolution to the padded path: a trace asked for, a window
// past the padded input, a filter of other channels, a bias that defeats the proof, short tables.
TEST(DepthwiseConv2dPlanes, LeavesTheRestToThePaddedPath) {
  std::mt19937 rng(3);
  const auto [input, filter, bias, params] = random_operands({1, 3, 4, 5}, {3, 3, 5}, 5, rng);
  const std::array<std::uint64_t, 4> pads{1, 1, 1, 1};
  const std::array<std::size_t, 4> order{0, 1, 2, 3};
  auto planes = [&](const ConvRequantParams& p, const NdView<const std::int8_t>& f, const NdView<const std::int32_t>& b,
                    std::array<std::uint64_t, 4> pd) {
    return depthwise_conv2d_quantized_planes<std::int8_t>(p, input.view(), pd, f, b, 1, 1, 1, 1, order).has_value();
  };
  EXPECT_TRUE(planes(params, filter.view(), bias.view(), pads));
  const auto wide = random_array<std::int8_t>({5, 3, 5}, rng);
  EXPECT_FALSE(planes(params, wide.view(), bias.view(), {0, 0, 0, 0}));
  const auto other = random_array<std::int8_t>({3, 3, 4}, rng);
  EXPECT_FALSE(planes(params, other.view(), bias.view(), pads));
  const NdArray<std::int32_t> huge({5}, kMax);
  EXPECT_FALSE(planes(params, filter.view(), huge.view(), pads));
  ConvRequantParams short_tables = params;
  short_tables.left_shifts.resize(3);
  EXPECT_FALSE(planes(short_tables, filter.view(), bias.view(), pads));
  ConvRequantParams far_shift = params;
  far_shift.left_shifts[2] = 31;
  EXPECT_FALSE(planes(far_shift, filter.view(), bias.view(), pads));
  namespace log = npu_utils::log;
  const log::ScopedDefault guard(
      std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Debug),
                                        std::make_shared<log::CaptureSink>()));
  EXPECT_FALSE(planes(params, filter.view(), bias.view(), pads));
}

// A uniform whole-plane filter (a global average pool) gives the depthwise convolution's codes
// with that filter formed: both types, either layout, several batch entries, either requantization
// form (shifts past the row form's range go channel by channel); nothing where the sums are not
// proven inside 32 bits.
template <class T>
void check_uniform_plane(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::int32_t wz = std::is_signed_v<T> ? -128 : 0;
  for (const std::uint64_t c : {1, 20, 67})
    for (const std::int32_t tap : {1, 37, 255})
      for (const std::int32_t zi : {lo, 0, hi})
        for (const double scale : {0.7, 1e-13}) {
          const std::uint64_t n = 1 + rng() % 2, h = 1 + rng() % 4, w = 1 + rng() % 9;
          const auto nchw = random_array<T>({n, c, h, w}, rng);
          const NdArray<T> nhwc = nchw.view().permuted({0, 2, 3, 1}).to_owned();
          const NdArray<T> filter({h, w, c}, static_cast<T>(tap + wz));
          const NdArray<std::int32_t> bias({c}, 0);
          const ConvRequantParams params(std::vector<double>{scale / static_cast<double>(h * w * tap)}, zi, {wz},
                                         static_cast<std::int32_t>(rng() % 11) - 5, 1.0, 1.0);
          const auto want = depthwise_conv2d_quantized<T>(params, nhwc.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1);
          for (const NdView<const T>& in : {NdView<const T>(nhwc.view()), nchw.view().permuted({0, 2, 3, 1})}) {
            const auto got = uniform_plane_depthwise_quantized<T>(params, in, tap);
            ASSERT_TRUE(got.has_value()) << c << " " << tap << " " << zi;
            EXPECT_EQ(got->shape(), want.shape());
            EXPECT_EQ(got->storage(), want.storage()) << c << " " << tap << " " << zi << " " << scale;
          }
        }
  const NdArray<T> big({1, 4096, 1024, 1}, T{});
  const ConvRequantParams params(std::vector<double>{1e-6}, 0, {wz}, 0, 1.0, 1.0);
  EXPECT_FALSE(uniform_plane_depthwise_quantized<T>(params, big.view(), 255).has_value());
}

TEST(UniformPlaneDepthwise, GivesTheDepthwiseConvolutionsCodes) {
  check_uniform_plane<std::int8_t>(5);
  check_uniform_plane<std::uint8_t>(6);
}

template <class T>
void check_nd(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 60; ++i) {
    const std::size_t d = i % 3 + 1;  // 1-d, 2-d and 3-d spatial axes
    const std::uint64_t groups = 1 + rng() % 3, depth = 1 + rng() % 3, per_group = 1 + rng() % 2, c_out = groups * per_group;
    NdShape in{1 + rng() % 2}, filt{c_out}, kernel;
    std::vector<std::uint64_t> strides, dilations;
    for (std::size_t a = 0; a < d; ++a) {
      const std::uint64_t k = 1 + rng() % 3, s = 1 + rng() % 2, dl = 1 + rng() % 2;
      kernel.push_back(k);
      strides.push_back(s);
      dilations.push_back(dl);
      in.push_back((k - 1) * dl + 1 + rng() % 3);
      filt.push_back(k);
    }
    in.push_back(groups * depth);
    filt.push_back(depth);
    const auto input = random_array<T>(in, rng);
    const auto filter = random_array<T>(filt, rng);
    const auto bias = random_bias(c_out, rng);
    const auto params = random_params(c_out, rng);
    const auto got = grouped_conv_quantized<T>(params, input.view(), filter.view(), bias.view(), strides, dilations, groups);
    const auto want = reference<T>(
        params, input, kernel, depth, strides, dilations, c_out, bias, [&](std::uint64_t c) { return c / per_group * depth; },
        [&](std::uint64_t c, const NdShape& q, std::uint64_t k) {
          NdShape at{c};
          at.insert(at.end(), q.begin(), q.end());
          at.push_back(k);
          return std::int32_t{filter.at(at)};
        });
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.storage(), want.storage()) << i;
  }
}

TEST(GroupedConvQuantized, MatchesThePlainReference) {
  check_nd<std::int8_t>(5);
  check_nd<std::uint8_t>(6);
}

// The kernels' worked shapes: a slice (5, 5, 8) and its batched form (1, 5, 5, 8) give the same
// values; output channels that are not a multiple of the groups leave the channels past the last
// whole group at 0 in every grouped form (fewer channels than groups: all of them).
TEST(QuantizedConvolutions, WorkedShapes) {
  std::mt19937 rng(11);
  const auto [input, filter, bias, params] = random_operands({1, 5, 5, 8}, {4, 3, 3, 8}, 4, rng);
  const auto slice = input.view().reshaped({5, 5, 8});
  const auto three = quantized_grouped_conv2d<std::int8_t>(params, slice, filter.view(), bias.view(), 1, 1, 1, 1, 1);
  const auto four = quantized_grouped_conv2d<std::int8_t>(params, input.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1);
  EXPECT_EQ(three.shape(), (NdShape{3, 3, 4}));
  EXPECT_EQ(four.shape(), (NdShape{1, 3, 3, 4}));
  EXPECT_EQ(three.storage(), four.storage());

  // One group per channel is the depthwise convolution with multiplier 1 ([C, KH, KW, 1] against
  // [KH, KW, C]).
  {
    const auto [x, w, b6, p6] = random_operands({2, 4, 5, 6}, {6, 2, 3, 1}, 6, rng);
    const std::uint64_t strides[] = {1, 2}, dilations[] = {2, 1};
    const auto general = grouped_conv_quantized<std::int8_t>(p6, x.view(), w.view(), b6.view(), strides, dilations, 6);
    const auto depthwise = depthwise_conv2d_quantized<std::int8_t>(p6, x.view(), w.view().reshaped({6, 2, 3}).permuted({1, 2, 0}),
                                                                   b6.view(), 1, 2, 2, 1, 1);
    EXPECT_EQ(general.shape(), depthwise.shape());
    EXPECT_EQ(general.storage(), depthwise.storage());
  }

  const struct {
    std::uint64_t c_out, groups, depth;
  } rows[] = {{12, 5, 2}, {10, 3, 4}, {2, 3, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.c_out) + " channels, " + std::to_string(r.groups) + " groups");
    const auto in = random_array<std::uint8_t>({2, 3, 4, r.groups * r.depth}, rng);
    const auto f = random_array<std::uint8_t>({r.c_out, 2, 1, r.depth}, rng);
    const NdArray<std::int32_t> b({r.c_out}, 1000);
    const ConvRequantParams unit(std::vector<double>{1.0}, 3, {2}, 9, 1.0, 1.0);
    const std::uint64_t strides[] = {1, 1};
    const std::uint64_t computed = r.c_out / r.groups * r.groups, per_group = r.c_out / r.groups;
    const auto want = reference<std::uint8_t>(
        unit, in, {2, 1}, r.depth, {1, 1}, {1, 1}, r.c_out, b, [&](std::uint64_t c) { return c < computed ? c / per_group * r.depth : 0; },
        [&](std::uint64_t c, const NdShape& q, std::uint64_t k) { return std::int32_t{f[{c, q[0], q[1], k}]}; });
    const auto first = in.view().slice_axis(0, {0, 1, 1}).reshaped({3, 4, r.groups * r.depth});
    const struct {
      const char* form;
      NdArray<std::uint8_t> got;
    } forms[] = {
        {"general", grouped_conv_quantized<std::uint8_t>(unit, in.view(), f.view(), b.view(), strides, strides, r.groups)},
        {"grouped 2-d", quantized_grouped_conv2d<std::uint8_t>(unit, in.view(), f.view(), b.view(), 1, 1, 1, 1, r.groups)},
        {"batched", quantized_grouped_conv2d_4d<std::uint8_t>(unit, in.view(), f.view(), b.view(), 1, 1, 1, 1, r.groups)},
        {"slice", quantized_grouped_conv2d_slice<std::uint8_t>(unit, first, f.view(), b.view(), 1, 1, 1, 1, r.groups)},
    };
    for (const auto& [form, got] : forms) {
      SCOPED_TRACE(form);
      const bool one_image = got.ndim() == 3;
      const NdShape shape = one_image ? NdShape{2, 4, r.c_out} : NdShape{2, 2, 4, r.c_out};
      ASSERT_EQ(got.shape(), shape);
      got.view().for_each_indexed([&](const NdShape& at, const std::uint8_t& v) {
        const std::uint64_t c = at.back();
        const NdShape full = one_image ? NdShape{0, at[0], at[1], c} : at;
        if (c >= computed) {
          EXPECT_EQ(v, 0) << "channel " << c;
        } else {
          EXPECT_EQ(v, want.at(full)) << "channel " << c;
        }
      });
    }
  }
}

TEST(ConvRequantParams, ConstructionAndExpansion) {
  const double scales[] = {0.5, 2.0};
  const ConvRequantParams p(scales, 3, {1, 2}, 4, 0.25, 0.5);
  EXPECT_EQ(p.multipliers, (std::vector<std::int32_t>{1073741824, 1073741824}));
  EXPECT_EQ(p.left_shifts, (std::vector<std::int8_t>{-1, 1}));
  EXPECT_EQ(p.input_zero_point, 3);
  EXPECT_EQ(p.output_offset, 4);
  EXPECT_EQ(p.slice_index, 0u);
  ConvRequantParams sliced = ConvRequantParams(p).with_slice_index(7);
  EXPECT_EQ(sliced.slice_index, 7u);
  sliced.slice_index = 0;
  EXPECT_EQ(sliced, p);
  const ConvRequantParams one(std::vector<double>{0.5}, 0, {9}, 0, 1.0, 1.0);
  const ExpandedRequant wide = expand_requant(one, 64);
  EXPECT_EQ(wide.multipliers, std::vector<std::int32_t>(64, 1073741824));
  EXPECT_EQ(wide.left_shifts, std::vector<std::int8_t>(64, 0));
  EXPECT_EQ(wide.weight_zero_points, std::vector<std::int32_t>(64, 9));
  const ConvRequantParams none(std::span<const double>{}, 0, {}, 0, 1.0, 1.0);
  EXPECT_TRUE(none.multipliers.empty());
  EXPECT_EQ(expand_requant(none, 0).multipliers.size(), 0u);
  EXPECT_EQ(error_of([&] { expand_requant(none, 3); }), "index out of bounds: the len is 0 but the index is 0");
  // Only a negative or NaN product of filter and input scale is refused; a zero filter scale is
  // multiplier 0, a negative pair passes, and an infinite factor fails in quantize_multiplier.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double filter, input, output;
    std::int32_t multiplier;
    std::int8_t shift;
    const char* text;
  } rows[] = {{0.0, 1.0, 1.0, 0, 0, npu_utils::testing::kNoError},
              {-0.5, -1.0, 1.0, 1073741824, 0, npu_utils::testing::kNoError},
              {1.0, 1.0, inf, 0, 0, npu_utils::testing::kNoError},
              {1.0, -1.0, 1.0, 0, 0, "assertion failed: input_product_scale >= 0."},
              {std::nan(""), 1.0, 1.0, 0, 0, "assertion failed: input_product_scale >= 0."}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filter);
    std::optional<ConvRequantParams> got;
    EXPECT_EQ(error_of([&] { got.emplace(std::vector<double>{r.filter}, 0, std::vector<std::int32_t>{0}, 0, r.input, r.output); }), r.text);
    if (got) { EXPECT_EQ(std::pair(got->multipliers, got->left_shifts), std::pair(std::vector{r.multiplier}, std::vector{r.shift})); }
  }
  EXPECT_EQ(error_of<npu::Panic>([] { ConvRequantParams(std::vector<double>{1.0}, 0, {0}, 0, 1.0, 0.0); }),
            "assertion failed: q <= (1 << 31)");
  // A zero-scale channel comes out as the output offset, clamped.
  const ConvRequantParams zero(std::vector<double>{0.0, 1.0}, 0, {0, 0}, 5, 1.0, 1.0);
  const NdArray<std::int8_t> in({1, 1, 1, 2}, 3), filter({2, 1, 1, 2}, 2);
  const NdArray<std::int32_t> bias({2}, 0);
  EXPECT_EQ(quantized_grouped_conv2d<std::int8_t>(zero, in.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1).storage(),
            (std::vector<std::int8_t>{5, 17}));
}

// The bound every fast path's proof rests on: exactly below 2^31, products that would wrap 64 bits
// included.
TEST(SumsFitI32, HoldsJustBelowTwoToThe31) {
  const std::uint64_t big = std::uint64_t{1} << 40;
  const struct {
    std::uint64_t taps, x, w, bias;
    bool fits;
  } rows[] = {{0, 255, 255, 2147483647, true},        {1, 1, 1, 2147483647, false},
              {33025, 255, 255, 0, true},             {33026, 255, 255, 0, false},
              {33025, 255, 255, 1000, true},          {33025, 255, 255, 1000000, false},
              {big, big, big, 0, false},              {1, 0, big, 0, true},
              {0, 0, 0, std::uint64_t{1} << 63, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.taps);
    EXPECT_EQ(sums_fit_i32(r.taps, r.x, r.w, r.bias), r.fits);
  }
}

TEST(QuantizedConvolutions, SliceFormReturnsTheFirstBatchEntry) {
  // Two batch entries in: the [OH, OW, C] result of entry 0, equal to the slice form of entry 0 alone.
  std::mt19937 rng(11);
  NdArray<std::int8_t> two({2, 4, 4, 8}, 0), dw({3, 3, 8}, 0);
  for (std::size_t i = 0; i < two.size(); ++i) two.view().data()[i] = static_cast<std::int8_t>(rng() % 256 - 128);
  for (std::size_t i = 0; i < dw.size(); ++i) dw.view().data()[i] = static_cast<std::int8_t>(rng() % 256 - 128);
  const NdArray<std::int32_t> bias({8}, 5);
  const ConvRequantParams p(std::vector<double>{0.01}, 3, {0}, -2, 1.0, 1.0);
  const NdView<const std::int8_t> first(two.view().data(), {1, 4, 4, 8});
  const NdArray<std::int8_t> got = depthwise_conv2d_quantized_slice<std::int8_t>(p, two.view(), dw.view(), bias.view(), 1, 1, 1, 1, 1);
  const NdArray<std::int8_t> want = depthwise_conv2d_quantized_slice<std::int8_t>(p, first, dw.view(), bias.view(), 1, 1, 1, 1, 1);
  ASSERT_EQ(got.shape(), (npu_utils::NdShape{2, 2, 8}));
  EXPECT_EQ(std::vector<std::int8_t>(got.view().data(), got.view().data() + got.size()),
            std::vector<std::int8_t>(want.view().data(), want.view().data() + want.size()));
}

TEST(QuantizedConvolutions, Failures) {
  const NdArray<std::int8_t> in4({1, 4, 4, 8}, 1), in2({4, 8}, 1), in5({1, 1, 4, 4, 8}, 1);
  const NdArray<std::int8_t> f3({4, 1, 1, 3}, 1), f4({4, 1, 1, 4}, 1), dw({3, 3, 8}, 1);
  const NdArray<std::int32_t> bias({8}, 0), overflow_bias({8}, kMax - 10);
  const ConvRequantParams p(std::vector<double>{1.0}, 0, {0}, 0, 1.0, 1.0);
  const std::uint64_t one[] = {1}, two[] = {1, 1}, three[] = {1, 1, 1};
  const NdArray<std::int8_t> big({1, 4, 4, 8}, 100), big_filter({4, 1, 1, 4}, 100), big_dw({3, 3, 8}, 100);
  // An input zero point so near the bound that a code less it leaves i32.
  ConvRequantParams far = p;
  far.input_zero_point = std::numeric_limits<std::int32_t>::min() + 50;
  const struct {
    std::function<void()> f;
    const char* text;
  } rows[] = {
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, in2.view(), f3.view(), bias.view(), 1, 1, 1, 1, 2); }, "the number of dimensions should be 3 or 4."},
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, in5.view(), f3.view(), bias.view(), 1, 1, 1, 1, 2); }, "the number of dimensions should be 3 or 4."},
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, in4.view(), f3.view(), bias.view(), 1, 1, 1, 1, 2); }, "filter depth(3) should be equal to input group depth(8 / 2)"},
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, NdArray<std::int8_t>({1, 4, 4, 0}, 1).view(), NdArray<std::int8_t>({4, 1, 1, 3}, 1).view(), bias.view(), 1, 1, 1, 1, 0); },
       "attempt to divide by zero"},
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, in4.view(), f4.view(), bias.view(), 1, 1, 0, 1, 2); }, "assertion failed: step != 0"},
      {[&] { quantized_grouped_conv2d<std::int8_t>(p, big.view(), big_filter.view(), overflow_bias.view(), 1, 1, 1, 1, 2); },
       "overflow occurred during accumulation, bias: 2147483637"},
      {[&] { depthwise_conv2d_quantized<std::int8_t>(p, in5.view(), dw.view(), bias.view(), 1, 1, 1, 1, 1); }, "the number of dimensions should be 3 or 4."},
      {[&] { depthwise_conv2d_quantized<std::int8_t>(p, big.view(), big_dw.view(), overflow_bias.view(), 1, 1, 1, 1, 1); },
       "an integer overflow occurred during the calculation of the dot product, bias: 2147483637"},
      {[&] { depthwise_conv2d_quantized<std::int8_t>(p, in4.view(), dw.view(), bias.view(), 1, 1, 1, 1, 2); }, "index out of bounds: the len is 8 but the index is 8"},
      {[&] { depthwise_conv2d_quantized<std::int8_t>(far, big.view(), big_dw.view(), bias.view(), 1, 1, 1, 1, 1); }, "attempt to subtract with overflow"},
      {[&] { quantized_grouped_conv2d<std::int8_t>(far, big.view(), big_filter.view(), bias.view(), 1, 1, 1, 1, 2); }, "attempt to subtract with overflow"},
      {[&] { grouped_conv_quantized<std::int8_t>(p, in4.view(), dw.view(), bias.view(), two, two, 2); }, "input ndim(4) is not equal to weight ndim(3)."},
      {[&] { grouped_conv_quantized<std::int8_t>(p, NdArray<std::int8_t>({1, 4, 4, 6}, 1).view(), f4.view(), bias.view(), two, two, 2); },
       "input depth(6) is not equal to weight depth(4) * groups(2)."},
      {[&] { grouped_conv_quantized<std::int8_t>(p, in4.view(), f4.view(), bias.view(), two, three, 2); }, "stride length(2) is not equal to dilation length(3)."},
      {[&] { grouped_conv_quantized<std::int8_t>(p, in4.view(), f4.view(), bias.view(), three, three, 2); }, "stride length(3) is not equal to input ndim(4) - 2."},
      {[&] { grouped_conv_quantized<std::int8_t>(p, NdArray<std::int8_t>({1, 4, 10}, 1).view(), NdArray<std::int8_t>({10, 1, 4}, 1).view(), bias.view(), one, one, 3); },
       "input depth(10) is not equal to weight depth(4) * groups(3)."},
      {[&] { grouped_conv_quantized<std::int8_t>(p, big.view(), big_filter.view(), overflow_bias.view(), two, two, 2); }, "overflow occurred during accumulation, bias: 2147483637"},
      {[&] { grouped_conv_quantized<std::int8_t>(p, in4.view(), NdArray<std::int8_t>({4, 5, 1, 4}, 1).view(), bias.view(), two, two, 2); }, "input(4) >= kernel(5)"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.f), r.text);
  // An intermediate overflow fails even when a later product would bring the sum back.
  NdArray<std::int8_t> mixed({1, 1, 2, 1}, 0);
  mixed[{0, 0, 0, 0}] = 127;
  mixed[{0, 0, 1, 0}] = -128;
  const NdArray<std::int8_t> ones({1, 1, 2, 1}, 1);
  const NdArray<std::int32_t> near_max({1}, kMax - 10);
  EXPECT_EQ(error_of([&] { quantized_grouped_conv2d<std::int8_t>(p, mixed.view(), ones.view(), near_max.view(), 1, 1, 1, 1, 1); }),
            "overflow occurred during accumulation, bias: 2147483637");
}

TEST(QuantizedConvolutions, ClampAndEmptyOutputs) {
  const ConvRequantParams unit(std::vector<double>{1.0}, 0, {0}, 0, 1.0, 1.0);
  const NdArray<std::uint8_t> one({1, 1, 1, 1}, 1);
  const struct {
    std::int32_t bias;
    int u8, i8;
  } rows[] = {{-4, 0, -3}, {299, 255, 127}, {-201, 0, -128}};  // q = bias + 1
  for (const auto& r : rows) {
    const NdArray<std::int32_t> b({1}, r.bias);
    EXPECT_EQ(quantized_grouped_conv2d<std::uint8_t>(unit, one.view(), one.view(), b.view(), 1, 1, 1, 1, 1).storage()[0], r.u8);
    const NdArray<std::int8_t> s({1, 1, 1, 1}, 1);
    EXPECT_EQ(grouped_conv_quantized<std::int8_t>(unit, s.view(), s.view(), b.view(), std::vector<std::uint64_t>{1, 1},
                                                  std::vector<std::uint64_t>{1, 1}, 1).storage()[0], r.i8);
  }
  // No images: empty outputs of the right shape, in the general and the grouped 2-d forms.
  const NdArray<std::int8_t> none({0, 3, 3, 2}, 1), f2({4, 2, 2, 1}, 1);
  const NdArray<std::int32_t> b4({4}, 0);
  const std::uint64_t ones[] = {1, 1};
  EXPECT_EQ(grouped_conv_quantized<std::int8_t>(unit, none.view(), f2.view(), b4.view(), ones, ones, 2).shape(), (NdShape{0, 2, 2, 4}));
  EXPECT_EQ(quantized_grouped_conv2d<std::int8_t>(unit, none.view(), f2.view(), b4.view(), 1, 1, 1, 1, 2).shape(), (NdShape{0, 2, 2, 4}));
  // A depth multiplier of 0: no output channels, no arithmetic.
  const NdArray<std::int8_t> in({1, 3, 3, 2}, 1), dwf({3, 3, 2}, 1);
  const NdArray<std::int32_t> bias({2}, 0);
  EXPECT_EQ(depthwise_conv2d_quantized<std::int8_t>(unit, in.view(), dwf.view(), bias.view(), 1, 1, 1, 1, 0).shape(), (NdShape{1, 1, 1, 0}));
}

// With debug on for the target, every element leaves two events, each in its own closed
// "conv_calc" span; the pair text breaks its line every 32 pairs.
TEST(QuantizedConvolutions, DebugTraces) {
  namespace log = npu_utils::log;
  auto sink = std::make_shared<log::CaptureSink>();
  std::optional<log::ScopedDefault> guard;
  guard.emplace(std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Debug), sink));
  NdArray<std::int8_t> input({1, 2, 2, 10}, -1), filter({1, 2, 2, 10}, 2);
  input[{0, 0, 0, 0}] = 26;
  const NdArray<std::int32_t> bias({1}, 26);
  const ConvRequantParams p = ConvRequantParams(std::vector<double>{1.0}, 0, {0}, 3, 1.0, 1.0).with_slice_index(5);
  quantized_grouped_conv2d<std::int8_t>(p, input.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1);
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::string tail = "\n" + std::string(28, ' ');
  std::string pairs = "\n0:\t(1A,2), ";
  for (int i = 1; i < 40; ++i) pairs += (i == 32 ? "\n32:\t" : "") + std::string("(FFFFFFFF,2), ");
  EXPECT_EQ(messages[0], "\nslice:  NxHP[5],\ncommon: G[0], |C|=10,\ninput:  H[0.._+2]W[0.._+2],\noutput: H[0]W[0]C[0],"
                         "\ninput_slice X weight_slice: " + pairs + ",\nbias: 1A," + tail);
  EXPECT_EQ(messages[1], "\nacc: 0,\nquantized: 3 (multiplier(1073741824), left_shift(1), output_offset(3))," + tail);
  const auto spans = sink->closed_spans();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) EXPECT_EQ(s.name, "conv_calc");
  // The depthwise form has no group piece.
  sink->clear();
  const NdArray<std::int8_t> dwf({1, 1, 10}, 1);
  const NdArray<std::int32_t> dwb({10}, 0);
  depthwise_conv2d_quantized<std::int8_t>(p, input.view(), dwf.view(), dwb.view(), 1, 1, 1, 1, 1);
  ASSERT_EQ(sink->messages().size(), 2u * 4 * 10);
  EXPECT_EQ(sink->messages()[0].rfind("\nslice:  NxHP[5],\ninput:  H[0.._+1]W[0.._+1],\noutput: H[0]W[0]C[0],", 0), 0u);
  // A partition of a stride-2 depthwise call: output row 3 starts at input row 6; a bias of -5 is
  // FFFFFFFB in the trace and -5 in the overflow report; a 3 x 3 window is one numbered line.
  sink->clear();
  const NdArray<std::int8_t> tall({9, 3, 1}, 1), k3({3, 3, 1}, 1);
  const NdArray<std::int32_t> minus5({1}, -5);
  depthwise_conv2d_quantized_slice<std::int8_t>(p, tall.view(), k3.view(), minus5.view(), 2, 1, 1, 1, 1);
  ASSERT_EQ(sink->messages().size(), 2u * 4);
  EXPECT_EQ(sink->messages()[6], "\nslice:  NxHP[5],\ninput:  H[3.._+3]W[0.._+3],\noutput: H[6]W[0]C[0],"
                                 "\ninput_slice X weight_slice: \n0:\t(1,1), (1,1), (1,1), (1,1), (1,1), (1,1), (1,1), (1,1), (1,1), "
                                 ",\nbias: FFFFFFFB," + tail);
  NdArray<std::int8_t> negative({1, 2, 1}, -128);
  const NdArray<std::int8_t> k2({1, 2, 1}, 127);
  const NdArray<std::int32_t> low({1}, std::numeric_limits<std::int32_t>::min() + 100);
  EXPECT_EQ(error_of([&] { depthwise_conv2d_quantized_slice<std::int8_t>(p, negative.view(), k2.view(), low.view(), 1, 1, 1, 1, 1); }),
            "an integer overflow occurred during the calculation of the dot product, bias: -2147483548");
  const NdArray<std::int32_t> five({1}, -5);
  EXPECT_EQ(error_of([&] {
              // Each product (0 - 2^24) x 127 fits 32 bits; their sum does not.
              const NdArray<std::int8_t> zeros({1, 2, 1}, 0);
              depthwise_conv2d_quantized_slice<std::int8_t>(ConvRequantParams(std::vector<double>{1.0}, 1 << 24, {0}, 0, 1.0, 1.0),
                                                            zeros.view(), k2.view(), five.view(), 1, 1, 1, 1, 1);
            }),
            "an integer overflow occurred during the calculation of the dot product, bias: -5");
  // At a quieter level nothing is produced and the values are the same.
  guard.reset();
  guard.emplace(std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Info), sink));
  sink->clear();
  const auto quiet = quantized_grouped_conv2d<std::int8_t>(p, input.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1);
  EXPECT_TRUE(sink->messages().empty());
  EXPECT_EQ(quiet.storage(), std::vector<std::int8_t>{3});
}

}  // namespace
}  // namespace npu_alu
