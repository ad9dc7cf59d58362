// The channels-first plane route of the 8-bit convolution against the channels-last route (whose
// bytes conv_int8_test and conv2d_test pin): its members at every level this machine allows, the
// route over a table of shapes and types with 1, 2 and 8 workers, the whole kernel on NCHW tensors
// against the same tensors laid out NHWC, and its cache across calls and replaced filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../src/kernels/convolution/conv_engines.h"
#include "../src/kernels/convolution/conv_plane_vnni.h"
#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "layout_test_support.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels::detail {
namespace {

using npu_utils::CpuLevel;
using npu_utils::NdArray;
using npu_utils::NdShape;

std::vector<CpuLevel> allowed_levels() {
  std::vector<CpuLevel> levels;
  for (CpuLevel l : npu_executor_common::testing::every_level())
    if (npu_utils::cpu_allows(l)) levels.push_back(l);
  return levels;
}
std::string name_of(CpuLevel l) { return std::string(npu_utils::cpu_level_name(l)); }

TEST(PlaneMembers, ProductsMatchTheirPlainSums) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> xv(-255, 255), wv(-16511, 16511);
  for (CpuLevel level : allowed_levels())
    for (uint64_t pairs : {0, 1, 3, 100})
      for (uint64_t positions : {8, 16, 24, 40, 256}) {
        SCOPED_TRACE(name_of(level) + " pairs " + std::to_string(pairs) + " positions " + std::to_string(positions));
        const uint64_t x_stride = 2 * positions + 6, acc_stride = positions + 3;
        std::vector<int16_t> x(pairs * x_stride);
        for (auto& v : x) v = int16_t(xv(rng));
        std::vector<int16_t> w(pairs * 8);
        for (auto& v : w) v = int16_t(wv(rng));
        std::vector<int32_t> words(pairs * 4);
        if (!w.empty()) std::memcpy(words.data(), w.data(), w.size() * 2);
        std::vector<int32_t> got(4 * acc_stride, 7), want(4 * acc_stride, 7);
        for (uint64_t c = 0; c < 4; ++c)
          for (uint64_t p = 0; p < positions; ++p) {
            int64_t sum = 0;
            for (uint64_t q = 0; q < pairs; ++q)
              sum += int64_t{x[q * x_stride + 2 * p]} * w[8 * q + 2 * c] + int64_t{x[q * x_stride + 2 * p + 1]} * w[8 * q + 2 * c + 1];
            want[c * acc_stride + p] = int32_t(sum);
          }
        int8_members(level).plane_block(x.data(), pairs, x_stride, positions, words.data(), got.data(), acc_stride);
        ASSERT_EQ(got, want);
      }
}

// A pointwise block's codes requantized from registers (from its pair rows, and from its sums in
// rows) against the portable products then rows: codes and weights at their ends, biases at the proof's limit, offsets at T's minimum (the held
// form) and above it, ragged position counts (the last 16 overlapping, and one tile alone; past
// the rows' lines of 64, the last 16 reaching back into the last line), 1 to
// 4 channels. The block's constants are those of int8's codes (an unsigned T's less 128). With
// `floats`, each channel at random takes a factor sized to its sums' reach and its float form
// where proven, so that the pairs' forms are fixed, float (one offset or two) and mixed.
template <class T>
void check_plane_codes(const Int8Members& m, std::mt19937& rng, bool floats) {
  const Int8Members& portable = portable_int8_members();
  std::uniform_int_distribution<int> xv(-255, 255), wv(-16511, 16511), shift_d(-31, -1);
  std::uniform_int_distribution<int32_t> mult_d(0, std::numeric_limits<int32_t>::max());
  constexpr int32_t lo = std::numeric_limits<T>::min(), moved = std::is_signed_v<T> ? 0 : -128;
  uint64_t float_pairs = 0;
  for (uint64_t pairs : {1, 3, 12, 24})
    for (uint64_t positions : {16, 17, 31, 64, 79, 125, 256})
      for (int32_t offset : {lo, lo - 1, -100000, 0, 5, 127, 255, 1 << 20}) {
        const uint64_t x_stride = 2 * positions + 32, channels = 1 + rng() % 4;
        std::vector<int16_t> x(pairs * x_stride);
        for (auto& v : x) v = int16_t(xv(rng));
        std::vector<int16_t> w(pairs * 8);
        for (auto& v : w) v = int16_t(wv(rng));
        // The first positions at the products' ends: every pair's codes and weights at their bounds.
        for (uint64_t q = 0; q < pairs; ++q) {
          x[q * x_stride] = x[q * x_stride + 1] = 255, x[q * x_stride + 2] = x[q * x_stride + 3] = -255;
          for (uint64_t k = 0; k < 8; ++k) w[q * 8 + k] = int16_t(k % 2 ? -16511 : 16511) * (rng() % 2 ? 1 : -1);
        }
        const int32_t bound = int32_t(pairs * 2 * 255 * 16511);
        PointwiseBlock q;
        q.forms = {PairForm::Fixed, PairForm::Fixed};
        q.held = offset + moved <= -128;
        std::array<int32_t, 4> bias{}, multiplier{};
        std::array<int8_t, 4> shift{};
        for (uint64_t c = 0; c < 4; ++c) {
          const int32_t edges[] = {0, 1, std::numeric_limits<int32_t>::max(), 1 << 30};
          if (floats && rng() % 4 != 0) {
            // A trained filter's weights (less their zero point, within a byte's reach), and a
            // factor that spreads the reach of the channel's sums over 50 to 5000 codes.
            std::vector<int32_t> taps(2 * pairs);
            for (uint64_t k = 0; k < 2 * pairs; ++k)
              taps[k] = w[(k / 2) * 8 + 2 * c + k % 2] = int16_t(k < 2 ? (k ? -255 : 255) : xv(rng));
            const auto [lo_sum, hi_sum] = npu_alu::dot_range(taps.data(), taps.size(), -255, 255);
            int e = 0;
            const double spread = std::array{25.0, 250.0, 2500.0}[rng() % 3];
            const double mantissa = std::frexp(spread / double(std::max(-lo_sum, hi_sum)), &e);
            multiplier[c] = int32_t(std::ldexp(mantissa, 31)), shift[c] = int8_t(e);
            bias[c] = int32_t(xv(rng) * 100);
            q.proven[c] = npu_alu::float_requant_channel(multiplier[c], shift[c], offset + moved, bias[c], -128, 127,
                                                         lo_sum, hi_sum, q.floating[c]);
            if (npu_alu::lanes::right_shift_channel(multiplier[c], shift[c], offset + moved, bias[c], -128, q.fixed[c]) ||
                q.proven[c])
              continue;
          }
          q.proven[c] = false;
          bias[c] = c == 0 ? std::numeric_limits<int32_t>::max() - bound
                           : (c == 1 ? std::numeric_limits<int32_t>::min() + bound : int32_t(xv(rng) * 1000));
          do {
            multiplier[c] = rng() % 3 == 0 ? edges[rng() % 4] : mult_d(rng);
            shift[c] = int8_t(rng() % 4 == 0 ? (rng() % 2 ? -1 : -31) : shift_d(rng));
          } while (!npu_alu::lanes::right_shift_channel(multiplier[c], shift[c], offset + moved, bias[c], -128, q.fixed[c]));
        }
        for (uint64_t pair = 0; pair < 2; ++pair) {
          const uint64_t c0 = 2 * pair, c1 = c0 + 1;
          q.forms[pair] = q.proven[c0] != q.proven[c1] ? PairForm::Mixed
                          : !q.proven[c0]              ? PairForm::Fixed
                          : q.floating[c0].one_offset && q.floating[c1].one_offset ? PairForm::FloatOne
                                                                                   : PairForm::FloatTwo;
          if (q.forms[pair] != PairForm::Fixed) ++float_pairs;
        }
        std::vector<int32_t> words(pairs * 4);
        std::memcpy(words.data(), w.data(), w.size() * 2);
        SCOPED_TRACE("pairs " + std::to_string(pairs) + " positions " + std::to_string(positions) + " offset " +
                     std::to_string(offset) + " channels " + std::to_string(channels));
        const uint64_t out_stride = positions + 5;
        std::vector<T> got(4 * out_stride, T(9)), want(4 * out_stride, T(9));
        std::vector<int32_t> acc(4 * 256);
        portable.plane_block(x.data(), pairs, x_stride, (positions + 7) / 8 * 8, words.data(), acc.data(), 256);
        for (uint64_t c = 0; c < channels; ++c)
          ASSERT_TRUE(portable.template row_epilogue<T>()(acc.data() + c * 256, positions, bias[c], multiplier[c],
                                                          shift[c], offset, want.data() + c * out_stride));
        m.template plane_codes<T>()(x.data(), pairs, x_stride, positions, words.data(), q, channels, got.data(),
                                    out_stride);
        ASSERT_EQ(got, want);
        // The same codes from the sums in rows.
        std::vector<T> from_rows(4 * out_stride, T(9));
        m.template sums_codes<T>()(acc.data(), 256, positions, q, channels, from_rows.data(), out_stride);
        ASSERT_EQ(from_rows, want);
      }
  // The sized factors reach the float forms.
  if (floats) {
    EXPECT_GT(float_pairs, 0u);
  }
}

