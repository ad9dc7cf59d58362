// Fixed-point requantization primitives against the hardware's rounding examples.
#include "npu_alu/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "npu_utils/error.h"

namespace {

using namespace npu_alu;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(FixedPoint, HighMulAndDivideRoundAsTheHardware) {
  // The product is doubled and its high 32 bits kept: 2 · 2^62 / 2^32 is 2^31, one past i32, so it
  // saturates.
  EXPECT_EQ(saturating_rounding_doubling_high_mul(kMin, kMin), kMax);
  // A tie rounds up: 2 · 2^30 / 2^32 is 0.5 and gives 1, while -0.5 on the next line gives 0.
  EXPECT_EQ(saturating_rounding_doubling_high_mul(1 << 30, 1), 1);
  EXPECT_EQ(saturating_rounding_doubling_high_mul(-(1 << 30), 1), 0);
  // Here ties go away from zero, unlike the high product: -3 / 2 gives -2. Each second pair's
  // first number is the result; its 0 is never read.
  const std::pair<std::int32_t, std::int32_t> divides[][2] = {
      {{-3, 1}, {-2, 0}}, {{3, 1}, {2, 0}}, {{-5, 2}, {-1, 0}}, {{-6, 2}, {-2, 0}}, {{6, 2}, {2, 0}}, {{kMin, 0}, {kMin, 0}}};
  for (const auto& d : divides) EXPECT_EQ(rounding_divide_by_pot(d[0].first, d[0].second), d[1].first);
  try {
    rounding_divide_by_pot(1, 32);
    // Reached only if the call returns; a plain EXPECT_THROW would not compare the text.
    ADD_FAILURE();
  } catch (const npu::Panic& e) {
    EXPECT_STREQ(e.what(), "exponent(32) should be less than bit_len(32)");
  }
}

TEST(FixedPoint, QuantizeMultiplierSplitsFactors) {
  // The factor is multiplier / 2^31 · 2^shift, so 3.0 is 0.75 · 2^2. 1 - 2^-40 rounds up to 2^31,
  // which is halved with the shift raised to 1. 2^-33 would need shift -32 and becomes zero, as
  // NaN does.
  const struct {
    double real;
    std::int32_t multiplier;
    std::int8_t shift;
  } cases[] = {{1.0, 1073741824, 1},          {0.5, 1073741824, 0},       {0.75, 1610612736, 0},
               {3.0, 1610612736, 2},          {-0.75, -1610612736, 0},    {1 - std::ldexp(1.0, -40), 1073741824, 1},
               {std::ldexp(1.0, -40), 0, 0},  {std::ldexp(1.0, -32), 1073741824, -31}, {std::ldexp(1.0, -33), 0, 0},
               {0.0, 0, 0},                   {std::nan(""), 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(quantize_multiplier(c.real), std::make_pair(c.multiplier, c.shift)) << c.real;
  }
  EXPECT_THROW(quantize_multiplier(INFINITY), npu::Panic);
}

TEST(FixedPoint, MultiplyByQuantizedMultiplier) {
  EXPECT_EQ(multiply_by_quantized_multiplier(100, 1073741824, 0), 50);
  EXPECT_EQ(multiply_by_quantized_multiplier(101, 1073741824, 0), 51);
  EXPECT_EQ(multiply_by_quantized_multiplier(-101, 1073741824, 0), -50);
  EXPECT_EQ(multiply_by_quantized_multiplier(7, 0, 0), 0);
  // A left shift beyond the i32 range saturates before the multiplication.
  EXPECT_EQ(multiply_by_quantized_multiplier(1 << 20, 1 << 30, 20), 1 << 30);
  EXPECT_EQ(multiply_by_quantized_multiplier(-(1 << 20), 1 << 30, 20), -(1 << 30));
  EXPECT_THROW(multiply_by_quantized_multiplier(1, 1, -128), npu::Panic);
}

TEST(FixedPoint, RescaleReciprocalAndSignBits) {
  EXPECT_EQ(rescale(5, 3, 3), 5);
  // 2^28 · 2^3 is one past kMax and saturates; the next line's product still fits and stays exact.
  EXPECT_EQ(rescale(1 << 28, 3, 0), kMax);
  EXPECT_EQ(rescale(-(1 << 28) + 1, 3, 0), kMin + 8);
  // The reciprocal is value / 2^31 / 2^shift. 2^32 / 3 is about 1431655765, not the 1431655762
  // expected, so the rows pin the exact integer steps, not the nearest value.
  const std::int32_t recips[][3] = {{3, 1431655762, 1}, {7, 1227133516, 2}, {100, 1374389534, 6},
                                    {-5, -1717986914, 2}, {1, kMax, 0},     {-1, -kMax, 0}};
  for (const auto& r : recips) EXPECT_EQ(quantized_reciprocal(r[0], 31), std::make_pair(r[1], r[2])) << r[0];
  try {
    quantized_reciprocal(0, 31);
    ADD_FAILURE();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "x should be nonzero");
  }
  // Counts the bits after the sign bit that equal it: -3 ends in 01 after 29 further ones.
  const std::int32_t bits[][2] = {{0, 31}, {-1, 31}, {1, 30},  {-2, 30}, {-3, 29}, {1 << 30, 0},
                                  {kMax, 0}, {kMin, 0}, {-(1 << 30), 1}, {-(1 << 30) - 1, 0}};
  for (const auto& b : bits) EXPECT_EQ(count_leading_sign_bits(b[0]), b[1]) << b[0];
}

}  // namespace
