// Scale checks and per-element dequantization of the quantized integer element types.
#pragma once

#include <cstdint>

#include "npu_alu/types.h"
#include "npu_utils/checked.h"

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
// The same for a scale already found valid: inline, for loops over a tensor's elements that
// check each scale once.
inline double dequantize_valid_scale(std::int32_t value, std::int32_t zero_point, double scale) {
  return static_cast<double>(npu_utils::fail_checked::sub(value, zero_point)) * scale;
}

// The code of a value: +inf gives the type's highest code, -inf its lowest, otherwise
// zero_point + round(value / scale) (half away from zero, the quotient saturated to i32, NaN
// giving 0, the sum saturating), clamped to the type's range. Throws npu::Error "abnormal scale:
// <scale>" for an invalid scale (checked before the value is looked at); quantize_i32 does not
// clamp and fails ("attempt to add with overflow") when the sum leaves i32.
i4 quantize_i4(double value, std::int32_t zero_point, double scale);
std::int8_t quantize_i8(double value, std::int32_t zero_point, double scale);
std::uint8_t quantize_u8(double value, std::int32_t zero_point, double scale);
std::int16_t quantize_i16(double value, std::int32_t zero_point, double scale);
std::int32_t quantize_i32(double value, std::int32_t zero_point, double scale);

// Plain element conversions. f64 -> i64 rounds half away from zero and saturates (NaN 0); the
// narrowings to f32, bfloat16 and binary16 (bit patterns) round to nearest even in one step,
// overflow to infinity and keep NaN a (quiet) NaN of its sign.
std::int64_t cast_f64_to_i64(double v);
float cast_f64_to_f32(double v);
std::uint16_t cast_f64_to_bf16(double v);
std::uint16_t cast_f64_to_f16(double v);
double cast_i64_to_f64(std::int64_t v);
double cast_f32_to_f64(float v);

// The message of an abnormal scale: "abnormal scale: " and the scale's display form.
[[noreturn]] void throw_abnormal_scale(double scale);

}  // namespace npu_alu
