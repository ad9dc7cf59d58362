// The 2-D convolution kernels against plain scalar loops: f32 and bf16 (the same order, exact), u8/i8 (exact, through the int16 engine and the checked fallback),
// depthwise, axis orders, groups and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;
using npu_utils::testing::error_of;

// One convolution set-up, filled in by position, so the order of the fields is part of every table
// below. The input is n x h x w x ci, the filter co x kh x kw x ci / groups, and the single pad
// applies to all four sides.
struct Case {
  uint64_t n, h, w, ci, co, kh, kw, sh, sw, dh, dw, pad, groups;
};

// Counts the window positions along one axis, where a dilated kernel spans (k - 1) * d + 1
// elements. For in 11, pad 2, k 3, s 2, d 2 the span is 5 and the result (11 + 4 - 5) / 2 + 1 = 6.
// The arithmetic is unsigned, so a span wider than the padded input would wrap to a huge size; a
// Case must keep the window inside.
uint64_t out_size(uint64_t in, uint64_t pad, uint64_t k, uint64_t s, uint64_t d) {
  return (in + 2 * pad - ((k - 1) * d + 1)) / s + 1;
}

// out[n, oh, ow, co] = bias[co] + Σ_kh Σ_kw Σ_ci w · x over the zero- (or zp-) padded input,
// `acc` accumulating in the element arithmetic of the caller.
template <class Acc, class X, class W, class F, class B>
std::vector<Acc> reference_conv(const Case& c, const std::vector<X>& x, const std::vector<W>& w, F tap, B bias_of_co) {
  // The one pad is repeated for each of the four sides; uneven padding cannot be expressed through
  // a Case and has its own test.
  const PlainConvSizes k{c.n, c.h, c.w, c.ci, c.co, c.kh, c.kw, c.sh, c.sw, c.dh, c.dw, c.groups, c.pad, c.pad, c.pad, c.pad};
  // x[xi] is read before tap sees the inside flag, so xi has to be a readable index for a padded
  // tap too; the callback then discards the value and puts its own zero there.
  return plain_conv_loop<Acc>(k, bias_of_co, [&](Acc acc, uint64_t o, uint64_t fi, bool inside, uint64_t xi) {
    return tap(acc, w[fi], inside, x[xi], o);
  });
}

// Built once and shared by the float and the quantized tests. Callers copy the list before
// appending cases of their own.
const std::vector<Case>& cases() {
  // Output channels of 31, 32, 33 and 65 lie at and around multiples of the 32-channel block. The
  // remaining rows vary the kernel, stride, dilation and padding, among them a non-square 3 x 2
  // kernel with unequal strides and dilations.
  static const std::vector<Case> v = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1},    {1, 5, 7, 3, 31, 3, 3, 1, 1, 1, 1, 1, 1},
      {2, 6, 8, 4, 32, 3, 3, 1, 1, 1, 1, 1, 1},   {1, 9, 9, 5, 33, 3, 2, 2, 1, 1, 2, 1, 1},
      {1, 7, 17, 8, 16, 1, 1, 1, 1, 1, 1, 0, 1},  {1, 11, 10, 6, 7, 3, 3, 2, 2, 2, 2, 2, 1},
      {1, 4, 9, 1, 65, 2, 3, 1, 1, 1, 1, 0, 1},   {1, 3, 3, 2, 3, 3, 3, 1, 1, 1, 1, 0, 1},
  };
  return v;
}

Padding pad_of(const Case& c) { return Padding::uniform(c.pad); }

TEST(Conv2dFloat, F32MatchesTheTapByTapSumAndBf16IsExact) {
  std::mt19937 rng(7);
  // A copy, since the shared table is const and the extra rows belong to this test alone.
  std::vector<Case> all = cases();
  // Rows of more than one pixel tile and partial channel blocks.
  all.push_back({2, 5, 31, 3, 40, 3, 3, 1, 1, 1, 1, 1, 1});  // tiles of 11, 10, 10 pixels; 32 + 8 channels
  all.push_back({1, 4, 30, 5, 20, 1, 1, 1, 2, 1, 1, 0, 1});  // 1 x 1 with a column step: 8 + 7 pixels
  // A dilated span of 5 over width 32 without padding gives 32 - 5 + 1 = 28 output columns, which
  // makes two tiles of 14.
  all.push_back({1, 9, 32, 4, 64, 3, 3, 1, 1, 2, 2, 0, 1});  // dilated: two full tiles, two full blocks
  for (const Case& c : all) {
    SCOPED_TRACE("ci " + std::to_string(c.ci) + " co " + std::to_string(c.co) + " w " + std::to_string(c.w));
    // One generator with a fixed seed feeds every case in turn, so inserting or reordering a case
    // changes the data of all the cases after it.
    const auto x = random_floats(c.n * c.h * c.w * c.ci, rng), w = random_floats(c.co * c.kh * c.kw * c.ci, rng),
               b = random_floats(c.co, rng);
    const uint64_t oh = out_size(c.h, c.pad, c.kh, c.sh, c.dh), ow = out_size(c.w, c.pad, c.kw, c.sw, c.dw);
    {
      // f32: the bias first, then a rounded product and a rounded sum per tap (padded taps too).
      const auto want = reference_conv<float>(
          c, x, w,
          [](float acc, float wv, bool in, float xv, uint64_t) {
            // The product gets a float of its own so that it is rounded before the sum; a fused
            // multiply-add rounds once and can differ in the last bit. A padded tap is still added
            // as w * 0, because adding +0.0 turns a sum of -0.0 into +0.0, while skipping the tap
            // would not.
            const float product = wv * (in ? xv : 0.0f);
            return acc + product;
          },
          [&](uint64_t o) { return b[o]; });
      // The output tensor carries only a shape and an element type, with an empty buffer; the
      // values come back in the returned Buffer.
      const Buffer got = calculate_conv2d_float<float>(
          tensor_of(nhwc(c.n, c.h, c.w, c.ci), {}, x), tensor_of(nhwc(c.co, c.kh, c.kw, c.ci), {}, w),
          tensor_of(vec_shape(c.co), {}, b), Tensor::create(nhwc(c.n, oh, ow, c.co), {}, {}), pad_of(c), c.sh, c.sw,
          c.dh, c.dw, 1);
      expect_same_bits(want, values_of<float>(got), "f32");
    }
    {
      // The inputs are rounded to bf16 once, and the same rounded values go to both the reference
      // and the kernel, so the conversion cannot cause a difference.
      const auto xb = to_bf16(x), wb = to_bf16(w), bb = to_bf16(b);
      // bf16: every product and every sum rounded, the bias first.
      const auto ref = reference_conv<npu_alu::bf16>(
          c, xb, wb,
          [](npu_alu::bf16 acc, npu_alu::bf16 wv, bool in, npu_alu::bf16 xv, uint64_t) {
            return acc + wv * (in ? xv : npu_alu::bf16{});
          },
          [&](uint64_t o) { return bb[o]; });
      const Buffer got = calculate_conv2d_float<npu_alu::bf16>(
          tensor_of(nhwc(c.n, c.h, c.w, c.ci), ElementType::bfloat16(), xb),
          tensor_of(nhwc(c.co, c.kh, c.kw, c.ci), ElementType::bfloat16(), wb),
          tensor_of(vec_shape(c.co), ElementType::bfloat16(), bb),
          Tensor::create(nhwc(c.n, oh, ow, c.co), ElementType::bfloat16(), {}), pad_of(c), c.sh, c.sw, c.dh, c.dw, 1);
      const auto g = values_of<npu_alu::bf16>(got);
      // The sizes must agree before the loop, which indexes ref with positions of g.
      ASSERT_EQ(g.size(), ref.size());
      // Comparing the raw bits tells -0.0 from +0.0 and lets a NaN equal itself, neither of which
      // a floating-point comparison does.
      for (std::size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i].bits, ref[i].bits) << "at " << i;
    }
  }
}

