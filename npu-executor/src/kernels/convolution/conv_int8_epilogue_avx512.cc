// The 8-bit engine's one-pass epilogue on 16 lanes of AVX-512: the AVX2 member's steps (npu-alu's
// requantization lanes, the offset, the held codes) lane for lane at twice the width, so that a
// row of 32 channels takes two vectors. Built natively and over the portable intrinsics, as
// conv_int8_avx512.cc.
#include "conv_int8_epilogue_avx512.h"

#include <algorithm>
#include <limits>

#include "npu_alu/fixed_point_lanes.h"

// g++ 12's unmasked AVX-512 shifts, products and max take an undefined pass-through register,
// which -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u64 kChannelBlock = kDotTileChannels;

#define NPU_AVX512_STEP NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline
using Lanes16 = npu_alu::lanes::RequantLanes16;
using npu_alu::lanes::requantized16;

// The rows of one run of n <= 16 lanes (mask m), as the AVX2 member's epilogue_lanes.
template <class T, bool kShiftsLeft, bool kMinMultiplier, bool kMayOverflow>
NPU_AVX512_STEP void epilogue_lanes16(const i32* acc, u64 rows, __mmask16 m, __m512i bc, const Lanes16& q, __m512i off,
                                      T* dst, u64 dst_stride, __mmask16& overflow) {
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  for (u64 r = 0; r < rows; ++r) {
    // Only the run's lanes are read: a caller's row may end past the last lane of a whole 8 (the
    // plane route's one position hands over its channels' sums in runs of eight).
    const __m512i sums = _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, acc + r * kChannelBlock), bc);
    const __m512i scaled = requantized16<kShiftsLeft, kMinMultiplier>(sums, q);
    const __m512i v = _mm512_add_epi32(scaled, off);
    // A signed sum overflows when its sign differs from both operands' signs.
    if constexpr (kMayOverflow) {
      const __m512i both = _mm512_and_si512(_mm512_xor_si512(scaled, v), _mm512_xor_si512(off, v));
      overflow = static_cast<__mmask16>(overflow | _mm512_mask_cmplt_epi32_mask(m, both, _mm512_setzero_si512()));
    }
    _mm512_mask_cvtepi32_storeu_epi8(dst + r * dst_stride, m, _mm512_min_epi32(_mm512_max_epi32(v, lo), hi));
  }
}
template <class T, bool kShiftsLeft, bool kMinMultiplier>
NPU_AVX512_STEP void epilogue_lanes16(bool may_overflow, const i32* acc, u64 rows, __mmask16 m, __m512i bc,
                                      const Lanes16& q, __m512i off, T* dst, u64 dst_stride, __mmask16& overflow) {
  if (may_overflow) epilogue_lanes16<T, kShiftsLeft, kMinMultiplier, true>(acc, rows, m, bc, q, off, dst, dst_stride, overflow);
  else epilogue_lanes16<T, kShiftsLeft, kMinMultiplier, false>(acc, rows, m, bc, q, off, dst, dst_stride, overflow);
}
// The rows of one run where the held form serves (held16_allowed): the offset inside the
// rounding's constant, no overflow to meet, about half the steps of requantized16's.
template <class T>
NPU_AVX512_STEP void held_lanes16_rows(const i32* acc, u64 rows, __mmask16 m, __m512i bc, const npu_alu::lanes::HeldLanes16& q,
                                       T* dst, u64 dst_stride) {
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  for (u64 r = 0; r < rows; ++r) {
    const __m512i sums = _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, acc + r * kChannelBlock), bc);
    const __m512i v = npu_alu::lanes::offset_requantized_held16(sums, q);
    _mm512_mask_cvtepi32_storeu_epi8(dst + r * dst_stride, m, _mm512_min_epi32(_mm512_max_epi32(v, lo), hi));
  }
}
#undef NPU_AVX512_STEP

}  // namespace

template <class T>
NPU_TARGET("avx512f,avx512bw")
bool epilogue_avx512(const i32* acc, u64 rows, u64 lanes, const i32* bias, const i32* correction, const i32* multipliers,
                     const i32* shifts, i32 offset, T* dst, u64 dst_stride) {
  const __m512i off = _mm512_set1_epi32(offset);
  __mmask16 overflow = 0;
  // A right shift of at least one leaves |scaled| <= 2^30, to which an offset below 2^30 - 1 in
  // size adds no overflow.
  const bool small_offset = offset > -((1 << 30) - 1) && offset < (1 << 30) - 1;
  for (u64 l0 = 0; l0 < lanes; l0 += 16) {
    const __mmask16 m = static_cast<__mmask16>(lanes - l0 >= 16 ? 0xFFFFu : (1u << (lanes - l0)) - 1);
    const __m512i bc = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, bias + l0), _mm512_maskz_loadu_epi32(m, correction + l0));
    const __m512i mult = _mm512_maskz_loadu_epi32(m, multipliers + l0), shift = _mm512_maskz_loadu_epi32(m, shifts + l0);
    // A Relu'd result (the offset at T's minimum) of right shifts: the one rounding with the
    // offset in it.
    if (const __m512i right = _mm512_sub_epi32(_mm512_setzero_si512(), shift);
        npu_alu::lanes::held16_allowed(m, mult, right, offset, std::numeric_limits<T>::min())) {
      held_lanes16_rows<T>(acc + l0, rows, m, bc, npu_alu::lanes::held_lanes16(mult, right, offset), dst + l0, dst_stride);
      continue;
    }
    const Lanes16 q = npu_alu::lanes::requant_lanes16(mult, shift);
    const bool unshifted = _mm512_mask_cmpeq_epi32_mask(m, q.right, _mm512_setzero_si512()) != 0;
    const bool may_overflow = !small_offset || unshifted;
    const i32* const a = acc + l0;
    T* const d = dst + l0;
    if (q.shifts_left && q.min_multiplier)
      epilogue_lanes16<T, true, true>(may_overflow, a, rows, m, bc, q, off, d, dst_stride, overflow);
    else if (q.shifts_left) epilogue_lanes16<T, true, false>(may_overflow, a, rows, m, bc, q, off, d, dst_stride, overflow);
    else if (q.min_multiplier) epilogue_lanes16<T, false, true>(may_overflow, a, rows, m, bc, q, off, d, dst_stride, overflow);
    else epilogue_lanes16<T, false, false>(may_overflow, a, rows, m, bc, q, off, d, dst_stride, overflow);
  }
  return overflow == 0;
}

template bool epilogue_avx512<std::int8_t>(const i32*, u64, u64, const i32*, const i32*, const i32*, const i32*, i32,
                                           std::int8_t*, u64);
template bool epilogue_avx512<std::uint8_t>(const i32*, u64, u64, const i32*, const i32*, const i32*, const i32*, i32,
                                            std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
