// Float rows to 8-bit codes with one scale and zero point, a plain loop and an AVX2 member.
#include "npu_ir_common/quantize_rows.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace npu_ir_common {

namespace {

template <class S>
void quantize_row_plain(const float* p, size_t n, int32_t zp, double scale, S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<S>(quantize_valid(p[i], zp, scale, lo, hi));
}

#if defined(__x86_64__)
// Four codes less the zero point: the quotient in double precision as the plain loop forms it,
// clamped to [a, b] before it is rounded. For whole a <= b rounding is monotonic and keeps them,
// so round(clamp(x)) == clamp(round(x)), and the clamp also stands for the i64 and i32
// saturations, which [a, b] lies inside. Rounding: truncate, then one step up or down where the
// fraction (exact, |x| <= 2^32) reaches a half, as npu_alu's rounding does.
__attribute__((target("avx2"))) inline __m128i offset_codes4(__m256d v, __m256d scale, __m256d a, __m256d b) {
  const __m256d x = _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(v, scale), a), b);
  const __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(x, t);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}

// Eight values at a time; a group holding an infinity or a NaN (their codes do not come from the
// quotient) takes the plain loop, as does the tail. Needs lo - zp and hi - zp inside i32.
template <class S>
__attribute__((target("avx2"))) void quantize_row_avx2(const float* p, size_t n, int32_t zp, double scale, S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const __m256d vs = _mm256_set1_pd(scale);
  const __m256d a = _mm256_set1_pd(static_cast<double>(lo - zp)), b = _mm256_set1_pd(static_cast<double>(hi - zp));
  const __m128i z = _mm_set1_epi32(zp);
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(p + i);
    const __m256i e = _mm256_and_si256(_mm256_castps_si256(v), exponent);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(e, exponent))) != 0) {
      quantize_row_plain(p + i, 8, zp, scale, out + i);
      continue;
    }
    const __m128i c0 = _mm_add_epi32(offset_codes4(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), vs, a, b), z);
    const __m128i c1 = _mm_add_epi32(offset_codes4(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), vs, a, b), z);
    // Every code is inside the type's range, so the saturating packs keep it.
    const __m128i words = _mm_packs_epi32(c0, c1);
    const __m128i bytes = std::is_signed_v<S> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  quantize_row_plain(p + i, n - i, zp, scale, out + i);
}
#endif

template <class S>
void quantize_row(const float* p, size_t n, int32_t zp, double scale, S* out, npu_utils::CpuLevel level) {
#if defined(__x86_64__)
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const bool offsets_fit = lo - zp >= INT32_MIN && hi - zp <= INT32_MAX;
  if (std::min(level, npu_utils::cpu_level()) >= npu_utils::CpuLevel::Avx2 && offsets_fit) return quantize_row_avx2(p, n, zp, scale, out);
#else
  (void)level;
#endif
  quantize_row_plain(p, n, zp, scale, out);
}

}  // namespace

void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, int8_t* out, npu_utils::CpuLevel level) {
  quantize_row(p, n, zp, scale, out, level);
}
void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, uint8_t* out, npu_utils::CpuLevel level) {
  quantize_row(p, n, zp, scale, out, level);
}

}  // namespace npu_ir_common