TEST(PlaneMembers, CodesFromRegistersMatchProductsThenRows) {
  // The forms the rows take otherwise are not prepared: a left shift or none, a negative
  // multiplier, an offset whose term leaves 63 bits.
  npu_alu::lanes::RightShiftChannel unused;
  for (auto [multiplier, shift, offset] : {std::array<int32_t, 3>{1 << 30, 0, 0}, {1 << 30, 3, 0}, {-5, -4, 0},
                                          {1 << 30, -31, 1 << 20}})
    EXPECT_FALSE(npu_alu::lanes::right_shift_channel(multiplier, int8_t(shift), offset, 0, -128, unused));
  std::mt19937 rng(23);
  for (CpuLevel level : allowed_levels()) {
    // The plain level has none: its pointwise route takes the rows.
    if (!int8_members(level).plane_codes<int8_t>()) continue;
    SCOPED_TRACE(name_of(level));
    for (int round = 0; round < 4; ++round)
      for (bool floats : {false, true}) {
        check_plane_codes<int8_t>(int8_members(level), rng, floats);
        check_plane_codes<uint8_t>(int8_members(level), rng, floats);
      }
  }
}

// Rows requantized with one channel's tables against the engine's steps apart, on sums, shifts,
// multipliers and offsets at their edges and at random.
template <class T>
void check_row_epilogue(const Int8Members& m, std::mt19937& rng) {
  const Int8Members& portable = portable_int8_members();
  std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::uniform_int_distribution<int> shift_d(-40, 34), small(-300000, 300000);
  const int32_t edges[] = {0, 1, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1 << 30,
                           -(1 << 30), (1 << 30) - 1};
  for (uint64_t n : {1, 7, 8, 9, 64, 65, 200}) {
    std::vector<int32_t> acc(n);
    for (uint64_t i = 0; i < n; ++i) acc[i] = i < 8 ? edges[i] : (i % 3 == 0 ? any(rng) : small(rng));
    const int32_t multiplier = rng() % 4 == 0 ? std::numeric_limits<int32_t>::min() : int32_t(any(rng) | (1 << 30));
    const int shift = shift_d(rng);
    const int32_t bias = rng() % 2 ? 0 : small(rng);
    // Sums with the bias inside i32, as the plans prove them: the edges then of the biased sums.
    for (int32_t& a : acc)
      a = int32_t(std::clamp<int64_t>(a, int64_t{std::numeric_limits<int32_t>::min()} - bias,
                                      int64_t{std::numeric_limits<int32_t>::max()} - bias));
    for (int32_t offset : {0, -128, 127, 255, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                           (1 << 30) - 1}) {
      std::vector<int32_t> biases(n, bias), zeros(n, 0), mult(n, multiplier), sums(n), scaled(n);
      std::vector<int8_t> shifts(n, int8_t(shift));
      std::vector<T> want(n, T(9)), got(n, T(9));
      std::string want_error, got_error;
      bool want_ok = false, got_ok = false;
      // Shifts past 31 fail in npu-alu's scalar function: the same failure either way.
      const auto failure_of = [](auto&& f) -> std::string {
        try {
          f();
        } catch (const std::exception& e) {
          return e.what();
        }
        return {};
      };
      want_error = failure_of([&] {
        portable.row_sums(biases.data(), acc.data(), zeros.data(), sums.data(), n);
        npu_alu::multiply_by_quantized_multipliers(sums.data(), mult.data(), shifts.data(), scaled.data(), n);
        want_ok = portable.template store<T>()(scaled.data(), offset, want.data(), n);
      });
      got_error = failure_of(
          [&] { got_ok = m.template row_epilogue<T>()(acc.data(), n, bias, multiplier, int8_t(shift), offset, got.data()); });
      ASSERT_EQ(got_error, want_error) << n << " " << shift << " " << offset;
      ASSERT_EQ(got_ok, want_ok) << n << " " << shift << " " << offset;
      if (want_ok && want_error.empty()) { ASSERT_EQ(got, want) << n << " " << shift << " " << offset; }
    }
  }
}

