// The depthwise rows' AVX-512 VNNI member: dense_three_rows_avx2's sums 32 outputs a block in
// 512-bit lanes, each pair's two products and their sum in one vpdpwssd, requantized in those
// lanes (WideRequant) and packed two rows to a vector.
#include "depthwise_row_parts.h"

#include <algorithm>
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

#define NPU_DEPTHWISE_VNNI NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") __attribute__((always_inline))

// dense_three_rows_avx2 over every row in blocks of 32 columns while more than 16 are left: the
// same taps, pairs and blends, lane j of a 512-bit load from column o holding columns o + 2j and
// o + 2j + 1, so that each 256-bit half is that member's block (the low one at o, the high one at
// o + 16); the one or two rows past the last three alike. A last block of 17 to 31 columns reads
// what that member's two blocks read and keeps its codes in range. Returns the columns made (those
// past them, at most 16, are the caller's).
template <class T, class Requant>
NPU_DEPTHWISE_VNNI inline u64 dense_three_rows_vnni(const std::int16_t* top, u64 window, const std::int16_t* w, i32 bias,
                                                    const Requant& q, __m256i order, u64 rows, u64 n, T* dst,
                                                    u64 dst_pitch) {
  const auto word = [&](std::int16_t low, std::int16_t high) NPU_DEPTHWISE_VNNI {
    return _mm512_set1_epi32(pair_word(low, high));
  };
  const auto load = [&](const std::int16_t* p) NPU_DEPTHWISE_VNNI { return _mm512_loadu_si512(p); };
  // acc + x's pair products with the word's, as a pair multiply-add and an add give them.
  const auto dp = [&](__m512i acc, __m512i x, __m512i y) NPU_DEPTHWISE_VNNI { return _mm512_dpwssd_epi32(acc, x, y); };
  const auto blend = [&](__m512i a, __m512i b) NPU_DEPTHWISE_VNNI {
    return _mm512_mask_blend_epi16(static_cast<__mmask32>(0xAAAAAAAAu), a, b);
  };
  const __m512i k0 = word(w[0], w[1]), k1 = word(w[3], w[4]), k2 = word(w[6], w[7]);
  const __m512i k01 = word(w[2], w[5]), k2_ = word(w[8], 0);
  const WideRequant<Requant> wide(q);
  // `order` in each half (both halves of it alike).
  alignas(32) std::uint64_t order_words[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(order_words), order);
  const __m512i wide_order = _mm512_setr_epi64(order_words[0], order_words[1], order_words[0], order_words[1],
                                               order_words[0], order_words[1], order_words[0], order_words[1]);
  // Two rows' 32 codes (a's in the low 256 bits): the packs leave each quarter's eight of a beside
  // its eight of b, the byte shuffle puts them in output order, the permutation of 64-bit lanes
  // the quarters.
  const __m512i quarters = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const auto bytes_of = [&](__m512i even_a, __m512i odd_a, __m512i even_b, __m512i odd_b) NPU_DEPTHWISE_VNNI {
    const __m512i a = _mm512_packs_epi32(wide.permuted(even_a), wide.permuted(odd_a));
    const __m512i b = _mm512_packs_epi32(wide.permuted(even_b), wide.permuted(odd_b));
    const __m512i bytes = std::is_signed_v<T> ? _mm512_packs_epi16(a, b) : _mm512_packus_epi16(a, b);
    return _mm512_maskz_permutexvar_epi64(0xFF, quarters, _mm512_shuffle_epi8(bytes, wide_order));
  };
  // The zero-masked forms: g++ 12's plain extract and cast read an undefined source register,
  // which -Wmaybe-uninitialized reports.
  const auto half = [&](__m512i v, int k) NPU_DEPTHWISE_VNNI {
    return k == 0 ? _mm512_maskz_extracti64x4_epi64(0xF, v, 0) : _mm512_maskz_extracti64x4_epi64(0xF, v, 1);
  };
  // The codes of `count` rows from a block's bytes (rows r and r + 1 in `upper`, r + 2 in `lower`'s
  // low half), the columns from o on up to n: a last block's (17 to 31 columns) through stores
  // masked to them, row r + 1's moved to the low half first.
  const __m512i second = _mm512_setr_epi64(4, 5, 6, 7, 4, 5, 6, 7);
  const auto put = [&](T* to, u64 o, u64 count, __m512i upper, __m512i lower) NPU_DEPTHWISE_VNNI {
    if (o + 32 <= n) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + o), half(upper, 0));
      if (count > 1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + dst_pitch + o), half(upper, 1));
      if (count > 2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2 * dst_pitch + o), half(lower, 0));
    } else {
      const auto k = static_cast<__mmask64>((std::uint64_t{1} << (n - o)) - 1);
      _mm512_mask_storeu_epi8(to + o, k, upper);
      if (count > 1) _mm512_mask_storeu_epi8(to + dst_pitch + o, k, _mm512_maskz_permutexvar_epi64(0xFF, second, upper));
      if (count > 2) _mm512_mask_storeu_epi8(to + 2 * dst_pitch + o, k, lower);
    }
  };
  struct Row {
    __m512i x0, x1, x2, x3;
  };
  // Columns two on as a shift of the row's loads by one 32-bit lane, the last lane from a broadcast
  // of the two columns past them: a load crossing a cache line takes two of the load pipes' slots,
  // a broadcast one (and they read no columns past those the loads from a + 2 and a + 3 would).
  const auto two_on = [&](__m512i x, const std::int16_t* past) NPU_DEPTHWISE_VNNI {
    std::int32_t pair;
    std::memcpy(&pair, past, sizeof pair);
    return _mm512_alignr_epi32(_mm512_set1_epi32(pair), x, 1);
  };
  const auto row_at = [&](const std::int16_t* a) NPU_DEPTHWISE_VNNI {
    const __m512i x0 = load(a), x1 = load(a + 1);
    return Row{x0, x1, two_on(x0, a + 32), two_on(x1, a + 33)};
  };
  // Up to n - n % 32 + 32 columns where more than 16 are left past the last whole block.
  const u64 wide_columns = n <= 16 ? 0 : (n - 17) / 32 * 32 + 32, made = rows / 3 * 3;
  for (u64 r = 0; r < made && wide_columns > 0; r += 3) {
    T* const to = dst + r * dst_pitch;
    for (u64 o = 0; o < wide_columns; o += 32) {
      const std::int16_t* const p = top + r * window + o;
      const auto row = [&](u64 k) NPU_DEPTHWISE_VNNI { return row_at(p + k * window); };
      const __m512i b = _mm512_set1_epi32(bias);
      const Row r0 = row(0);
      __m512i even0 = dp(b, r0.x0, k0), odd0 = dp(b, r0.x1, k0);
      const Row r1 = row(1);
      even0 = dp(dp(even0, r1.x0, k1), blend(r0.x2, r1.x1), k01);
      odd0 = dp(dp(odd0, r1.x1, k1), blend(r0.x3, r1.x2), k01);
      __m512i even1 = dp(b, r1.x0, k0), odd1 = dp(b, r1.x1, k0);
      const Row r2 = row(2);
      even0 = dp(dp(even0, r2.x0, k2), r2.x2, k2_);
      odd0 = dp(dp(odd0, r2.x1, k2), r2.x3, k2_);
      even1 = dp(dp(even1, r2.x0, k1), blend(r1.x2, r2.x1), k01);
      odd1 = dp(dp(odd1, r2.x1, k1), blend(r1.x3, r2.x2), k01);
      __m512i even2 = dp(b, r2.x0, k0), odd2 = dp(b, r2.x1, k0);
      const Row r3 = row(3);
      even1 = dp(dp(even1, r3.x0, k2), r3.x2, k2_);
      odd1 = dp(dp(odd1, r3.x1, k2), r3.x3, k2_);
      even2 = dp(dp(even2, r3.x0, k1), blend(r2.x2, r3.x1), k01);
      odd2 = dp(dp(odd2, r3.x1, k1), blend(r2.x3, r3.x2), k01);
      const Row r4 = row(4);
      even2 = dp(dp(even2, r4.x0, k2), r4.x2, k2_);
      odd2 = dp(dp(odd2, r4.x1, k2), r4.x3, k2_);
      put(to, o, 3, bytes_of(even0, odd0, even1, odd1), bytes_of(even2, odd2, even2, odd2));
    }
  }
  // The one or two rows left, each from its three window rows as above (the block's first rows:
  // they read what it reads of those window rows).
  const auto weigh = [&](const Row& a, const Row& b, const Row& c, __m512i& even, __m512i& odd) NPU_DEPTHWISE_VNNI {
    const __m512i s = _mm512_set1_epi32(bias);
    even = dp(dp(dp(dp(dp(s, a.x0, k0), b.x0, k1), blend(a.x2, b.x1), k01), c.x0, k2), c.x2, k2_);
    odd = dp(dp(dp(dp(dp(s, a.x1, k0), b.x1, k1), blend(a.x3, b.x2), k01), c.x1, k2), c.x3, k2_);
  };
  if (const u64 left = rows - made; left != 0)
    for (u64 o = 0; o < wide_columns; o += 32) {
      const std::int16_t* const p = top + made * window + o;
      const Row r0 = row_at(p), r1 = row_at(p + window), r2 = row_at(p + 2 * window);
      __m512i even0, odd0, even1, odd1;
      weigh(r0, r1, r2, even0, odd0);
      if (left == 2) weigh(r1, r2, row_at(p + 3 * window), even1, odd1);
      else even1 = even0, odd1 = odd0;
      const __m512i codes = bytes_of(even0, odd0, even1, odd1);
      put(dst + made * dst_pitch, o, left, codes, codes);
    }
  return std::min(wide_columns, n);
}

