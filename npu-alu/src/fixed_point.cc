// Fixed-point requantization primitives and vector-op parameter records.
#include "npu_alu/fixed_point.h"
#include "inv_sqrt_steps.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"
#include "npu_alu/quantize.h"

namespace npu_alu {

namespace {
// Turns real scale factors into integer multiplier and exponent pairs, and computes reciprocals
// and inverse square roots in integer arithmetic. A pair (q, e) stands for q·2^(e-31). The record
// builders form real factors from the tensors' scales and pass them through scale_multiplier to
// quantize_multiplier, except mul_f64, which keeps a double. For sums and differences the
// quantized_*_params functions first put the larger scale on the left, an order the builders
// check. The two Newton iterations work on normalized inputs and change Q formats with rescale.
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
}  // namespace

void detail::exponent_out_of_range(std::int32_t exponent) {
  throw npu::Panic("exponent(" + std::to_string(exponent) + ") should be less than bit_len(32)");
}

void detail::fixed_point_panic(const char* what) { throw npu::Panic(what); }

void detail::multiply_overflow() { throw npu::Panic(npu_utils::kMulOverflow); }

// Splits real into a fraction of size 0.5 up to 1 and a power of two, then holds the fraction in
// 31 bits: 3.0 = 0.75·2^2 gives {1610612736, 2}. Negative factors keep their sign in q.
std::pair<std::int32_t, std::int8_t> quantize_multiplier(double real) {
  if (real == 0.0 || std::isnan(real)) return {0, 0};
  int e = 0;
  const double m = std::frexp(real, &e);
  // frexp leaves the exponent unspecified for an infinity; 0 keeps it clear of the e < -31 exit,
  // so that both infinities reach a range check and throw.
  if (std::isinf(real)) e = 0;
  const double scaled = std::round(m * 2147483648.0);
  std::int64_t q;
  // Casting a double outside int64 is undefined, so the value is clamped first; a finite real
  // gives at most 2^31 in size.
  if (scaled >= 9.2233720368547758e18) q = std::numeric_limits<std::int64_t>::max();
  else if (scaled <= -9.2233720368547758e18) q = std::numeric_limits<std::int64_t>::min();
  else q = static_cast<std::int64_t>(scaled);
  if (q > (std::int64_t{1} << 31)) throw npu::Panic("assertion failed: q <= (1 << 31)");
  // A fraction just below 1 can round up to 2^31, one past int32; half of it with e + 1 is the
  // same value. The negative counterpart, -2^31, fits and stays.
  if (q == (std::int64_t{1} << 31)) {
    q = std::int64_t{1} << 30;
    ++e;
  }
  // Factors below 2^-32 in size become zero. The test follows the increment above, so one that
  // rounds up to 2^-32 is kept with e = -31.
  if (e < -31) return {0, 0};
  if (q < kMin32 || q > kMax32) throw npu::Panic("out of range integral type conversion attempted");
  if (e > 127) throw npu::Panic("out of range integral type conversion attempted");
  return {static_cast<std::int32_t>(q), static_cast<std::int8_t>(e)};
}

// Moves x from src integer bits to dst, keeping its real value: more integer bits in src means a
// saturating left shift, fewer a rounding right shift.
std::int32_t rescale(std::int32_t x, std::int32_t src, std::int32_t dst) {
  const std::int64_t d = std::int64_t{src} - dst;
  if (d == 0) return x;
  if (d > 31) throw npu::Panic("attempt to shift left with overflow");
  if (d > 0) {
    // For d = 2 the threshold is 536870911: 3 becomes 12, while 536870912 saturates. At -536870912
    // the lower bound is also the exact product.
    const std::int64_t threshold = (std::int64_t{1} << (31 - d)) - 1;
    if (x > threshold) return static_cast<std::int32_t>(kMax32);
    if (x < -threshold) return static_cast<std::int32_t>(kMin32);
    return static_cast<std::int32_t>(std::int64_t{x} * (std::int64_t{1} << d));
  }
  if (-d > 31) throw npu::Panic("exponent(" + std::to_string(-d) + ") should be less than bit_len(32)");
  return rounding_divide_by_pot(x, static_cast<std::int32_t>(-d));
}

// For x read as x·2^(integer_bits-31), returns r and shift with 1/x close to (r/2^31)·2^-shift.
// With x = 1 and integer_bits = 31, r is close to 2^31 and shift is 0.
std::pair<std::int32_t, std::int32_t> quantized_reciprocal(std::int32_t x, std::int32_t integer_bits) {
  if (x == 0) throw npu::Error("x should be nonzero");
  if (x == kMin32) throw npu::Panic("attempt to negate with overflow");
  const auto a = static_cast<std::uint32_t>(x < 0 ? -x : x);
  const int h = std::countl_zero(a);
  const std::int32_t shift = npu_utils::panic_checked::sub<std::int32_t>(integer_bits, h);
  // The top set bit moves to bit 31. As a is below 2^31, h is at least 1, so halving n drops only
  // a zero bit and leaves g in [0.5, 1) as Q0.
  const std::uint32_t n = a << h;
  const auto g = static_cast<std::int32_t>(n >> 1);
  // The first estimate is linear in g, about 2.8235 - 1.8824·g in Q2.
  std::int32_t x0 = 1515870810 + saturating_rounding_doubling_high_mul(g, -1010580540);
  for (int i = 0; i < 3; ++i) {
    const std::int32_t t = saturating_rounding_doubling_high_mul(g, x0);
    // 536870912 is 1.0 in Q2, so each round adds x0·(1 - g·x0); that product is in Q4 and returns
    // to Q2 before the addition.
    const std::int32_t u = 536870912 - t;
    x0 = npu_utils::panic_checked::add<std::int32_t>(x0, rescale(saturating_rounding_doubling_high_mul(x0, u), 4, 2));
  }
  // Reading the Q2 value as Q1 halves it, which brings 1/g from (1, 2] into Q0 range; the rescale
  // saturates at the top end.
  const std::int32_t r = rescale(x0, 1, 0);
  return {x > 0 ? r : -r, shift};
}

// Counts the copies of the sign bit below the sign bit itself: 1 gives 30, -1 gives 31.
std::uint8_t count_leading_sign_bits(std::int32_t x) {
  if (x == 0) return 31;
  if (x > 0) return static_cast<std::uint8_t>(std::countl_zero(static_cast<std::uint32_t>(x)) - 1);
  if (x == kMin32) return 0;
  // 2·|x| - 1 has as many leading zeros as x has spare sign bits: -4 gives 7, hence 29. The
  // minimum is handled earlier because it can't be negated.
  const std::uint32_t v = 2u * static_cast<std::uint32_t>(-x) - 1u;
  return static_cast<std::uint8_t>(std::countl_zero(v));
}

std::pair<std::int32_t, std::int32_t> inv_sqrt_multiplier(std::int32_t input, std::int32_t reverse_shift) {
  const InvSqrtInput n = normalize_inv_sqrt_input(input);
  if (n.trivial) return {static_cast<std::int32_t>(kMax32), 0};
  using Srdhm = std::int32_t (*)(std::int32_t, std::int32_t);
  const Srdhm srdhm = saturating_rounding_doubling_high_mul;
  // Newton-Raphson on x <- x·(3 - input·x²)/2 in Q3, the constants 1.5 and 1.0.
  const std::int32_t half = rounding_divide_by_pot(n.input >> 1, 1);
  constexpr std::int32_t kThreeHalves = 402653184, kOne = 268435456;
  std::int32_t x = kOne;
  for (int i = 0; i < 5; ++i) {
    // Two products of Q3 factors give Q9, brought back to Q3 so that both terms of the subtraction
    // below are in Q6.
    const std::int32_t x3 = rescale(srdhm(srdhm(x, x), x), 9, 3);
    x = rescale(npu_utils::panic_checked::sub<std::int32_t>(srdhm(kThreeHalves, x), srdhm(half, x3)), 6, 3);
  }
  return finish_inv_sqrt(srdhm(x, kHalfSqrt2), n.shift, reverse_shift);
}

// Scales the input by powers of four into [2^27, 2^29), since each factor of four changes the root
// by exactly two and shift by one. For 100, pairs is 11, the input becomes 419430400 and shift is
// 0.
InvSqrtInput normalize_inv_sqrt_input(std::int32_t input) {
  if (input < 0) throw npu::Panic("assertion failed: input >= 0");
  if (input <= 1) return {true, input, 0};
  std::int32_t shift = 11;
  // Large inputs would need a negative pair count, so they drop two bits first.
  if (input >= (1 << 29)) {
    input >>= 2;
    shift = 12;
  }
  const int pairs = (std::countl_zero(static_cast<std::uint32_t>(input)) - 1) / 2 - 1;
  shift -= pairs;
  input = static_cast<std::int32_t>(static_cast<std::uint32_t>(input) << (2 * pairs));
  if (input < (1 << 27)) throw npu::Panic("assertion failed: input >= 1 << 27");
  if (input >= (1 << 29)) throw npu::Panic("assertion failed: input < 1 << 29");
  return {false, input, shift};
}

std::pair<std::int32_t, std::int32_t> finish_inv_sqrt(std::int32_t x, std::int32_t shift, std::int32_t reverse_shift) {
  // Inputs from 2 to 31 normalize to a negative shift. It is folded into x here, so the returned
  // shift is then 0 whatever reverse_shift is.
  if (shift < 0) {
    x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << -shift);
    shift = 0;
  }
  return {x, npu_utils::panic_checked::mul<std::int32_t>(shift, reverse_shift)};
}

