// The depthwise rows' AVX-512 members of any window: depthwise_row_codes_avx2's taps in pairs on
// 512-bit lanes, 32 outputs a vector, requantized in those lanes (WideRequant) and packed as that
// member packs them, depthwise_row_sums_avx2's sums on the same steps, the widened rows (narrow
// ones masked), the code sums and the closed rows. The sums are exact in 32 bits (the plan proved
// it), so that each output's code is the AVX2 member's whatever the vector it lies in.
#include "depthwise_row_parts.h"

#include <algorithm>
#include <type_traits>

// g++ 12's unmasked AVX-512 shifts and products take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_alu::depthwise_rows {

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {
namespace {

#define NPU_DEPTHWISE_AVX512 NPU_TARGET("avx2,fma,avx512f,avx512bw") __attribute__((always_inline))

// Up to this many vectors' sums stay in registers over all the taps (two each).
constexpr int kVectors = 4;

#define NPU_PAIR_STEP NPU_DEPTHWISE_AVX512
#define NPU_PAIR_DOT(acc, x, w) _mm512_add_epi32(acc, _mm512_madd_epi16(x, w))
namespace without_vnni {
#include "depthwise_pair_steps_wide.inc"
}  // namespace without_vnni
#undef NPU_PAIR_STEP
#undef NPU_PAIR_DOT
// The row sums with VNNI: each pair's products and their sum in one instruction, the same sums.
#define NPU_PAIR_STEP NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") __attribute__((always_inline))
#define NPU_PAIR_DOT(acc, x, w) _mm512_dpwssd_epi32(acc, x, w)
namespace with_vnni {
#include "depthwise_pair_steps_wide.inc"
}  // namespace with_vnni
#undef NPU_PAIR_STEP
#undef NPU_PAIR_DOT
using without_vnni::column_masks;
using without_vnni::vectors_of;

// depthwise_row_codes_avx2 over any runs on 512-bit lanes, `q` the channel's WideRequant. Rows of
// more than 16 columns go 32 columns a vector, each load masked to the columns left (it reads no
// value past them); rows of up to 16 two a vector, row r in the low half and r + 1 in the high one,
// each half the AVX2 member's load of 16 from the row's first column. A vector's codes: the two
// sums of each quarter requantized and packed to its eight words in order (as the AVX2 member packs
// a block's), held at T's bounds as bytes, the quarters put together by one permutation.
template <class T, class Wide>
NPU_DEPTHWISE_AVX512 inline void depthwise_row_codes_wide(const std::int16_t* const* runs, u64 count, const i32* words,
                                                          i32 bias, const Wide& q, u64 rows, u64 pitch, u64 n, T* dst,
                                                          u64 dst_pitch) {
  const __m512i quarters = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const auto word = [&](u64 q) NPU_DEPTHWISE_AVX512 { return words[q]; };
  const auto codes_of = [&](__m512i lo, __m512i hi) NPU_DEPTHWISE_AVX512 {
    const __m512i w = _mm512_packs_epi32(q(lo), q(hi));
    const __m512i bytes = std::is_signed_v<T> ? _mm512_packs_epi16(w, w) : _mm512_packus_epi16(w, w);
    return _mm512_castsi512_si256(_mm512_maskz_permutexvar_epi64(0xFF, quarters, bytes));
  };
  // The first `len` of a vector's codes (at most 32) at `to`, a part below 32 through a store masked
  // to it.
  const auto put = [&](T* to, __m256i codes, u64 len) NPU_DEPTHWISE_AVX512 {
    if (len >= 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), codes);
    else
      _mm512_mask_storeu_epi8(to, (std::uint64_t{1} << len) - 1, _mm512_inserti64x4(_mm512_setzero_si512(), codes, 0));
  };
  if (n > 16) {
    for (u64 r = 0; r < rows; ++r)
      for (u64 o0 = 0; o0 < n; o0 += 32 * kVectors) {
        const u64 left = std::min<u64>(n - o0, 32 * kVectors);
        const int vectors = static_cast<int>((left + 31) / 32);
        __mmask32 mask[kVectors];
        column_masks(left, mask);
        const u64 from = r * pitch + o0;
        const auto load = [&](u64 t, int v) NPU_DEPTHWISE_AVX512 {
          return _mm512_maskz_loadu_epi16(mask[v], runs[t] + from + 32 * static_cast<u64>(v));
        };
        T* const to = dst + r * dst_pitch + o0;
        const auto keep = [&](int v, __m512i lo, __m512i hi) NPU_DEPTHWISE_AVX512 {
          const u64 at = 32 * static_cast<u64>(v);
          put(to + at, codes_of(lo, hi), left - at);
        };
        vectors_of(vectors, count, word, bias, load, keep);
      }
    return;
  }
  if (n == 0) return;
  for (u64 r0 = 0; r0 < rows; r0 += 2 * kVectors) {
    const u64 left = std::min<u64>(rows - r0, 2 * kVectors);
    const int vectors = static_cast<int>((left + 1) / 2);
    // Each vector's two rows' first values (an odd last row twice, its second codes dropped).
    u64 upper[kVectors], lower[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      const u64 a = std::min<u64>(2 * static_cast<u64>(v), left - 1), b = std::min<u64>(a + 1, left - 1);
      upper[v] = (r0 + a) * pitch, lower[v] = (r0 + b) * pitch;
    }
    const auto load = [&](u64 t, int v) NPU_DEPTHWISE_AVX512 {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs[t] + upper[v]));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs[t] + lower[v]));
      return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
    };
    // Each row's n codes (n <= 16) through a store masked to them: row r's in the low half, r + 1's
    // in the high one.
    const auto row_codes = static_cast<__mmask64>((1u << n) - 1u);
    const __m512i second = _mm512_setr_epi64(2, 3, 2, 3, 2, 3, 2, 3);
    const auto keep = [&](int v, __m512i lo, __m512i hi) NPU_DEPTHWISE_AVX512 {
      const __m512i codes = _mm512_inserti64x4(_mm512_setzero_si512(), codes_of(lo, hi), 0);
      const u64 r = r0 + 2 * static_cast<u64>(v);
      _mm512_mask_storeu_epi8(dst + r * dst_pitch, row_codes, codes);
      if (2 * static_cast<u64>(v) + 1 < left)
        _mm512_mask_storeu_epi8(dst + (r + 1) * dst_pitch, row_codes, _mm512_maskz_permutexvar_epi64(0xFF, second, codes));
    };
    vectors_of(vectors, count, word, bias, load, keep);
  }
}

