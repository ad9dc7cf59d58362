// Tests of the scale check, single-value dequantization and the 4-bit helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "npu_alu/quantize.h"
#include "npu_alu/types.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::testing::error_of;

TEST(Scale, NormalScales) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (double s : {std::nan(""), inf, -inf, 0.0, -0.0}) EXPECT_FALSE(is_normal_scale(s)) << s;
  // Unlike std::isnormal, the check accepts a subnormal such as 1e-320; a negative scale passes
  // too.
  for (double s : {1e-320, 0.5, -2.0}) EXPECT_TRUE(is_normal_scale(s)) << s;
}

TEST(Dequantize, ValuesAndFailures) {
  // The zero point is subtracted before scaling: (255 - 128) * 0.5 = 63.5.
  EXPECT_EQ(dequantize_u8(255, 128, 0.5), 63.5);
  EXPECT_EQ(dequantize_i4(i4::min_value(), 0, 2.0), -16.0);
  EXPECT_EQ(dequantize_i8(-128, 3, 0.25), -32.75);
  // The difference 32767 + 1 is already outside i16, so it has to be formed in a wider type.
  EXPECT_EQ(dequantize_i16(32767, -1, 1.0), 32768.0);
  EXPECT_EQ(error_of([] { dequantize_u8(1, 0, 0.0); }), "abnormal scale: 0");
  EXPECT_EQ(error_of([] { dequantize_u8(1, 0, -std::numeric_limits<double>::infinity()); }), "abnormal scale: -inf");
  // Differences that leave i32 are refused, not wrapped.
  EXPECT_EQ(error_of([] { dequantize_u8(0, std::numeric_limits<std::int32_t>::min(), 1.0); }),
            "attempt to subtract with overflow");
  // One below the smallest i32; the case above gives 0 + 2^31, one past the largest.
  EXPECT_EQ(error_of([] { dequantize_i32(std::numeric_limits<std::int32_t>::min(), 1, 1.0); }),
            "attempt to subtract with overflow");
}

TEST(FourBit, Helpers) {
  EXPECT_EQ(i4::saturating_from_i32(-100), i4(-8));
  // The byte form is sign-extended: -8 gives 0xF8, not 0x08.
  EXPECT_EQ(i4::saturating_from_i32(-100).to_byte(), 0xF8);
  EXPECT_EQ(i4::saturating_from_i32(100), i4(7));
  // Each setter replaces one nibble and keeps the other: -1 is 0xF, so 0x5A becomes 0x5F.
  EXPECT_EQ(di4::set_low(di4(0x5A), i4(-1)).bits, 0x5F);
  EXPECT_EQ(di4::set_high(di4(0x5A), i4(-2)).bits, 0xEA);
  // Nibbles are read back as signed: 0xA is 10 - 16 = -6.
  EXPECT_EQ(di4(0xEA).low(), i4(-6));
  EXPECT_EQ(di4(0xEA).high(), i4(-2));
  EXPECT_EQ(i4(-3).to_f64(), -3.0);
}

}  // namespace
}  // namespace npu_alu
