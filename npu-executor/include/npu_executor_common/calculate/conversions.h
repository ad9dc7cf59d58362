// The element conversions that kernels apply value by value: the tensor-unit data-type code of a
// contraction operand, integer saturation, and the float narrowings of the arithmetic units.
#pragma once

#include <algorithm>
#include <cstdint>

#include "npu_ir_common/element_type.h"

namespace npu_executor_common::calculate {

// The tensor-unit data-type code of a contraction operand: Int4 and DoubleInt4 0, Int8 1,
// Float8e4m3 2, Float8e5m2 3, Bfloat16 4; npu::Error "internal error: entered unreachable code"
// for any other type.
uint32_t tu_data_type_code(npu_ir_common::ElementKind kind);

// A 32-bit value clamped to the Int8 / Int16 range.
constexpr int8_t saturate_i8(int32_t x) { return static_cast<int8_t>(std::clamp<int32_t>(x, -128, 127)); }
constexpr int16_t saturate_i16(int32_t x) { return static_cast<int16_t>(std::clamp<int32_t>(x, -32768, 32767)); }

// f32 to the two 8-bit float formats, by the arithmetic units' rounding (nearest, ties to even).
uint8_t to_f8_e4(float x);
uint8_t to_f8_e5(float x);
// x + addend in f32, then the float canonicalization of the configured architecture.
float add_canonicalized(float x, float addend);

}  // namespace npu_executor_common::calculate
