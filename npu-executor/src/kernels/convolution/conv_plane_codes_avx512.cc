// The pointwise blocks' codes on 16 lanes of AVX-512: the AVX2 member's steps (its products, the
// right-shift and float forms of npu-alu's lanes, the held codes) lane for lane at twice the
// width, so that one vector holds a channel's 16 positions. Built natively and over the portable
// intrinsics, as conv_int8_avx512.cc.
#include "conv_plane_codes_avx512.h"

#include <algorithm>
#include <type_traits>

// g++ 12's unmasked AVX-512 shifts, products and blends take an undefined pass-through register,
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

#define NPU_AVX512_STEP NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline

// Sixteen positions of a block's four channels, channel c in c<c>.
struct SixteenByFour16 {
  __m512i c0, c1, c2, c3;
};

// The plane products of the block's pair rows: one 16-bit pair multiply-add per channel and pair,
// the first pair's products starting the sums, as the AVX2 member's.
struct PairSums16 {
  const std::int16_t* x;
  u64 pairs, x_stride;
  const i32* w;
  NPU_AVX512_STEP SixteenByFour16 at(u64 p) const {
    const std::int16_t* xp = x + 2 * p;
    const __m512i f = _mm512_loadu_si512(xp);
    __m512i c0 = _mm512_madd_epi16(f, _mm512_set1_epi32(w[0])), c1 = _mm512_madd_epi16(f, _mm512_set1_epi32(w[1]));
    __m512i c2 = _mm512_madd_epi16(f, _mm512_set1_epi32(w[2])), c3 = _mm512_madd_epi16(f, _mm512_set1_epi32(w[3]));
    xp += x_stride;
    for (u64 q = 1; q < pairs; ++q, xp += x_stride) {
      const __m512i v = _mm512_loadu_si512(xp);
      c0 = _mm512_add_epi32(c0, _mm512_madd_epi16(v, _mm512_set1_epi32(w[4 * q])));
      c1 = _mm512_add_epi32(c1, _mm512_madd_epi16(v, _mm512_set1_epi32(w[4 * q + 1])));
      c2 = _mm512_add_epi32(c2, _mm512_madd_epi16(v, _mm512_set1_epi32(w[4 * q + 2])));
      c3 = _mm512_add_epi32(c3, _mm512_madd_epi16(v, _mm512_set1_epi32(w[4 * q + 3])));
    }
    return SixteenByFour16{c0, c1, c2, c3};
  }
};
// Rows of sums already made.
struct RowSumsAt16 {
  const i32* acc;
  u64 stride;
  NPU_AVX512_STEP SixteenByFour16 at(u64 p) const {
    const i32* const a = acc + p;
    return SixteenByFour16{_mm512_loadu_si512(a), _mm512_loadu_si512(a + stride), _mm512_loadu_si512(a + 2 * stride),
                           _mm512_loadu_si512(a + 3 * stride)};
  }
};

