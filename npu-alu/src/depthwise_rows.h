// The depthwise rows' vector members (depthwise_rows.cc): the AVX2 ones, the AVX-512 row codes and
// sums of any window, stride-two codes, phase split, widened rows (narrow or not), code sums and
// closed rows, and the AVX-512 VNNI ones of the row sums, the dense 3 x 3 window, of stride 2 and
// of the lane route's blocks, in tables by level, built natively and over simde's portable
// intrinsics for the tests and fuzz replays (NPU_CPU_LEVEL=simde-avx2 and simde-avx512), with the channel
// requantizations that convolution.cc's lane members share.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/float_requant.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_alu::depthwise_rows {

using i32 = std::int32_t;
using u64 = std::uint64_t;

// The 32-bit word of two 16-bit weights as the pair multiply-add takes them: `low` (the first
// input's) in the low half.
constexpr i32 pair_word(std::int16_t low, std::int16_t high) {
  return static_cast<i32>((std::uint32_t{static_cast<std::uint16_t>(high)} << 16) | static_cast<std::uint16_t>(low));
}

// sums[o] = bias + the sum over runs t of runs[t][o] · weights[tap[t]], o < n (each run holds 15
// readable values past its n-th).
using RowSums = void (*)(const std::int16_t* const* runs, const std::uint32_t* tap, u64 count,
                         const std::int16_t* weights, i32 bias, i32* sums, u64 n);
// For r < rows the codes of output row r of a channel of the rounded form `rs` (its float form
// where `f` is not null), its runs from r · pitch on, `words` their pairs' words.
template <class T>
using RowCodes = void (*)(const std::int16_t* const* runs, u64 count, const i32* words, i32 bias, i32 multiplier,
                          i32 offset, const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f,
                          u64 rows, u64 pitch, u64 n, T* dst, u64 dst_pitch);
// The codes of a 3 x 3 window at stride 2 straight from one widened plane `pitch` apart.
template <class T>
using StrideTwoCodes = void (*)(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias, i32 multiplier,
                                i32 offset, const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f,
                                u64 rows, u64 n, T* dst, u64 dst_pitch);

// even[j] = x[2j] - zero_point and odd[j] = x[2j + 1] - zero_point as i16, j < n / 2 (n odd: even
// one more), for each of `rows` rows of n 8-bit codes x row_step apart into even and odd rows
// `pitch` apart: a row split by a column stride of 2 (a zero point that keeps every difference
// inside i16). Reads the n codes of each row and writes its (n + 1) / 2 and n / 2 words alone.
template <class T>
using SplitPairs = void (*)(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* even, std::int16_t* odd,
                            u64 pitch, u64 rows, u64 n);
// One row of SplitPairs, the plain loop: pair by pair with plain stores (g++ 12's UBSan build
// miscompiled a store through `(i % 2 ? odd : even)[i / 2]`: wrong bytes, and a wild address at -O1).
template <class T>
void split_pairs_row(const T* x, i32 zero_point, std::int16_t* even, std::int16_t* odd, u64 n) {
  const auto code = [&](u64 i) { return static_cast<std::int16_t>(i32{x[i]} - zero_point); };
  for (u64 j = 0; j < n / 2; ++j) {
    even[j] = code(2 * j);
    odd[j] = code(2 * j + 1);
  }
  if (n % 2) even[n / 2] = code(n - 1);
}

// dst[i] = x[i] - zero_point as i16, i < n, for each of `rows` rows of n 8-bit codes x row_step
// apart (any sign) into rows `pitch` apart: a plane widened for the runs (a zero point that keeps
// every difference inside i16). Reads the n codes of each row and writes its n words alone.
template <class T>
using WidenRows = void (*)(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* dst, u64 pitch, u64 rows,
                           u64 n);
