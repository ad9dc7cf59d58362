// Fixed-point requantization primitives and the vector-op parameter records built on them: the
// integer rescaling with which quantized operations map accumulators to outputs.
#pragma once

#include <cstdint>
#include <utility>

namespace npu_alu {

// round(a·b / 2^31), halves toward +infinity; (-2^31, -2^31) saturates to 2^31 - 1.
std::int32_t saturating_rounding_doubling_high_mul(std::int32_t a, std::int32_t b);
// x / 2^exponent rounded to nearest, halves away from zero. npu::Panic "exponent({e}) should be
// less than bit_len(32)" outside 0..31.
std::int32_t rounding_divide_by_pot(std::int32_t x, std::int32_t exponent);
// Splits a real factor into a Q31 multiplier and a shift (factor = multiplier · 2^(shift - 31));
// 0 and NaN give (0, 0), magnitudes below 2^-32 flush to (0, 0). npu::Panic for infinities and
// factors too large for the widths.
std::pair<std::int32_t, std::int8_t> quantize_multiplier(double real);
// x · 2^max(shift, 0) saturated to i32, high-multiplied by multiplier, then divided by
// 2^max(-shift, 0) with rounding. npu::Panic for shift -128 or a right shift above 31.
std::int32_t multiply_by_quantized_multiplier(std::int32_t x, std::int32_t multiplier, std::int8_t shift);
// Changes the integer bits of a fixed-point value from src to dst (saturating when growing).
// npu::Panic when src - dst leaves -31..31.
std::int32_t rescale(std::int32_t x, std::int32_t src_integer_bits, std::int32_t dst_integer_bits);
// The Q31 reciprocal of x with integer_bits integer bits: (multiplier, shift) with
// 1/x ≈ multiplier · 2^(-31 - shift). npu::Error "x should be nonzero" for 0; npu::Panic for -2^31.
std::pair<std::int32_t, std::int32_t> quantized_reciprocal(std::int32_t x, std::int32_t integer_bits);
// Redundant sign bits of x: 31 for 0 and -1, 0 for -2^31.
std::uint8_t count_leading_sign_bits(std::int32_t x);

// Parameters of a requantization: (input - input_zero_point) scaled by multiplier and shift.
struct UnaryParams {
  std::int32_t input_zero_point = 0, output_zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
};
// Parameters of a quantized product (multiplier and shift of lhs_scale · rhs_scale / output_scale)
// and of a quotient (of lhs_scale / (rhs_scale · output_scale)).
struct MulParams {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
};
using DivParams = MulParams;
// A quantized product whose factor stays a double.
struct MulF64Params {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0;
  double factor = 0.0;
};

// The constructors of the vector-op parameter records from zero points and scales.
struct VectorOpParams {
  static UnaryParams unary(std::int32_t input_zp, std::int32_t output_zp, double input_scale, double output_scale);
  static MulParams mul(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                       double rhs_scale, double output_scale);
  static MulF64Params mul_f64(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                              double rhs_scale, double output_scale);
  static DivParams div(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                       double rhs_scale, double output_scale);
};

}  // namespace npu_alu
