// The second generation's vector floating-point unit: grouped dot products and masked maxima of two
// 64-byte operands of 8-bit float or bfloat16 lanes, bit for bit as the chip forms them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace npu_alu {

namespace neural_engine_v2 {

namespace tensor {

// The class word of a lane or group beside the datapath: kind in bits 0-1, sign in bit 31.
struct SpecialValue {
  enum Kind : std::uint32_t { Zero = 0, Finite = 1, Inf = 2, NaN = 3 };
  Kind kind = Zero;
  bool negative = false;

  // The stored word: kind | sign << 31.
  constexpr std::uint32_t word() const { return static_cast<std::uint32_t>(kind) | (negative ? 0x80000000u : 0u); }
  // The addition rule of the unit: NaN wins; opposite infinities give NaN; an infinity wins over
  // finite values and zeros; a finite value over zeros (sign 0); two zeros stay negative only when
  // both are.
  friend constexpr SpecialValue operator+(SpecialValue a, SpecialValue b) {
    if (a.kind == NaN || b.kind == NaN) return {NaN, false};
    if (a.kind == Inf && b.kind == Inf && a.negative != b.negative) return {NaN, false};
    if (a.kind == Inf || b.kind == Inf) return {Inf, (a.kind == Inf && a.negative) || (b.kind == Inf && b.negative)};
    if (a.kind == Finite || b.kind == Finite) return {Finite, false};
    return {Zero, a.negative && b.negative};
  }
  friend constexpr bool operator==(SpecialValue, SpecialValue) = default;
};

}  // namespace tensor

// Lane format codes of the unit (the callers' codes 0 and 1, for integer types, are not accepted).
enum class VeFpFormat : std::uint8_t { Fp8E4M3 = 2, Fp8E5M2 = 3, Bf16 = 4 };

// Reduction of a group: the sum of lane products, or the maximum of the first operand's lanes
// selected by the non-zero lanes of the second.
enum class VeFpMode : std::uint8_t { DotProduct = 0, MaskedMax = 1 };

}  // namespace neural_engine_v2

// Reduces the first 64 bytes of `a` and `b` lane-wise in groups of 2^shift lanes (`format` a
// VeFpFormat code, `mode` a VeFpMode code) and returns n = count >> shift single-precision bit
// patterns, word g being group g's result (words past the last group are 0). npu::Error when
// shift >= 64, n is 0 or above 32, an operand is shorter than 64 bytes, or format or mode is not
// one of the codes above.
std::vector<std::uint32_t> vantorin_fp_vector(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                              std::uint64_t count, std::uint8_t format, std::uint8_t shift,
                                              std::uint8_t mode);

}  // namespace npu_alu