TEST(Conv2dFloat, F32UnevenPaddingAndTheWorkerCountLeaveTheSumsAlone) {
  // Padding (top 2, left 0, bottom 1, right 3) against the same zeros written into the input by
  // hand, on one worker and on four: every sum has one order, so the results are equal exactly.
  std::mt19937 rng(5);
  // Top 2 plus bottom 1 makes the padded height 9 + 3 = 12, and left 0 plus right 3 makes the
  // padded width 20 + 3 = 23.
  const uint64_t h = 9, w = 20, ci = 6, co = 35, hp = h + 3, wp = w + 3;
  const auto x = random_floats(h * w * ci, rng), f = random_floats(co * 3 * 3 * ci, rng), b = random_floats(co, rng);
  std::vector<float> xp(hp * wp * ci, 0.0f);
  // Every input row moves down by 2 and no column moves: the pixel at (0, 0) lands at index 2 * 23
  // * 6 = 276. What is not written stays at zero and forms the border.
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t q = 0; q < w; ++q)
      for (uint64_t c = 0; c < ci; ++c) xp[((y + 2) * wp + q) * ci + c] = x[(y * w + q) * ci + c];
  // A 3 x 3 window at stride 1 takes 2 off each padded side, giving 10 x 21. Both runs must
  // produce this one shape, whichever way the padding was supplied.
  const uint64_t oh = hp - 2, ow = wp - 2;
  auto run = [&](const std::vector<float>& in, uint64_t ih, uint64_t iw, Padding pad) {
    return values_of<float>(calculate_conv2d_float<float>(
        tensor_of(nhwc(1, ih, iw, ci), {}, in), tensor_of(nhwc(co, 3, 3, ci), {}, f), tensor_of(vec_shape(co), {}, b),
        Tensor::create(nhwc(1, oh, ow, co), {}, {}), pad, 1, 1, 1, 1, 1));
  };
  Padding uneven;
  // left is not assigned and relies on its default being 0; the hand-made layout above, which
  // shifts no column, depends on that.
  uneven.top = 2, uneven.bottom = 1, uneven.right = 3;
  std::vector<float> padded, by_hand;
  // The two runs differ in both the padding route and the worker count, so a mismatch here does
  // not tell by itself which of the two is responsible.
  npu_utils::parallel::with_workers(1, [&] { padded = run(x, h, w, uneven); });
  npu_utils::parallel::with_workers(4, [&] { by_hand = run(xp, hp, wp, Padding{}); });
  EXPECT_EQ(padded, by_hand);
}

