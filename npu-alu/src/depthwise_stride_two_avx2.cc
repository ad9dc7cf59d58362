// The depthwise 3 x 3 at stride 2's AVX2 member (StrideTwoCodes) and the stride-two routes' AVX2
// split by column phase (SplitPairs), a unit of its own beside depthwise_rows.cc so that neither
// unit of the portable build takes long.
#include "depthwise_row_parts.h"

#include <cstring>
#include <type_traits>

namespace npu_alu::depthwise_rows {

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {
namespace {

// depthwise_row_codes_avx2 of a 3 x 3 window at stride 2 (dilation 1) straight from one widened
// plane, without splitting it by column phase: output o of a row reads columns 2o to 2o + 2 of
// three plane rows, and a load from column 2o puts the pair of its taps 0 and 1 in o's 32-bit
// lane, one from 2o + 2 its tap 2 in that lane's low half (weighed beside 0), so that 8 outputs
// take six pair multiply-adds and come in output order. Output row r reads plane rows 2r to
// 2r + 2 from `plane` on, `pitch` apart, up to column 2n + 31 (readable); `w` the
// channel's 9 weights in tap order; dst[r · dst_pitch + o] for r < rows, o < n.
template <class T, class Requant>
NPU_TARGET("avx2,fma") void stride_two_row_codes_avx2(const std::int16_t* plane, u64 pitch,
                                                                   const std::int16_t* w, i32 bias,
                                                                   const Requant& requant, u64 rows, u64 n, T* dst,
                                                                   u64 dst_pitch) {
  const Requant q = requant;
  const auto word = [&](std::int16_t low, std::int16_t high) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_set1_epi32(pair_word(low, high));
  };
  const __m256i w01[3] = {word(w[0], w[1]), word(w[3], w[4]), word(w[6], w[7])};
  const __m256i w2[3] = {word(w[2], 0), word(w[5], 0), word(w[8], 0)};
  // Taps 2 of window rows 0 and 1, and of 1 and 2, as one word each.
  const __m256i w22[2] = {word(w[2], w[5]), word(w[5], w[8])};
  const auto blend = [&](__m256i low, __m256i high) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_blend_epi16(low, high, 0xAA);
  };
  const auto load = [&](const std::int16_t* p) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  // Plane row k weighed as window row ky into 16 outputs' sums (lo: outputs 0-7, hi: 8-15).
  const auto weigh = [&](__m256i& lo, __m256i& hi, const std::int16_t* p, u64 ky)
                         NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                           lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load(p), w01[ky]));
                           hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load(p + 16), w01[ky]));
                           lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load(p + 2), w2[ky]));
                           hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load(p + 18), w2[ky]));
                         };
  // Words in the order lo 0-3, hi 0-3, lo 4-7, hi 4-7 (lanes of the pack).
  const auto words_of = [&](__m256i lo, __m256i hi) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_packs_epi32(q(lo), q(hi));
  };
  const auto put = [&](__m128i bytes, T* to, u64 o) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    if (o + 16 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + o), bytes);
    } else {
      alignas(16) T tail[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tail), bytes);
      std::memcpy(to + o, tail, n - o);
    }
  };
  u64 r = 0;
  // Two output rows at a time: plane row 2r + 2, the upper row's window row 2 and the lower row's
  // 0, is loaded once for both, and one pack to bytes serves both rows (its quarters in the order
  // the permutation undoes).
  for (; r + 2 <= rows; r += 2) {
    const std::int16_t* const top = plane + 2 * r * pitch;
    T* const to = dst + r * dst_pitch;
    for (u64 o = 0; o < n; o += 16) {
      const std::int16_t* const p = top + 2 * o;
      __m256i lo = _mm256_set1_epi32(bias), hi = lo, lo_below = lo, hi_below = lo;
      // Taps 0 and 1 of plane rows k and k + 1 (window rows ky, ky + 1), and their taps 2 side by
      // side: the load of row k from 2o + 2 holds row k's in o's low half, that of row k + 1 from
      // 2o + 1 row k + 1's in its high half.
      const auto weigh_two = [&](__m256i& lo, __m256i& hi, const std::int16_t* p, u64 ky, __m256i w22)
                                 NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                   const std::int16_t* const p1 = p + pitch;
                                   lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load(p), w01[ky]));
                                   hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load(p + 16), w01[ky]));
                                   lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load(p1), w01[ky + 1]));
                                   hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load(p1 + 16), w01[ky + 1]));
                                   lo = _mm256_add_epi32(lo, _mm256_madd_epi16(blend(load(p + 2), load(p1 + 1)), w22));
                                   hi = _mm256_add_epi32(hi, _mm256_madd_epi16(blend(load(p + 18), load(p1 + 17)), w22));
                                 };
      weigh_two(lo, hi, p, 0, w22[0]);
      const std::int16_t* const shared = p + 2 * pitch;
      const __m256i s0 = load(shared), s16 = load(shared + 16), s2 = load(shared + 2), s18 = load(shared + 18);
      lo = _mm256_add_epi32(_mm256_add_epi32(lo, _mm256_madd_epi16(s0, w01[2])), _mm256_madd_epi16(s2, w2[2]));
      hi = _mm256_add_epi32(_mm256_add_epi32(hi, _mm256_madd_epi16(s16, w01[2])), _mm256_madd_epi16(s18, w2[2]));
      lo_below = _mm256_add_epi32(_mm256_add_epi32(lo_below, _mm256_madd_epi16(s0, w01[0])), _mm256_madd_epi16(s2, w2[0]));
      hi_below = _mm256_add_epi32(_mm256_add_epi32(hi_below, _mm256_madd_epi16(s16, w01[0])), _mm256_madd_epi16(s18, w2[0]));
      weigh_two(lo_below, hi_below, p + 3 * pitch, 1, w22[1]);
      const __m256i a = words_of(lo, hi), b = words_of(lo_below, hi_below);
      const __m256i packed = std::is_signed_v<T> ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b);
      const __m256i bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      put(_mm256_castsi256_si128(bytes), to, o);
      put(_mm256_extracti128_si256(bytes, 1), to + dst_pitch, o);
    }
  }
  for (; r < rows; ++r) {
    const std::int16_t* const top = plane + 2 * r * pitch;
    for (u64 o = 0; o < n; o += 16) {
      __m256i lo = _mm256_set1_epi32(bias), hi = lo;
      for (u64 ky = 0; ky < 3; ++ky) weigh(lo, hi, top + ky * pitch + 2 * o, ky);
      // Back in output order.
      const __m256i words = _mm256_permute4x64_epi64(words_of(lo, hi), 0xD8);
      const __m128i a = _mm256_castsi256_si128(words), b = _mm256_extracti128_si256(words, 1);
      put(std::is_signed_v<T> ? _mm_packs_epi16(a, b) : _mm_packus_epi16(a, b), dst + r * dst_pitch, o);
    }
  }
}

}  // namespace

