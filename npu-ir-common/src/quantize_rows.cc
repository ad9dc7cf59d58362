// Float rows to 8-bit codes and 8- or 16-bit code rows to floats with one scale and zero point, a
// plain loop and an AVX2 member each (and an AVX-512 one for the codes).
#include "npu_ir_common/quantize_rows.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "npu_alu/quantize.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// g++ 12's unmasked AVX-512 conversions and max take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
__attribute__((target("avx2"))) inline __m128i rounded_codes4(__m256d quotient, __m256d a, __m256d b) {
  const __m256d x = _mm256_min_pd(_mm256_max_pd(quotient, a), b);
  const __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(x, t);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}
__attribute__((target("avx2"))) inline __m128i offset_codes4(__m256d v, __m256d scale, __m256d a, __m256d b) {
  return rounded_codes4(_mm256_div_pd(v, scale), a, b);
}

// Whether any lane lies within |x| · 2^-45 of a half (k + 1/2): the fraction's distance from a
// half, |(x - trunc x)| - 1/2, against the bound. An infinite product (its quotient, too, lies past
// every code and is clamped alike) compares false.
__attribute__((target("avx2"))) inline bool near_half(__m256d x) {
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
__attribute__((target("avx2"))) inline bool float_codes8(__m256 v, __m256 reciprocal, __m256 a, __m256 b, __m256 near,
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
__attribute__((target("avx2"))) inline void fetch_ahead(const float* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 12288), _MM_HINT_T0);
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
  const auto eight = [&](size_t i) __attribute__((target("avx2"), always_inline)) {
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

// Sixteen values a vector by quantize_row_avx2's float route (its conditions, bounds and the same
// lane steps, so the same codes), a group of sixteen with some lane near a half or not a number
// and the tail by quantize_row_avx2 itself. Needs what it needs.
template <class S>
__attribute__((target("avx512f,avx512bw"))) void quantize_row_avx512(const float* p, size_t n, int32_t zp, double scale,
                                                                     S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const double inverse = 1.0 / scale;
  const float inverse_f = static_cast<float>(inverse);
  const int64_t reach = std::max(std::abs(lo - zp - 1), std::abs(hi - zp + 1));
  const bool by_float = std::isnormal(scale) && std::isnormal(inverse) && std::isnormal(inverse_f) && inverse_f > 0 &&
                        reach <= (int64_t{1} << 18);
  size_t i = 0;
  if (by_float) {
    const __m512 reciprocal = _mm512_set1_ps(inverse_f);
    const __m512 a = _mm512_set1_ps(static_cast<float>(lo - zp - 1)), b = _mm512_set1_ps(static_cast<float>(hi - zp + 1));
    const __m512 near = _mm512_set1_ps(0.5f - static_cast<float>(reach) * 0x1p-20f);
    const __m512i z = _mm512_set1_epi32(zp);
    for (; i + 16 <= n; i += 16) {
      fetch_ahead(p + i);
      const __m512 x = _mm512_min_ps(b, _mm512_max_ps(a, _mm512_mul_ps(_mm512_loadu_ps(p + i), reciprocal)));
      const __m512 r = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      if (_mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(x, r)), near, _CMP_NLT_UQ) != 0) {
        quantize_row_avx2(p + i, 16, zp, scale, out + i);
        continue;
      }
      // Codes one past the type's range saturate to its bounds in the narrowing.
      const __m512i codes = _mm512_add_epi32(_mm512_cvtps_epi32(r), z);
      const __m128i bytes = std::is_signed_v<S> ? _mm512_cvtsepi32_epi8(codes)
                                                : _mm512_cvtusepi32_epi8(_mm512_max_epi32(codes, _mm512_setzero_si512()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
  }
  quantize_row_avx2(p + i, n - i, zp, scale, out + i);
}
#endif

// Whether a row of S codes with zero point zp takes the AVX2 member at `level`: the level allows it
// and every code less the zero point lies inside i32, which the lanes need.
template <class S>
bool avx2_row(int32_t zp, npu_utils::CpuLevel level) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  return std::min(level, npu_utils::cpu_level()) >= npu_utils::CpuLevel::Avx2 && lo - zp >= INT32_MIN &&
         hi - zp <= INT32_MAX;
}

template <class S>
void quantize_row(const float* p, size_t n, int32_t zp, double scale, S* out, npu_utils::CpuLevel level) {
#if defined(__x86_64__)
  if (avx2_row<S>(zp, level) && std::min(level, npu_utils::cpu_level()) == npu_utils::CpuLevel::Avx512)
    return quantize_row_avx512(p, n, zp, scale, out);
  if (avx2_row<S>(zp, level)) return quantize_row_avx2(p, n, zp, scale, out);
#else
  (void)level;
#endif
  quantize_row_plain(p, n, zp, scale, out);
}

template <class S>
void dequantize_row_plain(const S* p, size_t n, int32_t zp, double scale, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(npu_alu::dequantize_valid_scale(int32_t{p[i]}, zp, scale));
}

#if defined(__x86_64__)
// Eight codes at p widened to i32 lanes.
template <class S>
__attribute__((target("avx2"))) inline __m256i widened_codes8(const S* p) {
  if constexpr (std::is_same_v<S, int16_t>)
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else if constexpr (std::is_signed_v<S>)
    return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The plain loop's steps in lanes: the difference in i32 (the caller has proved it cannot
// overflow), widened exactly to double, one product rounded in double, narrowed to float by the
// same rounding as the scalar conversion. No step is done in float, which would round otherwise.
__attribute__((target("avx2"))) inline __m256 dequantized8(__m256i codes, __m256i z, __m256d scale) {
  const __m256i d = _mm256_sub_epi32(codes, z);
  const __m128 f0 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(d)), scale));
  const __m128 f1 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(d, 1)), scale));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(f0), f1, 1);
}