TEST(Conv2dFloat, LargeF32ConvolutionsGiveTheSameBytesOnOneWorkerAndFour) {
  // Big enough that the engine splits a 3 x 3 window (rows, channel blocks; the padded copy and the
  // filter's packing in pieces beside each other) and a 1 x 1 one (4096 positions in one line) into
  // many pool pieces; the pieces follow the work, not the workers, and miss no element.
  std::mt19937 rng(11);
  // With padding 1 the first case keeps its 48 x 48 size, so it costs 48 * 48 * 64 * 288 taps,
  // about 42 million; the 1 x 1 case costs 4096 * 64 * 32, about 8 million. Shrinking them could
  // drop the work below what gets split and leave the test without its subject.
  const Case big[] = {{1, 48, 48, 32, 64, 3, 3, 1, 1, 1, 1, 1, 1}, {1, 64, 64, 32, 64, 1, 1, 1, 1, 1, 1, 0, 1}};
  for (const Case& c : big) {
    const auto x = random_floats(c.n * c.h * c.w * c.ci, rng), w = random_floats(c.co * c.kh * c.kw * c.ci, rng),
               b = random_floats(c.co, rng);
    const uint64_t oh = out_size(c.h, c.pad, c.kh, c.sh, c.dh), ow = out_size(c.w, c.pad, c.kw, c.sw, c.dw);
    auto run = [&] {
      const Buffer got = calculate_conv2d_float<float>(
          tensor_of(nhwc(c.n, c.h, c.w, c.ci), {}, x), tensor_of(nhwc(c.co, c.kh, c.kw, c.ci), {}, w),
          tensor_of(vec_shape(c.co), {}, b), Tensor::create(nhwc(c.n, oh, ow, c.co), {}, {}), pad_of(c), c.sh, c.sw,
          c.dh, c.dw, 1);
      // got is local to the lambda, so its bytes are copied into a vector that outlives it.
      const auto bytes = got.as_bytes();
      return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    std::vector<uint8_t> one, four;
    npu_utils::parallel::with_workers(1, [&] { one = run(); });
    npu_utils::parallel::with_workers(4, [&] { four = run(); });
    EXPECT_EQ(one, four) << "kernel " << c.kh << " x " << c.kw;
    // Equality between one worker and four would also hold if both were wrong in the same way, so
    // the result is checked against the plain loops as well.
    const auto want = reference_conv<float>(
        c, x, w, [](float acc, float wv, bool in, float xv, uint64_t) { return acc + wv * (in ? xv : 0.0f); },
        [&](uint64_t o) { return b[o]; });
    // The bytes are copied into real floats, since reading a uint8_t vector through a float
    // pointer would break the aliasing rules.
    std::vector<float> got(four.size() / sizeof(float));
    std::memcpy(got.data(), four.data(), four.size());
    expect_same_bits(want, got, "four workers, kernel " + std::to_string(c.kh));
  }
}

// The NPU's quantized sum, requantization and clamp, in plain loops.
template <class T>
std::vector<T> reference_quantized(const Case& c, const std::vector<T>& x, const std::vector<T>& w,
                                   const std::vector<int32_t>& bias, const npu_alu::ConvRequantParams& p) {
  const int32_t zx = p.input_zero_point;
  // The sum is kept in 64 bits so that the reference itself cannot wrap. It is narrowed to int32
  // further down, so callers must choose biases and weights whose true sums fit in 32 bits.
  auto sums = reference_conv<int64_t>(
      c, x, w,
      [&](int64_t acc, T wv, bool in, T xv, uint64_t o) {
        // The weight zero points come either one per output channel or as a single shared value,
        // and the vector's length decides which.
        const int32_t zw = p.weight_zero_points.size() == c.co ? p.weight_zero_points[o] : p.weight_zero_points[0];
        // A padded tap adds 0, which equals padding the input with its zero point, since zx - zx =
        // 0. Padding with a literal 0 would add -zx times the weight instead.
        return acc + int64_t(int32_t(wv) - zw) * (in ? int32_t(xv) - zx : 0);
      },
      [&](uint64_t o) { return int64_t(bias[o]); });
  std::vector<T> out;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    // Channels vary fastest in the reference's output, so the remainder is the channel: with co
    // 20, element 43 belongs to channel 3.
    const uint64_t o = i % c.co;
    // Multipliers and shifts share one index, either per channel or 0 for the whole filter.
    const std::size_t k = p.multipliers.size() == c.co ? o : 0;
    const int32_t q = npu_alu::multiply_by_quantized_multiplier(int32_t(sums[i]), p.multipliers[k], p.left_shifts[k]) +
                      p.output_offset;
    // The clamp works on int32 before the narrowing. For uint8 a value of 300 becomes 255, while a
    // bare cast would wrap it to 44.
    out.push_back(T(std::clamp<int32_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return out;
}

// Draws random tensors for one case, runs the kernel and compares it with the reference. The
// generator is passed by reference, so successive calls see different data, and w_lo and w_hi
// narrow the weights when a caller needs small sums.
template <class T>
void check_quantized(const Case& c, std::mt19937& rng, ElementType in_t, ElementType w_t, ElementType out_t,
                     int32_t bias_lo, int32_t bias_hi, int w_lo = std::numeric_limits<T>::min(),
                     int w_hi = std::numeric_limits<T>::max()) {
  const int lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const auto x = random_values<T>(c.n * c.h * c.w * c.ci, rng, lo, hi);
  // Each filter sees only its own group's inputs, so the depth is ci / groups: 8 channels in 2
  // groups give a filter depth of 4. ci and co have to be divisible by groups.
  const auto w = random_values<T>(c.co * c.kh * c.kw * (c.ci / c.groups), rng, w_lo, w_hi);
  std::vector<int32_t> b(c.co);
  std::uniform_int_distribution<int32_t> bd(bias_lo, bias_hi);
  for (auto& v : b) v = bd(rng);
  const uint64_t oh = out_size(c.h, c.pad, c.kh, c.sh, c.dh), ow = out_size(c.w, c.pad, c.kw, c.sw, c.dw);
  const Tensor input = tensor_of(nhwc(c.n, c.h, c.w, c.ci), in_t, x);
  const Tensor filter = tensor_of(nhwc(c.co, c.kh, c.kw, c.ci / c.groups), w_t, w);
  const Tensor output = Tensor::create(nhwc(c.n, oh, ow, c.co), out_t, {});
  // The parameters are read back from the tensors' own types, so the reference works with exactly
  // the scales and zero points that the kernel is given. The bias tensor's scale of 1.0 takes no
  // part in them.
  const auto params = npu_alu::ConvRequantParams(filter.element_type().scales(), input.element_type().zero_point(),
                                                 filter.element_type().zero_points(), output.element_type().zero_point(),
                                                 input.element_type().scale(), output.element_type().scale());
  const auto want = reference_quantized<T>(c, x, w, b, params);
  const Buffer got = calculate_conv2d_quantized<T>(input, filter, tensor_of(vec_shape(c.co), i32(1.0), b), output,
                                                   pad_of(c), c.sh, c.sw, c.dh, c.dw, c.groups);
  // A failing ASSERT in a helper returns from the helper only; the calling test goes on with its
  // next check.
  ASSERT_EQ(values_of<T>(got), want);
}

TEST(Conv2dQuantized, MatchesTheNpuSumAtAwkwardSizesForBothTypes) {
  std::mt19937 rng(11);
  std::vector<Case> all = cases();
  all.push_back({1, 6, 9, 8, 6, 3, 3, 1, 1, 1, 1, 1, 2});   // groups 2: filter depth 4
  all.push_back({2, 5, 5, 6, 66, 2, 2, 1, 1, 1, 1, 0, 3});  // groups 3, 22 channels per group
  // Of the three checks per case, the last has biases up to 2147450000, which leaves 33647 below
  // the int32 maximum. A tap is at most 255 * 2 = 510 and the largest window here has 3 * 3 * 6 =
  // 54 taps, so a sum grows by at most 27540 and still fits. A larger window added to the list
  // must respect that limit.
  for (const Case& c : all) {
    SCOPED_TRACE("ci " + std::to_string(c.ci) + " co " + std::to_string(c.co) + " groups " + std::to_string(c.groups));
    check_quantized<uint8_t>(c, rng, u8(128, 0.05), u8(120, 0.01), u8(100, 0.2), -5000, 5000);
    check_quantized<int8_t>(c, rng, i8(-128, 0.05), i8(0, 0.01), i8(3, 0.3), -5000, 5000);
    // A bias that leaves no headroom for the proof (small weights keep the true sums in range):
    // the checked convolution answers, alike.
    check_quantized<int8_t>(c, rng, i8(-128, 0.05), i8(0, 0.01), i8(3, 0.3), 2147400000, 2147450000, -2, 2);
  }
}

// What the engine keeps per filter, bias and types: a second call gives the same bytes; other
// input or output types, a filter written in place (copy on write) or replaced, and other groups
// over the same filter each give their own.
TEST(Conv2dQuantized, TheKeptEnginePlanGivesEachFilterAndTypesTheirOwnBytes) {
  std::mt19937 rng(41);
  // two has twice the input channels in 2 groups, so its filter depth is 24 / 2 = 12, the same as
  // in one. Both cases can therefore run over the very same filter tensor, and only the group
  // count and the input differ.
  const Case one{1, 5, 7, 12, 20, 3, 3, 1, 1, 1, 1, 1, 1}, two{1, 5, 7, 24, 20, 3, 3, 1, 1, 1, 1, 1, 2};
  // Sized for the widest user, 5 * 7 * 24 = 840 values; the other cases take a prefix, and their
  // largest needs 9 * 4 * 12 = 432.
  const auto x = random_values<int8_t>(one.h * one.w * two.ci, rng, -128, 127);
  const std::vector<int32_t> b = random_values<int32_t>(one.co, rng, -900, 900);
  const Tensor bias = tensor_of(vec_shape(one.co), i32(1.0), b);
  Tensor filter = tensor_of(nhwc(one.co, one.kh, one.kw, one.ci), i8(0, 0.01),
                            random_values<int8_t>(one.co * one.kh * one.kw * one.ci, rng, -128, 127));
  // filter is captured by reference, so every call sees the latest in-place write or replacement,
  // and the reference reads the weights from its buffer at that moment. A stale plan therefore
  // shows up as a mismatch.
  auto expect_reference = [&](const Case& c, ElementType in_t, ElementType out_t) {
    const std::vector<int8_t> xs(x.begin(), x.begin() + c.h * c.w * c.ci);
    const Tensor input = tensor_of(nhwc(c.n, c.h, c.w, c.ci), in_t, xs);
    const Tensor output = Tensor::create(
        nhwc(c.n, out_size(c.h, c.pad, c.kh, c.sh, c.dh), out_size(c.w, c.pad, c.kw, c.sw, c.dw), c.co), out_t, {});
    const auto params = npu_alu::ConvRequantParams(filter.element_type().scales(), input.element_type().zero_point(),
                                                   filter.element_type().zero_points(),
                                                   output.element_type().zero_point(), input.element_type().scale(),
                                                   output.element_type().scale());
    const auto want = reference_quantized<int8_t>(c, xs, values_of<int8_t>(filter.buffer()), b, params);
    // The first call may have to build a plan; the second finds whatever the first one kept and
    // must give the same values.
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(values_of<int8_t>(calculate_conv2d_quantized<int8_t>(input, filter, bias, output, pad_of(c), c.sh, c.sw,
                                                                     c.dh, c.dw, c.groups)),
                want);
  };
  expect_reference(one, i8(-3, 0.05), i8(3, 0.3));
  // The kept plan over other input sizes, strides, dilations and padding.
  expect_reference({1, 9, 4, 12, 20, 3, 3, 2, 1, 1, 2, 1, 1}, i8(-3, 0.05), i8(3, 0.3));
  // Here the span is 5 rows by 3 columns with padding 2, so the output is (3 + 4 - 5) / 1 + 1 = 3
  // by (11 + 4 - 3) / 3 + 1 = 5.
  expect_reference({1, 3, 11, 12, 20, 3, 3, 1, 3, 2, 1, 2, 1}, i8(-3, 0.05), i8(3, 0.3));
  // Only the input zero point changes here, and in the next call only the output type, so each has
  // to be told apart by itself.
  expect_reference(one, i8(100, 0.05), i8(3, 0.3));
  expect_reference(one, i8(-3, 0.05), i8(-20, 0.7));
  expect_reference(two, i8(-3, 0.05), i8(3, 0.3));
  // XOR with a non-zero mask is certain to change the byte, whatever the random weight was. The
  // right-hand side is evaluated first, so the old value is read before the mutable view is taken.
  filter.aligned_view_mut<int8_t>().data()[0] = int8_t(filter.aligned_view<int8_t>().data()[0] ^ 0x55);
  expect_reference(one, i8(-3, 0.05), i8(3, 0.3));
  // Each replacement has the same shape and type and only new contents. Freed storage can be
  // handed out again at the same address, so an address alone does not identify a filter; several
  // rounds give that a chance to happen.
  for (int round = 0; round < 3; ++round) {
    filter = tensor_of(nhwc(one.co, one.kh, one.kw, one.ci), i8(0, 0.01),
                       random_values<int8_t>(one.co * one.kh * one.kw * one.ci, rng, -128, 127));
    expect_reference(one, i8(-3, 0.05), i8(3, 0.3));
  }
  // Per-channel filter types over the same storage: one channel's scale, or one bit of it, apart.
  std::vector<double> scales(one.co, 0.01);
  const Buffer storage = filter.buffer();
  // Only the last channel's scale moves: away from 0.01, then by a single step of a double, then
  // back to 0.01. The single step requires scales to be told apart exactly, and the return must
  // bring back the first answer.
  for (const double last : {0.01, 0.013, std::nextafter(0.013, 1.0), 0.01}) {
    scales.back() = last;
    filter = Tensor::create(filter.shape(), ElementType::new_int8_per_axis(scales, AxisIndex(0)), storage);
    expect_reference(one, i8(-3, 0.05), i8(3, 0.3));
  }
}

// A 1 x 1 filter over one position (a Gemm's) through the kept plan, with the input and output
// in either axis order, and then over more positions with the same plan: a few (a MatMul's tokens,
// the positions route) and more than that route takes (the engine's tiles).
TEST(Conv2dQuantized, TheKeptPlanServesOnePositionInEitherAxisOrder) {
  std::mt19937 rng(43);
  // Depths 5 and 40 are combined with 37 output channels, which is one block of 32 and a partial
  // one of 5.
  for (uint64_t ci : {5, 40}) {
    const uint64_t co = 37;
    const std::vector<int32_t> b = random_values<int32_t>(co, rng, -900, 900);
    const Tensor bias = tensor_of(vec_shape(co), i32(1.0), b);
    const Tensor filter = tensor_of(nhwc(co, 1, 1, ci), i8(0, 0.01), random_values<int8_t>(co * ci, rng, -128, 127));
    // The height is the number of positions. 1 stands twice so that the second pass brings new
    // input to a plan that the first has already used.
    for (uint64_t h : {1, 1, 2, 9, 70}) {
      const Case c{1, h, 1, ci, co, 1, 1, 1, 1, 1, 1, 0, 1};
      const auto x = random_values<int8_t>(h * ci, rng, -128, 127);
      // The flags matter only at h 1, where both orders store the values alike. For more rows both
      // tensors stay channels-last, and the reference's order would not fit otherwise.
      for (bool channels_first_in : {false, true})
        for (bool channels_first_out : {false, true}) {
          SCOPED_TRACE("ci " + std::to_string(ci) + " h " + std::to_string(h) + (channels_first_in ? " nchw" : " nhwc") +
                       (channels_first_out ? " to nchw" : " to nhwc"));
          // (One row: the orders lay the values out alike.)
          const Tensor input = tensor_of(channels_first_in && h == 1 ? nchw(1, ci, 1, 1) : nhwc(1, h, 1, ci),
                                         i8(-3, 0.05), x);
          const Tensor output =
              Tensor::create(channels_first_out && h == 1 ? nchw(1, co, 1, 1) : nhwc(1, h, 1, co), i8(3, 0.3), {});
          // These literals repeat the zero points and scales of the input and output tensors above
          // and must change together with them.
          const auto params = npu_alu::ConvRequantParams(filter.element_type().scales(), -3,
                                                         filter.element_type().zero_points(), 3, 0.05, 0.3);
          const auto want = reference_quantized<int8_t>(c, x, values_of<int8_t>(filter.buffer()), b, params);
          EXPECT_EQ(values_of<int8_t>(calculate_conv2d_quantized<int8_t>(input, filter, bias, output, pad_of(c), 1, 1, 1,
                                                                         1, 1)),
                    want);
        }
    }
  }
}

TEST(Conv2dQuantized, ResultsDoNotDependOnTheWorkerCount) {
  std::mt19937 rng(3);
  const Case c{2, 12, 13, 16, 40, 3, 3, 1, 1, 1, 1, 1, 1};
  // The shared generator gives the two runs different data, so they are not compared with each
  // other; each one is held against the reference instead.
  npu_utils::parallel::with_workers(1, [&] { check_quantized<uint8_t>(c, rng, u8(3, 0.05), u8(9, 0.01), u8(7, 0.2), -900, 900); });
  npu_utils::parallel::with_workers(4, [&] { check_quantized<uint8_t>(c, rng, u8(3, 0.05), u8(9, 0.01), u8(7, 0.2), -900, 900); });
}

TEST(Conv2dQuantized, PerChannelFilterScalesAndAccumulatorOverflow) {
  std::mt19937 rng(5);
  const Case c{1, 4, 4, 3, 2, 2, 2, 1, 1, 1, 1, 0, 1};
  // One scale for each of the two output channels, taken along axis 0, where the filter stores
  // them.
  const double scales[] = {0.01, 0.04};
  check_quantized<int8_t>(c, rng, i8(-128, 0.05), ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)),
                          i8(0, 0.1), -100, 100);
  // Every tap is (127 + 128) * 127 = 32385. With the bias already at the int32 maximum the very
  // first one passes the end, and the kernel must report that instead of wrapping.
  const Tensor input = tensor_of(nhwc(1, 2, 2, 1), i8(-128, 1.0), std::vector<int8_t>(4, 127));
  const Tensor filter = tensor_of(nhwc(1, 2, 2, 1), i8(0, 1.0), std::vector<int8_t>(4, 127));
  const Tensor bias = tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{std::numeric_limits<int32_t>::max()});
  EXPECT_EQ(error_of([&] {
              calculate_conv2d_quantized<int8_t>(input, filter, bias, Tensor::create(nhwc(1, 1, 1, 1), i8(0, 1.0), {}),
                                                 Padding{}, 1, 1, 1, 1, 1);
            }),
            "overflow occurred during accumulation, bias: 2147483647");
}

