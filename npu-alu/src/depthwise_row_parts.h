// What the units of the depthwise rows' vector members share (depthwise_rows.cc with the AVX2
// members and the tables, depthwise_rows_vnni.cc, depthwise_stride_two_vnni.cc and
// depthwise_lanes_vnni.cc with the VNNI ones): the taps' pair words, the dense window's test, the channel's
// requantization picked once, its 16-lane form, and the members each unit gives the tables.
// Included by those units only, in both builds.
#pragma once

#include <cstdint>
#include <limits>

#include "depthwise_rows.h"

namespace npu_alu::depthwise_rows {

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {

// The weight word of taps t and t + 1 (0 past the last tap): t's weight in the low 16 bits.
inline i32 tap_pair_word(const std::uint32_t* tap, u64 count, const std::int16_t* weights, u64 t) {
  return pair_word(weights[tap[t]], t + 1 < count ? weights[tap[t + 1]] : std::int16_t{0});
}
// The row sums' pair words (tap_pair_word of taps 2q, 2q + 1 at q), made once for all the vectors
// of a row where the taps are at most 2 · kKept, else as each is asked for.
class TapPairWords {
 public:
  static constexpr u64 kKept = 32;
  TapPairWords(const std::uint32_t* tap, u64 count, const std::int16_t* weights)
      : tap_(tap), weights_(weights), count_(count), kept_(count <= 2 * kKept) {
    if (kept_)
      for (u64 t = 0; t < count; t += 2) words_[t / 2] = tap_pair_word(tap, count, weights, t);
  }
  // Every pair's word, or null where they are made as asked for.
  const i32* kept() const { return kept_ ? words_ : nullptr; }
  i32 operator()(u64 q) const { return kept_ ? words_[q] : tap_pair_word(tap_, count_, weights_, 2 * q); }

 private:
  const std::uint32_t* tap_;
  const std::int16_t* weights_;
  u64 count_;
  bool kept_;
  i32 words_[kKept];
};
// Whether the runs are a dense 3 x 3 window over rows `pitch` apart: tap (ky, kx) at runs[0] +
// ky · pitch + kx.
inline bool dense_window(const std::int16_t* const* runs, u64 count, u64 pitch) {
  if (count != 9) return false;
  for (u64 t = 0; t < 9; ++t)
    if (runs[t] != runs[0] + (t / 3) * pitch + t % 3) return false;
  return true;
}
// The window row pitch P of runs that are a dense 3 x 3 window (tap (ky, kx) at runs[0] + ky · P
// + kx, P > 0); 0 for any other runs.
inline u64 dense_window_pitch(const std::int16_t* const* runs, u64 count) {
  if (count != 9 || runs[3] <= runs[0]) return 0;
  const u64 pitch = static_cast<u64>(runs[3] - runs[0]);
  return dense_window(runs, count, pitch) ? pitch : 0;
}
// The byte shuffle that puts each half's even and odd codes back in output order after the packs
// (lanes in order: each half's words are outputs 0, 2, 4, 6, then 1, 3, 5, 7), for Requant's order.
template <class Requant>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline __m256i even_odd_order() {
  return Requant::kPermutes ? _mm256_setr_epi8(0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15, 0, 4, 2, 6, 1, 5, 3,
                                               7, 8, 12, 10, 14, 9, 13, 11, 15)
                            : _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                               7, 8, 12, 9, 13, 10, 14, 11, 15);
}
// Calls run(requant) with the channel's requantization lanes: its float form where proven (`f`
// not null), else its rounded shift with the offset (held where at most T's minimum).
template <class T, class Run>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void with_channel_requant(
    i32 multiplier, i32 offset, const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f, Run&& run) {
  if (f) {
    const lanes::FloatRequantLanes q = lanes::float_requant_lanes(*f);
    if (f->one_offset) run(FloatRequant<true>{q});
    else run(FloatRequant<false>{q});
    return;
  }
  const lanes::RightShiftLanes q = lanes::right_shift_lanes(multiplier, {rs.up, rs.down, rs.count});
  if (offset <= std::numeric_limits<T>::min()) run(ShiftRequant<true>{q});
  else run(ShiftRequant<false>{q});
}

// g++ 12's unmasked AVX-512 shifts and products take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define NPU_WIDE_LANES NPU_TARGET("avx2,fma,avx512f,avx512bw") __attribute__((always_inline))
// A channel's ShiftRequant or FloatRequant over sixteen lanes for the AVX-512 members: the same
// steps on 512-bit lanes, each 128-bit quarter in the order of that form's half, and a sign's mask
// where the eight lanes blend by the sign bit. (right_shift_lanes and float_requant_lanes give
// every lane the same constants, which the first lane's broadcast keeps.)
template <class Requant>
struct WideRequant;
template <bool kHeld>
struct WideRequant<ShiftRequant<kHeld>> {
  static constexpr bool kPermutes = true;
  __m512i multiplier, count, up, down;
  NPU_WIDE_LANES explicit WideRequant(const ShiftRequant<kHeld>& r)
      : multiplier(_mm512_set1_epi32(_mm256_cvtsi256_si32(r.q.multiplier))),
        count(_mm512_set1_epi32(_mm256_cvtsi256_si32(r.q.count))),
        up(_mm512_set1_epi64(_mm_cvtsi128_si64(_mm256_castsi256_si128(r.q.up_even)))),
        down(kHeld ? up : _mm512_set1_epi64(_mm_cvtsi128_si64(_mm256_castsi256_si128(r.q.down_even)))) {}
  // The even and the odd lanes' 64-bit sums of offset_requantized(_held).
  NPU_WIDE_LANES void sums(__m512i y, __m512i& even, __m512i& odd) const {
    const __m512i product = _mm512_mul_epi32(y, multiplier);
    const __m512i odd_product = _mm512_mul_epi32(_mm512_srli_epi64(y, 32), multiplier);
    if constexpr (kHeld) {
      even = _mm512_add_epi64(product, up);
      odd = _mm512_add_epi64(odd_product, up);
    } else {
      const __m512i zero = _mm512_setzero_si512();
      even = _mm512_add_epi64(product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, product), up, down));
      odd = _mm512_add_epi64(odd_product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, y), up, down));
    }
  }
  NPU_WIDE_LANES __m512i operator()(__m512i y) const {
    __m512i even, odd;
    sums(y, even, odd);
    return _mm512_srav_epi32(_mm512_mask_blend_epi32(static_cast<__mmask16>(0xAAAA), _mm512_srli_epi64(even, 32), odd),
                             count);
  }
  NPU_WIDE_LANES __m512i permuted(__m512i y) const {
    __m512i even, odd;
    sums(y, even, odd);
    const __m512i high = _mm512_castps_si512(
        _mm512_shuffle_ps(_mm512_castsi512_ps(even), _mm512_castsi512_ps(odd), _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm512_srav_epi32(high, count);
  }
};
template <bool kOne>
struct WideRequant<FloatRequant<kOne>> {
  static constexpr bool kPermutes = false;
  __m512 scale, offset, offset_below;
  NPU_WIDE_LANES static __m512 wide(__m256 x) { return _mm512_set1_ps(_mm256_cvtss_f32(x)); }
  NPU_WIDE_LANES explicit WideRequant(const FloatRequant<kOne>& r)
      : scale(wide(r.q.scale)), offset(wide(r.q.offset)), offset_below(wide(r.q.offset_below)) {}
  NPU_WIDE_LANES __m512i operator()(__m512i x) const {
    __m512 o = offset;
    if constexpr (!kOne) o = _mm512_mask_blend_ps(_mm512_cmpgt_epi32_mask(_mm512_setzero_si512(), x), offset, offset_below);
    // The zero-masked conversions: g++ 12's plain forms read an undefined source register, which
    // -Wmaybe-uninitialized reports.
    const __m512 y = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, x), scale, o);
    return _mm512_maskz_cvtps_epi32(0xFFFF, y);
  }
  NPU_WIDE_LANES __m512i permuted(__m512i x) const { return (*this)(x); }
};
#undef NPU_WIDE_LANES
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The members, each defined (for int8 and uint8 codes) in the unit named.
// depthwise_rows.cc: the AVX2 RowCodes.
template <class T>
NPU_TARGET("avx2,fma") void depthwise_row_codes_fused(const std::int16_t* const* runs, u64 count, const i32* words,
                                                      i32 bias, i32 multiplier, i32 offset,
                                                      const DepthwisePlanePlan::RoundedShift& rs,
                                                      const FloatRequantChannel* f, u64 rows, u64 pitch, u64 n, T* dst,
                                                      u64 dst_pitch);