#undef NPU_DEPTHWISE_AVX512

}  // namespace

NPU_TARGET("avx2,fma,avx512f,avx512bw") void depthwise_row_sums_avx512(const std::int16_t* const* runs,
                                                                      const std::uint32_t* tap, u64 count,
                                                                      const std::int16_t* weights, i32 bias, i32* sums,
                                                                      u64 n) {
  without_vnni::row_sums(runs, tap, count, weights, bias, sums, n);
}
// Unmeasured (no VNNI machine here): the AVX2 member it replaces takes 16 instructions a pair of
// taps for 32 outputs (four loads, four unpacks, four pair multiply-adds and four adds), this one 6.
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void depthwise_row_sums_vnni(const std::int16_t* const* runs,
                                                                                const std::uint32_t* tap, u64 count,
                                                                                const std::int16_t* weights, i32 bias,
                                                                                i32* sums, u64 n) {
  with_vnni::row_sums(runs, tap, count, weights, bias, sums, n);
}

template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw") void depthwise_row_codes_avx512(
    const std::int16_t* const* runs, u64 count, const i32* words, i32 bias, i32 multiplier, i32 offset,
    const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f, u64 rows, u64 pitch, u64 n, T* dst,
    u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma,avx512f,avx512bw") {
    const WideRequant<std::decay_t<decltype(q)>> wide(q);
    depthwise_row_codes_wide<T>(runs, count, words, bias, wide, rows, pitch, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
template void depthwise_row_codes_avx512<std::int8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                      const DepthwisePlanePlan::RoundedShift&,
                                                      const FloatRequantChannel*, u64, u64, u64, std::int8_t*, u64);
template void depthwise_row_codes_avx512<std::uint8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                       const DepthwisePlanePlan::RoundedShift&,
                                                       const FloatRequantChannel*, u64, u64, u64, std::uint8_t*, u64);

// widen_rows_avx2's steps 32 codes a round on 512-bit lanes, a last part below 32 through a load
// and a store masked to it, so that no code past the row is read and no word past it written.
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw") __attribute__((always_inline)) inline __m512i widened_words(__m256i x, __m512i z) {
  return _mm512_sub_epi16(std::is_signed_v<T> ? _mm512_cvtepi8_epi16(x) : _mm512_cvtepu8_epi16(x), z);
}
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw") void widen_rows_avx512(const T* x, std::int64_t row_step, i32 zero_point,
                                                          std::int16_t* dst, u64 pitch, u64 rows, u64 n) {
  const __m512i z = _mm512_set1_epi16(static_cast<std::int16_t>(zero_point));
  const u64 whole = n / 32 * 32;
  const auto last = static_cast<__mmask32>((1u << (n % 32)) - 1u);
  for (u64 r = 0; r < rows; ++r, x += row_step, dst += pitch) {
    for (u64 i = 0; i < whole; i += 32)
      _mm512_storeu_si512(dst + i, widened_words<T>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), z));
    if (whole < n)
      _mm512_mask_storeu_epi16(
          dst + whole, last,
          widened_words<T>(_mm512_maskz_extracti64x4_epi64(0xF, _mm512_maskz_loadu_epi8(last, x + whole), 0), z));
  }
}
template void widen_rows_avx512<std::int8_t>(const std::int8_t*, std::int64_t, i32, std::int16_t*, u64, u64, u64);
template void widen_rows_avx512<std::uint8_t>(const std::uint8_t*, std::int64_t, i32, std::int16_t*, u64, u64, u64);

