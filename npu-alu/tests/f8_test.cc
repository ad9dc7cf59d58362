// 8-bit float widening: normal, subnormal, largest, infinite and NaN codes of both formats.
#include "npu_alu/f8.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
}  // namespace

TEST(F8, WidensEveryKindOfCode) {
  using npu_alu::f8_e4::to_f32;
  EXPECT_EQ(to_f32(0x38), 1.0f);                // exponent 7 = bias
  EXPECT_EQ(to_f32(0x7E), 448.0f);              // largest
  EXPECT_EQ(to_f32(0x01), std::ldexp(1.0f, -9));  // smallest subnormal: 1/8 * 2^-6
  EXPECT_EQ(to_f32(0x06), 0.75f * std::ldexp(1.0f, -6));
  EXPECT_EQ(bits(to_f32(0x80)), 0x80000000u);   // -0
  EXPECT_EQ(to_f32(0xB8), -1.0f);
  EXPECT_EQ(bits(to_f32(0x7F)), 0x7FC00000u);
  EXPECT_EQ(bits(to_f32(0xFF)), 0x7FC00000u);
  EXPECT_EQ(to_f32(0x78), 256.0f);              // exponent all ones is finite here

  EXPECT_EQ(npu_alu::f8_e5::to_f32(0x3C), 1.0f);
  EXPECT_EQ(npu_alu::f8_e5::to_f32(0x7B), 57344.0f);
  EXPECT_EQ(npu_alu::f8_e5::to_f32(0x01), std::ldexp(1.0f, -16));  // 1/4 * 2^-14
  EXPECT_EQ(npu_alu::f8_e5::to_f32(0x7C), INFINITY);
  EXPECT_EQ(npu_alu::f8_e5::to_f32(0xFC), -INFINITY);
  EXPECT_EQ(bits(npu_alu::f8_e5::to_f32(0x7D)), 0x7FC00000u);
  EXPECT_EQ(bits(npu_alu::f8_e5::to_f32(0xFF)), 0x7FC00000u);
}
