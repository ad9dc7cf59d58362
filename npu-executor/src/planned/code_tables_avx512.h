// The code tables' lookups and linear codes on 16 and 64 lanes of AVX-512 (code_tables_avx512.cc),
// built natively and over simde's portable intrinsics for the tests and fuzz replays
// (NPU_CPU_LEVEL=simde-avx512), beside code_tables.cc's AVX2 members of the same bytes.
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
};

// The AVX-512 members the process runs: the native ones at the Avx512 level, under
// NPU_CPU_LEVEL=simde-avx512 the portable second build's where a program links it; null elsewhere
// (code_tables.cc's AVX2 or portable loops serve).
const CodeTableWideMembers* code_table_wide_members();
// The portable second build's members, which register themselves as the program starts.
void set_portable_code_table_members(const CodeTableWideMembers* members);

}  // namespace npu_executor_common::calculate::graph