TEST(Conv2dQuantized, TheOutputOffsetSaturatesOrOverflowsAtTheI32Ends) {
  // A multiplier of 2^31 - 1 with a left shift of 20 takes ±127 · 127 to the far ends of i32
  // (2147483646 and -2147483647); the output offset then fits or overflows. 20 channels fill one
  // channel block and part of a second 16-lane half.
  const double scale = 1048576.0 * (1.0 - 1.0 / 2147483648.0);
  const uint64_t co = 20;
  const Tensor filter = tensor_of(nhwc(co, 1, 1, 1), i8(0, 1.0), std::vector<int8_t>(co, 127));
  const Tensor bias = tensor_of(vec_shape(co), i32(scale), std::vector<int32_t>(co, 0));
  struct Row {
    int8_t x;
    int32_t zp;
    int8_t want;  // when no overflow
    bool overflows;
  };
  // At the top, 2147483646 + 1 still fits and clamps to 127, while + 2 passes the maximum. At the
  // bottom, -2147483647 + 0 fits and clamps to -128, while - 2 gives -2147483649, below the
  // minimum. The addition must be checked before the clamp, which would otherwise hide the
  // overflow.
  for (const Row& r : {Row{127, 1, 127, false}, Row{127, 2, 0, true}, Row{-128, 0, -128, false}, Row{-128, -2, 0, true}}) {
    SCOPED_TRACE("x " + std::to_string(r.x) + " zero point " + std::to_string(r.zp));
    const Tensor input = tensor_of(nhwc(1, 1, 1, 1), i8(0, scale), std::vector<int8_t>{r.x});
    const Tensor output = Tensor::create(nhwc(1, 1, 1, co), i8(r.zp, 1.0), {});
    auto run = [&] { return calculate_conv2d_quantized<int8_t>(input, filter, bias, output, Padding{}, 1, 1, 1, 1, 1); };
    if (r.overflows) EXPECT_EQ(error_of(run), "attempt to add with overflow");
    else EXPECT_EQ(values_of<int8_t>(run()), std::vector<int8_t>(co, r.want));
  }
}

