// multiply_by_quantized_multiplier on eight i32 lanes of AVX2, bit for bit, for the vector
// members of kernels that requantize rows (callers compile them for the "avx2" target).
#pragma once

#include <cstdint>

namespace npu_alu::lanes {

// One output channel's constants of requantize_in_range_row's right-shift form for x + bias
// (right_shift_channel), prepared once per filter so that a kernel requantizes its sums from
// registers without the row call's set-up. `held`: the offset is at most T's minimum and the
// bias lies folded in `up` (held_lanes_with_bias); else the lanes add `bias` and pick `up` or
// `down` by sign (offset_requantized).
struct RightShiftChannel {
  std::int64_t up = 0, down = 0;
  std::int32_t multiplier = 0, count = 0, bias = 0;
  bool held = true;
};

// The lanes' quantized multiplication where every lane shifts right (by r in 1..31) with a
// multiplier m >= 0, and an offset is added: one rounding of the 64-bit product p = y · m. The
// high product z = floor((p + 2^30) / 2^31) divided by 2^r with halves away from zero is
// floor((z + 2^(r-1) - [z < 0]) / 2^r), and two floors by powers of two make one:
// floor((p + 2^30 + (2^(r-1) - [z < 0]) · 2^31 + offset · 2^(31+r)) / 2^(31+r)), whose 64-bit sum
// has the result in its high half shifted right by r - 1. The constant is `down` (2^31 below
// `up`) where y < 0: that is where z < 0, but for the y < 0 of z = 0, whose sum lies in
// [0, 2^(31+r)) with either constant.
struct RightShiftConstants {
  std::int64_t up = 0, down = 0;
  std::int32_t count = 0;
};
// The constants of one lane; false where the form does not hold (a shift outside -31..-1, a
// negative multiplier, or an offset whose term could take the sum past 63 bits).
inline bool right_shift_constants(std::int32_t multiplier, std::int8_t shift, std::int32_t offset,
                                  RightShiftConstants& c) {
  if (shift > -1 || shift < -31 || multiplier < 0) return false;
  const int r = -shift;
  // |p| < 2^62: the sum stays inside 63 bits while |constant| <= 2^62.
  const __int128 up = (__int128{1} << 30) + (__int128{1} << (30 + r)) + __int128{offset} * (__int128{1} << (31 + r));
  const __int128 down = up - (__int128{1} << 31);
  constexpr __int128 kBound = __int128{1} << 62;
  if (up > kBound || up < -kBound || down > kBound || down < -kBound) return false;
  c.up = static_cast<std::int64_t>(up);
  c.down = static_cast<std::int64_t>(down);
  c.count = r - 1;
  return true;
}
// up + bias · m modulo 2^64: the held constant with the bias folded in (held_lanes_with_bias).
inline std::int64_t bias_folded(std::int64_t up, std::int32_t multiplier, std::int32_t bias) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(up) +
                                   static_cast<std::uint64_t>(std::int64_t{bias} * multiplier));
}

// The constants requantize_in_range_row's right-shift form takes for x + bias (every such sum
// inside i32, the caller proved it) with T's minimum `lowest`; false where that form does not hold
// (the row takes its other steps there).
inline bool right_shift_channel(std::int32_t multiplier, std::int8_t shift, std::int32_t offset, std::int32_t bias,
                                std::int32_t lowest, RightShiftChannel& ch) {
  RightShiftConstants c;
  if (!right_shift_constants(multiplier, shift, offset, c)) return false;
  ch.multiplier = multiplier, ch.count = c.count, ch.bias = bias, ch.down = c.down;
  ch.held = offset <= lowest;
  ch.up = ch.held ? bias_folded(c.up, multiplier, bias) : c.up;
  return true;
}
}  // namespace npu_alu::lanes

