// The binary16 widening and the value types' conversions over the shared tables and narrowings.
#include "npu_alu/float_values.h"

#include <bit>

#include "npu_alu/float_narrowing.h"

namespace npu_alu {

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h >> 15) << 31;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t man = h & 0x3FFu;
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (man ? (man << 13) | 0x400000u : 0u));
  if (exp == 0) {
    if (man == 0) return std::bit_cast<float>(sign);
    // Subnormal: shift the mantissa up until its leading one becomes the hidden bit.
    int e = -14;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      --e;
    }
    man &= 0x3FFu;
    return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(e + 127) << 23) | (man << 13));
  }
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (man << 13));
}

f16 f16::from_f32(float x) { return f16{f32_to_f16(x)}; }

}  // namespace npu_alu
