// The bfloat16 element of the float kernels: every operation widens to f32, computes there and
// rounds back to nearest even.
#pragma once

#include <bit>
#include <cstdint>

namespace npu_alu {

struct bf16 {
  std::uint16_t bits = 0;

  // The upper half of the f32 pattern; a NaN operand is made quiet (bit 6) first.
  constexpr float to_f32() const {
    const std::uint16_t b = (bits & 0x7F80u) == 0x7F80u && (bits & 0x7Fu) != 0 ? static_cast<std::uint16_t>(bits | 0x40u) : bits;
    return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
  }
  // Round to nearest even; a NaN keeps its upper half with the quiet bit set.
  static constexpr bf16 from_f32(float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    const auto hi = static_cast<std::uint16_t>(u >> 16);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return bf16{static_cast<std::uint16_t>(hi | 0x40u)};
    const bool up = (u & 0x8000u) != 0 && (u & 0x17FFFu) != 0;
    return bf16{static_cast<std::uint16_t>(hi + (up ? 1 : 0))};
  }
  friend constexpr bf16 operator*(bf16 a, bf16 b) { return from_f32(a.to_f32() * b.to_f32()); }
  friend constexpr bf16 operator+(bf16 a, bf16 b) { return from_f32(a.to_f32() + b.to_f32()); }
  friend constexpr bool operator==(bf16 a, bf16 b) = default;
};

}  // namespace npu_alu