TEST(Conv2d, AxisOrderFollowsLabelsAndTheGroupAxisMerges) {
  // Input stored [N, C, H, W]: same values as [N, H, W, C]; the output buffer follows its own order.
  std::mt19937 rng(9);
  const uint64_t h = 4, w = 5, ci = 3, co = 2;
  const auto x = random_floats(h * w * ci, rng), f = random_floats(co * 9 * ci, rng), b = random_floats(co, rng);
  std::vector<float> x_nchw(x.size());
  // Moves each value from channels-last to channels-first. With h 4, w 5 and 3 channels, channel 1
  // at row 2, column 3 goes from index (2 * 5 + 3) * 3 + 1 = 40 to (1 * 4 + 2) * 5 + 3 = 33.
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t q = 0; q < w; ++q)
      for (uint64_t c = 0; c < ci; ++c) x_nchw[(c * h + y) * w + q] = x[(y * w + q) * ci + c];
  // The filter keeps one layout in both runs; only the input and output orders change, so a
  // difference can come only from how those are read and written.
  auto run = [&](Tensor input, TensorShape out_shape) {
    return values_of<float>(calculate_conv2d_float<float>(input, tensor_of(nhwc(co, 3, 3, ci), {}, f),
                                                          tensor_of(vec_shape(co), {}, b),
                                                          Tensor::create(out_shape, {}, {}), Padding::uniform(1), 1, 1, 1,
                                                          1, 1));
  };
  const auto a = run(tensor_of(nhwc(1, h, w, ci), {}, x), nhwc(1, h, w, co));
  const auto bb = run(tensor_of(nchw(1, ci, h, w), {}, x_nchw), nchw(1, co, h, w));
  // Each result is indexed in its own order, which also checks that the output buffer follows the
  // requested shape and not the input's.
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t q = 0; q < w; ++q)
      for (uint64_t c = 0; c < co; ++c) EXPECT_EQ(a[(y * w + q) * co + c], bb[(c * h + y) * w + q]);
}