TEST(PlaneMembers, RowEpilogueMatchesTheStepsApart) {
  std::mt19937 rng(17);
  for (CpuLevel level : allowed_levels()) {
    SCOPED_TRACE(name_of(level));
    for (int round = 0; round < 40; ++round) {
      check_row_epilogue<int8_t>(int8_members(level), rng);
      check_row_epilogue<uint8_t>(int8_members(level), rng);
    }
  }
}

// One convolution: input [n, c, h, w], filter [co, kh, kw, c / groups], padding {top, bottom,
// left, right}.
struct PlaneShape {
  uint64_t n, c, h, w, co, kh, kw, sh, sw, dh, dw;
  std::array<uint64_t, 4> pads;
  uint64_t groups = 1;
};

NdShape nhwc_of(const NdShape& s) { return {s[0], s[2], s[3], s[1]}; }

template <class T>
NdArray<T> to_nhwc(const NdArray<T>& x) {
  const NdShape& s = x.shape();
  return NdArray<T>::from_fn(nhwc_of(s), [&](const NdShape& i) { return x.view().at({i[0], i[3], i[1], i[2]}); });
}

// Codes drawn at random with the ends of the type well represented.
template <class T>
T code(std::mt19937& rng, int lo = std::numeric_limits<T>::min(), int hi = std::numeric_limits<T>::max()) {
  const unsigned r = rng() % 8;
  if (r == 0) return T(lo);
  if (r == 1) return T(hi);
  return T(std::uniform_int_distribution<int>(lo, hi)(rng));
}

// The route at every level and with 1, 2 and 8 workers against the channels-last route; `taken`
// says whether the route must serve the case (else it must decline, leaving it to the others).
template <class T>
void check_plane(const PlaneShape& s, std::mt19937& rng, const npu_alu::ConvRequantParams& params, int32_t bias_lo,
                 int32_t bias_hi, bool taken = true, int w_lo = std::numeric_limits<T>::min(),
                 int w_hi = std::numeric_limits<T>::max()) {
  std::uniform_int_distribution<int32_t> bias_d(bias_lo, bias_hi);
  const NdArray<T> x = NdArray<T>::from_fn({s.n, s.c, s.h, s.w}, [&](const NdShape&) { return code<T>(rng); });
  const NdArray<T> f =
      NdArray<T>::from_fn({s.co, s.kh, s.kw, s.c / s.groups}, [&](const NdShape&) { return code<T>(rng, w_lo, w_hi); });
  const NdArray<int32_t> b = NdArray<int32_t>::from_fn({s.co}, [&](const NdShape&) { return bias_d(rng); });
  const NdArray<T> want_nhwc =
      quantized_conv2d_padded<T>(params, to_nhwc(x).view(), s.pads, T(params.input_zero_point), f.view(), b.view(), s.sh,
                                 s.sw, s.dh, s.dw, s.groups, CpuLevel::Portable);
  const NdShape& o = want_nhwc.shape();
  const NdArray<T> want =
      NdArray<T>::from_fn({o[0], o[3], o[1], o[2]}, [&](const NdShape& i) { return want_nhwc.view().at({i[0], i[2], i[3], i[1]}); });
  for (CpuLevel level : allowed_levels())
    for (std::size_t workers : {1, 2, 8}) {
      SCOPED_TRACE(name_of(level) + " workers " + std::to_string(workers));
      std::optional<NdArray<T>> got;
      npu_utils::parallel::with_workers(workers, [&] {
        got = quantized_conv2d_plane<T>(params, x.view(), s.pads, f.view(), b.view(), s.sh, s.sw, s.dh, s.dw, s.groups, level);
      });
      ASSERT_EQ(got.has_value(), taken);
      if (!got) continue;
      ASSERT_EQ(got->shape(), want.shape());
      ASSERT_EQ(got->view().to_vec(), want.view().to_vec());
    }
}

npu_alu::ConvRequantParams params_of(std::vector<int32_t> zw, int32_t zx, int32_t zy, uint64_t co, double ratio = 1.0) {
  std::vector<double> scales(zw.size() == 1 ? 1 : co);
  // Channel scales over a wide range: right shifts from 1 to past 31 and left shifts.
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = ratio * (0.0004 + 0.0023 * double(i % 11)) * double(1 << (i % 5));
  return npu_alu::ConvRequantParams(scales, zx, std::move(zw), zy, 0.05, 0.3);
}

