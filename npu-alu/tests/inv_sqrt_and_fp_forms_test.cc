// The inverse square root and the floating-point-unit forms of the fixed-point routines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "npu_alu/fixed_point.h"
#include "npu_alu/float_operations.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::testing::error_of;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(InvSqrtMultiplier, WorkedValues) {
  // A pair stands for multiplier · 2^(shift - 31). For 2^20 that is about 2^28 · 2^-38 = 2^-10,
  // the inverse root of 2^20. Inputs 0 and 1 both give the largest multiplier, just under 1.
  const struct {
    std::int32_t input, reverse_shift, multiplier, shift;
  } cases[] = {{0, -1, kMax, 0},          {1, -1, kMax, 0},           {4, -1, 1073741828, 0},
               {100, -1, 214748363, 0},    {1 << 20, -1, 268435457, -7}};
  for (const auto& c : cases)
    EXPECT_EQ(inv_sqrt_multiplier(c.input, c.reverse_shift), std::make_pair(c.multiplier, c.shift)) << c.input;
  EXPECT_EQ(error_of<npu::Panic>([] { inv_sqrt_multiplier(-1, -1); }), "assertion failed: input >= 0");
  EXPECT_EQ(error_of<npu::Panic>([] { inv_sqrt_multiplier(1 << 30, std::numeric_limits<std::int32_t>::min()); }),
            "attempt to multiply with overflow");
}

// 1/sqrt(input) from the pair, against the real value, for the integer and the unit forms.
TEST(InvSqrtMultiplier, ApproximatesTheRealInverseRootOnRandomInputs) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> dist(2, kMax);
  for (int i = 0; i < 2000; ++i) {
    // The first 64 rounds take powers of two and values one or two above them, such as 2^30 and
    // 2^30 + 1, where the normalising shift changes. The rest are random.
    const std::int32_t x = i < 64 ? (1 << (i % 31)) + (i / 31) : dist(rng);
    // Only i = 0 gives 1, whose saturated result is checked exactly after the loop.
    if (x < 2) continue;
    const double want = 1.0 / std::sqrt(static_cast<double>(x));
    // The unary plus turns the lambda into a plain function pointer, so both list entries have the
    // same type.
    for (auto f : {&inv_sqrt_multiplier, +[](std::int32_t a, std::int32_t b) { return inv_sqrt_multiplier_fp(a, b); }}) {
      const auto [m, s] = f(x, -1);
      const double got = std::ldexp(static_cast<double>(m), s - 31);
      EXPECT_NEAR(got / want, 1.0, 4e-6) << x;
    }
  }
  EXPECT_EQ(inv_sqrt_multiplier_fp(0, -1), std::make_pair(kMax, 0));
  EXPECT_EQ(inv_sqrt_multiplier_fp(1, -1), std::make_pair(kMax, 0));
  EXPECT_EQ(error_of<npu::Panic>([] { inv_sqrt_multiplier_fp(-3, -1); }), "assertion failed: input >= 0");
}

TEST(QuantizedReciprocalFp, AgreesWithTheIntegerFormForSmallShifts) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    // integer_bits 12 needs |x| >= 2^19; the unit form keeps the 24 bits of a float.
    const std::int32_t x = std::uniform_int_distribution<std::int32_t>(1 << 19, (1 << 22) - 1)(rng) * (i % 2 ? -1 : 1);
    const auto [m, s] = quantized_reciprocal_fp(x, 12);
    const auto [mi, si] = quantized_reciprocal(x, 12);
    EXPECT_EQ(s, si) << x;
    // A multiplier of 31 bits held in 24 moves in steps of 2^7, so 256 is two steps at shift 0,
    // and the bound doubles with each further shift.
    EXPECT_NEAR(static_cast<double>(m), static_cast<double>(mi), 256.0 * (1 << s)) << x;
  }
  EXPECT_EQ(error_of([] { quantized_reciprocal_fp(0, 12); }), "x should be nonzero");
  // The limit applies to the magnitude: 2^19 - 1 is the largest value refused for 12 integer bits,
  // and -5 fails like a small positive one.
  for (std::int32_t x : {1, (1 << 19) - 1, -5})
    EXPECT_EQ(error_of([x] { quantized_reciprocal_fp(x, 12); }), "attempt to shift left with overflow") << x;
  // The smallest int32 has no positive counterpart, so taking its magnitude panics.
  EXPECT_EQ(error_of<npu::Panic>([] { quantized_reciprocal_fp(std::numeric_limits<std::int32_t>::min(), 31); }),
            "attempt to negate with overflow");
}

TEST(FpUnitForms, ExpAndDivReturnTheKernelsPatterns) {
  // These are the patterns of the vector engine's kernels: the NaN passes through exp with its
  // sign and payload, and 1 / 3 ends in ab, not the divide unit's aa.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fp_unit_exp(1.0f)), 0x402df854u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fp_unit_exp(std::bit_cast<float>(0xffc00005u))), 0xffc00005u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fp_unit_div(1.0f, 3.0f)), 0x3eaaaaabu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fp_unit_div(0.0f, 0.0f)), 0x7fc00000u);
}

}  // namespace
}  // namespace npu_alu