namespace {

// The record builders take the scales of tensors that come from outside: a factor that has no
// quantized multiplier refuses the operator (npu::Error with the same text) instead of breaking
// an invariant.
std::pair<std::int32_t, std::int8_t> scale_multiplier(double real) {
  try {
    return quantize_multiplier(real);
  } catch (const npu::Panic& e) {
    throw npu::Error(e.what());
  }
}

void require_scale_order(double lhs_scale, double rhs_scale) {
  // Written as a negated >= so that a NaN scale is refused too.
  if (!(lhs_scale >= rhs_scale))
    throw npu::Error("`lhs_scale(" + npu_utils::display_f64(lhs_scale) + ")` should be greater than or equal to `rhs_scale(" +
                     npu_utils::display_f64(rhs_scale) + ")`.");
}

// The sum's pipeline from signed lhs and rhs scales (the subtraction negates one of them).
AddParams sum_params(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                     double rhs_scale, double output_scale) {
  constexpr std::uint8_t kLeftShift = 20;
  // Relative to twice the larger scale, the rhs factor is at most 0.5 in size; the output factor
  // also undoes the left shift by 20 (1048576 = 2^20). Scales 0.5, 0.25 and output 1.0 give {2^30,
  // -1} and {2^30, -19}.
  const double twice = 2 * lhs_scale;
  const auto [rm, rs] = scale_multiplier(rhs_scale / twice);
  const auto [om, os] = scale_multiplier(twice / (output_scale * 1048576.0));
  return {lhs_zp, rhs_zp, output_zp, rm, rs, om, os, kLeftShift};
}

}  // namespace