// depthwise_rows_avx512.cc: the AVX-512 RowCodes of any window, which the VNNI one leaves the
// rest to.
template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw") void depthwise_row_codes_avx512(
    const std::int16_t* const* runs, u64 count, const i32* words, i32 bias, i32 multiplier, i32 offset,
    const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f, u64 rows, u64 pitch, u64 n, T* dst,
    u64 dst_pitch);
// depthwise_rows_avx512.cc: the AVX-512 RowSums.
NPU_TARGET("avx2,fma,avx512f,avx512bw") void depthwise_row_sums_avx512(const std::int16_t* const* runs,
                                                                      const std::uint32_t* tap, u64 count,
                                                                      const std::int16_t* weights, i32 bias, i32* sums,
                                                                      u64 n);
// depthwise_rows_avx512.cc: the VNNI RowSums (the AVX-512 ones' steps, each pair's products summed
// by vpdpwssd).
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void depthwise_row_sums_vnni(const std::int16_t* const* runs,
                                                                                const std::uint32_t* tap, u64 count,
                                                                                const std::int16_t* weights, i32 bias,
                                                                                i32* sums, u64 n);
// depthwise_stride_two_avx2.cc: the AVX2 SplitPairs.
template <class T>
NPU_TARGET("avx2") void split_pairs_avx2(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* even,
                                         std::int16_t* odd, u64 pitch, u64 rows, u64 n);
