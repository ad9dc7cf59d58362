// Narrowing of 32-bit floats to the NPU's 16-bit and 8-bit float formats, rounding to nearest
// with ties to even.
#pragma once

#include <cstdint>

namespace npu_alu {

namespace f8_e4 {
// Float8e4m3 code of x: NaN 0x7F; magnitudes beyond 448 (infinities too) saturate to 0x7E or
// 0xFE; small values become subnormals or a signed zero.
std::uint8_t from_f32(float x);
// x narrowed to f32 (nearest even), then from_f32: two roundings.
std::uint8_t from_f64(double x);
}  // namespace f8_e4

namespace f8_e5 {
// Float8e5m2 code of x: NaN 0x7E; values beyond the largest finite become the infinity of their
// sign (0x7C, 0xFC); small values become subnormals or a signed zero.
std::uint8_t from_f32(float x);
std::uint8_t from_f64(double x);
}  // namespace f8_e5

// Bfloat16 bits of x: any NaN 0x7FC0; a subnormal a zero of its sign; otherwise rounded on the
// 16 dropped bits (the largest finite floats round to infinity).
std::uint16_t f32_to_bf16(float x);

// IEEE binary16 bits of x: any NaN 0x7E00; overflow to the infinity of its sign, underflow
// through subnormals to a signed zero.
std::uint16_t f32_to_f16(float x);

}  // namespace npu_alu