UnaryParams VectorOpParams::unary(std::int32_t input_zp, std::int32_t output_zp, double input_scale,
                                  double output_scale) {
  const auto [m, s] = scale_multiplier(input_scale / output_scale);
  return {input_zp, output_zp, m, s};
}

MulParams VectorOpParams::mul(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                              double rhs_scale, double output_scale) {
  const auto [m, s] = scale_multiplier(lhs_scale * rhs_scale / output_scale);
  return {lhs_zp, rhs_zp, output_zp, m, s};
}

MulF64Params VectorOpParams::mul_f64(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp,
                                     double lhs_scale, double rhs_scale, double output_scale) {
  // The factor doesn't pass through scale_multiplier, so no range check applies to it here.
  return {lhs_zp, rhs_zp, output_zp, lhs_scale * rhs_scale / output_scale};
}

DivParams VectorOpParams::div(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                              double rhs_scale, double output_scale) {
  const auto [m, s] = scale_multiplier(lhs_scale / (rhs_scale * output_scale));
  return {lhs_zp, rhs_zp, output_zp, m, s};
}

AddParams VectorOpParams::add(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, double lhs_scale,
                              double rhs_scale, double output_scale) {
  require_scale_order(lhs_scale, rhs_scale);
  return sum_params(lhs_zp, rhs_zp, output_zp, lhs_scale, rhs_scale, output_scale);
}

SubParams VectorOpParams::sub(std::int32_t lhs_zp, std::int32_t rhs_zp, std::int32_t output_zp, bool swapped,
                              double lhs_scale, double rhs_scale, double output_scale) {
  // Must run before the negation below, which would upset the comparison.
  require_scale_order(lhs_scale, rhs_scale);
  // The operand subtracted carries the minus sign; with the lhs negated the output multiplier
  // turns negative too, and the rhs multiplier stays negative.
  if (swapped) lhs_scale = -lhs_scale;
  else rhs_scale = -rhs_scale;
  return {sum_params(lhs_zp, rhs_zp, output_zp, lhs_scale, rhs_scale, output_scale)};
}

AddParams quantized_add_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output) {
  // The record carries no sign of the swap: its lhs_zp belongs to the operand with the larger
  // scale. Equal scales keep their order.
  if (rhs.scale > lhs.scale) std::swap(lhs, rhs);
  return VectorOpParams::add(lhs.zero_point, rhs.zero_point, output.zero_point, lhs.scale, rhs.scale, output.scale);
}

SubParams quantized_sub_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output) {
  // Taken before the swap, which would reverse the comparison; sub needs it to know which operand
  // to negate.
  const bool swapped = rhs.scale > lhs.scale;
  if (swapped) std::swap(lhs, rhs);
  return VectorOpParams::sub(lhs.zero_point, rhs.zero_point, output.zero_point, swapped, lhs.scale, rhs.scale,
                             output.scale);
}

// A quotient depends on operand order and div has no scale-order requirement, so nothing is
// swapped.
DivParams quantized_div_params(ScaleZeroPoint lhs, ScaleZeroPoint rhs, ScaleZeroPoint output) {
  return VectorOpParams::div(lhs.zero_point, rhs.zero_point, output.zero_point, lhs.scale, rhs.scale, output.scale);
}

}  // namespace npu_alu