// npu_alu::lanes::channel_requantized on 16 lanes: each 64-bit product takes its channel's `up`
// constant, or `down` where the lane's sign (the product's for the even lanes, y's for the odd)
// is negative unless the codes are held, then the high halves shift right by `count`.
template <bool kHeld>
NPU_AVX512_STEP __m512i fixed_requantized16(__m512i x, const npu_alu::lanes::RightShiftChannel& ch) {
  const __m512i multiplier = _mm512_set1_epi32(ch.multiplier), up = _mm512_set1_epi64(ch.up);
  const __m512i y = kHeld ? x : _mm512_add_epi32(x, _mm512_set1_epi32(ch.bias));
  const __m512i product = _mm512_mul_epi32(y, multiplier);
  const __m512i odd_product = _mm512_mul_epi32(_mm512_srli_epi64(y, 32), multiplier);
  __m512i even, odd;
  if constexpr (kHeld) {
    even = _mm512_add_epi64(product, up), odd = _mm512_add_epi64(odd_product, up);
  } else {
    const __m512i down = _mm512_set1_epi64(ch.down), zero = _mm512_setzero_si512();
    even = _mm512_add_epi64(product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, product), up, down));
    odd = _mm512_add_epi64(odd_product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, y), up, down));
  }
  const __m512i z = _mm512_mask_blend_epi32(static_cast<__mmask16>(0xAAAA), _mm512_srli_epi64(even, 32), odd);
  return _mm512_srav_epi32(z, _mm512_set1_epi32(ch.count));
}
// npu_alu::lanes::float_requantized on 16 lanes.
template <bool kOneOffset>
NPU_AVX512_STEP __m512i float_requantized16(__m512i x, const npu_alu::FloatRequantChannel& ch) {
  __m512 offset = _mm512_set1_ps(ch.offset);
  if constexpr (!kOneOffset)
    offset = _mm512_mask_blend_ps(_mm512_cmpgt_epi32_mask(_mm512_set1_epi32(ch.split), x), offset,
                                  _mm512_set1_ps(ch.offset_below));
  return _mm512_cvtps_epi32(_mm512_fmadd_ps(_mm512_cvtepi32_ps(x), _mm512_set1_ps(ch.scale), offset));
}
// Channel c's 16 sums requantized in its pair's form, before int8's bounds.
template <bool kHeld, PairForm kForm>
NPU_AVX512_STEP __m512i channel_requantized16(__m512i v, const PointwiseBlock& q, u64 c) {
  if constexpr (kForm == PairForm::Fixed) return fixed_requantized16<kHeld>(v, q.fixed[c]);
  else if constexpr (kForm == PairForm::FloatOne) return float_requantized16<true>(v, q.floating[c]);
  else if constexpr (kForm == PairForm::FloatTwo) return float_requantized16<false>(v, q.floating[c]);
  else return q.proven[c] ? float_requantized16<false>(v, q.floating[c]) : fixed_requantized16<kHeld>(v, q.fixed[c]);
}
// Channel c's 16 sums requantized and held as codes: int8's bounds (the AVX2 member's two
// saturating packs make one), an unsigned type's codes then moved up by 128.
template <class T, bool kHeld, PairForm kForm>
NPU_AVX512_STEP __m128i channel_codes16(__m512i v, const PointwiseBlock& q, u64 c) {
  const __m512i requantized = channel_requantized16<kHeld, kForm>(v, q, c);
  const __m128i codes = _mm512_cvtsepi32_epi8(requantized);
  if constexpr (std::is_signed_v<T>) return codes;
  else return _mm_xor_si128(codes, _mm_set1_epi8(static_cast<char>(0x80)));
}
NPU_AVX512_STEP void store16(void* to, __m128i codes) { _mm_storeu_si128(static_cast<__m128i*>(to), codes); }
// Channel c's 64 sums from its row at `sums` as one line of codes: two saturating packs in
// 128-bit lanes (to 16 bits, then to 8: the bounds of one narrowing) and one permute that puts
// each vector's 16 codes back in order, cheaper than four narrowings and four stores.
template <class T, bool kHeld, PairForm kForm>
NPU_AVX512_STEP void channel_codes64(const i32* sums, const PointwiseBlock& q, u64 c, T* to) {
  __m512i v[4];
#if defined(NPU_PORTABLE_INTRINSICS)
  // One copy of simde's steps, not four (the portable build serves the tests; four took minutes).
#pragma GCC unroll 1
#else
#pragma GCC unroll 4
#endif
  for (int k = 0; k < 4; ++k) v[k] = channel_requantized16<kHeld, kForm>(_mm512_loadu_si512(sums + 16 * k), q, c);
  // Word 4i + k of the packs holds codes 4i to 4i + 3 of vector k.
  const __m512i packed = _mm512_packs_epi16(_mm512_packs_epi32(v[0], v[1]), _mm512_packs_epi32(v[2], v[3]));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m512i codes = _mm512_permutexvar_epi32(order, packed);
  if constexpr (!std::is_signed_v<T>) codes = _mm512_xor_si512(codes, _mm512_set1_epi8(static_cast<char>(0x80)));
  _mm512_storeu_si512(to, codes);
}