const std::vector<PlaneShape>& plane_shapes() {
  static const std::vector<PlaneShape> v = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, {}},           // one of everything
      {1, 88, 3, 96, 16, 1, 1, 1, 1, 1, 1, {}},        // pointwise, as in the demo model
      {1, 200, 1, 1, 50, 1, 1, 1, 1, 1, 1, {}},        // squeeze-excite: [1, C, 1, 1]
      {2, 7, 5, 13, 9, 1, 1, 1, 1, 1, 1, {}},          // odd channels and widths, two images
      {2, 65, 9, 61, 40, 1, 1, 1, 1, 1, 1, {}},        // pointwise in chunks of a task each, the last ragged
      {1, 6, 1, 262, 5, 1, 1, 1, 1, 1, 1, {}},         // pointwise, the last chunk under 16 positions
      {1, 48, 1, 520, 48, 1, 1, 1, 1, 1, 1, {}},       // pointwise in tasks of 64 positions, the last of 8
      {1, 3, 48, 30, 8, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}},  // the first convolution's form, stride 2
      {1, 2, 5, 21, 3, 3, 3, 2, 2, 1, 1, {1, 1, 1, 0}},   // stride 2 over 11 columns a phase
      {1, 3, 9, 11, 5, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}},   // stride 1, padded
      {1, 5, 10, 17, 6, 3, 2, 2, 3, 2, 1, {2, 0, 1, 3}},  // strides, dilation, uneven padding
      {1, 4, 6, 7, 7, 1, 1, 2, 2, 1, 1, {1, 0, 0, 2}},    // a padded, strided 1x1
      {1, 2, 20, 300, 3, 2, 2, 1, 1, 1, 1, {}},        // more positions than a task row
      {1, 1, 49, 10, 32, 10, 4, 2, 2, 1, 1, {4, 5, 1, 2}},  // keyword spotting's first: rows five wide
      {1, 1, 9, 8, 4, 3, 2, 2, 2, 1, 1, {1, 1, 0, 0}},      // rows four wide: pair rows of 8 values
      {1, 1, 11, 16, 6, 4, 4, 2, 2, 1, 1, {1, 2, 1, 1}},    // rows eight wide: pair rows of 16 values
      {1, 1, 7, 6, 3, 2, 2, 2, 2, 1, 1, {}},                // rows three wide: pair rows of 6 values
      {1, 1, 12, 11, 6, 3, 4, 2, 3, 1, 1, {1, 2, 2, 1}},  // one channel, columns three apart: rows four wide
      {1, 1, 9, 6, 4, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}},    // one channel, a window of odd rows: pairs across rows
      {2, 3, 4, 2, 5, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}},    // rows two wide, two images
      {1, 2, 7, 1, 3, 3, 1, 1, 1, 1, 1, {1, 1, 0, 0}},    // one column
      {1, 8, 9, 13, 3, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}},   // 72 taps, few output channels
      {1, 3, 21, 19, 24, 5, 5, 2, 2, 1, 1, {2, 2, 2, 2}},  // an image's stem: 75 taps of 3 channels
      {1, 1, 4, 47, 6, 1, 2, 1, 2, 1, 1, {}},              // one pair, rows of 23: 8 sums past 16
      {1, 24, 9, 7, 48, 3, 1, 1, 1, 1, 1, {1, 1, 0, 0}},  // a separable 3 x 1: 72 taps
      {1, 96, 5, 6, 40, 1, 3, 1, 1, 1, 1, {0, 0, 1, 1}},  // a separable 1 x 3: 288 taps
      // Unit strides over channel pairs: every tap's rows one set shifted, rows a pitch apart.
      {2, 4, 6, 5, 9, 3, 3, 1, 1, 2, 3, {3, 1, 4, 2}},    // dilation, uneven padding, two images
      {1, 2, 3, 4, 5, 1, 2, 1, 1, 1, 1, {2, 3, 5, 4}},    // padding wider than the window
      {1, 6, 4, 255, 7, 1, 3, 1, 1, 1, 1, {0, 0, 1, 1}},  // rows of 256, one per task row
      {1, 4, 3, 240, 6, 2, 3, 1, 1, 1, 1, {1, 0, 7, 0}},  // rows a pitch past the outputs
      // Column stride 2 over rows of 9 to 256: taps paired along the columns, read where they lie.
      {2, 3, 9, 40, 10, 3, 4, 2, 2, 1, 1, {1, 0, 2, 1}},   // an even width: no pair gathered, two images
      {1, 2, 11, 33, 5, 3, 5, 1, 2, 2, 1, {2, 2, 1, 2}},   // row stride 1, rows dilated
      {1, 3, 9, 200, 5, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}},   // rows 100 wide: two a task, the last alone
      {1, 1, 3, 511, 4, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}},   // rows of 256, one a task
      {1, 2, 1, 18, 5, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}},    // one row of 9: a block's sums 8 and one more
      {1, 2, 3, 18, 7, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}},    // two rows of 9: 18 sums, the last 8 again
      {1, 6, 8, 36, 9, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}, 3},  // three groups of two channels
      // Groups: each group's pair rows and blocks of its own.
      {1, 16, 9, 9, 16, 2, 2, 1, 1, 1, 1, {1, 1, 1, 1}, 16},  // depthwise
      {2, 16, 17, 17, 64, 2, 2, 1, 1, 1, 1, {1, 1, 1, 1}, 16},  // four outputs per channel, two images
      {1, 16, 6, 10, 8, 1, 1, 1, 1, 1, 1, {}, 4},               // pointwise, two channels a group
      {1, 6, 7, 5, 9, 3, 3, 2, 2, 1, 1, {1, 0, 1, 1}, 3},       // three of a group, strided
      {1, 12, 1, 1, 18, 1, 1, 1, 1, 1, 1, {}, 2},               // one position, groups
      {1, 4, 5, 300, 10, 2, 1, 1, 1, 1, 1, {}, 2},              // more positions than a task row
      {1, 8, 7, 6, 12, 3, 1, 1, 1, 1, 1, {1, 1, 0, 0}, 2},      // two groups of shifted rows
      {1, 12, 5, 9, 6, 1, 3, 1, 1, 1, 1, {0, 0, 1, 1}, 3},      // three groups of four channels
  };
  return v;
}