TEST(Conv2dQuantized, AGroupAxisMergesIntoChannel) {
  // Input [N, H, Group 2, Channel 4, W] is convolved as 8 channels laid out [N, H, C, W].
  std::mt19937 rng(12);
  const auto x = random_values<int8_t>(3 * 8 * 5, rng, -128, 127), f = random_values<int8_t>(6 * 8, rng, -128, 127);
  const Tensor filter = tensor_of(nhwc(6, 1, 1, 8), i8(0, 0.01), f);
  const Tensor bias = tensor_of(vec_shape(6), i32(1.0), std::vector<int32_t>(6, 3));
  auto run = [&](npu_ir_common::TensorShape in, npu_ir_common::TensorShape out) {
    return values_of<int8_t>(calculate_conv2d_quantized<int8_t>(tensor_of(in, i8(-1, 0.05), x), filter, bias,
                                                                Tensor::create(out, i8(2, 0.1), {}), Padding{}, 1, 1, 1, 1, 1));
  };
  // Group and channel are neighbours in storage, so input channel c of group g is merged channel 4
  // * g + c, and on the output side 3 * g + c. The same bytes then describe both shapes. The group
  // count passed to the kernel stays 1: the axis is layout here, not a grouped convolution.
  EXPECT_EQ(run(npu_ir_common::LabeledShape::from_five_sizes_nhgcw(1, 3, 2, 4, 5), npu_ir_common::LabeledShape::from_five_sizes_nhgcw(1, 3, 2, 3, 5)),
            run(npu_ir_common::LabeledShape::from_four_sizes_nhcw(1, 3, 8, 5), npu_ir_common::LabeledShape::from_four_sizes_nhcw(1, 3, 6, 5)));
}

