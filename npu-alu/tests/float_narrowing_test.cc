// Float narrowing: exact codes round-trip, midpoints go to the even neighbour, and the NaN,
// infinity, overflow and subnormal rules of each format.
#include "npu_alu/float_narrowing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "npu_alu/f8.h"

namespace {

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Every finite code widens and narrows back to itself, and the value halfway to the next code
// of the same sign narrows to whichever of the two is even.
template <class Widen, class Narrow>
void check_f8_codes(Widen widen, Narrow narrow, std::uint8_t largest) {
  for (unsigned sign : {0x00u, 0x80u}) {
    for (unsigned c = 0; c <= largest; ++c) {
      const auto code = static_cast<std::uint8_t>(sign | c);
      const float v = widen(code);
      EXPECT_EQ(narrow(v), code) << "code " << c;
      if (c < largest) {
        const float mid = (v + widen(static_cast<std::uint8_t>(code + 1))) / 2;
        const auto even = static_cast<std::uint8_t>((c & 1) == 0 ? code : code + 1);
        EXPECT_EQ(narrow(mid), even) << "midpoint above code " << c;
      }
    }
  }
}

TEST(FloatNarrowing, F8CodesRoundTripAndTiesGoToEven) {
  check_f8_codes(npu_alu::f8_e4::to_f32, npu_alu::f8_e4::from_f32, 0x7E);
  check_f8_codes(npu_alu::f8_e5::to_f32, npu_alu::f8_e5::from_f32, 0x7B);
}

TEST(FloatNarrowing, F8SpecialValues) {
  using npu_alu::f8_e4::from_f32;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
  EXPECT_EQ(from_f32(nan), 0x7F);
  EXPECT_EQ(from_f32(-nan), 0x7F);
  EXPECT_EQ(from_f32(500.0f), 0x7E);  // saturates, no infinities
  EXPECT_EQ(from_f32(-inf), 0xFE);
  EXPECT_EQ(from_f32(std::ldexp(1.0f, -11)), 0x00);  // a quarter of the smallest subnormal
  EXPECT_EQ(from_f32(-0.0f), 0x80);

  EXPECT_EQ(npu_alu::f8_e5::from_f32(nan), 0x7E);
  EXPECT_EQ(npu_alu::f8_e5::from_f32(inf), 0x7C);
  EXPECT_EQ(npu_alu::f8_e5::from_f32(-inf), 0xFC);
  EXPECT_EQ(npu_alu::f8_e5::from_f32(65536.0f), 0x7C);  // beyond the largest finite
  EXPECT_EQ(npu_alu::f8_e5::from_f32(-1e30f), 0xFC);
}

TEST(FloatNarrowing, Bfloat16) {
  using npu_alu::f32_to_bf16;
  EXPECT_EQ(f32_to_bf16(1.0f), 0x3F80);
  EXPECT_EQ(f32_to_bf16(1.00390625f), 0x3F80);  // tie, even neighbour below
  EXPECT_EQ(f32_to_bf16(1.01171875f), 0x3F82);  // tie, even neighbour above
  EXPECT_EQ(f32_to_bf16(std::numeric_limits<float>::max()), 0x7F80);
  EXPECT_EQ(f32_to_bf16(from_bits(0x00000001)), 0x0000);
  EXPECT_EQ(f32_to_bf16(from_bits(0x80000001)), 0x8000);
  EXPECT_EQ(f32_to_bf16(from_bits(0xFFC12345)), 0x7FC0);
  EXPECT_EQ(f32_to_bf16(from_bits(0x7F800001)), 0x7FC0);
  EXPECT_EQ(f32_to_bf16(-2.0f), 0xC000);
}

TEST(FloatNarrowing, Float16) {
  using npu_alu::f32_to_f16;
  EXPECT_EQ(f32_to_f16(1.0f), 0x3C00);
  EXPECT_EQ(f32_to_f16(-2.5f), 0xC100);
  EXPECT_EQ(f32_to_f16(65504.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);  // midpoint to 2^16 rounds to even: infinity
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(-1e10f), 0xFC00);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0x0000);  // tie with zero
  EXPECT_EQ(f32_to_f16(std::ldexp(3.0f, -26)), 0x0001);
  EXPECT_EQ(f32_to_f16(std::ldexp(-1.0f, -30)), 0x8000);
  EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);   // tie, even below
  EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(3.0f, -11)), 0x3C02);   // tie, even above
  EXPECT_EQ(f32_to_f16(std::numeric_limits<float>::quiet_NaN()), 0x7E00);
  EXPECT_EQ(f32_to_f16(from_bits(0xFF800001)), 0x7E00);
}

}  // namespace
