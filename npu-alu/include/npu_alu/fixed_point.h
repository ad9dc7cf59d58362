// Fixed-point requantization primitives and the vector-op parameter records built on them: the
// integer rescaling with which quantized operations map accumulators to outputs.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace npu_alu {

namespace detail {
// The failures of the inline primitives below, out of line so that the primitives stay small.
[[noreturn]] void exponent_out_of_range(std::int32_t exponent);
[[noreturn]] void fixed_point_panic(const char* what);
[[noreturn]] void multiply_overflow();
}  // namespace detail

// round(a·b / 2^31), halves toward +infinity; (-2^31, -2^31) saturates to 2^31 - 1.
// Inline with the other two primitives of the requantization: the kernels call them per element.
inline std::int32_t saturating_rounding_doubling_high_mul(std::int32_t a, std::int32_t b) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  if (a == kMin && b == kMin) return std::numeric_limits<std::int32_t>::max();
  const std::int64_t p = std::int64_t{a} * b;
  const std::int64_t nudge = p >= 0 ? (std::int64_t{1} << 30) : 1 - (std::int64_t{1} << 30);
  return static_cast<std::int32_t>((p + nudge) / (std::int64_t{1} << 31));
}
// x / 2^exponent rounded to nearest, halves away from zero. npu::Panic "exponent({e}) should be
// less than bit_len(32)" outside 0..31.
inline std::int32_t rounding_divide_by_pot(std::int32_t x, std::int32_t exponent) {
  if (exponent < 0 || exponent > 31) detail::exponent_out_of_range(exponent);
  const std::int32_t mask = static_cast<std::int32_t>((std::int64_t{1} << exponent) - 1);
  const std::int32_t remainder = x & mask;
  const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}
// Splits a real factor into a Q31 multiplier and a shift (factor = multiplier · 2^(shift - 31));
// 0 and NaN give (0, 0), magnitudes below 2^-32 flush to (0, 0). npu::Panic for infinities and
// factors too large for the widths.
std::pair<std::int32_t, std::int8_t> quantize_multiplier(double real);
// x · 2^max(shift, 0) saturated to i32, high-multiplied by multiplier, then divided by
// 2^max(-shift, 0) with rounding. npu::Panic for shift -128 or a right shift above 31.
inline std::int32_t multiply_by_quantized_multiplier(std::int32_t x, std::int32_t multiplier, std::int8_t shift) {
  if (shift == std::numeric_limits<std::int8_t>::min()) detail::fixed_point_panic("attempt to negate with overflow");
  const int left = shift > 0 ? shift : 0, right = shift < 0 ? -shift : 0;
  if (left >= 64) detail::fixed_point_panic("attempt to shift left with overflow");
  // 2^63 is not an int64: a shift by 63 keeps only zero.
  std::int64_t y = 0;
  if (left == 63) {
    if (x != 0) detail::multiply_overflow();
  } else if (__builtin_mul_overflow(std::int64_t{x}, std::int64_t{1} << left, &y)) {
    detail::multiply_overflow();
  }
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min(), kMax = std::numeric_limits<std::int32_t>::max();
  const auto clamped = static_cast<std::int32_t>(y < kMin ? kMin : y > kMax ? kMax : y);
  return rounding_divide_by_pot(saturating_rounding_doubling_high_mul(clamped, multiplier), right);
}
// Changes the integer bits of a fixed-point value from src to dst (saturating when growing).
// npu::Panic when src - dst leaves -31..31.
std::int32_t rescale(std::int32_t x, std::int32_t src_integer_bits, std::int32_t dst_integer_bits);
// The Q31 reciprocal of x with integer_bits integer bits: (multiplier, shift) with
// 1/x ≈ multiplier · 2^(-31 - shift). npu::Error "x should be nonzero" for 0; npu::Panic for -2^31.
std::pair<std::int32_t, std::int32_t> quantized_reciprocal(std::int32_t x, std::int32_t integer_bits);
// Redundant sign bits of x: 31 for 0 and -1, 0 for -2^31.
std::uint8_t count_leading_sign_bits(std::int32_t x);
// 1/sqrt(input) by Newton-Raphson in Q3: (multiplier, shift · reverse_shift) with, for
// reverse_shift -1, 1/sqrt(input) ≈ multiplier · 2^(shift - 31). 0 and 1 give (2^31 - 1, 0).
// npu::Panic "assertion failed: input >= 0" for a negative input and when the shift product
// leaves i32.
std::pair<std::int32_t, std::int32_t> inv_sqrt_multiplier(std::int32_t input, std::int32_t reverse_shift);

// The forms of quantized_reciprocal and inv_sqrt_multiplier that run through the second
// generation's floating-point divide and square-root units, with the same contracts; `vantorin`
// says whether the configured architecture is Vantorin (it sets fixed_to_float's rounding).
// quantized_reciprocal_fp also fails (npu::Error) when its shift leaves 0..31, i.e. for every
// |x| below 2^(31 - integer_bits).
std::pair<std::int32_t, std::int32_t> inv_sqrt_multiplier_fp(std::int32_t input, std::int32_t reverse_shift,
                                                             bool vantorin = false);
