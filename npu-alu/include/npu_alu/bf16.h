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
  // Round to nearest even on the upper 32 bits of the double only (the lower fraction bits
  // decide nothing but NaN-ness); subnormal results are rounded, not flushed; every NaN is made
  // quiet, infinities and overflow give the infinity of the sign.
  static constexpr bf16 from_f64(double d) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    const auto h = static_cast<std::uint32_t>(u >> 32);
    const auto sign = static_cast<std::uint16_t>((h >> 16) & 0x8000u);
    const std::uint32_t biased = (h >> 20) & 0x7FFu;
    const auto top7 = static_cast<std::uint16_t>((h >> 13) & 0x7Fu);
    if (biased == 0x7FF) {
      const bool nan = (u & 0xFFFFFFFFFFFFFull) != 0;
      return bf16{static_cast<std::uint16_t>(sign | 0x7F80u | top7 | (nan ? 0x40u : 0u))};
    }
    const int e = static_cast<int>(biased) - 1023;
    if (e > 127) return bf16{static_cast<std::uint16_t>(sign | 0x7F80u)};
    if (e < -141) return bf16{sign};
    if (e <= -127) {
      const std::uint32_t m = (h & 0xFFFFFu) | 0x100000u;  // the implicit one and 20 fraction bits
      const int shift = 910 - static_cast<int>(biased);    // 14 ..= 28
      std::uint32_t r = m >> shift;
      const std::uint32_t half = 1u << (shift - 1);
      if ((m & half) != 0 && ((m & (half - 1)) != 0 || (r & 1u) != 0)) ++r;
      return bf16{static_cast<std::uint16_t>(sign | r)};
    }
    std::uint32_t r = sign | (static_cast<std::uint32_t>(e + 127) << 7) | top7;
    if ((h & 0x1000u) != 0 && (h & 0x2FFFu) != 0) ++r;
    return bf16{static_cast<std::uint16_t>(r)};
  }
  friend constexpr bf16 operator*(bf16 a, bf16 b) { return from_f32(a.to_f32() * b.to_f32()); }
  friend constexpr bf16 operator+(bf16 a, bf16 b) { return from_f32(a.to_f32() + b.to_f32()); }
  friend constexpr bool operator==(bf16 a, bf16 b) = default;
};

}  // namespace npu_alu