template <class S>
__attribute__((target("avx2"))) void dequantize_row_avx2(const S* p, size_t n, int32_t zp, double scale, float* out) {
  const __m256i z = _mm256_set1_epi32(zp);
  const __m256d s = _mm256_set1_pd(scale);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, dequantized8(widened_codes8(p + i), z, s));
    _mm256_storeu_ps(out + i + 8, dequantized8(widened_codes8(p + i + 8), z, s));
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, dequantized8(widened_codes8(p + i), z, s));
  dequantize_row_plain(p + i, n - i, zp, scale, out + i);
}

// The plain loop forms the difference d = code - zp (exact in i32), its double product with the
// scale (one rounding, to double) and narrows that to float (a second rounding). In single
// precision the same value is nearly always fma(d, hi, d · lo), hi the scale rounded to a float
// and lo the rest rounded to one: within |d · s| · 2^-47 of the exact product before its one
// rounding, where the double rounding lies within 2^-53 of it. Where the scale is a float (lo 0)
// they agree outright: d · hi (d and hi of 24 bits at most) is exact in double, and both round it
// once. An 8-bit row's difference has only 256 values, so that float_lanes_agree proves
// the lanes for a scale by trying each code against the plain loop.
struct FloatScale {
  float hi = 0, lo = 0;
};
inline FloatScale float_scale(double scale) {
  const float hi = static_cast<float>(scale);
  return {hi, static_cast<float>(scale - static_cast<double>(hi))};
}
template <class S>
__attribute__((target("avx2,fma"))) inline __m256 float_dequantized8(__m256i codes, __m256i z, __m256 hi, __m256 lo) {
  const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(codes, z));
  return _mm256_fmadd_ps(d, hi, _mm256_mul_ps(d, lo));
}
template <class S>
__attribute__((target("avx2,fma"))) void float_dequantize_row_avx2(const S* p, size_t n, int32_t zp, FloatScale s,
                                                                   float* out) {
  const __m256i z = _mm256_set1_epi32(zp);
  const __m256 hi = _mm256_set1_ps(s.hi), lo = _mm256_set1_ps(s.lo);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_ps(out + i, float_dequantized8<S>(widened_codes8(p + i), z, hi, lo));
    _mm256_storeu_ps(out + i + 8, float_dequantized8<S>(widened_codes8(p + i + 8), z, hi, lo));
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, float_dequantized8<S>(widened_codes8(p + i), z, hi, lo));
  // The tail through the same lanes: a row of eight, its codes copied in past the end.
  if (i < n) {
    S tail[8] = {};
    float values[8];
    std::memcpy(tail, p + i, (n - i) * sizeof(S));
    _mm256_storeu_ps(values, float_dequantized8<S>(widened_codes8(tail), z, hi, lo));
    std::memcpy(out + i, values, (n - i) * sizeof(float));
  }
}

