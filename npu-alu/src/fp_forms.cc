// The reciprocal, inverse square root, exponential and division taken through the
// floating-point unit models instead of the integer iterations.
#include <bit>
#include <cmath>
#include <limits>

#include "inv_sqrt_steps.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/fp_units.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_alu {

namespace {

constexpr std::uint32_t kOne = 0x3f800000u;

// round(v · 2^scale_bits) half away from zero, clamped to i32; NaN gives the bound of its sign.
std::int32_t to_fixed(std::uint32_t v_bits, int scale_bits) {
  const float v = std::bit_cast<float>(v_bits);
  if (std::isnan(v)) return (v_bits >> 31) ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
  return npu_utils::saturating_cast<std::int32_t>(std::round(std::ldexp(static_cast<double>(v), scale_bits)));
}

}  // namespace

std::pair<std::int32_t, std::int32_t> inv_sqrt_multiplier_fp(std::int32_t input, std::int32_t reverse_shift,
                                                             bool vantorin) {
  const InvSqrtInput n = normalize_inv_sqrt_input(input);
  if (n.trivial) return {std::numeric_limits<std::int32_t>::max(), 0};
  const float f = fixed_to_float(n.input >> 1, 3, vantorin);
  const std::uint32_t root = neural_engine_v2::dw_fp32_sqrt(std::bit_cast<std::uint32_t>(f));
  const std::uint32_t r = neural_engine_v2::dw_fp32_divide(kOne, root);
  const std::int32_t x = saturating_rounding_doubling_high_mul(to_fixed(r, 28), kHalfSqrt2);
  return finish_inv_sqrt(x, n.shift, reverse_shift);
}

std::pair<std::int32_t, std::int32_t> quantized_reciprocal_fp(std::int32_t x, std::int32_t integer_bits, bool vantorin) {
  if (x == 0) throw npu::Error("x should be nonzero");
  const std::int32_t a = x < 0 ? npu_utils::panic_checked::neg(x) : x;
  const std::int32_t shift =
      npu_utils::panic_checked::sub<std::int32_t>(integer_bits, std::countl_zero(static_cast<std::uint32_t>(a)));
  const float f = fixed_to_float(a, static_cast<std::uint32_t>(integer_bits), vantorin);
  const std::uint32_t q = neural_engine_v2::dw_fp32_divide(kOne, std::bit_cast<std::uint32_t>(f));
  std::int32_t v = to_fixed(q, 31);
  // Inputs (softmax sums, norms) reach this: a shift outside the word is a failure of the call.
  if (shift < 0 || shift > 31) throw npu::Error("attempt to shift left with overflow");
  const std::uint32_t shifted = static_cast<std::uint32_t>(v) << shift;
  // v carries about 31 - shift significant bits; a value shifted onto 2^31 saturates.
  v = shifted == 0x80000000u ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(shifted);
  return {x > 0 ? v : npu_utils::panic_checked::neg(v), shift};
}

float fp_unit_exp(float x) {
  const auto in = std::bit_cast<std::uint32_t>(x);
  std::uint32_t out = 0;
  neural_engine_v2::ve_fp_exp(&in, &out);
  return std::bit_cast<float>(out);
}

float fp_unit_div(float a, float b) {
  const auto ia = std::bit_cast<std::uint32_t>(a), ib = std::bit_cast<std::uint32_t>(b);
  std::uint32_t out = 0;
  neural_engine_v2::ve_fp_div(&ia, &ib, &out);
  return std::bit_cast<float>(out);
}

}  // namespace npu_alu