std::pair<std::int32_t, std::int32_t> quantized_reciprocal_fp(std::int32_t x, std::int32_t integer_bits,
                                                              bool vantorin = false);

// The vector-op parameter records. Their per-element operations map one pair of quantized
// inputs to one output of T (std::uint8_t, std::int8_t; DivParams, MulParams and MulF64Params
// also std::int32_t, whose results are not clamped): differences from the zero points, products and
// sums are checked in i32 (npu::Error "attempt to ... with overflow"), results clamped to T.

// Parameters of a requantization: (input - input_zero_point) scaled by multiplier and shift.
struct UnaryParams {
  std::int32_t input_zero_point = 0, output_zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
};
// Parameters of a quantized product (multiplier and shift of lhs_scale · rhs_scale / output_scale).
struct MulParams {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
  // clamp(mbqm(d_l · d_r, multiplier, shift) + output_zero_point).
  template <class T>
  T apply(T lhs, T rhs) const;
  // The same product scaled in single precision: round((2^(shift-31) as f32) · (multiplier · p
  // in f32)), saturated to i32, plus the zero point, clamped.
  template <class T>
  T apply_f32(T lhs, T rhs) const;
  friend bool operator==(const MulParams&, const MulParams&) = default;
};
// Parameters of a quantized quotient (multiplier and shift of lhs_scale / (rhs_scale · output_scale)).
struct DivParams {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0, multiplier = 0;
  std::int8_t shift = 0;
  // d_l / d_r through the fixed-point reciprocal of d_r; a zero d_r gives T's highest value when
  // d_l > 0, else its lowest (for i32 without the output zero point).
  template <class T>
  T apply(T lhs, T rhs) const;
  friend bool operator==(const DivParams&, const DivParams&) = default;
};
// A quantized product whose factor stays a double.
struct MulF64Params {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0;
  double factor = 0.0;
  // clamp(trunc(d_l · d_r · factor) saturated to i32 + output_zero_point).
  template <class T>
  T apply(T lhs, T rhs) const;
  friend bool operator==(const MulF64Params&, const MulF64Params&) = default;
};
// Parameters of a quantized sum: the lhs is the input of the larger (or equal) scale; both
// inputs are lifted by left_shift bits, the rhs rescaled onto the lhs's scale, the sum rescaled
// to the output. SubParams carries the sign of the subtraction in its (negative) multipliers.
struct AddParams {
  std::int32_t lhs_zero_point = 0, rhs_zero_point = 0, output_zero_point = 0;
  std::int32_t rhs_multiplier = 0;
  std::int8_t rhs_shift = 0;
  std::int32_t output_multiplier = 0;
  std::int8_t output_shift = 0;
  std::uint8_t left_shift = 20;
  // clamp(mbqm(d_l·2^(left_shift-1) + mbqm(d_r·2^left_shift, rhs), output) + output_zero_point);
  // npu::Error when left_shift is outside 1..31.
  template <class T>
  T apply(T lhs, T rhs) const;
  friend bool operator==(const AddParams&, const AddParams&) = default;
};
struct SubParams : AddParams {
  friend bool operator==(const SubParams&, const SubParams&) = default;
};

// The constructors of the vector-op parameter records from zero points and scales. add and sub
// first require lhs_scale >= rhs_scale ("`lhs_scale(a)` should be greater than or equal to
// `rhs_scale(b)`.", also for a NaN). A factor quantize_multiplier refuses refuses the record
// with its text, as npu::Error (the scales are the tensors', from outside): a zero output scale
// makes an infinite factor, "assertion failed: q <= (1 << 31)". mul_f64 never fails; its factor
// may be infinite or NaN.
struct VectorOpParams {
  static UnaryParams unary(std::int32_t input_zp, std::int32_t output_zp, double input_scale, double output_scale);
  static MulParams mul(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                       double rhs_scale, double output_scale);
  static MulF64Params mul_f64(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                              double rhs_scale, double output_scale);
  static DivParams div(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                       double rhs_scale, double output_scale);
  static AddParams add(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                       double rhs_scale, double output_scale);
  // lhs - rhs, or rhs - lhs when `swapped` (the caller exchanged the operands to put the larger
  // scale first).
  static SubParams sub(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, bool swapped,
                       double lhs_scale, double rhs_scale, double output_scale);
};

// A tensor's per-tensor quantization: scale and zero point.
struct ScaleZeroPoint {
  double scale = 1.0;
  std::int32_t zero_point = 0;
};
// The records of the host kernels' quantized add, subtract and divide: add and sub put the
// operand of the larger scale first (lhs on equal scales) and sub records the exchange; div
// keeps the order.
AddParams quantized_add_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output);
SubParams quantized_sub_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output);
DivParams quantized_div_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output);

// The vector engine's quantized multiply and divide on 32-bit values: MulParams::apply,
// MulF64Params::apply and DivParams::apply over i32 (no clamp; the caller clips).
std::int32_t quantized_mul(const MulParams& params, std::int32_t a, std::int32_t b);
std::int32_t quantized_mul(const MulF64Params& params, std::int32_t a, std::int32_t b);
std::int32_t quantized_div(const DivParams& params, std::int32_t a, std::int32_t b);

}  // namespace npu_alu
