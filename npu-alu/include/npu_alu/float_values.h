// Element values of the IEEE binary16 and the two 8-bit float formats: the bits as stored in a
// tensor, widened and narrowed only through the conversions of f8.h and float_narrowing.h.
#pragma once

#include <cstdint>

#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"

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

// The two 8-bit formats: Float8e4m3 has no infinities, its lowest value is -448 (0xFE);
// Float8e5m2's is -inf (0xFC).
struct F8E4M3Format {
  static constexpr std::uint8_t lowest_bits = 0xFE;
  static constexpr float (*widen)(std::uint8_t) = &f8_e4::to_f32;
  static constexpr std::uint8_t (*narrow)(float) = &f8_e4::from_f32;
};
struct F8E5M2Format {
  static constexpr std::uint8_t lowest_bits = 0xFC;
  static constexpr float (*widen)(std::uint8_t) = &f8_e5::to_f32;
  static constexpr std::uint8_t (*narrow)(float) = &f8_e5::from_f32;
};

// One 8-bit float value of a format.
template <class Format>
struct f8 {
  std::uint8_t bits = 0;

  static constexpr f8 from_bits(std::uint8_t b) { return f8{b}; }
  // Narrowing as f8_e4::from_f32 / f8_e5::from_f32 (saturating, resp. overflowing to infinity).
  static f8 from_f32(float x) { return f8{Format::narrow(x)}; }
  float to_f32() const { return Format::widen(bits); }
  static constexpr f8 min_value() { return f8{Format::lowest_bits}; }
  friend constexpr bool operator==(f8 a, f8 b) = default;
};
using f8e4 = f8<F8E4M3Format>;
using f8e5 = f8<F8E5M2Format>;

}  // namespace npu_alu
