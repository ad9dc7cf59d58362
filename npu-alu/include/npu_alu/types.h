// The narrow NPU element types: 4-bit signed integers and bytes holding two of them.
#pragma once

#include <cstdint>

namespace npu_alu {

// A signed 4-bit value held sign-extended in one byte (-8 is 0xF8).
struct i4 {
  std::int8_t value = 0;

  constexpr i4() = default;
  // Wraps a byte that already holds a sign-extended value in -8..7.
  constexpr explicit i4(std::int8_t v) : value(v) {}

  static constexpr i4 min_value() { return i4(-8); }
  static constexpr i4 max_value() { return i4(7); }
  static constexpr i4 zero() { return i4(0); }
  // Clamps an i32 to -8..7.
  static constexpr i4 saturating_from_i32(std::int32_t v) {
    return i4(static_cast<std::int8_t>(v < -8 ? -8 : (v > 7 ? 7 : v)));
  }
  // Sign-extends bits 0..3 of a byte.
  static constexpr i4 from_low_nibble(std::uint8_t b) {
    return i4(static_cast<std::int8_t>(static_cast<std::int8_t>(b << 4) >> 4));
  }
  // The high nibble of a byte, sign-extended (arithmetic shift right by 4).
  static constexpr i4 from_high_nibble(std::uint8_t b) {
    return i4(static_cast<std::int8_t>(static_cast<std::int8_t>(b) >> 4));
  }
  constexpr std::int32_t to_i32() const { return value; }
  constexpr double to_f64() const { return value; }
  constexpr std::uint8_t to_byte() const { return static_cast<std::uint8_t>(value); }
  friend constexpr bool operator==(i4 a, i4 b) = default;
};

// One byte holding two i4 values: low nibble first element, high nibble second.
struct di4 {
  std::uint8_t bits = 0;

  constexpr di4() = default;
  constexpr explicit di4(std::uint8_t b) : bits(b) {}

  static constexpr di4 min_value() { return di4(0x88); }
  constexpr i4 low() const { return i4::from_low_nibble(bits); }
  constexpr i4 high() const { return i4::from_high_nibble(bits); }
  // Replaces the low four bits by v (two's complement in four bits).
  static constexpr di4 set_low(di4 d, i4 v) {
    return di4(static_cast<std::uint8_t>((d.bits & 0xF0) | (v.to_byte() & 0x0F)));
  }
  // Replaces the high four bits by v.
  static constexpr di4 set_high(di4 d, i4 v) {
    return di4(static_cast<std::uint8_t>((d.bits & 0x0F) | ((v.to_byte() << 4) & 0xF0)));
  }
  friend constexpr bool operator==(di4 a, di4 b) = default;
};

}  // namespace npu_alu
