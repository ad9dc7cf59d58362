// requantize_row's AVX-512 members (fixed_point_rows_avx512.cc), built natively and over simde's
// portable intrinsics for the tests and fuzz replays (NPU_CPU_LEVEL=simde-avx512), beside
// fixed_point_rows.cc's AVX2 member of the same codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace npu_alu::fixed_point_rows {

// requantize_biased_row of x (requantize_in_range_row where `folds`), for a shift in -31..30.
template <class T>
using RequantizeRow = bool (*)(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                               std::int32_t offset, T* dst, std::size_t n, bool folds);

struct WideMembers {
  RequantizeRow<std::int8_t> row_i8;
  RequantizeRow<std::uint8_t> row_u8;
  template <class T>
  RequantizeRow<T> row() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return row_i8;
    else return row_u8;
  }
};

// The AVX-512 members the process runs: the native ones at the Avx512 level, under
// NPU_CPU_LEVEL=simde-avx512 the portable second build's where a program links it; null elsewhere
// (fixed_point_rows.cc's AVX2 or portable loops serve).
const WideMembers* wide_members();
// The portable second build's members, which register themselves as the program starts.
void set_portable_wide_members(const WideMembers* members);

}  // namespace npu_alu::fixed_point_rows