// One row of WidenRows, the plain loop.
template <class T>
void widen_row(const T* x, i32 zero_point, std::int16_t* dst, u64 n) {
  for (u64 i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>(i32{x[i]} - zero_point);
}

// dst[i] = x[i] - zero_point as i16, i < n < 16, for each of `rows` rows of n 8-bit codes x
// row_step apart (any sign) into a zeroed plane, rows `pitch` apart, whose 16 values from each row's
// start are writable and, past its n, either padding (0) or a later row's: each row may be written
// as 16 values with zeros past n. Codes past a row may be read up to `readable` codes from x on
// (forward walks: at least up to the last row's end; 0 where none may). Rows of n >= 16 as
// WidenRows.
template <class T>
using WidenNarrowRows = void (*)(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* dst, u64 pitch,
                                 u64 rows, u64 n, u64 readable);
// The sum of x[i] - zero_point over i < n 8-bit codes, modulo 2^32 (exact where the caller proved
// that it fits i32). Reads the n codes alone.
template <class T>
using CodeSum = i32 (*)(const T* x, i32 zero_point, u64 n);
// The plain loop of CodeSum.
template <class T>
i32 code_sum_plain(const T* x, i32 zero_point, u64 n) {
  std::uint32_t sum = 0;
  for (u64 i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(i32{x[i]} - zero_point);
  return static_cast<i32>(sum);
}
// Rows of n values `pitch` apart (pitch >= n) moved side by side from v on, in place: row r from
// r · pitch to r · n. v holds 8 writable values past its rows' rows · pitch, and what lies past the
// rows' new place is left as scratch.
using CloseRows = void (*)(i32* v, u64 rows, u64 pitch, u64 n);
// The plain loop of CloseRows (by memmove for rows of 32 values and more).
inline void close_rows_plain(i32* v, u64 rows, u64 pitch, u64 n) {
  for (u64 r = 1; r < rows; ++r) {
    if (n >= 32) {
      std::memmove(v + r * n, v + r * pitch, n * sizeof(i32));
      continue;
    }
    for (u64 i = 0; i < n; ++i) v[r * n + i] = v[r * pitch + i];
  }
}

// One block of 16 channels of the lane route (convolution.cc's depthwise_lanes): its pair plane
// built from the image's channels-last codes, then every output position's 16 codes. The tables
// are the plan's lanes of the block (the order a 16-bit unpack gives: channels 0-3, 8-11, 4-7,
// 12-15), the pair plane's too; the codes go out in channel order.
struct LaneBlock {
  // Position p's 16 codes at codes_in + p · c (the block's first channel), those out likewise.
  const std::uint8_t* codes_in;
  std::uint8_t* codes_out;
  u64 c, h, w, top, left, hp, wp, dh, oh, ow, sh, sw;
  i32 zero_point;
  // Pair k of the window at pair_plane + offsets[k] (int32), its 16 words at words + 16k.
  const u64* offsets;
  u64 pairs;
  const i32 *words, *biases, *multipliers, *counts;
  const std::int64_t *up, *down;
  const float *scales, *float_offsets, *float_offsets_below;
  // Whether half h (lanes 8h to 8h + 7) takes the float form, and of one offset.
  bool float_half[2], one_offset[2];
  // Room for hp · wp · 16 int32.
  i32* pair_plane;
};
template <class T>
using LaneCodes = void (*)(const LaneBlock& block);

struct Members {
  // Whether the VNNI members serve (else the AVX2 ones).
  bool vnni;
  RowSums row_sums;
  RowCodes<std::int8_t> codes_i8;
  RowCodes<std::uint8_t> codes_u8;
  StrideTwoCodes<std::int8_t> stride_two_i8;
  StrideTwoCodes<std::uint8_t> stride_two_u8;
  // The lane route's blocks on 16 lanes (null: the AVX2 member's halves of 8).
  LaneCodes<std::int8_t> lanes_i8;
  LaneCodes<std::uint8_t> lanes_u8;
  // The stride-two routes' split of a plane's rows by column phase.
  SplitPairs<std::int8_t> split_i8;
  SplitPairs<std::uint8_t> split_u8;
  // The planes' rows widened for the runs.
  WidenRows<std::int8_t> widen_i8;
  WidenRows<std::uint8_t> widen_u8;
  // Rows narrower than 16 codes widened into a zeroed plane.
  WidenNarrowRows<std::int8_t> widen_narrow_i8;
  WidenNarrowRows<std::uint8_t> widen_narrow_u8;
  // A plane's or a row's codes summed, for a window that covers the whole plane.
  CodeSum<std::int8_t> code_sum_i8;
  CodeSum<std::uint8_t> code_sum_u8;
  // The row sums' rows closed up for their requantization.
  CloseRows close_rows;
  template <class T>
  WidenNarrowRows<T> widen_narrow_rows() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return widen_narrow_i8;
    else return widen_narrow_u8;
  }
  template <class T>
  CodeSum<T> code_sum() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return code_sum_i8;
    else return code_sum_u8;
  }
  template <class T>
  WidenRows<T> widen_rows() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return widen_i8;
    else return widen_u8;
  }
  template <class T>
  SplitPairs<T> split_pairs() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return split_i8;
    else return split_u8;
  }
  template <class T>
  LaneCodes<T> lanes() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return lanes_i8;
    else return lanes_u8;
  }
  template <class T>
  RowCodes<T> codes() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return codes_i8;
    else return codes_u8;
  }
  template <class T>
  StrideTwoCodes<T> stride_two() const {
    if constexpr (std::is_same_v<T, std::int8_t>) return stride_two_i8;
    else return stride_two_u8;
  }
};

