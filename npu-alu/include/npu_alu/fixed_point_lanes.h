// multiply_by_quantized_multiplier on eight i32 lanes of AVX2, bit for bit, for the vector
// members of kernels that requantize rows (callers compile them for the "avx2" target).
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <limits>

namespace npu_alu::lanes {

// The lanes' multipliers and shifts (each in [-31, 30]) in the forms the steps use.
// `shifts_left` and `min_multiplier` say whether any lane shifts left or has the multiplier
// -2^31: the steps they need run only then.
struct RequantLanes {
  __m256i left, right, multiplier, multiplier_odd, low_mask, half;
  bool shifts_left, min_multiplier;
};
__attribute__((target("avx2"), always_inline)) inline RequantLanes requant_lanes(__m256i multiplier, __m256i shift) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  RequantLanes q;
  q.left = _mm256_max_epi32(shift, zero);
  q.right = _mm256_max_epi32(_mm256_sub_epi32(zero, shift), zero);
  q.multiplier = multiplier;
  q.multiplier_odd = _mm256_srli_epi64(multiplier, 32);
  q.low_mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, q.right), one);
  q.half = _mm256_srli_epi32(q.low_mask, 1);
  q.shifts_left = !_mm256_testz_si256(q.left, q.left);
  const __m256i min_lanes = _mm256_cmpeq_epi32(multiplier, _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min()));
  q.min_multiplier = !_mm256_testz_si256(min_lanes, min_lanes);
  return q;
}

// x · 2^left held to i32, the rounding doubling high product with the multipliers, then the
// rounding division by 2^right, halves away from zero. The high product is round(y · m / 2^31)
// with halves toward +infinity: floor((p + 2^30) / 2^31) for the 64-bit product p, which is
// (p + nudge) / 2^31 truncated toward zero. Its low 32 bits are bits 31 to 62 of p + 2^30: a
// logical shift gives them for the even lanes, a shift left by one puts them in place for the odd.
template <bool kShiftsLeft, bool kMinMultiplier>
__attribute__((target("avx2"), always_inline)) inline __m256i requantized(__m256i x, const RequantLanes& q) {
  const __m256i i32_max = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max());
  __m256i y = x;
  if constexpr (kShiftsLeft) {
    const __m256i shifted = _mm256_sllv_epi32(x, q.left);
    // x · 2^left fits i32 exactly when shifting back gives x; else it is held to x's end.
    const __m256i held = _mm256_xor_si256(_mm256_srai_epi32(x, 31), i32_max);
    y = _mm256_blendv_epi8(held, shifted, _mm256_cmpeq_epi32(_mm256_srav_epi32(shifted, q.left), x));
  }
  const __m256i half_up = _mm256_set1_epi64x(std::int64_t{1} << 30);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(y, q.multiplier), half_up), 31);
  const __m256i odd =
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(y, 32), q.multiplier_odd), half_up), 1);
  __m256i z = _mm256_blend_epi32(even, odd, 0xAA);
  if constexpr (kMinMultiplier) {
    // (-2^31) · (-2^31) saturates.
    const __m256i i32_min = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    z = _mm256_blendv_epi8(z, i32_max,
                           _mm256_and_si256(_mm256_cmpeq_epi32(y, i32_min), _mm256_cmpeq_epi32(q.multiplier, i32_min)));
  }
  const __m256i rem = _mm256_and_si256(z, q.low_mask);
  const __m256i threshold = _mm256_add_epi32(q.half, _mm256_srli_epi32(z, 31));
  return _mm256_sub_epi32(_mm256_srav_epi32(z, q.right), _mm256_cmpgt_epi32(rem, threshold));
}

}  // namespace npu_alu::lanes

#endif
