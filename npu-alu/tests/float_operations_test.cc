// Fixed-point conversions of both rounding rules and the second generation's float normalisation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "npu_alu/float_operations.h"
#include "npu_utils/error.h"

namespace npu_alu {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Compares patterns where == is too weak: it cannot tell 0 from -0 or match a NaN.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(FloatOperations, FloatToFixed) {
  // The second argument n scales the value by 2^(31 - n). At n = 0, 1.0 would be 2^31, one more
  // than fits, so it saturates, while 0.5 is exactly 2^30.
  EXPECT_EQ(float_to_fixed(1.0f, 0), kMax);
  EXPECT_EQ(float_to_fixed(-1.0f, 0), kMin);
  EXPECT_EQ(float_to_fixed(0.5f, 0), 1 << 30);
  EXPECT_EQ(float_to_fixed(2.5f, 31), 3);   // halves away from zero
  EXPECT_EQ(float_to_fixed(-2.5f, 31), -3);
  EXPECT_EQ(float_to_fixed(std::numeric_limits<float>::infinity(), 4), kMax);
  // A NaN saturates by its sign bit, just as an infinity would.
  EXPECT_EQ(float_to_fixed(-std::numeric_limits<float>::quiet_NaN(), 4), kMin);
  EXPECT_EQ(float_to_fixed(std::numeric_limits<float>::quiet_NaN(), 4), kMax);
  EXPECT_THROW(float_to_fixed(1.0f, 32), npu::Panic);
}

TEST(FloatOperations, FixedToFloatRoundsByGeneration) {
  for (bool v : {false, true}) {
    EXPECT_EQ(bits(fixed_to_float(0, 5, v)), 0u);
    // The inverse scaling is 2^(n - 31): -2^31 · 2^-28 = -8.
    EXPECT_EQ(fixed_to_float(kMin, 3, v), -8.0f);
    EXPECT_EQ(fixed_to_float(1, 31, v), 1.0f);
    EXPECT_EQ(fixed_to_float(1 << 30, 0, v), 0.5f);
    EXPECT_EQ(fixed_to_float(-(1 << 30), 0, v), -0.5f);
    // A value of 31 significant bits loses its low 7 in a float, so bit 6 is the half and bit 7
    // the last bit kept, worth 2^-24 here.
    EXPECT_EQ(fixed_to_float(0x7FFFFFFF, 0, v), 1.0f);       // all dropped bits set: carries
    EXPECT_EQ(fixed_to_float(0x40000040, 0, v), 0.5f);       // exact half, even: stays
    EXPECT_EQ(fixed_to_float(0x40000060, 0, v), 0.5f + 0x1p-24f);  // bits 6 and 5: up
  }
  // Bits 7 and 6: ties to even rounds up on the second generation only.
  EXPECT_EQ(fixed_to_float(0x400000C0, 0, true), 0.5f + 0x2p-24f);
  EXPECT_EQ(fixed_to_float(0x400000C0, 0, false), 0.5f + 0x1p-24f);
  EXPECT_THROW(fixed_to_float(1, 32, true), npu::Panic);
}

TEST(FloatOperations, CanonicalizeOnlyOnTheSecondGeneration) {
  const float sub = std::bit_cast<float>(1u);
  // The second generation flushes subnormals to a zero of the same sign and replaces a NaN by one
  // fixed pattern, losing sign and payload. The first passes all these bits through.
  EXPECT_EQ(bits(canonicalize_f32(sub, true)), 0u);
  EXPECT_EQ(bits(canonicalize_f32(-sub, true)), 0x80000000u);
  EXPECT_EQ(bits(canonicalize_f32(std::bit_cast<float>(0xFFC12345u), true)), 0x7FC00000u);
  EXPECT_EQ(canonicalize_f32(1.5f, true), 1.5f);
  EXPECT_EQ(bits(canonicalize_f32(sub, false)), 1u);
  EXPECT_EQ(bits(canonicalize_f32(std::bit_cast<float>(0xFFC12345u), false)), 0xFFC12345u);
}

}  // namespace
}  // namespace npu_alu
