// Dequantization of single stored values with an affine (zero point, scale) parameter.
#include "npu_alu/quantize.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "npu_utils/text.h"
#include "npu_utils/error.h"
#include "npu_utils/checked.h"

namespace npu_alu {

namespace {
// The test itself, inlined below: the library is position-independent code, so calls of the
// exported name from this file stay calls.
inline bool valid_scale(double scale) { return std::isfinite(scale) && scale != 0.0; }
}  // namespace

bool is_valid_scale(double scale) { return valid_scale(scale); }

void throw_abnormal_scale(double scale) {
  throw npu::Error("abnormal scale: " + npu_utils::display_f64(scale));
}

namespace {

// Stored values come from files, so the difference is checked rather than left to wrap.
double dequantize(std::int32_t value, std::int32_t zero_point, double scale) {
  if (!valid_scale(scale)) throw_abnormal_scale(scale);
  return dequantize_valid_scale(value, zero_point, scale);
}

}  // namespace

namespace {

// std::round (halves away from zero) without its library call, which was most of a quantization's
// cost. The sign of a zero result is not kept: every caller converts the result to an integer.
// The step is added as a selected 0 or 1, not chosen by a branch: the fraction's side of a half
// follows the data, and a mispredicted branch per value cost more than the rest of the rounding.
double round_half_away(double v) {
  if (!(std::fabs(v) < 0x1p52)) return v;  // integral already, infinite or NaN
  const double t = static_cast<double>(static_cast<std::int64_t>(v));  // truncated
  const double d = v - t;                                              // exact below 2^52
  const double up = d >= 0.5 ? 1.0 : 0.0, down = d <= -0.5 ? 1.0 : 0.0;
  return (t + up) - down;  // exact: |t| < 2^52
}

// round(value / scale) saturated to i32 (NaN 0), or the bound of an infinite value's sign.
struct Quotient {
  bool infinite = false;
  std::int32_t q = 0;
};
Quotient quotient(double value, double scale) {
  if (!valid_scale(scale)) throw_abnormal_scale(scale);
  if (std::isinf(value)) return {true, value > 0 ? 1 : -1};
  return {false, npu_utils::saturating_cast<std::int32_t>(round_half_away(value / scale))};
}

template <std::int32_t Lo, std::int32_t Hi>
std::int32_t quantize_clamped(double value, std::int32_t zero_point, double scale) {
  const Quotient r = quotient(value, scale);
  if (r.infinite) return r.q > 0 ? Hi : Lo;
  // i32 + i32 fits i64; saturating the sum to i32 first changes nothing once clamped.
  const std::int64_t sum = std::int64_t{r.q} + zero_point;
  return static_cast<std::int32_t>(sum < Lo ? Lo : sum > Hi ? Hi : sum);
}

// One rounding of a double to a binary format of E exponent and M mantissa bits (the pattern,
// sign included): nearest even, overflow to infinity, subnormals where the format has them, NaN
// quiet with the top of its payload.
template <unsigned E, unsigned M, class Bits>
Bits narrow_f64(double v) {
  const auto b = std::bit_cast<std::uint64_t>(v);
  const Bits sign = static_cast<Bits>((b >> 63) << (E + M));
  const std::uint64_t abs = b & 0x7fffffffffffffffull;
  constexpr std::uint64_t inf = ((std::uint64_t{1} << E) - 1) << M;
  if (abs > 0x7ff0000000000000ull)
    return static_cast<Bits>(sign | inf | (std::uint64_t{1} << (M - 1)) | ((abs >> (52 - M)) & ((std::uint64_t{1} << M) - 1)));
  if (abs == 0x7ff0000000000000ull) return static_cast<Bits>(sign | inf);
  constexpr int bias = (1 << (E - 1)) - 1;
  const int e = static_cast<int>(abs >> 52);
  if (e == 0) return sign;  // f64 subnormals lie far below every target's smallest subnormal
  const std::uint64_t sig = (abs & 0xfffffffffffffull) | (std::uint64_t{1} << 52);
  const int unbiased = e - 1023;
  unsigned shift = 52 - M;
  std::uint64_t code;
  if (unbiased >= 1 - bias) {
    code = (static_cast<std::uint64_t>(unbiased + bias) << M) | ((sig >> shift) & ((std::uint64_t{1} << M) - 1));
  } else {
    shift += static_cast<unsigned>(1 - bias - unbiased);
    if (shift > 53) return sign;  // below half of the smallest subnormal
    code = sig >> shift;
  }
  const std::uint64_t rem = sig & ((std::uint64_t{1} << shift) - 1), half = std::uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (code & 1))) ++code;  // a carry may reach infinity: overflow
  return static_cast<Bits>(sign | (code > inf ? inf : code));
}

}  // namespace

i4 quantize_i4(double v, std::int32_t zp, double s) {
  return i4(static_cast<std::int8_t>(quantize_clamped<-8, 7>(v, zp, s)));
}
std::int8_t quantize_i8(double v, std::int32_t zp, double s) {
  return static_cast<std::int8_t>(quantize_clamped<-128, 127>(v, zp, s));
}
std::uint8_t quantize_u8(double v, std::int32_t zp, double s) {
  return static_cast<std::uint8_t>(quantize_clamped<0, 255>(v, zp, s));
}
std::int16_t quantize_i16(double v, std::int32_t zp, double s) {
  return static_cast<std::int16_t>(quantize_clamped<-32768, 32767>(v, zp, s));
}
std::int32_t quantize_i32(double v, std::int32_t zp, double s) {
  const Quotient r = quotient(v, s);
  if (r.infinite) return r.q > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
  return npu_utils::fail_checked::add<std::int32_t>(zp, r.q);
}

std::int64_t cast_f64_to_i64(double v) { return npu_utils::saturating_cast<std::int64_t>(round_half_away(v)); }
float cast_f64_to_f32(double v) { return static_cast<float>(v); }
std::uint16_t cast_f64_to_bf16(double v) { return narrow_f64<8, 7, std::uint16_t>(v); }
std::uint16_t cast_f64_to_f16(double v) { return narrow_f64<5, 10, std::uint16_t>(v); }
double cast_i64_to_f64(std::int64_t v) { return static_cast<double>(v); }
double cast_f32_to_f64(float v) { return static_cast<double>(v); }

double dequantize_u8(std::uint8_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i8(std::int8_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i16(std::int16_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i32(std::int32_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i4(i4 v, std::int32_t zp, double s) { return dequantize(v.to_i32(), zp, s); }

}  // namespace npu_alu
