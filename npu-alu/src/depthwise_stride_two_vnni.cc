// The depthwise 3 x 3 at stride 2's AVX-512 members, with VNNI and without
// (depthwise_stride_two_wide.inc: stride_two_row_codes_avx2's sums of 16 outputs in one 512-bit
// vector, requantized in those 16 lanes and packed two rows at a time), and the stride-two routes'
// AVX-512 split by column phase (SplitPairs).
#include "depthwise_row_parts.h"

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

#define NPU_STRIDE_TWO_MEMBER NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni")
#define NPU_STRIDE_TWO_STEP NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") __attribute__((always_inline))
#define NPU_STRIDE_TWO_DOT(acc, x, y) _mm512_dpwssd_epi32(acc, x, y)
namespace with_vnni {
#include "depthwise_stride_two_wide.inc"
}  // namespace with_vnni
#undef NPU_STRIDE_TWO_MEMBER
#undef NPU_STRIDE_TWO_STEP
#undef NPU_STRIDE_TWO_DOT
// Without VNNI (AVX-512F and BW): each pair's products summed by the pair multiply-add, then added,
// the same sums modulo 2^32 as vpdpwssd's.
#define NPU_STRIDE_TWO_MEMBER NPU_TARGET("avx2,fma,avx512f,avx512bw")
#define NPU_STRIDE_TWO_STEP NPU_TARGET("avx2,fma,avx512f,avx512bw") __attribute__((always_inline))
#define NPU_STRIDE_TWO_DOT(acc, x, y) _mm512_add_epi32(acc, _mm512_madd_epi16(x, y))
namespace without_vnni {
#include "depthwise_stride_two_wide.inc"
}  // namespace without_vnni
#undef NPU_STRIDE_TWO_MEMBER
#undef NPU_STRIDE_TWO_STEP
#undef NPU_STRIDE_TWO_DOT

// The codes of each row 64 a round as 32 words: each word's low byte (an even column) and high byte
// (an odd one) widened in place by shifts, the zero point taken off; a last part below 64 through a
// load and stores masked to it, so that no code past the row is read and no word past its halves
// written.
template <class T>
NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline void split_pairs_round(
    __m512i w, __m512i z, __m512i& even, __m512i& odd) {
  const __m512i e = std::is_signed_v<T> ? _mm512_srai_epi16(_mm512_slli_epi16(w, 8), 8)
                                        : _mm512_and_si512(w, _mm512_set1_epi16(0xFF));
  const __m512i o = std::is_signed_v<T> ? _mm512_srai_epi16(w, 8) : _mm512_srli_epi16(w, 8);
  even = _mm512_sub_epi16(e, z);
  odd = _mm512_sub_epi16(o, z);
}
NPU_TARGET("avx512f,avx512bw") inline __mmask32 words_below(u64 n) {
  return static_cast<__mmask32>(n >= 32 ? ~0u : (1u << n) - 1u);
}

}  // namespace

template <class T>
NPU_TARGET("avx512f,avx512bw") void split_pairs_avx512(const T* x, std::int64_t row_step, i32 zero_point,
                                                       std::int16_t* even, std::int16_t* odd, u64 pitch, u64 rows,
                                                       u64 n) {
  const __m512i z = _mm512_set1_epi16(static_cast<std::int16_t>(zero_point));
  const u64 whole = n / 64 * 64, part = n - whole;
  const auto codes_left = static_cast<__mmask64>((std::uint64_t{1} << part) - 1);
  const __mmask32 even_left = words_below((part + 1) / 2), odd_left = words_below(part / 2);
  for (u64 r = 0; r < rows; ++r, x += row_step, even += pitch, odd += pitch) {
    __m512i e, o;
    for (u64 i = 0; i < whole; i += 64) {
      split_pairs_round<T>(_mm512_loadu_si512(x + i), z, e, o);
      _mm512_storeu_si512(even + i / 2, e);
      _mm512_storeu_si512(odd + i / 2, o);
    }
    if (part != 0) {
      split_pairs_round<T>(_mm512_maskz_loadu_epi8(codes_left, x + whole), z, e, o);
      _mm512_mask_storeu_epi16(even + whole / 2, even_left, e);
      _mm512_mask_storeu_epi16(odd + whole / 2, odd_left, o);
    }
  }
}
template void split_pairs_avx512<std::int8_t>(const std::int8_t*, std::int64_t, i32, std::int16_t*, std::int16_t*, u64,
                                              u64, u64);
template void split_pairs_avx512<std::uint8_t>(const std::uint8_t*, std::int64_t, i32, std::int16_t*, std::int16_t*,
                                               u64, u64, u64);

// The wide rows with the channel's requantization (with_channel_requant, whose AVX2 target their
// steps do not take).
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_vnni(const std::int16_t* plane, u64 pitch, const std::int16_t* w, i32 bias,
                                                  i32 multiplier, i32 offset,
                                                  const DepthwisePlanePlan::RoundedShift& rs,
                                                  const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                  u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    with_vnni::stride_two_row_codes<T>(plane, pitch, w, bias, q, rows, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
template <class T>
NPU_TARGET("avx2,fma") void stride_two_codes_avx512(const std::int16_t* plane, u64 pitch, const std::int16_t* w,
                                                    i32 bias, i32 multiplier, i32 offset,
                                                    const DepthwisePlanePlan::RoundedShift& rs,
                                                    const FloatRequantChannel* f, u64 rows, u64 n, T* dst,
                                                    u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    without_vnni::stride_two_row_codes<T>(plane, pitch, w, bias, q, rows, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
#define NPU_STRIDE_TWO_INSTANCES(name, T)                                                                       \
  template void name<T>(const std::int16_t*, u64, const std::int16_t*, i32, i32, i32,                           \
                        const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*, u64, u64, T*, u64);
NPU_STRIDE_TWO_INSTANCES(stride_two_codes_vnni, std::int8_t)
NPU_STRIDE_TWO_INSTANCES(stride_two_codes_vnni, std::uint8_t)
NPU_STRIDE_TWO_INSTANCES(stride_two_codes_avx512, std::int8_t)
NPU_STRIDE_TWO_INSTANCES(stride_two_codes_avx512, std::uint8_t)
#undef NPU_STRIDE_TWO_INSTANCES

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
