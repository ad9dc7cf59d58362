// quantize_f32_row's plain loop and AVX2 member, and the lanes they share, written over
// vector_intrinsics.h: quantize_rows.cc runs them, and quantize_rows_avx512.cc's members (natively
// and in the portable second build) hand them their rare groups (a tail among them, near a half or
// not a number), so that each build's AVX-512 member takes its AVX2 steps from the same intrinsics
// as itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_ir_common::quantize_rows {
// Apart in each build, so that a program links both; each unit's own copy, so that the compiler
// weighs their inlining within it as it does for a unit's own loops.
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

template <class S>
inline void quantize_row_plain(const float* p, size_t n, int32_t zp, double scale, S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<S>(quantize_valid(p[i], zp, scale, lo, hi));
}

#if NPU_VECTOR_MEMBERS
// Four codes less the zero point: the quotient in double precision as the plain loop forms it,
// clamped to [a, b] before it is rounded. For whole a <= b rounding is monotonic and keeps them,
// so round(clamp(x)) == clamp(round(x)), and the clamp also stands for the i64 and i32
// saturations, which [a, b] lies inside. Rounding: truncate, then one step up or down where the
// fraction (exact, |x| <= 2^32) reaches a half, as npu_alu's rounding does.
NPU_TARGET("avx2") inline __m128i rounded_codes4(__m256d quotient, __m256d a, __m256d b) {
  const __m256d x = _mm256_min_pd(_mm256_max_pd(quotient, a), b);
  const __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(x, t);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}
NPU_TARGET("avx2") inline __m128i offset_codes4(__m256d v, __m256d scale, __m256d a, __m256d b) {
  return rounded_codes4(_mm256_div_pd(v, scale), a, b);
}

// Whether any lane lies within |x| · 2^-45 of a half (k + 1/2): the fraction's distance from a
// half, |(x - trunc x)| - 1/2, against the bound. An infinite product (its quotient, too, lies past
// every code and is clamped alike) compares false.
NPU_TARGET("avx2") inline bool near_half(__m256d x) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d f = _mm256_andnot_pd(sign, _mm256_sub_pd(x, _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)));
  const __m256d distance = _mm256_andnot_pd(sign, _mm256_sub_pd(f, _mm256_set1_pd(0.5)));
  const __m256d bound = _mm256_mul_pd(_mm256_andnot_pd(sign, x), _mm256_set1_pd(0x1p-45));
  return _mm256_movemask_pd(_mm256_cmp_pd(distance, bound, _CMP_LE_OQ)) != 0;
}

// The same in single precision over eight lanes: x · (1/scale) in floats lies within |x| · 2^-22
// of the double quotient (the reciprocal normal in floats). x is first held at [a - 1, b + 1]
// (bounds whole numbers of magnitude at most m <= 2^18): past them the quotient, too, lies past
// the halves at a - 1/2 and b + 1/2, as m · 2^-22 < 1/2, and the codes a - 1 and b + 1 saturate
// to the bounds' in the packs; inside them the error is below m · 2^-22, so where no
// half lies within `near` = m · 2^-20 of the held value, both round to the same whole number r,
// the rounding half away from zero, which the rounding to nearest gives there. False, leaving
// `codes` unset, where some lane is near a half or is not a number (the max and min keep a NaN,
// their second operand, and the unordered compare flags it); an infinity (of a positive
// reciprocal) is held at the bound its code is.
NPU_TARGET("avx2") inline bool float_codes8(__m256 v, __m256 reciprocal, __m256 a, __m256 b, __m256 near,
                                                         __m256i& codes) {
  const __m256 x = _mm256_min_ps(b, _mm256_max_ps(a, _mm256_mul_ps(v, reciprocal)));
  const __m256 r = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 from_r = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x, r));
  if (_mm256_movemask_ps(_mm256_cmp_ps(from_r, near, _CMP_NLT_UQ)) != 0) return false;
  codes = _mm256_cvtps_epi32(r);
  return true;
}

// Asks for the line 4 KB past p: a model's input comes cold from memory, and the loop waited on
// its loads for a quarter of its time (this took a 786 KB input's codes from 54 to 41 us; 39 us
// with the input in cache). The address is formed as an integer, as it may lie past the row; a
// prefetch never faults.
NPU_TARGET("avx2") inline void fetch_ahead(const float* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 12288), _MM_HINT_T0);
}