TEST(PlaneRoute, GivesTheChannelsLastBytesOverATableOfShapesAndTypes) {
  std::mt19937 rng(23);
  for (const PlaneShape& s : plane_shapes()) {
    SCOPED_TRACE("c " + std::to_string(s.c) + " co " + std::to_string(s.co) + " h " + std::to_string(s.h) + " w " +
                 std::to_string(s.w) + " k " + std::to_string(s.kh) + "x" + std::to_string(s.kw) + " groups " +
                 std::to_string(s.groups));
    // Per-tensor, with the zero points at the ends of the codes.
    check_plane<uint8_t>(s, rng, params_of({255}, 0, 255, s.co), -5000, 5000);
    check_plane<uint8_t>(s, rng, params_of({0}, 255, 0, s.co), -5000, 5000);
    check_plane<int8_t>(s, rng, params_of({-128}, 127, -128, s.co), -5000, 5000);
    check_plane<int8_t>(s, rng, params_of({127}, -128, 127, s.co), 0, 0);
    // Per channel, zero points inside and far past the codes (w - zw still an int16).
    std::vector<int32_t> zw(s.co);
    for (uint64_t j = 0; j < s.co; ++j) zw[j] = int32_t(j % 5) * 40 - 60;
    check_plane<int8_t>(s, rng, params_of(zw, 3, -7, s.co), -5000, 5000);
    for (uint64_t j = 0; j < s.co; ++j) zw[j] = j % 2 ? 16383 : -16384;
    check_plane<uint8_t>(s, rng, params_of(zw, 100, 3, s.co, 1e-4), -5000, 5000);
    // Multipliers that shift left, and ones that shift right past 31 (the steps apart).
    check_plane<int8_t>(s, rng, params_of({0}, 0, 0, s.co, 3e4), -50, 50);
    check_plane<int8_t>(s, rng, params_of({0}, 0, 0, s.co, 1e-9), -50, 50);
  }
}

// A pointwise table row: channel factors sized to the channels' sums (proven: the float lanes),
// far below that (steps the float form cannot tell apart: the fixed-point lanes) or alternating
// between the two (pairs of both kinds), with the output zero point at T's minimum (a Relu'd
// result) or inside the codes. A row of kh > 1 takes a one-channel filter kh x 4 instead (c 1,
// padded: the window rows' byte words), whose sums the same constants requantize.
struct PointwiseForms {
  bool is_signed;
  uint64_t c, co, h, w;
  enum Factors { Sized, Fine, Alternating } factors;
  int32_t zx, zy;
  uint64_t kh = 1;
};

// The route's codes at every level against the portable level's; the pair forms and proven
// channels each plan took are added to `forms` and `proven` (index: proven or not).
template <class T>
void check_pointwise_forms(const PointwiseForms& k, std::mt19937& rng, std::array<bool, 4>& forms,
                           std::array<bool, 2>& proven) {
  const NdArray<T> x = NdArray<T>::from_fn({1, k.c, k.h, k.w}, [&](const NdShape&) { return code<T>(rng); });
  const uint64_t kw = k.kh > 1 ? 4 : 1;
  const std::array<uint64_t, 4> pads = k.kh > 1 ? std::array<uint64_t, 4>{k.kh / 2, k.kh / 2, 1, 2} : std::array<uint64_t, 4>{};
  const NdArray<T> f = NdArray<T>::from_fn({k.co, k.kh, kw, k.c}, [&](const NdShape&) { return code<T>(rng); });
  // Sums spread about sqrt(taps) · 74 · 74 around 0; biases within three times that, so that the
  // sums lie on both sides of -bias.
  const double spread = std::sqrt(double(k.c * k.kh * kw)) * 74.0 * 74.0;
  std::uniform_int_distribution<int32_t> bias_d(-int32_t(3 * spread), int32_t(3 * spread));
  const NdArray<int32_t> b = NdArray<int32_t>::from_fn({k.co}, [&](const NdShape&) { return bias_d(rng); });
  std::vector<int32_t> zw(k.co);
  std::vector<double> scales(k.co);
  for (uint64_t j = 0; j < k.co; ++j) {
    zw[j] = (std::is_signed_v<T> ? 0 : 128) + (k.kh > 1 ? 0 : int32_t(rng() % 21) - 10);
    const bool fine = k.factors == PointwiseForms::Fine || (k.factors == PointwiseForms::Alternating && j % 3 == 1);
    // The factor (scale · 0.05 / 0.3) maps the spread to 20 to 200 codes, or to 100 times fewer.
    const double codes = std::uniform_real_distribution<double>(20, 200)(rng) * (fine ? 0.01 : 1.0);
    scales[j] = codes / spread * 6.0;
  }
  const npu_alu::ConvRequantParams params(scales, k.zx, zw, k.zy, 0.05, 0.3);
  const auto plan = make_plane_plan<T>(params, f.view(), b.view());
  ASSERT_TRUE(plan->ok);
  // The window rows' words where the VNNI members serve (the filter's values less their zero
  // points are bytes here).
  if (k.kh > 1) {
    EXPECT_EQ(!plan->quad_weights.empty(), plane_vnni_members(npu_utils::cpu_level()) != nullptr);
  }
  for (const PointwiseBlock& block : plan->pointwise) {
    for (PairForm form : block.forms) forms[static_cast<int>(form)] = true;
    for (uint64_t c = 0; c < 4; ++c) proven[block.proven[c]] = true;
  }
  const std::optional<NdArray<T>> want =
      quantized_conv2d_plane<T>(params, x.view(), pads, f.view(), b.view(), 1, 1, 1, 1, 1, CpuLevel::Portable);
  ASSERT_TRUE(want);
  for (CpuLevel level : allowed_levels())
    for (std::size_t workers : {1, 2}) {
      SCOPED_TRACE(name_of(level) + " workers " + std::to_string(workers));
      std::optional<NdArray<T>> got;
      npu_utils::parallel::with_workers(workers, [&] {
        got = quantized_conv2d_plane<T>(params, x.view(), pads, f.view(), b.view(), 1, 1, 1, 1, 1, level);
      });
      ASSERT_TRUE(got);
      ASSERT_EQ(got->view().to_vec(), want->view().to_vec());
    }
}

