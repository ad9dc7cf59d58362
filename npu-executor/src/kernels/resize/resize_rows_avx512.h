// The resize rows' AVX-512 members (resize_rows_avx512.cc): the members resize_rows.cc picks at
// the Avx512 level, built natively and once more over the portable intrinsics for the tests.
#pragma once

#include <cstdint>

#include "resize_rows.h"

namespace npu_executor_common::kernels::detail {

// The taps' lane forms, and the one a requantization takes (q: either level's lanes, with
// shifts_left and min_multiplier). Each member maps the form to its instance by a switch of direct
// calls: a generic lambda of the default level between them kept the level's instances out of
// line, and resize_linear's host run took about 3% longer.
// A right shift of at least one leaves |rounded| <= 2^30, to which an offset of size below
// 2^30 - 1 adds no overflow.
enum class TapForm { kLeftMin, kLeft, kMin, kMayOverflow, kPlain };
template <class Lanes>
TapForm tap_form(const Lanes& q, std::int8_t shift, std::int32_t offset) {
  if (q.shifts_left) return q.min_multiplier ? TapForm::kLeftMin : TapForm::kLeft;
  if (q.min_multiplier) return TapForm::kMin;
  const bool may_overflow = shift >= 0 || offset <= -((1 << 30) - 1) || offset >= (1 << 30) - 1;
  return may_overflow ? TapForm::kMayOverflow : TapForm::kPlain;
}

// One member per entry of resize_rows.h and code type, with that entry's contract.
template <class T>
struct ResizeRowMembersOf {
  void (*gather)(const T* src, const std::int64_t* rows, std::uint64_t count, std::uint64_t row_length,
                 const std::int32_t* x0, const std::int32_t* x1, const ResizeGatherBlock* blocks, std::uint64_t n,
                 std::int32_t z, std::int16_t* pairs);
  bool (*taps)(const std::int16_t* pairs, const std::uint32_t* upper, const std::uint32_t* lower,
               const std::int16_t* weights, const std::uint32_t* weight_row, std::uint64_t count, std::uint64_t n,
               std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst);
  void (*nearest)(const T* src, const std::int64_t* rows, std::uint64_t count, std::uint64_t row_length,
                  const std::int64_t* columns, const ResizeGatherBlock* blocks, std::uint64_t n, T* dst);
};
struct ResizeRowWideMembers {
  ResizeRowMembersOf<std::uint8_t> u8;
  ResizeRowMembersOf<std::int8_t> i8;
};

// The AVX-512 members the process runs: the native ones at the Avx512 level, under
// NPU_CPU_LEVEL=simde-avx512 the portable second build's where a program links it; null elsewhere
// (resize_rows.cc's AVX2 or portable loops serve).
const ResizeRowWideMembers* resize_row_wide_members();
// The portable second build's members, which register themselves as the program starts.
void set_portable_resize_row_members(const ResizeRowWideMembers* members);

}  // namespace npu_executor_common::kernels::detail
