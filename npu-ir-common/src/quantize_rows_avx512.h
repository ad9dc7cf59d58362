// quantize_f32_row's AVX-512 members (quantize_rows_avx512.cc), built natively and over simde's
// portable intrinsics for the tests and fuzz replays (NPU_CPU_LEVEL=simde-avx512), beside
// quantize_rows.cc's AVX2 member of the same codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "npu_utils/cpu_level.h"

namespace npu_ir_common::quantize_rows {

// quantize_f32_row of p[0..n) for a zero point whose codes less it lie inside i32.
template <class S>
using QuantizeRow = void (*)(const float* p, std::size_t n, std::int32_t zp, double scale, S* out);

struct QuantizeRowWideMembers {
  QuantizeRow<std::int8_t> row_i8;
  QuantizeRow<std::uint8_t> row_u8;
  template <class S>
  QuantizeRow<S> row() const {
    if constexpr (std::is_same_v<S, std::int8_t>) return row_i8;
    else return row_u8;
  }
};

// The AVX-512 members a request at `level` runs: the native ones where `level` and the process's
// level are Avx512; under NPU_CPU_LEVEL=simde-avx512 the portable second build's where a program
// links it, whatever the level asked (it is then the process's, portable); null elsewhere
// (quantize_rows.cc's AVX2 or plain loops serve).
const QuantizeRowWideMembers* quantize_row_wide_members(npu_utils::CpuLevel level);
// The portable second build's members, which register themselves as the program starts.
void set_portable_quantize_row_members(const QuantizeRowWideMembers* members);

}  // namespace npu_ir_common::quantize_rows