// Over the intrinsics of the build that includes it (npu_utils/vector_intrinsics.h): the
// processor's, or simde's in the members' portable second build, each in a namespace of its own.
#include "npu_utils/vector_intrinsics.h"
#if NPU_VECTOR_MEMBERS

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace npu_alu::lanes {
inline namespace NPU_INTRINSICS_NAMESPACE {

// The lanes' multipliers and shifts (each in [-31, 30]) in the forms the steps use.
// `shifts_left` and `min_multiplier` say whether any lane shifts left or has the multiplier
// -2^31: the steps they need run only then.
struct RequantLanes {
  __m256i left, right, multiplier, multiplier_odd, low_mask, half;
  bool shifts_left, min_multiplier;
};
NPU_TARGET("avx2") __attribute__((always_inline)) inline RequantLanes requant_lanes(__m256i multiplier, __m256i shift) {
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
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i requantized(__m256i x, const RequantLanes& q) {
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

// RequantLanes and requantized on the 16 lanes of AVX-512, step for step: the members of that
// level (the requantize rows, the 8-bit engine's epilogue) share them.
struct RequantLanes16 {
  __m512i left, right, multiplier, multiplier_odd, low_mask, half;
  bool shifts_left, min_multiplier;
};
NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline RequantLanes16 requant_lanes16(__m512i multiplier,
                                                                                                  __m512i shift) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1);
  RequantLanes16 q;
  q.left = _mm512_max_epi32(shift, zero);
  q.right = _mm512_max_epi32(_mm512_sub_epi32(zero, shift), zero);
  q.multiplier = multiplier;
  q.multiplier_odd = _mm512_srli_epi64(multiplier, 32);
  q.low_mask = _mm512_sub_epi32(_mm512_sllv_epi32(one, q.right), one);
  q.half = _mm512_srli_epi32(q.low_mask, 1);
  q.shifts_left = _mm512_cmpgt_epi32_mask(q.left, zero) != 0;
  q.min_multiplier = _mm512_cmpeq_epi32_mask(multiplier, _mm512_set1_epi32(std::numeric_limits<std::int32_t>::min())) != 0;
  return q;
}
// requantized's steps, the blends and the rounding's compare by masks.
template <bool kShiftsLeft, bool kMinMultiplier>
NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline __m512i requantized16(__m512i x,
                                                                                         const RequantLanes16& q) {
  const __m512i i32_max = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::max());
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
    const __m512i i32_min = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::min());
    z = _mm512_mask_blend_epi32(
        static_cast<__mmask16>(_mm512_cmpeq_epi32_mask(y, i32_min) & _mm512_cmpeq_epi32_mask(q.multiplier, i32_min)), z,
        i32_max);
  }
  const __m512i rem = _mm512_and_si512(z, q.low_mask);
  const __m512i threshold = _mm512_add_epi32(q.half, _mm512_srli_epi32(z, 31));
  const __m512i down = _mm512_srav_epi32(z, q.right);
  return _mm512_mask_add_epi32(down, _mm512_cmpgt_epi32_mask(rem, threshold), down, _mm512_set1_epi32(1));
}