TEST(PlaneRoute, PointwiseFloatFormsGiveTheFixedPointBytes) {
  using F = PointwiseForms;
  const std::vector<PointwiseForms> table = {
      {true, 24, 24, 16, 16, F::Sized, -5, -128},        // Relu'd int8, as in the residual blocks
      {true, 24, 24, 16, 16, F::Sized, 3, 7},            // an offset inside the codes
      {true, 48, 13, 1, 300, F::Alternating, -128, -128},  // both kinds, a ragged last channel block
      {true, 96, 10, 2, 131, F::Fine, 0, -20},           // none proven
      {true, 40, 6, 1, 262, F::Alternating, 127, 50},    // the last chunk under 16 positions
      {false, 24, 24, 16, 16, F::Sized, 0, 0},           // Relu'd uint8
      {false, 16, 9, 3, 50, F::Alternating, 128, 140},   // uint8 offsets inside the codes
      {false, 96, 7, 1, 64, F::Fine, 255, 3},
      {false, 8, 5, 5, 5, F::Sized, 17, 255},            // the offset at uint8's top
      // One-channel stems 10 x 4 past the float forms' positions, and one short of them.
      {true, 1, 12, 80, 60, F::Alternating, -3, -128, 10},
      {false, 1, 9, 70, 66, F::Sized, 130, 20, 10},
      {true, 1, 6, 49, 10, F::Alternating, 5, 0, 10},
  };
  std::mt19937 rng(41);
  std::array<bool, 4> forms{};
  std::array<bool, 2> proven{};
  for (const PointwiseForms& k : table) {
    SCOPED_TRACE(std::string(k.is_signed ? "i8" : "u8") + " c " + std::to_string(k.c) + " co " + std::to_string(k.co) +
                 " zx " + std::to_string(k.zx) + " zy " + std::to_string(k.zy));
    if (k.is_signed) check_pointwise_forms<int8_t>(k, rng, forms, proven);
    else check_pointwise_forms<uint8_t>(k, rng, forms, proven);
  }
  // The table reaches both kinds of channel and every pair form (where a vector level may run:
  // the plans prepare none otherwise).
  if (!npu_utils::cpu_allows(CpuLevel::Avx2)) return;
  EXPECT_TRUE(proven[0] && proven[1]);
  for (int form = 0; form < 4; ++form) EXPECT_TRUE(forms[form]) << form;
}

TEST(PlaneRoute, SumsAtTheProvenBoundAndPastIt) {
  std::mt19937 rng(29);
  // 500 taps of (x - zx) · (w - zw) up to 255 · 16511: 2.1e9, below 2^31 - 1 with a bias of 1e7.
  const PlaneShape s{1, 500, 2, 9, 6, 1, 1, 1, 1, 1, 1, {}};
  check_plane<int8_t>(s, rng, params_of({16383}, -128, 0, s.co, 1e-6), -10000000, 10000000, true, -128, -127);
  // A bias that leaves no headroom: the route declines and the checked convolution answers.
  check_plane<int8_t>(s, rng, params_of({16383}, -128, 0, s.co, 1e-6), 2000000000, 2000000001, false);
  // A filter zero point past what the int16 pairs hold, and an input zero point past the codes.
  check_plane<int8_t>(s, rng, params_of({16384}, 0, 0, s.co), -5, 5, false);
  check_plane<int8_t>(s, rng, params_of({0}, 40000, 0, s.co), -5, 5, false);
  // An image whose pair rows would pass 16 MB is left to the channels-last engine.
  const NdArray<int8_t> x({1, 2, 1, (uint64_t{1} << 22) + 8}, int8_t(1));
  const NdArray<int8_t> f({1, 1, 1, 2}, int8_t(1));
  const NdArray<int32_t> b({1}, 0);
  EXPECT_FALSE(quantized_conv2d_plane<int8_t>(params_of({0}, 0, 0, 1), x.view(), {}, f.view(), b.view(), 1, 1, 1, 1));
  // Tables npu-alu refuses to expand: declined, not failed, so the other route fails in its order.
  const NdArray<int8_t> small({1, 2, 3, 8}, int8_t(1));
  EXPECT_FALSE(quantized_conv2d_plane<int8_t>(npu_alu::ConvRequantParams{}, small.view(), {}, f.view(), b.view(), 1, 1, 1, 1));
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;

// The whole kernel on channels-first tensors (the plane route) against the same tensors laid
// out channels last (the other route), on a filter given channels last or first.
template <class T>
Buffer run_conv(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output, const Padding& pad,
                uint64_t s) {
  return calculate_conv2d_quantized<T>(input, filter, bias, output, pad, s, s, 1, 1, 1);
}

template <class T>
std::vector<T> nchw_values(const std::vector<T>& nhwc_values, uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  std::vector<T> out(nhwc_values.size());
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t q = 0; q < w; ++q)
        for (uint64_t k = 0; k < c; ++k) out[((b * c + k) * h + y) * w + q] = nhwc_values[((b * h + y) * w + q) * c + k];
  return out;
}

TEST(PlaneRoute, TheKernelOnChannelsFirstTensorsGivesTheChannelsLastBytes) {
  std::mt19937 rng(31);
  struct Case {
    uint64_t c, h, w, co, k, s, pad;
  };
  for (const Case c : {Case{3, 12, 20, 8, 3, 2, 1}, Case{16, 3, 9, 5, 1, 1, 0}, Case{40, 1, 1, 10, 1, 1, 0}}) {
    for (bool per_channel : {false, true}) {
      SCOPED_TRACE("c " + std::to_string(c.c) + " per channel " + std::to_string(per_channel));
      const uint64_t oh = (c.h + 2 * c.pad - c.k) / c.s + 1, ow = (c.w + 2 * c.pad - c.k) / c.s + 1;
      const auto x = random_values<int8_t>(c.h * c.w * c.c, rng, -128, 127);
      const auto w = random_values<int8_t>(c.co * c.k * c.k * c.c, rng, -128, 127);
      const auto b = random_values<int32_t>(c.co, rng, -3000, 3000);
      std::vector<double> scales(c.co);
      for (uint64_t j = 0; j < c.co; ++j) scales[j] = 0.002 * double(1 + j % 7) * double(1 << (j % 4));
      const ElementType wt =
          per_channel ? ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)) : i8(0, 0.01);
      const Tensor bias = tensor_of(vec_shape(c.co), i32(1.0), b);
      const Buffer want = run_conv<int8_t>(tensor_of(nhwc(1, c.h, c.w, c.c), i8(-5, 0.05), x),
                                           tensor_of(nhwc(c.co, c.k, c.k, c.c), wt, w), bias,
                                           Tensor::create(nhwc(1, oh, ow, c.co), i8(3, 0.2), {}), Padding::uniform(c.pad), c.s);
      const Tensor input = tensor_of(nchw(1, c.c, c.h, c.w), i8(-5, 0.05), nchw_values(x, 1, c.h, c.w, c.c));
      const Tensor output = Tensor::create(nchw(1, c.co, oh, ow), i8(3, 0.2), {});
      const std::vector<int8_t> want_nchw = nchw_values(values_of<int8_t>(want), 1, oh, ow, c.co);
      const Tensor filter_last = tensor_of(nhwc(c.co, c.k, c.k, c.c), wt, w);
      const Tensor filter_first = tensor_of(nchw(c.co, c.c, c.k, c.k), wt, nchw_values(w, c.co, c.k, c.k, c.c));
      for (const Tensor* filter : {&filter_last, &filter_first})
        EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, *filter, bias, output, Padding::uniform(c.pad), c.s)), want_nchw);
    }
  }
}