// depthwise_stride_two_vnni.cc: the AVX-512 SplitPairs.
template <class T>
NPU_TARGET("avx512f,avx512bw") void split_pairs_avx512(const T* x, std::int64_t row_step, i32 zero_point,
                                                       std::int16_t* even, std::int16_t* odd, u64 pitch, u64 rows,
                                                       u64 n);
// depthwise_rows_avx512.cc: the AVX-512 WidenRows.
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw") void widen_rows_avx512(const T* x, std::int64_t row_step, i32 zero_point,
                                                          std::int16_t* dst, u64 pitch, u64 rows, u64 n);
// depthwise_rows_avx512.cc: the AVX-512 WidenNarrowRows, CodeSum and CloseRows.
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw,avx512vl") void widen_narrow_rows_avx512(const T* x, std::int64_t row_step,
                                                                          i32 zero_point, std::int16_t* dst, u64 pitch,
                                                                          u64 rows, u64 n, u64 readable);
template <class T>
NPU_TARGET("avx2,avx512f,avx512bw") i32 code_sum_avx512(const T* x, i32 zero_point, u64 n);
NPU_TARGET("avx2,avx512f") void close_rows_avx512(i32* v, u64 rows, u64 pitch, u64 n);
// depthwise_stride_two_vnni.cc: the AVX-512 StrideTwoCodes without VNNI (the VNNI member's steps,
// each pair multiply-add and its sum apart).
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_avx512(const std::int16_t* plane, u64 pitch, const std::int16_t* w,
                                                    i32 bias, i32 multiplier, i32 offset,
                                                    const DepthwisePlanePlan::RoundedShift& rs,
                                                    const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                    u64 dst_pitch);
// depthwise_stride_two_avx2.cc: the AVX2 StrideTwoCodes.
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_avx2(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias,
                                                  i32 multiplier, i32 offset,
                                                  const DepthwisePlanePlan::RoundedShift& rs,
                                                  const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                  u64 dst_pitch);
// depthwise_rows_vnni.cc: the VNNI RowCodes.
template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void depthwise_row_codes_vnni(
    const std::int16_t* const* runs, u64 count, const i32* words, i32 bias, i32 multiplier, i32 offset,
    const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f, u64 rows, u64 pitch, u64 n, T* dst,
    u64 dst_pitch);
// depthwise_stride_two_vnni.cc: the VNNI StrideTwoCodes (their steps at VNNI, the requantization
// picked at AVX2).
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_vnni(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias,
                                                  i32 multiplier, i32 offset,
                                                  const DepthwisePlanePlan::RoundedShift& rs,
                                                  const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                  u64 dst_pitch);
// depthwise_lanes_vnni.cc: the VNNI LaneCodes.
template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void lane_codes_vnni(const LaneBlock& b);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