// widen_narrow_rows_avx2's one 16-lane store a row with zeros past n, each row's codes loaded masked
// to its n: no load reaches past a row, so that every row takes the store, whatever is readable past
// it and in either walk. (Two rows to a 512-bit vector would take an insert and an extract for the
// two stores: no fewer steps.) Rows of 16 codes and more go to widen_rows_avx512.
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw,avx512vl") void widen_narrow_rows_avx512(const T* x, std::int64_t row_step,
                                                                          i32 zero_point, std::int16_t* dst, u64 pitch,
                                                                          u64 rows, u64 n, u64) {
  if (n >= 16) return widen_rows_avx512(x, row_step, zero_point, dst, pitch, rows, n);
  const __mmask16 codes = static_cast<__mmask16>((1u << n) - 1);
  const __m256i z = _mm256_set1_epi16(static_cast<std::int16_t>(zero_point));
  const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i keep_new = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<std::int16_t>(n)), lanes);
  for (u64 r = 0; r < rows; ++r, x += row_step, dst += pitch) {
    const __m128i bytes = _mm_maskz_loadu_epi8(codes, x);
    const __m256i w = std::is_signed_v<T> ? _mm256_cvtepi8_epi16(bytes) : _mm256_cvtepu8_epi16(bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_and_si256(_mm256_sub_epi16(w, z), keep_new));
  }
}
template void widen_narrow_rows_avx512<std::int8_t>(const std::int8_t*, std::int64_t, i32, std::int16_t*, u64, u64,
                                                    u64, u64);
template void widen_narrow_rows_avx512<std::uint8_t>(const std::uint8_t*, std::int64_t, i32, std::int16_t*, u64, u64,
                                                     u64, u64);

// code_sum_avx2's sum 64 codes a round: each eight bytes' sum of absolute differences from zero
// (signed codes moved by 128 into unsigned bytes, taken off at the end with n times the zero point,
// modulo 2^32), the last part below 64 loaded masked, so that no code past n is read.
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw") i32 code_sum_avx512(const T* x, i32 zero_point, u64 n) {
  const __m512i flip = _mm512_set1_epi8(std::is_signed_v<T> ? static_cast<char>(0x80) : 0);
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc = zero;
  u64 i = 0;
  for (; i + 64 <= n; i += 64)
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_xor_si512(_mm512_loadu_si512(x + i), flip), zero));
  u64 lanes_summed = i;
  if (i < n) {
    const __m512i part = _mm512_maskz_loadu_epi8(static_cast<__mmask64>((std::uint64_t{1} << (n - i)) - 1), x + i);
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_xor_si512(part, flip), zero));
    lanes_summed += 64;  // the masked bytes' zeros flipped too
  }
  alignas(64) std::uint64_t sums[8];
  _mm512_store_si512(sums, acc);
  std::uint64_t sum = 0;
  for (std::uint64_t l : sums) sum += l;
  if (std::is_signed_v<T>) sum -= 128 * lanes_summed;
  return static_cast<i32>(static_cast<std::uint32_t>(sum) -
                          static_cast<std::uint32_t>(zero_point) * static_cast<std::uint32_t>(n));
}
template i32 code_sum_avx512<std::int8_t>(const std::int8_t*, i32, u64);
template i32 code_sum_avx512<std::uint8_t>(const std::uint8_t*, i32, u64);

// close_rows_avx2's moves 16 values a step on 512-bit lanes, a row's last part masked to it (no value
// past the row read or written): no row takes the plain loop. Row r's store of values i to i + 15
// ends below its unread values from i + 16 (r · n <= r · pitch), and the rows before it below
// its first, so that every load reads values not yet moved.
NPU_TARGET("avx2,avx512f") void close_rows_avx512(i32* v, u64 rows, u64 pitch, u64 n) {
  const __mmask16 last = static_cast<__mmask16>((1u << (n % 16)) - 1);
  for (u64 r = 1; r < rows; ++r) {
    const i32* src = v + r * pitch;
    i32* dst = v + r * n;
    u64 i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_si512(dst + i, _mm512_loadu_si512(src + i));
    if (i < n) _mm512_mask_storeu_epi32(dst + i, last, _mm512_maskz_loadu_epi32(last, src + i));
  }
}

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