// Whether float_dequantize_row_avx2 gives the plain loop's float for every 8-bit code at this zero
// point and scale, tried code by code (the plain loop cannot fail: avx2_row holds). The last eight
// answers are kept on the thread with the floating-point control word each was found under: a
// model's rows of several scales then try each once.
template <class S>
bool float_lanes_agree(int32_t zp, double scale) {
  static_assert(sizeof(S) == 1);
  struct Kept {
    uint64_t scale_bits = 0;
    int32_t zp = 0;
    unsigned control = 0;
    bool valid = false, agree = false;
  };
  thread_local std::array<Kept, 8> kept;
  thread_local size_t next = 0;
  const uint64_t bits = std::bit_cast<uint64_t>(scale);
  const unsigned control = _mm_getcsr();
  for (const Kept& k : kept)
    if (k.valid && k.scale_bits == bits && k.zp == zp && k.control == control) return k.agree;
  S codes[256];
  float want[256], got[256];
  for (int k = 0; k < 256; ++k) {
    codes[k] = static_cast<S>(std::numeric_limits<S>::min() + k);
    want[k] = static_cast<float>(npu_alu::dequantize_valid_scale(int32_t{codes[k]}, zp, scale));
  }
  float_dequantize_row_avx2(codes, 256, zp, float_scale(scale), got);
  const bool agree = std::memcmp(want, got, sizeof want) == 0;
  kept[next] = {bits, zp, control, true, agree};
  next = (next + 1) % kept.size();
  return agree;
}
#endif

template <class S>
void dequantize_row(const S* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level) {
#if defined(__x86_64__)
  if (avx2_row<S>(zp, level)) {
    // Rows shorter than a few times the trial of 256 codes take the double lanes.
    if constexpr (sizeof(S) == 1)
      if (n >= 1024 && float_lanes_agree<S>(zp, scale)) return float_dequantize_row_avx2(p, n, zp, float_scale(scale), out);
    return dequantize_row_avx2(p, n, zp, scale, out);
  }
#else
  (void)level;
#endif
  dequantize_row_plain(p, n, zp, scale, out);
}

}  // namespace

Buffer quantized_f32_codes(const float* p, size_t n, int32_t zp, double scale, bool is_signed) {
  Buffer codes = Buffer::allocate_unfilled(n);
  uint8_t* out = codes.as_bytes_mut().data();
  if (is_signed)
    quantize_row(p, n, zp, scale, reinterpret_cast<int8_t*>(out), npu_utils::cpu_level());
  else
    quantize_row(p, n, zp, scale, out, npu_utils::cpu_level());
  return codes;
}

void dequantize_f32_row(const int8_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level) {
  dequantize_row(p, n, zp, scale, out, level);
}
void dequantize_f32_row(const uint8_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level) {
  dequantize_row(p, n, zp, scale, out, level);
}
void dequantize_f32_row(const int16_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level) {
  dequantize_row(p, n, zp, scale, out, level);
}

void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, int8_t* out, npu_utils::CpuLevel level) {
  quantize_row(p, n, zp, scale, out, level);
}
void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, uint8_t* out, npu_utils::CpuLevel level) {
  quantize_row(p, n, zp, scale, out, level);
}

}  // namespace npu_ir_common
