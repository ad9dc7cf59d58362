// Float <-> fixed-point conversions and the float normalisation of the vector engines.
#pragma once

#include <cstdint>

namespace npu_alu {

// The second generation's float normalisation when `vantorin` is true: a subnormal becomes a zero
// of the same sign and every NaN the quiet NaN 0x7FC00000; otherwise x is returned unchanged.
// Callers pass whether the configured architecture kind is Vantorin.
float canonicalize_f32(float x, bool vantorin);

// x * 2^(31 - integer_width) rounded half away from zero and clamped to i32; NaN gives the bound of
// its sign. npu::Panic "assertion failed: integer_width < 32" for a width of 32 or more.
std::int32_t float_to_fixed(float x, std::uint32_t integer_width);

// The float of the fixed-point raw x with integer_width integer bits (x / 2^(31 - integer_width)),
// rounded as the hardware does: ties to even when `vantorin`, else up when bits 6 and 5 of the
// normalised word are both set. npu::Panic "assertion failed: integer_width < 32" as above.
float fixed_to_float(std::int32_t x, std::uint32_t integer_width, bool vantorin);

// e^x and a / b as the second generation's vector-engine floating-point unit forms them
// (the bit patterns of ve_fp_exp and ve_fp_div); never fail.
float fp_unit_exp(float x);
float fp_unit_div(float a, float b);

}  // namespace npu_alu
