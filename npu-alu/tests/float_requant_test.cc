// The float form of a channel's requantization: wherever it is proven, every reachable sum gives
// the fixed-point code.
#include "npu_alu/float_requant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "npu_alu/fixed_point.h"
#include "npu_utils/cpu_level.h"

namespace {

using namespace npu_alu;

struct Channel {
  double factor;
  bool proven;
  std::int32_t offset, bias, lowest, highest;
  std::int64_t lo, hi;
};

std::int32_t reference(std::int32_t m, std::int8_t shift, const Channel& c, std::int64_t x) {
  const std::int64_t v = c.offset + multiply_by_quantized_multiplier(static_cast<std::int32_t>(x + c.bias), m, shift);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, c.lowest, c.highest));
}

// The first x in [lo, hi] where the float form's code differs, or none.
std::int64_t first_difference(std::int32_t m, std::int8_t shift, const Channel& c, bool& proven, int scale_steps = 0) {
  FloatRequantChannel f;
  proven = float_requant_channel(m, shift, c.offset, c.bias, c.lowest, c.highest, c.lo, c.hi, f, scale_steps);
  if (!proven) return c.hi + 1;
  for (std::int64_t x = c.lo; x <= c.hi; ++x)
    if (float_requantized(f, static_cast<std::int32_t>(x), c.lowest, c.highest) != reference(m, shift, c, x)) return x;
  return c.hi + 1;
}
std::int64_t first_difference(const Channel& c, bool& proven) {
  const auto [m, shift] = quantize_multiplier(c.factor);
  return first_difference(m, shift, c, proven);
}

TEST(FloatRequant, ConvolutionChannelsAreProvenAndAgreeOnEverySum) {
  // 1x1 of 24 and 48 channels, a 3x3 depthwise, a 5x5 stem of 3 channels, a steep factor above
  // one; Relu'd int8 (offset at the minimum), uint8, offsets inside the codes.
  const std::vector<Channel> table = {
      {0.00371, true, -128, 1234, -128, 127, -783360, 783360},
      {0.0117, true, 3, 77, -128, 127, -293760, 293760},
      {0.0052, true, 0, -5000, 0, 255, -2448000, 2448000},
      {0.0009, true, 128, 400, 0, 255, -2448000, 2448000},
      {1.75, true, -2, 3, -128, 127, -500, 500},
      // Halves fall on sums, rounded away from zero on both sides of it.
      {0.25, true, 0, 0, -128, 127, -4000, 4000},
      // Steps closer to the line than the float sum's rounding can tell apart.
      {0.000412, false, -128, -20000, -128, 127, -1566720, 1566720},
  };
  for (const Channel& c : table) {
    bool proven = false;
    EXPECT_EQ(first_difference(c, proven), c.hi + 1) << c.factor;
    EXPECT_EQ(proven, c.proven) << c.factor;
  }
}

TEST(FloatRequant, AStepAtTheEndOfOneSidesSumsIsChecked) {
  // A multiplier below 2^30 with one right shift: the negative side's last step lies at its last
  // sum, -1, which must be checked as a step (it needs its own offset), not only as an end.
  bool proven = false;
  EXPECT_EQ(first_difference(1031798784, -1, {0, true, -127, 0, -128, 127, -4096, 4096}, proven), 4097);
  EXPECT_TRUE(proven);
}

TEST(FloatRequant, AScaleAFloatFromTheNearestServesWhereTheNearestFails) {
  // Channels of a 5 x 5 stem of 3 channels (Relu'd int8): the nearest float scale drifts past a
  // step far along the sums; one a float away agrees on every sum, and more tries change nothing
  // where one serves. The last takes no scale near its own.
  struct Case {
    std::int32_t m;
    std::int8_t shift;
    Channel c;
    bool nearest, stepped;
  };
  for (const Case& t : {Case{1108660409, -9, {0, false, -128, -1890, -128, 127, -323085, 379950}, false, true},
                        Case{1806810951, -10, {0, false, -128, 7068, -128, 127, -418965, 402135}, false, true},
                        Case{1266322225, -9, {0, false, -128, 5420, -128, 127, -376635, 229245}, true, true},
                        Case{1081634983, -9, {0, false, -128, -1345, -128, 127, -328695, 439365}, false, false}}) {
    bool proven = false;
    EXPECT_EQ(first_difference(t.m, t.shift, t.c, proven, 0), t.c.hi + 1) << t.m;
    EXPECT_EQ(proven, t.nearest) << t.m;
    for (int steps : {1, 3}) {
      EXPECT_EQ(first_difference(t.m, t.shift, t.c, proven, steps), t.c.hi + 1) << t.m << " " << steps;
      EXPECT_EQ(proven, t.stepped) << t.m << " " << steps;
    }
  }
}

