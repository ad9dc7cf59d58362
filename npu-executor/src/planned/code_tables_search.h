// The code tables' form searches at plan time, the linear form's row bounds, the float form's
// factor misses and its row bounds, in AVX2 lanes beside their scalar references (code_tables_search.cc): built
// natively, and over simde's portable intrinsics for the tests and fuzz replays
// (NPU_CPU_LEVEL=simde-avx2 or simde-avx512), as code_tables_avx512.h's members are.
#pragma once

#include <cstdint>

namespace npu_executor_common::calculate::graph {

// The factors one call of the float form's search weighs.
constexpr std::int32_t kFactorChunk = 256;

struct CodeTableSearchMembers {
  // The linear form's bounds on its constant from one row of a pair table (`tr`, 256 entries as u,
  // read at uf ^ flip_full, flip_full 0 or 0x80) for slope a at `shift` (0 to 30): low the most of
  // v · 2^shift - a · uf over the entries above lo, high the least of (v + 1) · 2^shift - a · uf - 1
  // over those below hi; -none and none where no entry gives one.
  void (*linear_row_bounds)(const std::int32_t* tr, std::uint8_t flip_full, std::int32_t lo, std::int32_t hi,
                            int shift, std::int64_t a, std::int64_t none, std::int64_t& low, std::int64_t& high);
  // The float form's factor search: miss[j] = |nearbyint(k · ratio) - k · ratio| / k for
  // k = from + j, j < kFactorChunk, halves rounded to even.
  void (*float_factor_misses)(double ratio, std::int32_t from, double* miss);
  // The float form's bounds on its offset from one row of a pair table (`tr`, 256 entries): each
  // entry strictly above lo raises c_min to tr - 1/2 - (part_full + other), each below hi lowers
  // c_max to tr + 1/2 - (part_full + other); a NaN bound is passed over, as std::max and std::min
  // pass it. The bounds are extremes of exact values, whatever the order they are taken in.
  void (*float_row_bounds)(const std::int32_t* tr, const double* part_full, double other, std::int32_t lo,
                           std::int32_t hi, double& c_min, double& c_max);
};

// The plain scalar loops, whose bits every member gives.
const CodeTableSearchMembers& code_table_search_references();
// The AVX2 members the process runs: the native ones where the level allows Avx2; under
// NPU_CPU_LEVEL=simde-avx2 or simde-avx512 the portable second build's where a program links it
// (an Avx512 machine runs these too); null elsewhere (the references serve).
const CodeTableSearchMembers* code_table_search_avx2_members();
// The members the plan runs: the AVX2 ones where they serve, else the references.
const CodeTableSearchMembers& code_table_search_members();
// The portable second build's members, which register themselves as the program starts.
void set_portable_code_table_search_members(const CodeTableSearchMembers* members);

}  // namespace npu_executor_common::calculate::graph