// Each 16 positions' sums requantized where they lie in registers (or rows of sums 64 at a time);
// the last 16 once more, overlapping, where `positions` is not a multiple of 16 (the same codes).
template <class T, bool kHeld, PairForm kFirst, PairForm kSecond, class Sums>
NPU_TARGET("avx512f,avx512bw")
void codes_as16(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  u64 start = 0;
  if constexpr (std::is_same_v<Sums, RowSumsAt16>) {
    // Rows of sums: each channel's 64 positions at a time, then the rest by sixteens below.
    for (; start + 64 <= positions; start += 64) {
      const i32* const a = sums.acc + start;
      T* const o = out + start;
#if defined(NPU_PORTABLE_INTRINSICS)
      // One copy of each pair's steps, not one a channel, as above.
      for (u64 c = 0; c < channels; ++c) {
        if (c < 2) channel_codes64<T, kHeld, kFirst>(a + c * sums.stride, q, c, o + c * out_stride);
        else channel_codes64<T, kHeld, kSecond>(a + c * sums.stride, q, c, o + c * out_stride);
      }
#else
      channel_codes64<T, kHeld, kFirst>(a, q, 0, o);
      if (channels > 1) channel_codes64<T, kHeld, kFirst>(a + sums.stride, q, 1, o + out_stride);
      if (channels > 2) channel_codes64<T, kHeld, kSecond>(a + 2 * sums.stride, q, 2, o + 2 * out_stride);
      if (channels > 3) channel_codes64<T, kHeld, kSecond>(a + 3 * sums.stride, q, 3, o + 3 * out_stride);
#endif
    }
  }
  for (u64 p0 = start; p0 < positions; p0 += 16) {
    const u64 p = std::min(p0, positions - 16);
    const SixteenByFour16 t = sums.at(p);
    T* const o = out + p;
    store16(o, channel_codes16<T, kHeld, kFirst>(t.c0, q, 0));
    if (channels > 1) store16(o + out_stride, channel_codes16<T, kHeld, kFirst>(t.c1, q, 1));
    if (channels > 2) store16(o + 2 * out_stride, channel_codes16<T, kHeld, kSecond>(t.c2, q, 2));
    if (channels > 3) store16(o + 3 * out_stride, channel_codes16<T, kHeld, kSecond>(t.c3, q, 3));
  }
}
#undef NPU_AVX512_STEP

// The instance of the block's held form and its two pairs' forms, so that the loop picks none.
template <class T, bool kHeld, PairForm kFirst, class Sums>
void codes_second(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  switch (q.forms[1]) {
    case PairForm::Fixed: return codes_as16<T, kHeld, kFirst, PairForm::Fixed>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatOne:
      return codes_as16<T, kHeld, kFirst, PairForm::FloatOne>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatTwo:
      return codes_as16<T, kHeld, kFirst, PairForm::FloatTwo>(sums, positions, q, channels, out, out_stride);
    case PairForm::Mixed: return codes_as16<T, kHeld, kFirst, PairForm::Mixed>(sums, positions, q, channels, out, out_stride);
  }
}
template <class T, bool kHeld, class Sums>
void codes_first(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  switch (q.forms[0]) {
    case PairForm::Fixed: return codes_second<T, kHeld, PairForm::Fixed>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatOne: return codes_second<T, kHeld, PairForm::FloatOne>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatTwo: return codes_second<T, kHeld, PairForm::FloatTwo>(sums, positions, q, channels, out, out_stride);
    case PairForm::Mixed: return codes_second<T, kHeld, PairForm::Mixed>(sums, positions, q, channels, out, out_stride);
  }
}
template <class T, class Sums>
void codes16(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  if (q.held) codes_first<T, true>(sums, positions, q, channels, out, out_stride);
  else codes_first<T, false>(sums, positions, q, channels, out, out_stride);
}

}  // namespace

template <class T>
NPU_TARGET("avx512f,avx512bw")
void plane_codes_avx512(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions, const i32* w,
                        const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  codes16<T>(PairSums16{x, pairs, x_stride, w}, positions, q, channels, out, out_stride);
}
template <class T>
NPU_TARGET("avx512f,avx512bw")
void sums_codes_avx512(const i32* acc, u64 acc_stride, u64 positions, const PointwiseBlock& q, u64 channels, T* out,
                       u64 out_stride) {
  codes16<T>(RowSumsAt16{acc, acc_stride}, positions, q, channels, out, out_stride);
}

// Each code type makes 64 instances of the loops. The portable build makes the unsigned ones in
// a unit of their own (conv_plane_codes_avx512_unsigned.cc compiles this file again for them), so
// that neither of its two units takes long; the native build makes both here.
#if !defined(NPU_PORTABLE_INTRINSICS) || !defined(NPU_PLANE_CODES_UNSIGNED)
template void plane_codes_avx512<std::int8_t>(const std::int16_t*, u64, u64, u64, const i32*, const PointwiseBlock&, u64,
                                              std::int8_t*, u64);
template void sums_codes_avx512<std::int8_t>(const i32*, u64, u64, const PointwiseBlock&, u64, std::int8_t*, u64);
#endif
#if !defined(NPU_PORTABLE_INTRINSICS) || defined(NPU_PLANE_CODES_UNSIGNED)
template void plane_codes_avx512<std::uint8_t>(const std::int16_t*, u64, u64, u64, const i32*, const PointwiseBlock&,
                                               u64, std::uint8_t*, u64);
template void sums_codes_avx512<std::uint8_t>(const i32*, u64, u64, const PointwiseBlock&, u64, std::uint8_t*, u64);
#endif

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