// offset_requantized_held (below) on the 16 lanes of AVX-512, each lane its own multiplier and
// shift: the lanes' constants made in the lanes themselves, so that a kernel whose channels change
// from call to call sets them up from its rows of multipliers and shifts without a scalar loop.
struct HeldLanes16 {
  __m512i multiplier, multiplier_odd, count, up_even, up_odd;
};
// The lanes of `multiplier` (each >= 0) and `right` (each shift right in 1..31) with `offset`
// where right_shift_constants holds for every lane (held16_allowed says so); lanes outside the
// caller's mask may hold anything, their results are not meant.
NPU_TARGET("avx512f") __attribute__((always_inline)) inline HeldLanes16 held_lanes16(__m512i multiplier, __m512i right,
                                                                                  std::int32_t offset) {
  HeldLanes16 q;
  q.multiplier = multiplier;
  q.multiplier_odd = _mm512_srli_epi64(multiplier, 32);
  q.count = _mm512_sub_epi32(right, _mm512_set1_epi32(1));
  const __m512i half = _mm512_set1_epi64(std::int64_t{1} << 30), one = _mm512_set1_epi64(1);
  const __m512i off = _mm512_set1_epi64(offset);
  // 2^30 + 2^(30+r) + offset · 2^(31+r): the offset's product as a shift of its 64-bit two's
  // complement, exact as it stays inside 63 bits.
  const auto up = [&](__m512i r) NPU_TARGET("avx512f") {
    const __m512i r30 = _mm512_add_epi64(r, _mm512_set1_epi64(30)), r31 = _mm512_add_epi64(r, _mm512_set1_epi64(31));
    return _mm512_add_epi64(_mm512_add_epi64(half, _mm512_sllv_epi64(one, r30)), _mm512_sllv_epi64(off, r31));
  };
  q.up_even = up(_mm512_and_si512(right, _mm512_set1_epi64(0xFFFFFFFF)));
  q.up_odd = up(_mm512_srli_epi64(right, 32));
  return q;
}
// Whether held_lanes16 serves the lanes of m: each multiplier >= 0, each shift right r in 1..31
// with |offset| <= 2^(30-r) (the constant then inside right_shift_constants's bound: |offset ·
// 2^(31+r)| <= 2^61), and the codes then held at T's minimum `lowest` at or above the offset. A few
// compares, as a kernel asks it once a call.
NPU_TARGET("avx512f") __attribute__((always_inline)) inline bool held16_allowed(__mmask16 m, __m512i multiplier,
                                                                             __m512i right, std::int32_t offset,
                                                                             std::int32_t lowest) {
  if (offset > lowest) return false;
  const std::uint64_t size = offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{offset}) : 0;
  const int most = size == 0 ? 31 : 30 - static_cast<int>(std::bit_width(size - 1));
  if (most < 1) return false;
  return (_mm512_mask_cmplt_epi32_mask(m, multiplier, _mm512_setzero_si512()) |
          _mm512_mask_cmplt_epi32_mask(m, right, _mm512_set1_epi32(1)) |
          _mm512_mask_cmpgt_epi32_mask(m, right, _mm512_set1_epi32(most))) == 0;
}
// offset + multiply_by_quantized_multiplier(y, m, -r) where the result is then held at a lower
// bound at or above the offset, bit for bit (offset_requantized_held's proof, lane for lane). The
// two halves join by one masked word permute: lane 2i takes the even product's high word, lane
// 2i + 1 the odd one's (a shift and a blend took a step more).
NPU_TARGET("avx512f") __attribute__((always_inline)) inline __m512i offset_requantized_held16(__m512i y,
                                                                                          const HeldLanes16& q) {
  const __m512i even = _mm512_add_epi64(_mm512_mul_epi32(y, q.multiplier), q.up_even);
  const __m512i odd = _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(y, 32), q.multiplier_odd), q.up_odd);
  const __m512i high_words = _mm512_set_epi32(15, 15, 13, 13, 11, 11, 9, 9, 7, 7, 5, 5, 3, 3, 1, 1);
  return _mm512_srav_epi32(_mm512_mask_permutexvar_epi32(odd, static_cast<__mmask16>(0x5555), high_words, even), q.count);
}

struct RightShiftLanes {
  __m256i multiplier, multiplier_odd, count, up_even, down_even, up_odd, down_odd;
};
// The lanes of one multiplier and one set of constants.
NPU_TARGET("avx2") __attribute__((always_inline)) inline RightShiftLanes right_shift_lanes(std::int32_t multiplier,
                                                                                      const RightShiftConstants& c) {
  RightShiftLanes q;
  q.multiplier = q.multiplier_odd = _mm256_set1_epi32(multiplier);
  q.count = _mm256_set1_epi32(c.count);
  q.up_even = q.up_odd = _mm256_set1_epi64x(c.up);
  q.down_even = q.down_odd = _mm256_set1_epi64x(c.down);
  return q;
}
// offset + multiply_by_quantized_multiplier(y, m, -r) on eight lanes, bit for bit. Each 64-bit
// product picks its constant by the sign of its y: for the odd lanes y's own sign bit, lying at the
// lane's; for the even ones the product's, which is y's where m > 0 and, where m = 0 (a product of
// 0), picks a constant that gives the same code as the other (both lie in [offset · 2^(31+r),
// (offset + 1) · 2^(31+r)) for r >= 1), without moving y's sign into place.
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i picked_by_sign(__m256i up, __m256i down, __m256i sign) {
  return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(up), _mm256_castsi256_pd(down), _mm256_castsi256_pd(sign)));
}
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i offset_requantized(__m256i y, const RightShiftLanes& q) {
  const __m256i product = _mm256_mul_epi32(y, q.multiplier);
  const __m256i even = _mm256_add_epi64(product, picked_by_sign(q.up_even, q.down_even, product));
  const __m256i odd =
      _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(y, 32), q.multiplier_odd), picked_by_sign(q.up_odd, q.down_odd, y));
  return _mm256_srav_epi32(_mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA), q.count);
}

