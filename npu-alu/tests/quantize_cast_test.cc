// Quantization of every integer element type, the plain element casts and the 8-bit float
// conversions from wider floats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"
#include "npu_alu/quantize.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::testing::error_of;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max(), kMin = std::numeric_limits<std::int32_t>::min();

TEST(Quantize, WorkedCodes) {
  const double nan = std::nan("");
  const struct {
    const char* what;
    std::int64_t got, want;
  } rows[] = {
      {"i8 0.5", quantize_i8(0.5, 0, 1.0), 1},
      {"i8 -0.5", quantize_i8(-0.5, 0, 1.0), -1},
      {"i8 2.5 away from zero", quantize_i8(2.5, 0, 1.0), 3},
      {"u8 -1", quantize_u8(-1.0, 0, 1.0), 0},
      {"u8 300", quantize_u8(300.0, 0, 1.0), 255},
      {"u8 +inf", quantize_u8(kInf, 0, 1.0), 255},
      {"u8 -inf", quantize_u8(-kInf, 0, 1.0), 0},
      {"i8 saturating sum", quantize_i8(5.0, kMax, 1.0), 127},
      {"i4 100", quantize_i4(100.0, 0, 1.0).to_i32(), 7},
      {"i4 NaN", quantize_i4(nan, 3, 1.0).to_i32(), 3},
      {"i4 NaN zp 20", quantize_i4(nan, 20, 1.0).to_i32(), 7},
      {"i16 -70000", quantize_i16(-70000.0, 0, 1.0), -32768},
      {"i16 scaled", quantize_i16(10.0, -3, 0.25), 37},
      {"i32 huge quotient", quantize_i32(1e300, 0, 1.0), kMax},
      {"i32 -inf", quantize_i32(-kInf, 5, 1.0), kMin},
      {"i32 rounded", quantize_i32(-7.5, 100, 0.5), 85},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(error_of([] { quantize_i32(5.0, kMax, 1.0); }), "attempt to add with overflow");
  EXPECT_EQ(error_of([] { quantize_u8(kInf, 0, 0.0); }), "abnormal scale: 0");
  EXPECT_EQ(error_of([] { quantize_i4(1.0, 0, -kInf); }), "abnormal scale: -inf");
  EXPECT_EQ(error_of([nan] { quantize_i16(1.0, 0, nan); }), "abnormal scale: NaN");
}

// Quantizing the dequantized code gives the code back, for every code of every type.
TEST(Quantize, RoundTripsEveryCodeThroughDequantize) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> log_scale(-10, 10);
  for (int i = 0; i < 50; ++i) {
    const double s = std::exp2(log_scale(rng));
    const std::int32_t zp = static_cast<std::int32_t>(rng() % 64) - 32;
    for (int c = 0; c < 256; ++c) {
      EXPECT_EQ(quantize_u8(dequantize_u8(static_cast<std::uint8_t>(c), zp, s), zp, s), c);
      EXPECT_EQ(quantize_i8(dequantize_i8(static_cast<std::int8_t>(c - 128), zp, s), zp, s), c - 128);
    }
    for (int c = -8; c < 8; ++c) EXPECT_EQ(quantize_i4(dequantize_i4(i4(static_cast<std::int8_t>(c)), zp, s), zp, s), i4(static_cast<std::int8_t>(c)));
    for (int c : {-32768, -1, 0, 12345, 32767}) EXPECT_EQ(quantize_i16(dequantize_i16(static_cast<std::int16_t>(c), zp, s), zp, s), c);
    for (int c : {-1000000, 0, 77, 1 << 30}) EXPECT_EQ(quantize_i32(dequantize_i32(c, zp, s), zp, s), c);
  }
}