// What the cache keeps is keyed by the filter's storage: a second call gives the same bytes, a
// filter written in place (copy on write) or replaced by another buffer gives its own.
TEST(PlaneRoute, TheCacheGivesEachFilterItsOwnBytes) {
  std::mt19937 rng(37);
  const uint64_t c = 24, h = 3, w = 17, co = 12;
  const Tensor input = tensor_of(nchw(1, c, h, w), i8(2, 0.05), random_values<int8_t>(c * h * w, rng, -128, 127));
  const Tensor output = Tensor::create(nchw(1, co, h, w), i8(-1, 0.1), {});
  const Tensor bias = tensor_of(vec_shape(co), i32(1.0), random_values<int32_t>(co, rng, -900, 900));
  // The other route's bytes of a filter: the same tensors laid out channels last.
  const auto want_of = [&](const Tensor& filter, const Tensor& out) {
    std::vector<int8_t> x = values_of<int8_t>(input.buffer()), x_last(x.size());
    for (uint64_t k = 0; k < c; ++k)
      for (uint64_t p = 0; p < h * w; ++p) x_last[p * c + k] = x[k * h * w + p];
    const Buffer got = run_conv<int8_t>(tensor_of(nhwc(1, h, w, c), input.element_type(), x_last), filter, bias,
                                        Tensor::create(nhwc(1, h, w, co), out.element_type(), {}), Padding{}, 1);
    return nchw_values(values_of<int8_t>(got), 1, h, w, co);
  };
  Tensor filter = tensor_of(nhwc(co, 1, 1, c), i8(0, 0.01), random_values<int8_t>(co * c, rng, -128, 127));
  const std::vector<int8_t> first = values_of<int8_t>(run_conv<int8_t>(input, filter, bias, output, Padding{}, 1));
  EXPECT_EQ(first, want_of(filter, output));
  EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, filter, bias, output, Padding{}, 1)), first);
  // Written in place: the kept copy shares the storage, so the write goes to a fresh one.
  filter.aligned_view_mut<int8_t>().data()[0] = int8_t(filter.aligned_view<int8_t>().data()[0] ^ 0x55);
  EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, filter, bias, output, Padding{}, 1)), want_of(filter, output));
  // Replaced, many times over (the old storage freed and allocations reused).
  for (int round = 0; round < 4; ++round) {
    filter = tensor_of(nhwc(co, 1, 1, c), i8(0, 0.01), random_values<int8_t>(co * c, rng, -128, 127));
    EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, filter, bias, output, Padding{}, 1)), want_of(filter, output));
  }
  // Caller memory behind the filter, rewritten between calls: its plan is found again only by the
  // bytes it was made from, so each call reads what the memory holds then.
  std::vector<int8_t> memory = random_values<int8_t>(co * c, rng, -128, 127);
  const Tensor adopted = Tensor::create(nhwc(co, 1, 1, c), i8(0, 0.01),
                                        Buffer::from_raw_parts(reinterpret_cast<uint8_t*>(memory.data()), memory.size(), nullptr));
  EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, adopted, bias, output, Padding{}, 1)), want_of(adopted, output));
  for (auto& v : memory) v = int8_t(v ^ 0x3C);
  EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, adopted, bias, output, Padding{}, 1)), want_of(adopted, output));
  // The same filter storage with other types.
  const Tensor other_output = Tensor::create(nchw(1, co, h, w), i8(40, 0.5), {});
  EXPECT_EQ(values_of<int8_t>(run_conv<int8_t>(input, filter, bias, other_output, Padding{}, 1)),
            want_of(filter, other_output));
}