TEST(FloatRequant, RandomChannelsNeverDifferWhereProven) {
  std::mt19937 rng(7);
  int proven_count = 0;
  for (int i = 0; i < 3000; ++i) {
    Channel c{};
    c.factor = std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng),
                          std::uniform_int_distribution<int>(-22, 2)(rng));
    const bool u8 = rng() % 2;
    c.lowest = u8 ? 0 : -128, c.highest = u8 ? 255 : 127;
    c.offset = std::uniform_int_distribution<std::int32_t>(c.lowest - 4, c.highest + 4)(rng);
    c.bias = std::uniform_int_distribution<std::int32_t>(-100000, 100000)(rng);
    const std::int64_t span = std::uniform_int_distribution<std::int64_t>(0, 40000)(rng);
    c.lo = std::uniform_int_distribution<std::int64_t>(-60000, 20000)(rng);
    c.hi = c.lo + span;
    bool proven = false;
    ASSERT_EQ(first_difference(c, proven), c.hi + 1) << i;
    proven_count += proven;
    if (!proven) {
      const auto [m, shift] = quantize_multiplier(c.factor);
      ASSERT_EQ(first_difference(m, shift, c, proven, 2), c.hi + 1) << i;
    }
  }
  EXPECT_GT(proven_count, 2000);  // the proof is not vacuous
}

TEST(FloatRequant, FormsOutsideTheProofAreRefused) {
  FloatRequantChannel f;
  const auto [m, shift] = quantize_multiplier(0.004);
  EXPECT_FALSE(float_requant_channel(-m, shift, 0, 0, -128, 127, -1000, 1000, f));              // negative
  EXPECT_FALSE(float_requant_channel(m, shift, 0, 0, -128, 127, -(1 << 25), 1000, f));          // float(x) inexact
  EXPECT_FALSE(float_requant_channel(m, 31, 0, 0, -128, 127, -1000, 1000, f));                  // shift
  EXPECT_FALSE(float_requant_channel(m, shift, 0, 0, -128, 127, 10, 9, f));                     // empty range
  EXPECT_TRUE(float_requant_channel(m, shift, 0, 0, -128, 127, 5, 5, f));                       // one sum
}

#if defined(__x86_64__)
template <bool kOne>
__attribute__((target("avx2,fma"))) void lane_codes(const FloatRequantChannel& ch, const std::int32_t* x,
                                                    std::int32_t* out) {
  const lanes::FloatRequantLanes q = lanes::float_requant_lanes(ch);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      lanes::float_requantized<kOne>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), q));
}

TEST(FloatRequant, LanesGiveTheScalarFormsCodes) {
  if (!npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) GTEST_SKIP() << "no AVX2 at this level";
  // One channel of one offset (Relu'd) and one of two, over sums on both sides of the split.
  for (const Channel& c : {Channel{0.0041, true, -128, 300, -128, 127, -60000, 60000},
                           Channel{0.0063, true, 7, -900, -128, 127, -60000, 60000}}) {
    const auto [m, shift] = quantize_multiplier(c.factor);
    FloatRequantChannel f;
    ASSERT_TRUE(float_requant_channel(m, shift, c.offset, c.bias, c.lowest, c.highest, c.lo, c.hi, f));
    for (std::int64_t x0 = c.lo; x0 + 8 <= c.hi; x0 += 8) {
      std::int32_t x[8], got[8];
      for (int k = 0; k < 8; ++k) x[k] = static_cast<std::int32_t>(x0 + k);
      if (f.one_offset) lane_codes<true>(f, x, got);
      else lane_codes<false>(f, x, got);
      for (int k = 0; k < 8; ++k)
        ASSERT_EQ(std::clamp(got[k], c.lowest, c.highest), reference(m, shift, c, x[k])) << x[k];
    }
  }
}
#endif

TEST(FloatRequant, DotRangeSpansBothSignsOfEachWeight) {
  const std::int32_t w[] = {3, -2, 0, 5};
  const auto [lo, hi] = dot_range(w, 4, -10, 20);
  EXPECT_EQ(lo, -30 - 40 - 50);
  EXPECT_EQ(hi, 60 + 20 + 100);
}

}  // namespace
