// The resize rows' AVX-512 members (resize_rows_avx512.cc): the members resize_rows.cc picks at
// the Avx512 level, built natively and once more over the portable intrinsics for the tests.
#pragma once

#include <cstdint>
#include <type_traits>

#include "resize_rows.h"

namespace npu_executor_common::kernels::detail {

// The taps' lane form for a requantization (q: either level's lanes, with shifts_left and
// min_multiplier): kernel(left, min, may_overflow) called with the three as std::bool_constant.
// A right shift of at least one leaves |rounded| <= 2^30, to which an offset of size below
// 2^30 - 1 adds no overflow.
template <class Lanes, class Kernel>
bool by_tap_form(const Lanes& q, std::int8_t shift, std::int32_t offset, Kernel&& kernel) {
  using yes = std::true_type;
  using no = std::false_type;
  const bool may_overflow = shift >= 0 || offset <= -((1 << 30) - 1) || offset >= (1 << 30) - 1;
  if (q.shifts_left) return q.min_multiplier ? kernel(yes{}, yes{}, yes{}) : kernel(yes{}, no{}, yes{});
  if (q.min_multiplier) return kernel(no{}, yes{}, yes{});
  return may_overflow ? kernel(no{}, no{}, yes{}) : kernel(no{}, no{}, no{});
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
