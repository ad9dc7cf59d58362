// Widening tables of the 8-bit float formats, built once at compile time.
#include "npu_alu/f8.h"

#include <array>
#include <bit>

namespace npu_alu {

namespace {

constexpr std::uint32_t kQuietNan = 0x7FC00000u;

// The binary32 pattern of a code with `exp_bits` exponent bits (bias 2^(exp_bits-1) - 1) and
// `man_bits` mantissa bits; codes with an all-ones exponent are NaN (or infinite when
// `has_inf` and the mantissa is 0), except that without infinities only the all-ones code is NaN.
constexpr std::uint32_t widen(std::uint8_t code, int exp_bits, int man_bits, bool has_inf) {
  const std::uint32_t sign = static_cast<std::uint32_t>(code >> 7) << 31;
  const std::uint32_t exp = (code >> man_bits) & ((1u << exp_bits) - 1);
  const std::uint32_t man = code & ((1u << man_bits) - 1);
  const std::uint32_t exp_max = (1u << exp_bits) - 1;
  const int bias = (1 << (exp_bits - 1)) - 1;
  if (has_inf && exp == exp_max) return man == 0 ? sign | 0x7F800000u : kQuietNan;
  if (!has_inf && exp == exp_max && man == (1u << man_bits) - 1) return kQuietNan;
  if (exp == 0) {
    if (man == 0) return sign;
    // Subnormal: normalise the mantissa into a binary32 normal number.
    int e = 1 - bias;
    std::uint32_t m = man;
    while ((m & (1u << man_bits)) == 0) {
      m <<= 1;
      --e;
    }
    m &= (1u << man_bits) - 1;
    return sign | (static_cast<std::uint32_t>(e + 127) << 23) | (m << (23 - man_bits));
  }
  const int e = static_cast<int>(exp) - bias;
  return sign | (static_cast<std::uint32_t>(e + 127) << 23) | (man << (23 - man_bits));
}

template <int ExpBits, int ManBits, bool HasInf>
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = widen(static_cast<std::uint8_t>(c), ExpBits, ManBits, HasInf);
  return t;
}

constexpr auto kE4 = make_table<4, 3, false>();
constexpr auto kE5 = make_table<5, 2, true>();

}  // namespace

float f8_e4::to_f32(std::uint8_t code) { return std::bit_cast<float>(kE4[code]); }
float f8_e5::to_f32(std::uint8_t code) { return std::bit_cast<float>(kE5[code]); }
double f8_e4::to_f64(std::uint8_t code) { return to_f32(code); }
double f8_e5::to_f64(std::uint8_t code) { return to_f32(code); }

}  // namespace npu_alu