// offset_requantized where the codes are then held at a lower bound at or above the offset (a
// Relu'd result: T's minimum at or above the offset): the `up` constant serves every lane, so no
// constant is picked by sign. For y >= 0 `up` is the lane's own constant. For y < 0 and m > 0,
// p <= -m < 0 puts the sum below `up`, whose floor over 2^(31+r) is offset (2^30 + 2^(30+r) <
// 2^(31+r) for r >= 1): the code is at most offset, as the true one (a negative y times m >= 0
// rounds to at most 0), and both are held at the bound. For m = 0 the sum is `up` for every y,
// whose code offset is the true one.
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i offset_requantized_held(__m256i y, const RightShiftLanes& q) {
  const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(y, q.multiplier), q.up_even);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(y, 32), q.multiplier_odd), q.up_odd);
  return _mm256_srav_epi32(_mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA), q.count);
}
// offset_requantized_held where kHeld, else offset_requantized.
template <bool kHeld>
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i offset_requantized_as(__m256i y, const RightShiftLanes& q) {
  if constexpr (kHeld) return offset_requantized_held(y, q);
  else return offset_requantized(y, q);
}
// The lanes of right_shift_lanes for offset_requantized_held of x + bias where every such sum lies
// inside i32 (the caller proved it): x · m + (bias · m + up) is (x + bias) · m + up, exact in the
// 64-bit lanes modulo 2^64 and so exact outright, as that sum lies inside 63 bits
// (right_shift_constants), so the bias folds into the constant and no lane adds it.
NPU_TARGET("avx2") __attribute__((always_inline)) inline RightShiftLanes held_lanes_with_bias(std::int32_t multiplier,
                                                                                          const RightShiftConstants& c,
                                                                                          std::int32_t bias) {
  RightShiftLanes q = right_shift_lanes(multiplier, c);
  q.up_even = q.up_odd = _mm256_set1_epi64x(bias_folded(c.up, multiplier, bias));
  return q;
}

// requantize_in_range_row's right-shift lanes of x + bias for one channel's constants, before the
// hold at T's bounds: the same bits. kHeld: the channel's `held` (one value for a whole filter, as
// it follows from the offset and T alone), so that the caller's loop has no branch on it.
template <bool kHeld>
NPU_TARGET("avx2") __attribute__((always_inline)) inline RightShiftLanes channel_lanes(const RightShiftChannel& ch) {
  RightShiftLanes q;
  q.multiplier = q.multiplier_odd = _mm256_set1_epi32(ch.multiplier);
  q.count = _mm256_set1_epi32(ch.count);
  q.up_even = q.up_odd = _mm256_set1_epi64x(ch.up);
  if constexpr (!kHeld) q.down_even = q.down_odd = _mm256_set1_epi64x(ch.down);
  return q;
}
template <bool kHeld>
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i channel_requantized(__m256i x, const RightShiftChannel& ch,
                                                                                 const RightShiftLanes& q) {
  if constexpr (kHeld) return offset_requantized_held(x, q);
  else return offset_requantized(_mm256_add_epi32(x, _mm256_set1_epi32(ch.bias)), q);
}

// Thirty-two lanes held at T's bounds as codes in one vector, v0's in the first 8 bytes: two
// saturating packs put the four vectors' quarters in the order the permutation undoes.
template <class T>
NPU_TARGET("avx2") __attribute__((always_inline)) inline __m256i thirty_two_codes(__m256i v0, __m256i v1, __m256i v2,
                                                                              __m256i v3) {
  const __m256i a = _mm256_packs_epi32(v0, v1), b = _mm256_packs_epi32(v2, v3);
  const __m256i bytes = std::is_signed_v<T> ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace NPU_INTRINSICS_NAMESPACE
}  // namespace npu_alu::lanes

#endif
