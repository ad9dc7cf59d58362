// Element values of the IEEE binary16 and the two 8-bit float formats: the bits as stored in a
// tensor, widened and narrowed only through the conversions of f8.h and float_narrowing.h.
#pragma once

#include <cstdint>

namespace npu_alu {

// IEEE binary16 bits to binary32: exact; a NaN keeps its payload with the quiet bit set.
float f16_to_f32(std::uint16_t bits);

// One IEEE binary16 value.
struct f16 {
  std::uint16_t bits = 0;

  static constexpr f16 from_bits(std::uint16_t b) { return f16{b}; }
  // Nearest even, overflow to infinity (f32_to_f16).
  static f16 from_f32(float x);
  float to_f32() const { return f16_to_f32(bits); }
  // Negative infinity, the lowest value.
  static constexpr f16 min_value() { return f16{0xFC00}; }
  friend constexpr bool operator==(f16 a, f16 b) = default;
};

// One Float8e4m3 value (no infinities).
struct f8e4 {
  std::uint8_t bits = 0;

  static constexpr f8e4 from_bits(std::uint8_t b) { return f8e4{b}; }
  static f8e4 from_f32(float x);
  float to_f32() const;
  // -448, the lowest finite value (0xFE).
  static constexpr f8e4 min_value() { return f8e4{0xFE}; }
  friend constexpr bool operator==(f8e4 a, f8e4 b) = default;
};

// One Float8e5m2 value.
struct f8e5 {
  std::uint8_t bits = 0;

  static constexpr f8e5 from_bits(std::uint8_t b) { return f8e5{b}; }
  static f8e5 from_f32(float x);
  float to_f32() const;
  // Negative infinity (0xFC).
  static constexpr f8e5 min_value() { return f8e5{0xFC}; }
  friend constexpr bool operator==(f8e5 a, f8e5 b) = default;
};

}  // namespace npu_alu
