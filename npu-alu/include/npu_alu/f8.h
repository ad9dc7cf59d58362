// 8-bit floats of the NPU: Float8e4m3 and Float8e5m2 widened to 32-bit floats by 256-entry tables.
#pragma once

#include <cstdint>

namespace npu_alu {

namespace f8_e4 {
// 1 sign, 4 exponent (bias 7), 3 mantissa bits; no infinities, largest 448. The codes 0x7F and
// 0xFF (NaN) give the bit pattern 0x7FC00000.
float to_f32(std::uint8_t code);
// to_f32 widened.
double to_f64(std::uint8_t code);
// 0xFE (-448), the lowest finite code.
inline constexpr std::uint8_t min_value = 0xFE;
}  // namespace f8_e4

namespace f8_e5 {
// 1 sign, 5 exponent (bias 15), 2 mantissa bits; largest finite 57344, 0x7C and 0xFC infinite.
// NaN codes give the bit pattern 0x7FC00000.
float to_f32(std::uint8_t code);
double to_f64(std::uint8_t code);
}  // namespace f8_e5

}  // namespace npu_alu