TEST(Conv2d, Refusals) {
  const Tensor f32 = tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{1});
  const Tensor f32b = tensor_of(vec_shape(1), {}, std::vector<float>{0});
  EXPECT_EQ(error_of([&] { calculate_conv2d_float<float>(f32, f32, f32b, f32, Padding{}, 1, 1, 1, 1, 2); }),
            "Group convolution is not supported yet");
  EXPECT_EQ(error_of([&] {
              calculate_conv2d_float<float>(f32, tensor_of(nhwc(1, 1, 1, 2), {}, std::vector<float>{1, 2}), f32b, f32,
                                            Padding{}, 1, 1, 1, 1, 1);
            }),
            "filter depth(2) is not equal to input depth(1).");
  // Mixed kinds in the arm: Int8 input with a Uint8 filter, or a Float32 bias on Uint8 tensors.
  const Tensor q8 = tensor_of(nhwc(1, 1, 1, 1), i8(0, 1.0), std::vector<int8_t>{1});
  const Tensor qu = tensor_of(nhwc(1, 1, 1, 1), u8(0, 1.0), std::vector<uint8_t>{1});
  const Tensor b32 = tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0});
  // Runs the operator through the dispatcher instead of calling a kernel directly, and returns the
  // error text. A tensor's position in the list is the index the operator refers to: input 0,
  // filter 1, bias 2, output 3.
  auto arm = [](std::vector<Tensor> ts) {
    npu_ir::op::Conv2d op;
    op.input = npu_ir_common::TensorIndex(0);
    op.filter = npu_ir_common::TensorIndex(1);
    op.bias = npu_ir_common::TensorIndex(2);
    op.output = npu_ir_common::TensorIndex(3);
    op.stride = op.dilation = npu_ir_common::HeightWidth::ones();
    op.groups = 1;
    const auto map = npu_ir_common::TensorMap::from_tensors(std::move(ts));
    return error_of([&] { calculate::calculate_arm(op, map); });
  };
  EXPECT_EQ(arm({q8, qu, b32, q8}), "not implemented: Conv2d");
  EXPECT_EQ(arm({qu, qu, f32b, qu}), "not implemented: Conv2d");
  // Three tensors leave index 3, the output, without an entry, so the lookup fails before any
  // kernel can run.
  EXPECT_EQ(arm({q8, q8, b32}), "no tensor exists for 3");
}

TEST(DepthwiseConv2d, BothFamiliesMatchPerChannelSums) {
  std::mt19937 rng(13);
  for (uint64_t c : {1, 3, 17}) {
    // Stride 2 x 1 and dilation 1 x 2 differ between the axes, so swapped height and width
    // arguments would show. The output is (7 + 2 - 3) / 2 + 1 = 4 rows by (6 + 2 - 5) / 1 + 1 = 4
    // columns.
    const Case k{1, 7, 6, c, c, 3, 3, 2, 1, 1, 2, 1, 1};
    const uint64_t oh = out_size(k.h, 1, 3, 2, 1), ow = out_size(k.w, 1, 3, 1, 2);
    // Filter stored [Batch C, H, W, Channel 1]: one plane per channel.
    const auto x = random_floats(k.h * k.w * c, rng), f = random_floats(9 * c, rng), b = random_floats(c, rng);
    std::vector<float> want;
    // Rows, then columns, then channels: push_back produces the channels-last order of the output
    // tensor.
    for (uint64_t y = 0; y < oh; ++y)
      for (uint64_t q = 0; q < ow; ++q)
        for (uint64_t ch = 0; ch < c; ++ch) {
          float acc = b[ch];
          for (uint64_t i = 0; i < 3; ++i)
            for (uint64_t j = 0; j < 3; ++j) {
              // Signed, because the padding puts the first taps at -1. Row y 0, i 0 gives -1 and
              // row y 3, i 2 gives 7, one past the last input row; both count as padding.
              const int64_t yy = int64_t(y * 2 + i) - 1, xx = int64_t(q + j * 2) - 1;
              const bool in = yy >= 0 && xx >= 0 && yy < int64_t(k.h) && xx < int64_t(k.w);
              // Only the chosen side of the conditional is evaluated, so x is never read at a
              // padded position. Each channel uses its own 3 x 3 plane and no other channel's
              // input.
              acc = acc + f[(ch * 3 + i) * 3 + j] * (in ? x[(yy * k.w + xx) * c + ch] : 0.0f);
            }
          want.push_back(acc);
        }
    const Buffer got = calculate_depthwise_conv2d_float<float>(
        tensor_of(nhwc(1, k.h, k.w, c), {}, x), tensor_of(nhwc(c, 3, 3, 1), {}, f), tensor_of(vec_shape(c), {}, b),
        Tensor::create(nhwc(1, oh, ow, c), {}, {}), Padding::uniform(1), 2, 1, 1, 2);
    EXPECT_EQ(values_of<float>(got), want);
  }
  // Uint8 with zp_in 128 pads with 128: padded taps contribute nothing.
  const Tensor in = tensor_of(nhwc(1, 1, 1, 1), u8(128, 1.0), std::vector<uint8_t>{130});
  // Only the centre tap meets the input and gives 130 - 128 = 2. Padding with 0 instead would add
  // 8 * (0 - 128) = -1024, and the clamped result would be 0.
  const Tensor f = tensor_of(nhwc(1, 3, 3, 1), u8(0, 1.0), std::vector<uint8_t>(9, 1));
  const Buffer got = calculate_depthwise_conv2d_quantized<uint8_t>(
      in, f, tensor_of(vec_shape(1), i32(1.0), std::vector<int32_t>{0}), Tensor::create(nhwc(1, 1, 1, 1), u8(0, 1.0), {}),
      Padding::uniform(1), 1, 1, 1, 1);
  EXPECT_EQ(values_of<uint8_t>(got), std::vector<uint8_t>{2});
}

