// The 8-bit engine's one-pass epilogue on 16 lanes of AVX-512: the AVX2 member's steps (npu-alu's
// requantization lanes, the offset, the held codes) lane for lane at twice the width, so that a
// row of 32 channels takes two vectors. Built natively and over the portable intrinsics, as
// conv_int8_avx512.cc.
#include "conv_int8_epilogue_avx512.h"

#include <algorithm>
#include <limits>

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
constexpr i32 kI32Max = std::numeric_limits<i32>::max(), kI32Min = std::numeric_limits<i32>::min();

// npu_alu::lanes::RequantLanes on 16 lanes.
struct Lanes16 {
  __m512i left, right, multiplier, multiplier_odd, low_mask, half;
  bool shifts_left, min_multiplier;
};
#define NPU_AVX512_STEP NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline
NPU_AVX512_STEP Lanes16 lanes16(__m512i multiplier, __m512i shift) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1);
  Lanes16 q;
  q.left = _mm512_max_epi32(shift, zero);
  q.right = _mm512_max_epi32(_mm512_sub_epi32(zero, shift), zero);
  q.multiplier = multiplier;
  q.multiplier_odd = _mm512_srli_epi64(multiplier, 32);
  q.low_mask = _mm512_sub_epi32(_mm512_sllv_epi32(one, q.right), one);
  q.half = _mm512_srli_epi32(q.low_mask, 1);
  q.shifts_left = _mm512_cmpgt_epi32_mask(q.left, zero) != 0;
  q.min_multiplier = _mm512_cmpeq_epi32_mask(multiplier, _mm512_set1_epi32(kI32Min)) != 0;
  return q;
}

// npu_alu::lanes::requantized on 16 lanes, step for step.
template <bool kShiftsLeft, bool kMinMultiplier>
NPU_AVX512_STEP __m512i requantized16(__m512i x, const Lanes16& q) {
  const __m512i i32_max = _mm512_set1_epi32(kI32Max);
  __m512i y = x;
  if constexpr (kShiftsLeft) {
    const __m512i shifted = _mm512_sllv_epi32(x, q.left);
    const __m512i held = _mm512_xor_si512(_mm512_srai_epi32(x, 31), i32_max);
    y = _mm512_mask_blend_epi32(_mm512_cmpeq_epi32_mask(_mm512_srav_epi32(shifted, q.left), x), held, shifted);
  }
  const __m512i half_up = _mm512_set1_epi64(std::int64_t{1} << 30);
  const __m512i even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(y, q.multiplier), half_up), 31);
  const __m512i odd =
      _mm512_slli_epi64(_mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(y, 32), q.multiplier_odd), half_up), 1);
  __m512i z = _mm512_mask_blend_epi32(static_cast<__mmask16>(0xAAAA), even, odd);
  if constexpr (kMinMultiplier) {
    const __m512i i32_min = _mm512_set1_epi32(kI32Min);
    const __mmask16 both = static_cast<__mmask16>(_mm512_cmpeq_epi32_mask(y, i32_min) & _mm512_cmpeq_epi32_mask(q.multiplier, i32_min));
    z = _mm512_mask_blend_epi32(both, z, i32_max);
  }
  const __m512i rem = _mm512_and_si512(z, q.low_mask);
  const __m512i threshold = _mm512_add_epi32(q.half, _mm512_srli_epi32(z, 31));
  const __m512i down = _mm512_srav_epi32(z, q.right);
  return _mm512_mask_add_epi32(down, _mm512_cmpgt_epi32_mask(rem, threshold), down, _mm512_set1_epi32(1));
}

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
    const Lanes16 q = lanes16(_mm512_maskz_loadu_epi32(m, multipliers + l0), _mm512_maskz_loadu_epi32(m, shifts + l0));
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