// Eight values at a time; a group holding an infinity or a NaN (their codes do not come from the
// quotient) takes the plain loop, as does the tail. Needs lo - zp and hi - zp inside i32.
template <class S>
NPU_TARGET("avx2") void quantize_row_avx2(const float* p, size_t n, int32_t zp, double scale, S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const __m256d vs = _mm256_set1_pd(scale);
  const __m256d a = _mm256_set1_pd(static_cast<double>(lo - zp)), b = _mm256_set1_pd(static_cast<double>(hi - zp));
  const __m128i z = _mm_set1_epi32(zp);
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  // A division costs several products: a normal scale of a normal reciprocal multiplies instead.
  const double inverse = 1.0 / scale;
  const bool by_product = std::isnormal(scale) && std::isnormal(inverse);
  const __m256d reciprocal = _mm256_set1_pd(inverse);
  // Eight lanes of floats where the reciprocal is a positive normal float (an infinity's code
  // follows its own sign, which a negative one would turn) and the held bounds whole numbers of at
  // most 2^18, so that a lane is near a half only within 1/4 of it.
  const float inverse_f = static_cast<float>(inverse);
  const int64_t reach = std::max(std::abs(lo - zp - 1), std::abs(hi - zp + 1));
  const bool by_float = by_product && std::isnormal(inverse_f) && inverse_f > 0 && reach <= (int64_t{1} << 18);
  const __m256 reciprocal_f = _mm256_set1_ps(inverse_f);
  const __m256 af = _mm256_set1_ps(static_cast<float>(lo - zp - 1)), bf = _mm256_set1_ps(static_cast<float>(hi - zp + 1));
  const __m256 near = _mm256_set1_ps(0.5f - static_cast<float>(reach) * 0x1p-20f);
  const __m256i z8 = _mm256_set1_epi32(zp);
  // The codes of p[i, i + 8).
  const auto eight = [&](size_t i) NPU_TARGET("avx2") __attribute__((always_inline)) {
    const __m256 v = _mm256_loadu_ps(p + i);
    __m256i codes;
    if (by_float && float_codes8(v, reciprocal_f, af, bf, near, codes)) {
      // Codes one past the type's range saturate to its bounds.
      codes = _mm256_add_epi32(codes, z8);
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
      const __m128i bytes = std::is_signed_v<S> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
      return;
    }
    const __m256i e = _mm256_and_si256(_mm256_castps_si256(v), exponent);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(e, exponent))) != 0) {
      quantize_row_plain(p + i, 8, zp, scale, out + i);
      return;
    }
    const __m256d v0 = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), v1 = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    __m128i c0, c1;
    if (by_product) {
      // The product by the reciprocal lies within |x| · 2^-51 of the quotient: where no half
      // lies within |x| · 2^-45 of it, both round to the same code. Elsewhere (rarely) the
      // quotient itself.
      const __m256d x0 = _mm256_mul_pd(v0, reciprocal), x1 = _mm256_mul_pd(v1, reciprocal);
      if (!near_half(x0) && !near_half(x1)) {
        c0 = _mm_add_epi32(rounded_codes4(x0, a, b), z);
        c1 = _mm_add_epi32(rounded_codes4(x1, a, b), z);
      } else {
        c0 = _mm_add_epi32(offset_codes4(v0, vs, a, b), z);
        c1 = _mm_add_epi32(offset_codes4(v1, vs, a, b), z);
      }
    } else {
      c0 = _mm_add_epi32(offset_codes4(v0, vs, a, b), z);
      c1 = _mm_add_epi32(offset_codes4(v1, vs, a, b), z);
    }
    // Every code is inside the type's range, so the saturating packs keep it.
    const __m128i words = _mm_packs_epi32(c0, c1);
    const __m128i bytes = std::is_signed_v<S> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
  };
  size_t i = 0;
  // Sixteen at a time where both halves take the float route: one pack and one store.
  if (by_float) {
    for (; i + 16 <= n; i += 16) {
      fetch_ahead(p + i);
      __m256i c0, c1;
      if (!float_codes8(_mm256_loadu_ps(p + i), reciprocal_f, af, bf, near, c0) ||
          !float_codes8(_mm256_loadu_ps(p + i + 8), reciprocal_f, af, bf, near, c1)) {
        eight(i);
        eight(i + 8);
        continue;
      }
      // Every code is inside the type's range or one past it, which the saturating packs hold
      // at the bound. packs_epi32 interleaves the halves by 128-bit lane (w0 holds c0's codes 0-3, then c1's 0-3), which
      // the last shuffle puts back.
      const __m256i words = _mm256_packs_epi32(_mm256_add_epi32(c0, z8), _mm256_add_epi32(c1, z8));
      const __m128i w0 = _mm256_castsi256_si128(words), w1 = _mm256_extracti128_si256(words, 1);
      const __m128i bytes = std::is_signed_v<S> ? _mm_packs_epi16(w0, w1) : _mm_packus_epi16(w0, w1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
    }
  }
  for (; i + 8 <= n; i += 8) {
    // One request a 64-byte line.
    if (i % 16 == 0) fetch_ahead(p + i);
    eight(i);
  }
  quantize_row_plain(p + i, n - i, zp, scale, out + i);
}

#endif

}  // namespace
}  // namespace NPU_INTRINSICS_NAMESPACE
}  // namespace npu_ir_common::quantize_rows
