// Float rows to 8-bit codes and 8- or 16-bit code rows to floats with one scale and zero point, a
// plain loop and an AVX2 member each (and AVX-512 ones for the codes: quantize_rows_avx512.cc; the
// codes' plain loop and AVX2 member, which those share, are quantize_rows_lanes.h's).
#include "npu_ir_common/quantize_rows.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "npu_alu/quantize.h"
#include "npu_utils/vector_intrinsics.h"
#include "quantize_rows_avx512.h"
#include "quantize_rows_lanes.h"

namespace npu_ir_common {

namespace {

// Whether every S code less the zero point zp lies inside i32, which the vector members' lanes need.
template <class S>
bool codes_fit_lanes(int32_t zp) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  return lo - zp >= INT32_MIN && hi - zp <= INT32_MAX;
}

// Whether a row of S codes with zero point zp takes the AVX2 member at `level`: the level allows it
// and the codes fit the lanes.
template <class S>
bool avx2_row(int32_t zp, npu_utils::CpuLevel level) {
  return std::min(level, npu_utils::cpu_level()) >= npu_utils::CpuLevel::Avx2 && codes_fit_lanes<S>(zp);
}

template <class S>
void quantize_row(const float* p, size_t n, int32_t zp, double scale, S* out, npu_utils::CpuLevel level) {
  // The AVX-512 members, found once: a row of 16 values takes about 11 ns (Zen 5), and looking
  // them up on each call cost it one more.
  static const quantize_rows::QuantizeRowWideMembers* const wide =
      quantize_rows::quantize_row_wide_members(npu_utils::CpuLevel::Avx512);
  static const bool every_level = wide != nullptr && quantize_rows::quantize_row_wide_members(npu_utils::CpuLevel::Portable);
  if (wide != nullptr && (level == npu_utils::CpuLevel::Avx512 || every_level) && codes_fit_lanes<S>(zp))
    return wide->row<S>()(p, n, zp, scale, out);
#if NPU_VECTOR_MEMBERS
  if (avx2_row<S>(zp, level)) return quantize_rows::native::quantize_row_avx2(p, n, zp, scale, out);
#endif
  quantize_rows::native::quantize_row_plain(p, n, zp, scale, out);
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