// The codes of each row 32 a round: within each 16 bytes the even ones first, then the odd ones,
// then the even halves together, each half widened and the zero point taken off; the last codes
// of a row by split_pairs_row.
template <class T>
NPU_TARGET("avx2") void split_pairs_avx2(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* even,
                                         std::int16_t* odd, u64 pitch, u64 rows, u64 n) {
  const __m256i z = _mm256_set1_epi16(static_cast<std::int16_t>(zero_point));
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1,
                                         3, 5, 7, 9, 11, 13, 15);
  for (u64 r = 0; r < rows; ++r, x += row_step, even += pitch, odd += pitch) {
    u64 i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256i v = _mm256_permute4x64_epi64(
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), split), 0xD8);
      const __m128i e = _mm256_castsi256_si128(v), o = _mm256_extracti128_si256(v, 1);
      const __m256i we = std::is_signed_v<T> ? _mm256_cvtepi8_epi16(e) : _mm256_cvtepu8_epi16(e);
      const __m256i wo = std::is_signed_v<T> ? _mm256_cvtepi8_epi16(o) : _mm256_cvtepu8_epi16(o);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(even + i / 2), _mm256_sub_epi16(we, z));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd + i / 2), _mm256_sub_epi16(wo, z));
    }
    split_pairs_row(x + i, zero_point, even + i / 2, odd + i / 2, n - i);
  }
}
template void split_pairs_avx2<std::int8_t>(const std::int8_t*, std::int64_t, i32, std::int16_t*, std::int16_t*, u64,
                                            u64, u64);
template void split_pairs_avx2<std::uint8_t>(const std::uint8_t*, std::int64_t, i32, std::int16_t*, std::int16_t*, u64,
                                             u64, u64);

// stride_two_row_codes_avx2 with the channel's requantization (with_channel_requant).
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_avx2(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias,
                                                  i32 multiplier, i32 offset,
                                                  const DepthwisePlanePlan::RoundedShift& rs,
                                                  const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                  u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    stride_two_row_codes_avx2<T>(plane, pitch, w, bias, q, rows, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
template void stride_two_codes_avx2<std::int8_t>(const std::int16_t*, u64, const std::int16_t*, i32, i32, i32,
                                                 const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*, u64,
                                                 u64, std::int8_t*, u64);
template void stride_two_codes_avx2<std::uint8_t>(const std::int16_t*, u64, const std::int16_t*, i32, i32, i32,
                                                  const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                  u64, u64, std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
