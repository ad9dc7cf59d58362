// The depthwise 3 x 3 at stride 2's AVX-512 VNNI member: stride_two_row_codes_avx2's sums of 16
// outputs in one 512-bit vector, each pair's two products and their sum in one vpdpwssd,
// requantized in those 16 lanes (WideRequant) and packed two rows at a time.
#include "depthwise_row_parts.h"

#include <cstring>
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

#define NPU_STRIDE_TWO_VNNI NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") __attribute__((always_inline))

// stride_two_row_codes_avx2 with its lo and hi sums (outputs 0-7 and 8-15 of a block) in the two
// halves of one vector: a load of 32 values from column 2o holds both its loads from 2o and
// 2o + 16, so that it reads what that member reads.
template <class T, class Requant>
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void stride_two_row_codes_vnni(
    const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias, const Requant& requant, u64 rows, u64 n,
    T* dst, u64 dst_pitch) {
  const Requant q = requant;
  const auto word = [&](std::int16_t low, std::int16_t high) NPU_STRIDE_TWO_VNNI {
    return _mm512_set1_epi32(static_cast<i32>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16) |
                                              static_cast<std::uint16_t>(low)));
  };
  const __m512i w01[3] = {word(w[0], w[1]), word(w[3], w[4]), word(w[6], w[7])};
  const __m512i w2[3] = {word(w[2], 0), word(w[5], 0), word(w[8], 0)};
  const __m512i w22[2] = {word(w[2], w[5]), word(w[5], w[8])};
  const auto blend = [&](__m512i low, __m512i high) NPU_STRIDE_TWO_VNNI {
    return _mm512_mask_blend_epi16(static_cast<__mmask32>(0xAAAAAAAAu), low, high);
  };
  const auto load = [&](const std::int16_t* p) NPU_STRIDE_TWO_VNNI { return _mm512_loadu_si512(p); };
  const auto dp = [&](__m512i acc, __m512i x, __m512i y) NPU_STRIDE_TWO_VNNI { return _mm512_dpwssd_epi32(acc, x, y); };
  // The load from p + 2 as a shift of the load from p by one 32-bit lane, the last lane from a
  // broadcast of the two values past it (a load crossing a cache line takes two of the load
  // pipes' slots, a broadcast one; it reads nothing the load from p + 2 would not).
  const auto two_on = [&](__m512i x, const std::int16_t* p) NPU_STRIDE_TWO_VNNI {
    std::int32_t pair;
    std::memcpy(&pair, p + 32, sizeof pair);
    return _mm512_alignr_epi32(_mm512_set1_epi32(pair), x, 1);
  };
  const WideRequant<Requant> wide(q);
  // Two rows' 16 codes each (lanes in output order): the pack to words puts each quarter's four of
  // `s` beside its four of `below`, the pack to bytes repeats them, and one permutation of 32-bit
  // lanes gathers `s`'s codes in the low 128 bits and `below`'s in the next (the zero-masked
  // extracts: g++ 12's plain extract and cast read an undefined source register, which
  // -Wmaybe-uninitialized reports).
  const __m512i rows_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 4, 8, 12, 1, 5, 9, 13);
  const auto codes_of = [&](__m512i s, __m512i below) NPU_STRIDE_TWO_VNNI {
    const __m512i words = _mm512_packs_epi32(wide(s), wide(below));
    const __m512i bytes = std::is_signed_v<T> ? _mm512_packs_epi16(words, words) : _mm512_packus_epi16(words, words);
    return _mm512_maskz_permutexvar_epi32(0xFFFF, rows_order, bytes);
  };
  const auto row_of = [&](__m512i codes, int k) NPU_STRIDE_TWO_VNNI {
    return k == 0 ? _mm512_maskz_extracti32x4_epi32(0xF, codes, 0) : _mm512_maskz_extracti32x4_epi32(0xF, codes, 1);
  };
  const auto put = [&](__m128i bytes, T* to, u64 o) NPU_STRIDE_TWO_VNNI {
    if (o + 16 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + o), bytes);
    } else {
      alignas(16) T tail[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tail), bytes);
      std::memcpy(to + o, tail, n - o);
    }
  };
  u64 r = 0;
  for (; r + 2 <= rows; r += 2) {
    const std::int16_t* const top = plane + 2 * r * pitch;
    T* const to = dst + r * dst_pitch;
    for (u64 o = 0; o < n; o += 16) {
      const std::int16_t* const p = top + 2 * o;
      const __m512i b = _mm512_set1_epi32(bias);
      const auto weigh_two = [&](__m512i s, const std::int16_t* p, u64 ky, __m512i w22) NPU_STRIDE_TWO_VNNI {
        const std::int16_t* const p1 = p + pitch;
        const __m512i x0 = load(p);
        s = dp(dp(s, x0, w01[ky]), load(p1), w01[ky + 1]);
        return dp(s, blend(two_on(x0, p), load(p1 + 1)), w22);
      };
      __m512i s = weigh_two(b, p, 0, w22[0]);
      const std::int16_t* const shared = p + 2 * pitch;
      const __m512i s0 = load(shared), s2 = two_on(s0, shared);
      s = dp(dp(s, s0, w01[2]), s2, w2[2]);
      const __m512i below = weigh_two(dp(dp(b, s0, w01[0]), s2, w2[0]), p + 3 * pitch, 1, w22[1]);
      const __m512i codes = codes_of(s, below);
      put(row_of(codes, 0), to, o);
      put(row_of(codes, 1), to + dst_pitch, o);
    }
  }
  for (; r < rows; ++r) {
    const std::int16_t* const top = plane + 2 * r * pitch;
    for (u64 o = 0; o < n; o += 16) {
      __m512i s = _mm512_set1_epi32(bias);
      for (u64 ky = 0; ky < 3; ++ky) {
        const std::int16_t* const p = top + ky * pitch + 2 * o;
        const __m512i x0 = load(p);
        s = dp(dp(s, x0, w01[ky]), two_on(x0, p), w2[ky]);
      }
      put(row_of(codes_of(s, s), 0), dst + r * dst_pitch, o);
    }
  }
}

#undef NPU_STRIDE_TWO_VNNI

}  // namespace

// stride_two_row_codes_vnni with the channel's requantization (with_channel_requant, whose AVX2
// target its steps do not take).
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_vnni(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias,
                                                  i32 multiplier, i32 offset,
                                                  const DepthwisePlanePlan::RoundedShift& rs,
                                                  const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                  u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    stride_two_row_codes_vnni<T>(plane, pitch, w, bias, q, rows, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
template void stride_two_codes_vnni<std::int8_t>(const std::int16_t*, u64, const std::int16_t*, i32, i32, i32,
                                                 const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*, u64,
                                                 u64, std::int8_t*, u64);
template void stride_two_codes_vnni<std::uint8_t>(const std::int16_t*, u64, const std::int16_t*, i32, i32, i32,
                                                  const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                  u64, u64, std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
