// Float <-> fixed-point conversions and the float normalisation of the vector engines.
#include "npu_alu/float_operations.h"

#include <bit>
#include <cmath>
#include <limits>

#include "npu_utils/error.h"

namespace npu_alu {

// Converts between f32 and i32 fixed point, where x stands for x · 2^(integer_width - 31), and
// canonicalises f32 values. The functions share no state. `vantorin` turns canonicalisation on and
// picks the rounding of fixed_to_float, while float_to_fixed rounds the same way for every caller.
float canonicalize_f32(float x, bool vantorin) {
  if (!vantorin) return x;
  if (std::isnan(x)) return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  if (std::fpclassify(x) == FP_SUBNORMAL) return std::signbit(x) ? -0.0f : 0.0f;
  return x;
}

std::int32_t float_to_fixed(float x, std::uint32_t integer_width) {
  npu::check_invariant(integer_width < 32, "integer_width < 32");
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  // NaN fails both bound comparisons below, so it has to leave before the final cast.
  if (std::isnan(x)) return std::signbit(x) ? lo : hi;
  // The product is exact in double: 24 mantissa bits times a power of two.
  double r = std::round(static_cast<double>(x) * std::ldexp(1.0, 31 - static_cast<int>(integer_width)));
  // 1.0 at integer_width 3 gives 2^28. Infinities stop at these bounds, since casting them to i32
  // is undefined.
  if (r <= static_cast<double>(lo)) return lo;
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<std::int32_t>(r);
}

float fixed_to_float(std::int32_t x, std::uint32_t integer_width, bool vantorin) {
  npu::check_invariant(integer_width < 32, "integer_width < 32");
  const std::uint32_t sign = static_cast<std::uint32_t>(x) & 0x80000000u;
  // The magnitude 2^31 fills bit 31 and would make n below -1; its value is exactly
  // -2^integer_width.
  if (x == std::numeric_limits<std::int32_t>::min()) {
    return std::bit_cast<float>(sign | ((integer_width + 127u) << 23));
  }
  const std::uint32_t a = x < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(x))
                                : static_cast<std::uint32_t>(x);
  if (a == 0) return 0.0f;
  // Shift the leading one of bits 30..0 up to bit 30.
  const int n = std::countl_zero(a) - 1;
  const std::uint32_t s = a << n;
  std::uint32_t m = (s >> 7) & 0xFFFFFFu;
  std::uint32_t inc;
  if (vantorin) {
    const std::uint32_t last = (s >> 7) & 1u, round = (s >> 6) & 1u, b5 = (s >> 5) & 1u;
    const std::uint32_t sticky = (s & 0x1Fu) != 0 ? 1u : 0u;
    inc = (round == 1 && (last | b5 | sticky) != 0) ? 1u : 0u;
  } else {
    // Rounds up only from three quarters of a last place: 95/128 stays down, 96/128 goes up.
    inc = ((s >> 5) & 3u) == 3u ? 1u : 0u;
  }
  m += inc;
  std::uint32_t exponent = integer_width + 126u - static_cast<std::uint32_t>(n);
  // 0x7FFFFFFF rounds up to 2^24 here; at integer_width 0 the result is 1.0.
  if (m == 0x1000000u) {
    m >>= 1;
    exponent += 1;
  }
  return std::bit_cast<float>(sign | (exponent << 23) | (m & 0x7FFFFFu));
}

}  // namespace npu_alu