// The members the process runs: the VNNI table where the processor has VNNI at Avx512, the
// AVX-512 one at Avx512 without it, the AVX2 one at Avx2, or under NPU_CPU_LEVEL=simde-<level> the
// portable second build's table of that level (simde's AVX-512 with VNNI) where a program links
// it; null where the portable loops serve.
const Members* members();
// members() as a processor of the same level without VNNI would run them (the tests run both).
const Members* members_without_vnni();
// The portable second build's tables, which register themselves as the program starts.
void set_portable_members(const Members* (*by_level)(npu_utils::CpuLevel level, bool vnni));

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {

// Sixteen 8-bit codes as i16 lanes.
template <class T>
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i code_words(const T* x) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  if constexpr (std::is_signed_v<T>) return _mm256_cvtepi8_epi16(bytes);
  else return _mm256_cvtepu8_epi16(bytes);
}

// lanes::offset_requantized(_held where kHeld) with the results in the order 0, 2, 1, 3 within
// each 128-bit half: one shuffle takes both products' high halves, where a shift and a blend put
// them back in order. Callers undo the order with their last byte shuffle.
template <bool kHeld>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline __m256i offset_requantized_02_13(__m256i y,
                                                                                    const lanes::RightShiftLanes& q) {
  const __m256i product = _mm256_mul_epi32(y, q.multiplier);
  const __m256i odd_product = _mm256_mul_epi32(_mm256_srli_epi64(y, 32), q.multiplier_odd);
  __m256i even, odd;
  if constexpr (kHeld) {
    even = _mm256_add_epi64(product, q.up_even);
    odd = _mm256_add_epi64(odd_product, q.up_odd);
  } else {
    even = _mm256_add_epi64(product, lanes::picked_by_sign(q.up_even, q.down_even, product));
    odd = _mm256_add_epi64(odd_product, lanes::picked_by_sign(q.up_odd, q.down_odd, y));
  }
  const __m256i high = _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(even), _mm256_castsi256_ps(odd), _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srav_epi32(high, q.count);
}
// A channel's requantization of eight lanes of sums, before the hold at T's bounds: the
// one-rounding right shift (offset_requantized, held where kHeld), whose `permuted` gives the lanes
// in the order 0, 2, 1, 3 of each half, or the proven float form (kOne: of one offset), whose lanes
// stay in order. Picked once per channel, so that its loops hold no branch on it.
template <bool kHeld>
struct ShiftRequant {
  static constexpr bool kPermutes = true;
  lanes::RightShiftLanes q;
  NPU_TARGET("avx2,fma") __attribute__((always_inline)) __m256i operator()(__m256i x) const {
    return lanes::offset_requantized_as<kHeld>(x, q);
  }
  NPU_TARGET("avx2,fma") __attribute__((always_inline)) __m256i permuted(__m256i x) const {
    return offset_requantized_02_13<kHeld>(x, q);
  }
};
// The float form's split lies at 0 (the sums carry their bias, and the plan proved the form for
// them with none: float_forms), so that each sum's own sign bit picks its offset, compared with
// nothing: lanes::float_requantized with one operation fewer, the same codes.
template <bool kOne>
struct FloatRequant {
  static constexpr bool kPermutes = false;
  lanes::FloatRequantLanes q;
  NPU_TARGET("avx2,fma") __attribute__((always_inline)) __m256i operator()(__m256i x) const {
    if constexpr (kOne) return lanes::float_requantized<true>(x, q);
    const __m256 offset = _mm256_blendv_ps(q.offset, q.offset_below, _mm256_castsi256_ps(x));
    return _mm256_cvtps_epi32(_mm256_fmadd_ps(_mm256_cvtepi32_ps(x), q.scale, offset));
  }
  NPU_TARGET("avx2,fma") __attribute__((always_inline)) __m256i permuted(__m256i x) const { return (*this)(x); }
};
}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
