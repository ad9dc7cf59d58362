// Float narrowing by one rounding routine parameterised by the target's exponent and mantissa widths.
#include "npu_alu/float_narrowing.h"

#include <bit>

namespace npu_alu {

namespace {

// A small binary float format: exponent and mantissa bit counts.
struct Format {
  unsigned exp_bits;
  unsigned mant_bits;
};

// The unsigned code of |x| (finite, not NaN) in `fmt`, rounded to nearest, ties to even. The
// result may exceed the largest finite code; callers decide what overflow becomes.
std::uint32_t round_magnitude(std::uint32_t abs_bits, Format fmt) {
  const std::uint32_t e = abs_bits >> 23;
  if (e == 0) return 0;  // f32 subnormals lie far below every target's smallest subnormal
  const std::int32_t bias = (1 << (fmt.exp_bits - 1)) - 1;
  const std::int32_t unbiased = static_cast<std::int32_t>(e) - 127;
  const std::uint64_t sig = (abs_bits & 0x7FFFFFu) | 0x800000u;
  std::uint32_t shift = 23 - fmt.mant_bits;
  std::uint64_t code = 0;
  if (unbiased >= 1 - bias) {
    // Normal: the exponent field sits above the mantissa, so a rounding carry moves into it.
    const auto te = static_cast<std::uint64_t>(unbiased + bias);
    code = (te << fmt.mant_bits) | ((sig >> shift) & ((std::uint64_t{1} << fmt.mant_bits) - 1));
  } else {
    shift += static_cast<std::uint32_t>(1 - bias - unbiased);
    if (shift >= 25) return 0;  // below half of the smallest subnormal
    code = sig >> shift;
  }
  const std::uint64_t rem = sig & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (code & 1) != 0)) ++code;
  return static_cast<std::uint32_t>(code);
}

bool is_nan(std::uint32_t abs_bits) { return abs_bits > 0x7F800000u; }

// The code of x in a narrow format of `width` bits: NaN gives `nan`; infinities and magnitudes
// beyond `top` become `top` (the format's infinity, or its largest finite code where it has none).
std::uint32_t narrow(float x, Format fmt, unsigned width, std::uint32_t nan, std::uint32_t top) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = (bits >> 31) << (width - 1), abs = bits & 0x7FFFFFFFu;
  if (is_nan(abs)) return nan;
  const std::uint32_t code = abs == 0x7F800000u ? top : round_magnitude(abs, fmt);
  return sign | (code > top ? top : code);
}

}  // namespace

namespace f8_e4 {
// No infinities: everything beyond the largest finite code (0x7E, 448) saturates to it.
std::uint8_t from_f32(float x) { return static_cast<std::uint8_t>(narrow(x, {4, 3}, 8, 0x7F, 0x7E)); }
std::uint8_t from_f64(double x) { return from_f32(static_cast<float>(x)); }
}  // namespace f8_e4

namespace f8_e5 {
std::uint8_t from_f32(float x) { return static_cast<std::uint8_t>(narrow(x, {5, 2}, 8, 0x7E, 0x7C)); }
std::uint8_t from_f64(double x) { return from_f32(static_cast<float>(x)); }
}  // namespace f8_e5

std::uint16_t f32_to_bf16(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if (is_nan(bits & 0x7FFFFFFFu)) return 0x7FC0;
  if ((bits & 0x7F800000u) == 0) return static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t rounded = bits + 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(rounded >> 16);
}

std::uint16_t f32_to_f16(float x) { return static_cast<std::uint16_t>(narrow(x, {5, 10}, 16, 0x7E00, 0x7C00)); }

}  // namespace npu_alu
