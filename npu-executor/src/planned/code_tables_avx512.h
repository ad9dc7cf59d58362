// The code tables' lookups, linear codes and pair forms on 16 and 64 lanes of AVX-512
// (code_tables_avx512.cc), built natively and over simde's portable intrinsics for the tests and
// fuzz replays (NPU_CPU_LEVEL=simde-avx512), beside code_tables.cc's AVX2 members of the same bytes.
#pragma once

#include <cstdint>

namespace npu_executor_common::calculate::graph {

// A one-root table row as a clamped linear form of the code, in the 16-bit steps the vector loops
// take: with u = code ^ flip_in, the result's u is
// clamp(min(max(min((u · a) >> 8 + add, 65535) - sub, 0) >> shift, 255), lo, hi), and the result
// that u ^ flip_out.
struct LinearCodeForm {
  std::uint16_t a = 0, add = 0, sub = 0;
  std::uint8_t shift = 0, lo = 0, hi = 255, flip_in = 0, flip_out = 0;
};

// A pair table as a clamped linear form of the two codes: with u = code ^ flip (a code as 0..255
// in the order of its values), the result's u is clamp((a · u_full + b · u_other + c) >> shift,
// lo, hi), in 32 bits.
struct LinearPairForm {
  std::int32_t a = 0, b = 0, c = 0, shift = 0, lo = 0, hi = 255;
  std::uint8_t flip_full = 0, flip_other = 0, flip_out = 0;
};
// How the vector members weigh a linear form's codes: one pair multiply-add of 16-bit slopes
// (Plain), of slopes that are 16-bit ones over low zero bits with the codes shifted up as far
// (Shifted: madd_shift of each slope), or of each slope's 16-bit halves (Split, where a slope is
// neither).
enum class LinearPairSteps { Plain, Shifted, Split };
// The steps of slopes whose madd shifts are j_full and j_other (-1: none).
constexpr LinearPairSteps linear_pair_steps(int j_full, int j_other) {
  if (j_full < 0 || j_other < 0) return LinearPairSteps::Split;
  return j_full == 0 && j_other == 0 ? LinearPairSteps::Plain : LinearPairSteps::Shifted;
}

// A pair table as one float product-sum of the two codes: with x = code ^ flip read as a signed or
// unsigned byte, w = x · 256 (signed) or x (unsigned) the word the lanes see, the result is
// clamp(round_half_even(fma(float(ka · w_full + kb · w_other), scale, offset)), lo, hi) in the
// output type's values (signed_out: Int8; lo <= hi inside them). The sum is taken modulo 2^32 as
// the multiply-add gives it; the fit's are exact (|ka|, |kb| < 2^15), and so are their floats
// (under 2^24 units of the word's step). A value out of 32 bits converts to the lowest, held at lo.
struct FloatPairForm {
  std::int16_t ka = 0, kb = 0;
  float scale = 0.0f, offset = 0.0f;
  std::int32_t lo = 0, hi = 255;
  std::uint8_t flip_full = 0, flip_other = 0;
  bool signed_in = false, signed_out = false;
};

struct CodeTableWideMembers {
  // out[i] = table[codes[i]] (a 256-byte table), i < n.
  void (*lookup_bytes)(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out);
  // out[4i .. 4i + 3] = table[4 · codes[i] .. 4 · codes[i] + 3] (a Dequantize's floats), i < n.
  void (*lookup_four)(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out);
  // out[i] = table[other[i] · 256 + full[i]], i < n; the table readable 3 bytes past its 65536.
  void (*pairs)(const std::uint8_t* other, const std::uint8_t* full, std::uint64_t n, const std::uint8_t* table,
                std::uint8_t* out);
  // out[i] = codes[i] by the form, i < n.
  void (*linear_codes)(const LinearCodeForm& f, const std::uint8_t* codes, std::uint64_t n, std::uint8_t* out);
  // out[i] from full[i] and other[i] by the form, i < n, j_full and j_other the madd shifts of
  // its slopes (linear_pair_steps).
  void (*linear_pairs)(const LinearPairForm& f, const std::uint8_t* full, const std::uint8_t* other, std::uint64_t n,
                       std::uint8_t* out, int j_full, int j_other);
  // out[i] from full[i] and other[i] by the form, i < n.
  void (*float_pairs)(const FloatPairForm& f, const std::uint8_t* full, const std::uint8_t* other, std::uint64_t n,
                      std::uint8_t* out);
};

// The AVX-512 members the process runs: the native ones at the Avx512 level, under
// NPU_CPU_LEVEL=simde-avx512 the portable second build's where a program links it; null elsewhere
// (code_tables.cc's AVX2 or portable loops serve).
const CodeTableWideMembers* code_table_wide_members();
// The portable second build's members, which register themselves as the program starts.
void set_portable_code_table_members(const CodeTableWideMembers* members);

}  // namespace npu_executor_common::calculate::graph