// Each route's plan is made on its first call for a filter and bias and found on every later one,
// whatever holds their bytes: the tensors' own storage, an imported model's bytes (its owner's, as
// the import leaves raw weights; the cache keeps neither the model nor a copy), or caller memory.
// A weight changed between calls gets a plan of its new bytes: caller memory rewritten, a byte
// written through the tensor (its own storage or the model's, which the write copies first). The
// plans made are counted by route; every call gives the bytes of the same tensors in storage of
// their own.
TEST(KeptPlans, EachRouteMakesOnePlanForAFilterWhateverHoldsItsBytes) {
  using npu_ir_common::Axis;
  enum class Route { Plane, Engine, Transpose, Depthwise };
  enum class Bytes { Own, Model, Caller };
  struct Case {
    const char* name;
    Route route;
    uint64_t c, co, k;  // channels in and out, window k x k
  };
  const Case cases[] = {{"plane", Route::Plane, 8, 8, 3},
                        {"engine", Route::Engine, 8, 8, 3},
                        {"transpose", Route::Transpose, 8, 6, 2},
                        {"depthwise", Route::Depthwise, 6, 6, 3}};
  const uint64_t h = 9, w = 11;
  std::mt19937 rng(53);
  for (const Case& c : cases) {
    const bool nhwc_tensors = c.route == Route::Engine;
    const uint64_t oh = c.route == Route::Transpose ? 2 * h : h, ow = c.route == Route::Transpose ? 2 * w : w;
    const Tensor input = tensor_of(nhwc_tensors ? nhwc(1, h, w, c.c) : nchw(1, c.c, h, w), u8(128, 0.03),
                                   random_values<uint8_t>(c.c * h * w, rng, 0, 255));
    const Tensor output = Tensor::create(nhwc_tensors ? nhwc(1, oh, ow, c.co) : nchw(1, c.co, oh, ow), u8(128, 0.02), {});
    const TensorShape filter_shape =
        c.route == Route::Transpose
            ? labeled({{Axis::Channel, c.c}, {Axis::Batch, c.co}, {Axis::Height, c.k}, {Axis::Width, c.k}})
            : nhwc(c.co, c.k, c.k, c.route == Route::Depthwise ? 1 : c.c);
    const uint64_t taps = c.co * c.k * c.k * (c.route == Route::Depthwise ? 1 : c.c);
    const auto call = [&](const Tensor& filter, const Tensor& bias) {
      switch (c.route) {
        case Route::Plane:
        case Route::Engine:
          return values_of<uint8_t>(run_conv<uint8_t>(input, filter, bias, output, Padding::uniform(1), 1));
        case Route::Transpose:
          return values_of<uint8_t>(calculate_conv2d_transpose_quantized<uint8_t>(
              input, filter, bias, output, 0, 0, 2, 2, npu_ir_common::HeightWidth::ones(), 1));
        case Route::Depthwise:
          return values_of<uint8_t>(
              calculate_depthwise_conv2d_quantized<uint8_t>(input, filter, bias, output, Padding::uniform(1), 1, 1, 1, 1));
      }
      return std::vector<uint8_t>{};
    };
    const auto made_by_route = [&] {
      const ConvPlansMade m = conv_plans_made();
      return std::array<uint64_t, 4>{m.plane, m.engine, m.transpose, m.depthwise};
    };
    for (const Bytes bytes : {Bytes::Own, Bytes::Model, Bytes::Caller}) {
      SCOPED_TRACE(std::string(c.name) + (bytes == Bytes::Own ? " own" : bytes == Bytes::Model ? " model" : " caller"));
      // The filter's codes and the bias's bytes, in memory the tensors below may only borrow.
      auto filter_bytes = std::make_shared<std::vector<uint8_t>>(random_values<uint8_t>(taps, rng, 88, 168));
      std::vector<uint8_t> bias_bytes(c.co * sizeof(int32_t));
      const std::vector<int32_t> bias_values = random_values<int32_t>(c.co, rng, -900, 900);
      std::memcpy(bias_bytes.data(), bias_values.data(), bias_bytes.size());
      const auto held = [&](std::vector<uint8_t>& v) {
        if (bytes == Bytes::Own) return Buffer::from_slice(std::span<const uint8_t>(v));
        if (bytes == Bytes::Caller) return Buffer::from_raw_parts(v.data(), v.size(), nullptr);
        return Buffer::from_owner(v.data(), v.size(), filter_bytes);
      };
      Tensor filter = Tensor::create(filter_shape, u8(128, 0.01), held(*filter_bytes));
      const Tensor bias = Tensor::create(vec_shape(c.co), i32(0.0003), held(bias_bytes));
      // The same tensors in storage of their own, each a plan of its own.
      const auto own_result = [&] {
        return call(Tensor::create(filter_shape, u8(128, 0.01), Buffer::from_slice(std::span<const uint8_t>(*filter_bytes))),
                    Tensor::create(vec_shape(c.co), i32(0.0003), Buffer::from_slice(std::span<const uint8_t>(bias_bytes))));
      };
      const std::vector<uint8_t> want = own_result();
      std::array<uint64_t, 4> one_plan = made_by_route();
      ++one_plan[static_cast<std::size_t>(c.route)];
      EXPECT_EQ(call(filter, bias), want);
      EXPECT_EQ(made_by_route(), one_plan);
      for (int again = 0; again < 3; ++again) EXPECT_EQ(call(filter, bias), want);
      EXPECT_EQ(made_by_route(), one_plan);
      if (bytes != Bytes::Caller) {
        // One weight byte written through the tensor: the memory behind it stays as it was.
        const std::vector<uint8_t> before = *filter_bytes;
        filter.buffer_mut().as_bytes_mut()[taps / 2] ^= 0x11;
        EXPECT_EQ(*filter_bytes, before);
        const std::vector<uint8_t> changed = call(
            Tensor::create(filter_shape, u8(128, 0.01), Buffer::from_slice(filter.buffer().as_bytes())), bias);
        ASSERT_NE(changed, want);
        one_plan = made_by_route();
        ++one_plan[static_cast<std::size_t>(c.route)];
        EXPECT_EQ(call(filter, bias), changed);
        EXPECT_EQ(call(filter, bias), changed);
        EXPECT_EQ(made_by_route(), one_plan);
        continue;
      }
      for (uint8_t& v : *filter_bytes) v = uint8_t(v ^ 0x1F);
      const std::vector<uint8_t> rewritten = own_result();
      one_plan = made_by_route();
      ++one_plan[static_cast<std::size_t>(c.route)];
      EXPECT_EQ(call(filter, bias), rewritten);
      EXPECT_EQ(call(filter, bias), rewritten);
      EXPECT_EQ(made_by_route(), one_plan);
    }
  }
}

// Calls at once from several threads, each product on the pool too, share the kept plans and
// the scratch rows without mixing them up.
TEST(PlaneRoute, CallsAtOnceGiveTheBytesOfOneCall) {
  std::mt19937 rng(41);
  const uint64_t c = 3, h = 40, w = 64, co = 8;
  std::vector<Tensor> inputs;
  for (int i = 0; i < 4; ++i)
    inputs.push_back(tensor_of(nchw(1, c, h, w), i8(2, 0.05), random_values<int8_t>(c * h * w, rng, -128, 127)));
  const Tensor filter = tensor_of(nhwc(co, 3, 3, c), i8(0, 0.01), random_values<int8_t>(co * 9 * c, rng, -128, 127));
  const Tensor bias = tensor_of(vec_shape(co), i32(1.0), random_values<int32_t>(co, rng, -900, 900));
  const Tensor output = Tensor::create(nchw(1, co, h / 2, w / 2), i8(-1, 0.1), {});
  std::vector<std::vector<int8_t>> want;
  for (const Tensor& in : inputs)
    want.push_back(values_of<int8_t>(run_conv<int8_t>(in, filter, bias, output, Padding::uniform(1), 2)));
  std::vector<int> mismatches(inputs.size(), 0);
  npu_utils::parallel::with_workers(8, [&] {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      threads.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round)
          if (values_of<int8_t>(run_conv<int8_t>(inputs[i], filter, bias, output, Padding::uniform(1), 2)) != want[i])
            ++mismatches[i];
      });
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(mismatches, std::vector<int>(inputs.size(), 0));
}

}  // namespace
}  // namespace npu_executor_common::kernels