#undef NPU_DEPTHWISE_VNNI

}  // namespace

// depthwise_row_codes_fused with the dense window's rows by dense_three_rows_vnni (planes of more
// than 16 columns), the columns past its last block and the other windows by
// depthwise_row_codes_avx512.
template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void depthwise_row_codes_vnni(
    const std::int16_t* const* runs, u64 count, const i32* words, i32 bias, i32 multiplier, i32 offset,
    const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f, u64 rows, u64 pitch, u64 n, T* dst,
    u64 dst_pitch) {
  u64 done = 0;
  if (const u64 window = dense_window_pitch(runs, count); window != 0 && window == pitch && n > 16) {
    std::int16_t w[9];
    for (u64 t = 0; t < 9; ++t)
      w[t] = static_cast<std::int16_t>(static_cast<std::uint32_t>(words[t / 2]) >> (t % 2 ? 16 : 0));
    const auto run = [&](const auto& q) NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") {
      const __m256i order = even_odd_order<std::decay_t<decltype(q)>>();
      done = dense_three_rows_vnni<T>(runs[0], window, w, bias, q, order, rows, n, dst, dst_pitch);
    };
    with_channel_requant<T>(multiplier, offset, rs, f, run);
  }
  if (done == n) return;
  // The columns left from their own first column on.
  const std::int16_t* rest[9];
  for (u64 t = 0; t < count && done != 0; ++t) rest[t] = runs[t] + done;
  depthwise_row_codes_avx512<T>(done != 0 ? rest : runs, count, words, bias, multiplier, offset, rs, f, rows, pitch,
                                n - done, dst + done, dst_pitch);
}
template void depthwise_row_codes_vnni<std::int8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                    const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                    u64, u64, u64, std::int8_t*, u64);
template void depthwise_row_codes_vnni<std::uint8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                     const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                     u64, u64, u64, std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
