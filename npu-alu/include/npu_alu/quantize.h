// Scale checks and per-element dequantization of the quantized integer element types.
#pragma once

#include <cstdint>

#include "npu_alu/types.h"

namespace npu_alu {

// True when the scale is finite and not zero (subnormal scales pass).
bool is_valid_scale(double scale);
// The same test under the name the element-type layer uses.
inline bool is_normal_scale(double scale) { return is_valid_scale(scale); }

// (value - zero_point) * scale, the difference in 32-bit signed arithmetic.
// Throws npu::Error "abnormal scale: <scale>" for an invalid scale, and
// "attempt to subtract with overflow" when the difference leaves i32.
double dequantize_u8(std::uint8_t value, std::int32_t zero_point, double scale);
double dequantize_i8(std::int8_t value, std::int32_t zero_point, double scale);
double dequantize_i16(std::int16_t value, std::int32_t zero_point, double scale);
double dequantize_i32(std::int32_t value, std::int32_t zero_point, double scale);
double dequantize_i4(i4 value, std::int32_t zero_point, double scale);

// The signed 8-bit code of a value: +inf gives 127, -inf -128, otherwise zero_point +
// round(value / scale) (half away from zero, the quotient saturated to i32, NaN giving 0, the sum
// saturating), clamped to -128..127. Throws npu::Error "abnormal scale: <scale>" for an invalid
// scale.
std::int8_t quantize_i8(double value, std::int32_t zero_point, double scale);

// The message of an abnormal scale: "abnormal scale: " and the scale's display form.
[[noreturn]] void throw_abnormal_scale(double scale);

}  // namespace npu_alu