// The depthwise row plan kept per filter, bias and types: channels-first tensors as the block
// models meet them, each call against the padded convolution, over other input sizes and strides
// with one kept plan, other types, a filter written in place or replaced, and caller memory.
TEST(DepthwiseConv2d, TheKeptPlanGivesEachFilterAndTypesTheirOwnBytes) {
  std::mt19937 rng(43);
  const uint64_t c = 6;
  const std::vector<int32_t> b = random_values<int32_t>(c, rng, -900, 900);
  const Tensor bias = tensor_of(vec_shape(c), i32(1.0), b);
  Tensor filter = tensor_of(nhwc(c, 3, 3, 1), i8(0, 0.01), random_values<int8_t>(c * 9, rng, -128, 127));
  // The filter is a parameter here so that the tensor over caller memory can take the same path.
  // Each call draws new input, while the two kernel calls inside share it.
  auto expect_reference = [&](const Tensor& f, uint64_t h, uint64_t w, uint64_t s, ElementType in_t, ElementType out_t) {
    const std::vector<int8_t> x = random_values<int8_t>(c * h * w, rng, -128, 127);  // [C, H, W]
    const uint64_t oh = out_size(h, 1, 3, s, 1), ow = out_size(w, 1, 3, s, 1);
    const Tensor input = tensor_of(nchw(1, c, h, w), in_t, x);
    const Tensor output = Tensor::create(nchw(1, c, oh, ow), out_t, {});
    const auto params = npu_alu::ConvRequantParams(f.element_type().scales(), in_t.zero_point(), f.element_type().zero_points(),
                                                   out_t.zero_point(), in_t.scale(), out_t.scale());
    const std::vector<int8_t> fv = values_of<int8_t>(f.buffer());  // [C, 3, 3]
    // The reference works on channels-last arrays, so the stored [C, H, W] input is re-indexed
    // here and the [C, 3, 3] filter below becomes [3, 3, C].
    const auto x_last = npu_utils::NdArray<int8_t>::from_fn(
        {1, h, w, c}, [&](const npu_utils::NdShape& i) { return x[(i[3] * h + i[1]) * w + i[2]]; });
    const auto f_last = npu_utils::NdArray<int8_t>::from_fn(
        {3, 3, c}, [&](const npu_utils::NdShape& i) { return fv[(i[2] * 3 + i[0]) * 3 + i[1]]; });
    const auto b_arr = npu_utils::NdArray<int32_t>::from_fn({c}, [&](const npu_utils::NdShape& i) { return b[i[0]]; });
    const std::vector<std::pair<int64_t, int64_t>> pads{{0, 0}, {1, 1}, {1, 1}, {0, 0}};
    // The border is written out with the input's zero point, and a padded tap then contributes
    // exactly 0. The reference convolution runs on the enlarged array, while the kernel under test
    // gets the unpadded input and the padding as an argument.
    const auto padded = npu_utils::pad_array(x_last.view(), pads, static_cast<int8_t>(in_t.zero_point()));
    const auto want_last =
        npu_alu::depthwise_conv2d_quantized<int8_t>(params, padded.view(), f_last.view(), b_arr.view(), s, s, 1, 1, 1);
    // Back to [N, C, H, W], the order of the output tensor, so the flat vectors compare element by
    // element.
    const std::vector<int8_t> want = want_last.view().permuted({0, 3, 1, 2}).to_vec();
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(values_of<int8_t>(calculate_depthwise_conv2d_quantized<int8_t>(input, f, bias, output,
                                                                               Padding::uniform(1), s, s, 1, 1)),
                want)
          << h << "x" << w << " s" << s << " call " << call;
  };
  expect_reference(filter, 25, 5, 1, i8(-3, 0.05), i8(3, 0.3));
  // The divisions round down here: (7 + 2 - 3) / 2 + 1 = 4 rows, and (12 + 2 - 3) / 2 + 1 = 6
  // columns.
  expect_reference(filter, 7, 12, 2, i8(-3, 0.05), i8(3, 0.3));
  expect_reference(filter, 25, 5, 1, i8(100, 0.05), i8(3, 0.3));
  expect_reference(filter, 25, 5, 1, i8(-3, 0.05), i8(-20, 0.7));
  filter.aligned_view_mut<int8_t>().data()[0] = int8_t(filter.aligned_view<int8_t>().data()[0] ^ 0x55);
  expect_reference(filter, 25, 5, 1, i8(-3, 0.05), i8(3, 0.3));
  for (int round = 0; round < 3; ++round) {
    filter = tensor_of(nhwc(c, 3, 3, 1), i8(0, 0.01), random_values<int8_t>(c * 9, rng, -128, 127));
    expect_reference(filter, 25, 5, 1, i8(-3, 0.05), i8(3, 0.3));
  }
  // The vector owns these bytes and must outlive the tensor built on them; it must not be resized
  // either, since that could move the storage.
  std::vector<int8_t> memory = random_values<int8_t>(c * 9, rng, -128, 127);
  const Tensor adopted = Tensor::create(nhwc(c, 3, 3, 1), i8(0, 0.01),
                                        Buffer::from_raw_parts(reinterpret_cast<uint8_t*>(memory.data()), memory.size(), nullptr));
  expect_reference(adopted, 25, 5, 1, i8(-3, 0.05), i8(3, 0.3));
  // The weights change through the vector, not through the tensor, so no tensor method is called
  // that could announce the write. The mask is non-zero, so every byte changes, and the next call
  // must use the new values.
  for (auto& v : memory) v = int8_t(v ^ 0x3C);
  expect_reference(adopted, 25, 5, 1, i8(-3, 0.05), i8(3, 0.3));
}

}  // namespace
}  // namespace npu_executor_common::kernels