TEST(Casts, WorkedValues) {
  EXPECT_EQ(cast_f64_to_i64(2.5), 3);
  EXPECT_EQ(cast_f64_to_i64(-2.5), -3);
  EXPECT_EQ(cast_f64_to_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cast_f64_to_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cast_f64_to_i64(std::nan("")), 0);
  // Rounding as std::round: values next to halves, halves of large odd numbers, and the range
  // where every double is an integer.
  for (const double v : {0.49999999999999994, -0.49999999999999994, 0.5000000000000001, 1.4999999999999998, -1.5,
                         4503599627370495.5, -4503599627370495.5, 4503599627370497.0, 9007199254740993.0, -0.0,
                         std::ldexp(1.0, 62), -std::ldexp(1.0, 63)}) {
    EXPECT_EQ(cast_f64_to_i64(v), static_cast<std::int64_t>(std::round(v))) << v;
  }
  EXPECT_EQ(cast_f64_to_f32(1.0 + std::ldexp(1.0, -24)), 1.0f);  // tie to even
  EXPECT_EQ(cast_i64_to_f64((std::int64_t{1} << 53) + 1), std::ldexp(1.0, 53));
  EXPECT_EQ(cast_f32_to_f64(0.1f), static_cast<double>(0.1f));
  const struct {
    double v;
    std::uint16_t bf16, f16;
  } rows[] = {{1.0, 0x3F80, 0x3C00},
              {-2.0, 0xC000, 0xC000},
              {1.0 + std::ldexp(1.0, -8), 0x3F80, 0x3C04},               // bf16 tie to even
              {1.0 + 3 * std::ldexp(1.0, -8), 0x3F82, 0x3C0C},           // bf16 tie up to even
              {1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40), 0x3F81, 0x3C04},  // one rounding from f64
              {1e39, 0x7F80, 0x7C00},                                      // overflow to infinity
              {65520.0, 0x4780, 0x7C00},                                   // f16 midpoint above its largest
              {-kInf, 0xFF80, 0xFC00},
              {std::ldexp(1.0, -24), 0x3380, 0x0001},                      // f16 smallest subnormal
              {std::ldexp(1.0, -25), 0x3300, 0x0000},                      // half of it: tie to even zero
              {std::ldexp(1.0, -133), 0x0001, 0x0000},                     // bf16 smallest subnormal
              {-0.0, 0x8000, 0x8000}};
  for (const auto& r : rows) {
    EXPECT_EQ(cast_f64_to_bf16(r.v), r.bf16) << r.v;
    EXPECT_EQ(cast_f64_to_f16(r.v), r.f16) << r.v;
  }
  // NaN stays NaN (quiet, sign kept).
  EXPECT_EQ(cast_f64_to_bf16(std::nan("")) & 0x7FC0, 0x7FC0);
  EXPECT_EQ(cast_f64_to_f16(-std::nan("")) & 0xFE00, 0xFE00);
}

// Against the two-step narrowing through f32 on values that f32 holds exactly (one rounding
// either way).
TEST(Casts, NarrowingMatchesF32NarrowingOnExactValues) {
  std::mt19937 rng(2);
  for (int i = 0; i < 20000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isnan(f) || std::fpclassify(f) == FP_SUBNORMAL) continue;
    EXPECT_EQ(cast_f64_to_f16(f), f32_to_f16(f)) << f;
    const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    if ((b & 0x7F800000u) != 0) {
      EXPECT_EQ(cast_f64_to_bf16(f), f32_to_bf16(f)) << f;
    }
  }
}

TEST(F8, WorkedNarrowings) {
  const struct {
    double v;
    std::uint8_t e4, e5;
  } rows[] = {{448.0, 0x7E, 0x5F},         {464.0, 0x7E, 0x5F},        {1e9, 0x7E, 0x7C},       {kInf, 0x7E, 0x7C},
              {-kInf, 0xFE, 0xFC},          {1.0, 0x38, 0x3C},          {57344.0, 0x7E, 0x7B},   {61440.0, 0x7E, 0x7C},
              {-1e9, 0xFE, 0xFC},           {std::ldexp(1.0, -10), 0x00, 0x14},  {3 * std::ldexp(1.0, -10), 0x02, 0x1A},
              {std::ldexp(1.0, -17), 0x00, 0x00}, {1.5 * std::ldexp(1.0, -16), 0x00, 0x02}};
  for (const auto& r : rows) {
    EXPECT_EQ(f8_e4::from_f64(r.v), r.e4) << r.v;
    EXPECT_EQ(f8_e5::from_f64(r.v), r.e5) << r.v;
  }
  EXPECT_EQ(f8_e4::from_f64(std::nan("")), 0x7F);
  EXPECT_EQ(f8_e5::from_f64(-std::nan("")), 0x7E);
  // Two roundings: just above the e4 midpoint between 1.0 and 1.125, the f64 value first
  // rounds onto the midpoint in f32, which then goes to the even code 1.0.
  EXPECT_EQ(f8_e4::from_f64(1.0625 + std::ldexp(1.0, -40)), 0x38);
  EXPECT_EQ(f8_e4::to_f64(0x7E), 448.0);
  EXPECT_EQ(f8_e5::to_f64(0x04), std::ldexp(1.0, -14));
  EXPECT_TRUE(std::isnan(f8_e5::to_f64(0xFD)));
  EXPECT_FALSE(std::signbit(f8_e5::to_f64(0xFD)));
  EXPECT_EQ(f8_e4::min_value, 0xFE);
}

}  // namespace
}  // namespace npu_alu
