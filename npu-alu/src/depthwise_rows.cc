// The depthwise rows' AVX2 members and the tables of every level, built natively for the library
// and over simde's portable intrinsics for the tests and fuzz replays (NPU_PORTABLE_INTRINSICS):
// see depthwise_rows.h. The AVX2 stride-two member, the AVX-512 row codes and the VNNI members are
// units of their own (depthwise_stride_two_avx2.cc, depthwise_rows_avx512.cc,
// depthwise_rows_vnni.cc, depthwise_stride_two_vnni.cc, depthwise_lanes_vnni.cc), so that no unit
// of either build holds them all.
#include "depthwise_row_parts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace npu_alu::depthwise_rows {

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {
namespace {

// kBlocks x 16 outputs from o0 on, the taps in pairs through the 16-bit pair multiply-add: the two
// taps' inputs interleaved output by output (a block's low unpack holds its outputs 0-3 and 8-11,
// the high one 4-7 and 12-15), their two weights in every 32-bit lane; an odd last tap pairs with
// zeros. The accumulators stay in registers over all the taps. Weights fit 16 bits.
// `words`, where not null, holds every pair's word (tap_pair_word of taps 2q, 2q + 1 at q). The
// runs are read from `from` on. Each block's two accumulators (its outputs 0-3 | 8-11 and 4-7 |
// 12-15) go to keep(lo, hi, at) with `at` its first output. A count of kCount taps (0: `count`)
// unrolls the steps.
template <int kBlocks, u64 kCount, class Keep>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void depthwise_blocks_avx2(const std::int16_t* const* runs,
                                                                                     const std::uint32_t* tap, u64 count,
                                                                                     const std::int16_t* weights,
                                                                                     const i32* words, i32 bias, u64 from,
                                                                                     u64 o0, Keep&& keep) {
  if constexpr (kCount != 0) count = kCount;
  __m256i lo[kBlocks], hi[kBlocks];
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b) lo[b] = hi[b] = _mm256_set1_epi32(bias);
#pragma GCC unroll 16
  for (u64 t = 0; t < count; t += 2) {
    const bool pair = t + 1 < count;
    const __m256i w = _mm256_set1_epi32(words ? words[t / 2] : tap_pair_word(tap, count, weights, t));
    const std::int16_t* pa = runs[t] + from + o0;
    const std::int16_t* pb = pair ? runs[t + 1] + from + o0 : pa;  // read, then weighed by 0
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + 16 * b));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 16 * b));
      lo[b] = _mm256_add_epi32(lo[b], _mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), w));
      hi[b] = _mm256_add_epi32(hi[b], _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), w));
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b) keep(lo[b], hi[b], o0 + 16 * static_cast<u64>(b));
}
// The n outputs of a row in runs of up to three blocks (four kept more accumulators and the
// requantization's constants than there are registers: a 128-wide row measured 5% slower).
template <u64 kCount, class Keep>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void depthwise_row_avx2(const std::int16_t* const* runs,
                                                                                  const std::uint32_t* tap, u64 count,
                                                                                  const std::int16_t* weights,
                                                                                  const i32* words, i32 bias, u64 from,
                                                                                  u64 n, Keep&& keep) {
  for (u64 o0 = 0; o0 < n; o0 += 48) {
    switch ((std::min<u64>(n - o0, 48) + 15) / 16) {
      case 3: depthwise_blocks_avx2<3, kCount>(runs, tap, count, weights, words, bias, from, o0, keep); break;
      case 2: depthwise_blocks_avx2<2, kCount>(runs, tap, count, weights, words, bias, from, o0, keep); break;
      default: depthwise_blocks_avx2<1, kCount>(runs, tap, count, weights, words, bias, from, o0, keep); break;
    }
  }
}
// Two output rows of a dense 3 x 3 window (stride and dilation 1) at once: the lower row's taps of
// window rows 0 and 1 read what the upper row's of window rows 1 and 2 read, so each pair of those
// two input rows is loaded and interleaved once and weighed for both output rows (12 loads and 14
// interleaves for 32 outputs, where row by row took 20 of each), and the sums (exact in 32 bits, the
// plan proved it) the same. Input row k of the pair lies at a + k · pitch, tap kx of a window row kx values on.
// `pair_words` holds, for the upper row and then the lower one, the words of the shared pairs kx =
// 0, 1, 2 (the upper window row of each pair low), then of its own input row's taps 0 and 1 and of
// its tap 2 alone. Blocks of 16 outputs up to n; keep(lo, hi, lo_below, hi_below, at).
template <class Keep>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void depthwise_row_pair_avx2(const std::int16_t* a, u64 pitch,
                                                                                       const i32* pair_words, i32 bias,
                                                                                       u64 n, Keep&& keep) {
  const std::int16_t* const b = a + pitch;
  const std::int16_t* const c = b + pitch;
  const std::int16_t* const d = c + pitch;
  const auto load = [&](const std::int16_t* p) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  const auto weigh = [&](__m256i& lo, __m256i& hi, __m256i x, __m256i y, __m256i w)
                         NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), w));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), w));
  };
  for (u64 o = 0; o < n; o += 16) {
    __m256i lo0 = _mm256_set1_epi32(bias), hi0 = lo0, lo1 = lo0, hi1 = lo0;
#pragma GCC unroll 3
    for (u64 kx = 0; kx < 3; ++kx) {
      const __m256i x = load(b + o + kx), y = load(c + o + kx);
      const __m256i l = _mm256_unpacklo_epi16(x, y), h = _mm256_unpackhi_epi16(x, y);
      const __m256i w0 = _mm256_set1_epi32(pair_words[kx]), w1 = _mm256_set1_epi32(pair_words[5 + kx]);
      lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(l, w0));
      hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(h, w0));
      lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(l, w1));
      hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(h, w1));
      // Each sum kept in its register from step to step: regrouped, the products waited on the
      // stack (the 16 registers hold four sums, their operands and the requantization's constants).
      asm("" : NPU_VECTOR_OPERAND(lo0), NPU_VECTOR_OPERAND(hi0), NPU_VECTOR_OPERAND(lo1), NPU_VECTOR_OPERAND(hi1));
    }
    // Each row's own input row: taps 0 and 1 as a pair, tap 2 beside a zero weight.
    const __m256i a2 = load(a + o + 2), d2 = load(d + o + 2);
    weigh(lo0, hi0, load(a + o), load(a + o + 1), _mm256_set1_epi32(pair_words[3]));
    weigh(lo0, hi0, a2, a2, _mm256_set1_epi32(pair_words[4]));
    weigh(lo1, hi1, load(d + o), load(d + o + 1), _mm256_set1_epi32(pair_words[8]));
    weigh(lo1, hi1, d2, d2, _mm256_set1_epi32(pair_words[9]));
    keep(lo0, hi0, lo1, hi1, o);
  }
}
// The words of depthwise_row_pair_avx2 from a 3 x 3 filter's pair words (taps 2q, 2q + 1).
// (Inlined: called out of line, its SSE loads after the AVX2 rows measured a tenth of the rows.)
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void row_pair_words(const i32* words, i32* pair_words) {
  std::int16_t w[10];
  for (u64 q = 0; q < 5; ++q) {
    w[2 * q] = static_cast<std::int16_t>(static_cast<std::uint32_t>(words[q]) & 0xFFFFu);
    w[2 * q + 1] = static_cast<std::int16_t>(static_cast<std::uint32_t>(words[q]) >> 16);
  }
  for (u64 kx = 0; kx < 3; ++kx) {
    pair_words[kx] = pair_word(w[3 + kx], w[6 + kx]);  // the upper row's window rows 1 and 2
    pair_words[5 + kx] = pair_word(w[kx], w[3 + kx]);  // the lower row's window rows 0 and 1
  }
  pair_words[3] = pair_word(w[0], w[1]), pair_words[4] = pair_word(w[2], 0);
  pair_words[8] = pair_word(w[6], w[7]), pair_words[9] = pair_word(w[8], 0);
}
// `rows` rows of n outputs, the runs of row r read from r · pitch on, and the taps of a 3 x 3
// filter unrolled; keep(lo, hi, r, at), and over a dense window two rows at a time,
// keep_pair(lo, hi, lo_below, hi_below, r, at) for rows r and r + 1.
template <class Keep, class KeepPair>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void depthwise_rows_avx2(const std::int16_t* const* runs,
                                                                                   const std::uint32_t* tap, u64 count,
                                                                                   const std::int16_t* weights,
                                                                                   const i32* words, i32 bias, u64 rows,
                                                                                   u64 pitch, u64 n, Keep&& keep,
                                                                                   KeepPair&& keep_pair) {
  u64 r = 0;
  if (rows >= 2 && words && dense_window(runs, count, pitch)) {
    i32 pair_words[10];
    row_pair_words(words, pair_words);
    for (; r + 2 <= rows; r += 2) {
      const auto pair_keep = [&](__m256i lo, __m256i hi, __m256i lo_below, __m256i hi_below, u64 at)
                                 NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                   keep_pair(lo, hi, lo_below, hi_below, r, at);
                                 };
      depthwise_row_pair_avx2(runs[0] + r * pitch, pitch, pair_words, bias, n, pair_keep);
    }
  }
  for (; r < rows; ++r) {
    const auto row_keep = [&](__m256i lo, __m256i hi, u64 at)
                              NPU_TARGET("avx2,fma") __attribute__((always_inline)) { keep(lo, hi, r, at); };
    if (count == 9 && words) depthwise_row_avx2<9>(runs, tap, count, weights, words, bias, r * pitch, n, row_keep);
    else depthwise_row_avx2<0>(runs, tap, count, weights, words, bias, r * pitch, n, row_keep);
  }
}
NPU_TARGET("avx2,fma") void depthwise_row_sums_avx2(const std::int16_t* const* runs, const std::uint32_t* tap,
                                                                 u64 count, const std::int16_t* weights, i32 bias, i32* sums,
                                                                 u64 n) {
  const TapPairWords words(tap, count, weights);
  const auto store = [&](__m256i lo, __m256i hi, u64, u64 at) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    const __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20);
    const __m256i second = _mm256_permute2x128_si256(lo, hi, 0x31);
    if (at + 16 <= n) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + at), first);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + at + 8), second);
    } else {
      alignas(32) i32 tail[16];
      _mm256_store_si256(reinterpret_cast<__m256i*>(tail), first);
      _mm256_store_si256(reinterpret_cast<__m256i*>(tail + 8), second);
      std::memcpy(sums + at, tail, (n - at) * sizeof(i32));
    }
  };
  // One row: never two at a time.
  const auto store_pair = [&](__m256i lo, __m256i hi, __m256i lo_below, __m256i hi_below, u64 r, u64 at)
                              NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                store(lo, hi, r, at);
                                store(lo_below, hi_below, r + 1, at);
                              };
  depthwise_rows_avx2(runs, tap, count, weights, words.kept(), bias, 1, 0, n, store, store_pair);
}
// Output rows of a dense 3 x 3 window (stride and dilation 1) with the taps paired along the row:
// the load of 16 inputs from column o holds columns o + 2j and o + 2j + 1 in 32-bit lane j, which
// weigh as taps 0 and 1 of output o + 2j; the load from o + 2 gives taps 1 and 2 of output
// o + 2j + 1. The tap left over in each window row (tap 2 of the even outputs, tap 0 of the odd
// ones) is paired with the same tap of the next window row by a word blend with that row's load
// from o + 1, and only the last row's lone tap sits beside a zero weight: five pair multiply-adds
// for 8 outputs' 9 taps, and no input interleaved. The even and odd outputs' sums come in two
// vectors, lanes in order. Two rows at a time where the rows lie one window row apart, each input
// row loaded once for both. Output row r reads window rows from top + r · row_step on, `window`
// apart (tap kx of a window row kx values on); `w` the 9 weights in tap order. keep(even, odd, r,
// at) with the sums of outputs at + 2j and at + 2j + 1 of row r, for blocks of 16 up to n, and
// keep_pair(even, odd, even_below, odd_below, r, at) for rows r and r + 1.
template <class Keep, class KeepPair>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline void depthwise_even_odd_avx2(const std::int16_t* top, u64 window,
                                                                                       u64 row_step, const std::int16_t* w,
                                                                                       i32 bias, u64 rows, u64 n,
                                                                                       Keep&& keep, KeepPair&& keep_pair) {
  const auto word = [&](std::int16_t low, std::int16_t high) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_set1_epi32(pair_word(low, high));
  };
  const auto load = [&](const std::int16_t* p) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  const auto madd = [&](__m256i x, __m256i word) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_madd_epi16(x, word);
  };
  const auto add = [&](__m256i a, __m256i b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_add_epi32(a, b);
  };
  const auto k = [&](u64 ky, u64 kx) { return w[3 * ky + kx]; };
  // Taps 0 and 1 of the even outputs, taps 1 and 2 of the odd ones, per window row.
  const __m256i e0 = word(k(0, 0), k(0, 1)), e1 = word(k(1, 0), k(1, 1)), e2 = word(k(2, 0), k(2, 1));
  const __m256i d0 = word(k(0, 1), k(0, 2)), d1 = word(k(1, 1), k(1, 2)), d2 = word(k(2, 1), k(2, 2));
  // Window rows 0 and 1 blended (tap 2 of the even outputs, tap 0 of the odd ones), and window row
  // 2's lone tap beside a zero.
  const __m256i e01 = word(k(0, 2), k(1, 2)), e2_ = word(k(2, 2), 0);
  const __m256i d01 = word(k(0, 0), k(1, 0)), d2_ = word(0, k(2, 0));
  // The blends of a window row and the next: tap 2 of the even outputs (columns o + 2j + 2, from
  // the first row's load from o + 2 and the next row's from o + 1) and tap 0 of the odd ones
  // (columns o + 2j + 1, from the first row's load from o + 1 and the next row's from o).
  const auto blend_even = [&](__m256i x2_a, __m256i x1_b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_blend_epi16(x2_a, x1_b, 0xAA);
  };
  const auto blend_odd = [&](__m256i x1_a, __m256i x0_b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_blend_epi16(x1_a, x0_b, 0xAA);
  };
  u64 r = 0;
  if (row_step == window) {
    // Output rows r and r + 1 from input rows 0-3, each with the single row's words: row r blends
    // input rows 0 and 1, row r + 1 input rows 1 and 2, so that the ten words stay in registers.
    for (; r + 2 <= rows; r += 2) {
      const std::int16_t* const a = top + r * row_step;
      for (u64 o = 0; o < n; o += 16) {
        // Input row by input row, each row's products added as soon as they are formed (the
        // barriers keep the sums in their registers: regrouped, the products waited on the stack).
        const std::int16_t* const p = a + o;
        __m256i even0 = _mm256_set1_epi32(bias), odd0 = even0, even1 = even0, odd1 = even0;
        const __m256i x01 = load(p + 1), x02 = load(p + 2);
        {
          const __m256i x0 = load(p);
          even0 = add(even0, madd(x0, e0));
          odd0 = add(odd0, madd(x02, d0));
        }
        asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0));
        const __m256i x11 = load(p + window + 1), x12 = load(p + window + 2);
        {
          const __m256i x0 = load(p + window);
          const __m256i b_even = blend_even(x02, x11), b_odd = blend_odd(x01, x0);
          even0 = add(even0, add(madd(x0, e1), madd(b_even, e01)));
          odd0 = add(odd0, add(madd(x12, d1), madd(b_odd, d01)));
          even1 = add(even1, madd(x0, e0));
          odd1 = add(odd1, madd(x12, d0));
        }
        asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0), NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1));
        {
          const std::int16_t* const q = p + 2 * window;
          const __m256i x0 = load(q), x2 = load(q + 2);
          const __m256i b_even = blend_even(x12, load(q + 1)), b_odd = blend_odd(x11, x0);
          even0 = add(even0, add(madd(x0, e2), madd(x2, e2_)));
          odd0 = add(odd0, add(madd(x2, d2), madd(x0, d2_)));
          even1 = add(even1, add(madd(x0, e1), madd(b_even, e01)));
          odd1 = add(odd1, add(madd(x2, d1), madd(b_odd, d01)));
        }
        asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0), NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1));
        {
          const __m256i x0 = load(p + 3 * window), x2 = load(p + 3 * window + 2);
          even1 = add(even1, add(madd(x0, e2), madd(x2, e2_)));
          odd1 = add(odd1, add(madd(x2, d2), madd(x0, d2_)));
        }
        asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0), NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1));
        keep_pair(even0, odd0, even1, odd1, r, o);
      }
    }
  }
  for (; r < rows; ++r) {
    const std::int16_t* const a = top + r * row_step;
    for (u64 o = 0; o < n; o += 16) {
      const std::int16_t* const p = a + o;
      __m256i even = _mm256_set1_epi32(bias), odd = even;
      const __m256i x01 = load(p + 1), x02 = load(p + 2);
      {
        const __m256i x0 = load(p);
        even = add(even, madd(x0, e0));
        odd = add(odd, madd(x02, d0));
      }
      asm("" : NPU_VECTOR_OPERAND(even), NPU_VECTOR_OPERAND(odd));
      {
        const __m256i x0 = load(p + window), x2 = load(p + window + 2);
        const __m256i b_even = blend_even(x02, load(p + window + 1)), b_odd = blend_odd(x01, x0);
        even = add(even, add(madd(x0, e1), madd(b_even, e01)));
        odd = add(odd, add(madd(x2, d1), madd(b_odd, d01)));
      }
      asm("" : NPU_VECTOR_OPERAND(even), NPU_VECTOR_OPERAND(odd));
      {
        const __m256i x0 = load(p + 2 * window), x2 = load(p + 2 * window + 2);
        even = add(even, add(madd(x0, e2), madd(x2, e2_)));
        odd = add(odd, add(madd(x2, d2), madd(x0, d2_)));
      }
      asm("" : NPU_VECTOR_OPERAND(even), NPU_VECTOR_OPERAND(odd));
      keep(even, odd, r, o);
    }
  }
}
// Output rows of a dense 3 x 3 window (stride and dilation 1) three at a time, as codes: the odd
// outputs summed as the even ones of the row one column on (the loads from o + 1 and o + 3 in
// place of o and o + 2), so that both take the even outputs' five words of depthwise_even_odd_avx2
// and those stay in registers beside six sums: 20 loads for 48 outputs, where its two rows at a
// time take 11 loads and ten words for 32 (most of them from the stack). The lanes of the load from
// o + 3 past each low half are weighed by 0 or blended out (they read at most one value further
// than the loads from o + 2). Output row r reads window rows from top + r · window on, `w` the 9
// weights in tap order; `q` the channel's requantization, `order` the byte order that puts each
// half's even and odd codes back in output order. dst[r · dst_pitch + o] for r < rows / 3 · 3,
// o < n; returns the rows it made.
template <class T, class Requant>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline u64 dense_three_rows_avx2(const std::int16_t* top, u64 window,
                                                                                    const std::int16_t* w, i32 bias,
                                                                                    const Requant& q, __m256i order,
                                                                                    u64 rows, u64 n, T* dst,
                                                                                    u64 dst_pitch) {
  const auto word = [&](std::int16_t low, std::int16_t high) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_set1_epi32(pair_word(low, high));
  };
  const auto load = [&](const std::int16_t* p) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  const auto madd = [&](__m256i x, __m256i y) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_madd_epi16(x, y);
  };
  const auto add = [&](__m256i a, __m256i b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_add_epi32(a, b);
  };
  // Window row 1's tap 2 beside window row 0's (the word blend of depthwise_even_odd_avx2).
  const auto blend = [&](__m256i a, __m256i b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_blend_epi16(a, b, 0xAA);
  };
  const __m256i k0 = word(w[0], w[1]), k1 = word(w[3], w[4]), k2 = word(w[6], w[7]);
  const __m256i k01 = word(w[2], w[5]), k2_ = word(w[8], 0);
  const auto bytes_of = [&](__m256i even_a, __m256i odd_a, __m256i even_b, __m256i odd_b)
                            NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                              const __m256i a = _mm256_packs_epi32(q.permuted(even_a), q.permuted(odd_a));
                              const __m256i b = _mm256_packs_epi32(q.permuted(even_b), q.permuted(odd_b));
                              const __m256i bytes =
                                  std::is_signed_v<T> ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b);
                              return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, order), 0xD8);
                            };
  // The 48 codes of the block from column o of rows r to r + 2 to put(bytes of rows r and r + 1,
  // bytes of row r + 2 in its low half).
  const auto block = [&](u64 r, u64 o, auto&& put) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    const std::int16_t* const p = top + r * window + o;
    struct Row {
      __m256i x0, x1, x2, x3;
    };
    const auto row = [&](u64 k) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
      const std::int16_t* const a = p + k * window;
      return Row{load(a), load(a + 1), load(a + 2), load(a + 3)};
    };
    const __m256i b = _mm256_set1_epi32(bias);
    const Row r0 = row(0);
    __m256i even0 = add(b, madd(r0.x0, k0)), odd0 = add(b, madd(r0.x1, k0));
    const Row r1 = row(1);
    even0 = add(even0, add(madd(r1.x0, k1), madd(blend(r0.x2, r1.x1), k01)));
    odd0 = add(odd0, add(madd(r1.x1, k1), madd(blend(r0.x3, r1.x2), k01)));
    __m256i even1 = add(b, madd(r1.x0, k0)), odd1 = add(b, madd(r1.x1, k0));
    asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0), NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1));
    const Row r2 = row(2);
    even0 = add(even0, add(madd(r2.x0, k2), madd(r2.x2, k2_)));
    odd0 = add(odd0, add(madd(r2.x1, k2), madd(r2.x3, k2_)));
    even1 = add(even1, add(madd(r2.x0, k1), madd(blend(r1.x2, r2.x1), k01)));
    odd1 = add(odd1, add(madd(r2.x1, k1), madd(blend(r1.x3, r2.x2), k01)));
    __m256i even2 = add(b, madd(r2.x0, k0)), odd2 = add(b, madd(r2.x1, k0));
    asm("" : NPU_VECTOR_OPERAND(even0), NPU_VECTOR_OPERAND(odd0), NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1), NPU_VECTOR_OPERAND(even2), NPU_VECTOR_OPERAND(odd2));
    const Row r3 = row(3);
    even1 = add(even1, add(madd(r3.x0, k2), madd(r3.x2, k2_)));
    odd1 = add(odd1, add(madd(r3.x1, k2), madd(r3.x3, k2_)));
    even2 = add(even2, add(madd(r3.x0, k1), madd(blend(r2.x2, r3.x1), k01)));
    odd2 = add(odd2, add(madd(r3.x1, k1), madd(blend(r2.x3, r3.x2), k01)));
    asm("" : NPU_VECTOR_OPERAND(even1), NPU_VECTOR_OPERAND(odd1), NPU_VECTOR_OPERAND(even2), NPU_VECTOR_OPERAND(odd2));
    const __m256i upper = bytes_of(even0, odd0, even1, odd1);
    const Row r4 = row(4);
    even2 = add(even2, add(madd(r4.x0, k2), madd(r4.x2, k2_)));
    odd2 = add(odd2, add(madd(r4.x1, k2), madd(r4.x3, k2_)));
    put(upper, bytes_of(even2, odd2, even2, odd2));
  };
  u64 r = 0;
  for (; r + 3 <= rows; r += 3) {
    T* const to = dst + r * dst_pitch;
    u64 o = 0;
    for (; o + 16 <= n; o += 16)
      block(r, o, [&](__m256i upper, __m256i lower) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + o), _mm256_castsi256_si128(upper));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + dst_pitch + o), _mm256_extracti128_si256(upper, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * dst_pitch + o), _mm256_castsi256_si128(lower));
      });
    if (o < n)
      block(r, o, [&](__m256i upper, __m256i lower) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
        alignas(32) T codes[48];
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes), upper);
        _mm_store_si128(reinterpret_cast<__m128i*>(codes + 32), _mm256_castsi256_si128(lower));
        for (u64 k = 0; k < 3; ++k) std::memcpy(to + k * dst_pitch + o, codes + 16 * k, n - o);
      });
  }
  return r;
}
// The sums of depthwise_row_sums requantized in the registers they are formed in, by a channel's
// one-rounding right shift (lanes::offset_requantized, which adds the offset) and held at T's
// bounds: for r < rows and o < n, dst[r · dst_pitch + o] from the runs read from r · pitch on,
// the bytes of depthwise_row_sums and then requantize_row. `words` holds every pair's word.
// `requant` is the channel's ShiftRequant or FloatRequant.
template <class T, class Requant>
NPU_TARGET("avx2,fma") void depthwise_row_codes_avx2(const std::int16_t* const* runs, u64 count,
                                                                  const i32* words, i32 bias, const Requant& requant,
                                                                  u64 rows, u64 pitch, u64 n, T* dst, u64 dst_pitch) {
  const Requant q = requant;
  // Lane-wise requantization keeps the blocks' order: the pack to words puts outputs 0-7 in the
  // low half and 8-15 in the high one.
  const auto words16 = [&](__m256i lo, __m256i hi) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    return _mm256_packs_epi32(q(lo), q(hi));
  };
  const auto put = [&](__m128i bytes, u64 r, u64 at) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    T* const to = dst + r * dst_pitch + at;
    if (at + 16 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    } else {
      alignas(16) T tail[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tail), bytes);
      std::memcpy(to, tail, std::min<u64>(n - at, 16));
    }
  };
  const auto store = [&](__m256i lo, __m256i hi, u64 r, u64 at) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    const __m256i w = words16(lo, hi);
    const __m128i a = _mm256_castsi256_si128(w), b = _mm256_extracti128_si256(w, 1);
    put(std::is_signed_v<T> ? _mm_packs_epi16(a, b) : _mm_packus_epi16(a, b), r, at);
  };
  // Two rows' words in one pack to bytes (row r's and row r + 1's halves side by side in each
  // lane), put back in row order by one permutation of quarters.
  const auto store_pair = [&](__m256i lo, __m256i hi, __m256i lo_below, __m256i hi_below, u64 r, u64 at)
                              NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                const __m256i a = words16(lo, hi), b = words16(lo_below, hi_below);
                                const __m256i bytes = _mm256_permute4x64_epi64(
                                    std::is_signed_v<T> ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b), 0xD8);
                                put(_mm256_castsi256_si128(bytes), r, at);
                                put(_mm256_extracti128_si256(bytes, 1), r + 1, at);
                              };
  if (const u64 window = dense_window_pitch(runs, count)) {
    // The taps paired along the rows. Each block's even and odd outputs requantized (their lanes
    // in the order 0, 2, 1, 3 of each half), packed to words side by side and to bytes beside
    // themselves; one byte shuffle puts each half's eight outputs in order, one permutation of
    // quarters the two halves together.
    std::int16_t w[9];
    for (u64 t = 0; t < 9; ++t)
      w[t] = static_cast<std::int16_t>(static_cast<std::uint32_t>(words[t / 2]) >> (t % 2 ? 16 : 0));
    const __m256i order = even_odd_order<Requant>();
    const auto packed = [&](__m256i even, __m256i odd) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
      return _mm256_packs_epi32(q.permuted(even), q.permuted(odd));
    };
    const auto in_order = [&](__m256i a, __m256i b) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
      const __m256i bytes = std::is_signed_v<T> ? _mm256_packs_epi16(a, b) : _mm256_packus_epi16(a, b);
      return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, order), 0xD8);
    };
    const auto keep = [&](__m256i even, __m256i odd, u64 r, u64 at) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
      const __m256i a = packed(even, odd);
      put(_mm256_castsi256_si128(in_order(a, a)), r, at);
    };
    const auto keep_pair = [&](__m256i even, __m256i odd, __m256i even_below, __m256i odd_below, u64 r, u64 at)
                               NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                 const __m256i bytes = in_order(packed(even, odd), packed(even_below, odd_below));
                                 put(_mm256_castsi256_si128(bytes), r, at);
                                 put(_mm256_extracti128_si256(bytes, 1), r + 1, at);
                               };
    // Rows one window row apart three at a time, the rest as below.
    const u64 done = pitch == window ? dense_three_rows_avx2<T>(runs[0], window, w, bias, requant, order, rows, n, dst,
                                                                dst_pitch)
                                     : 0;
    const auto keep_rest = [&](__m256i even, __m256i odd, u64 r, u64 at)
                               NPU_TARGET("avx2,fma") __attribute__((always_inline)) { keep(even, odd, done + r, at); };
    const auto keep_pair_rest = [&](__m256i even, __m256i odd, __m256i even_below, __m256i odd_below, u64 r, u64 at)
                                    NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
                                      keep_pair(even, odd, even_below, odd_below, done + r, at);
                                    };
    depthwise_even_odd_avx2(runs[0] + done * pitch, window, pitch, w, bias, rows - done, n, keep_rest, keep_pair_rest);
    return;
  }
  depthwise_rows_avx2(runs, nullptr, count, nullptr, words, bias, rows, pitch, n, store, store_pair);
}
// The row loops' speed hangs on where the link puts them (a 32 x 32 depthwise plane 12 -> 17 us, a
// stride-two 64 x 64 plane 8.5 -> 9.3 us, with no change of their source): their loops start on a
// 32-byte boundary, wherever the function lands.
#if defined(__GNUC__) && !defined(__clang__)
#define NPU_ROWS_LOOPS_ALIGNED __attribute__((optimize("align-loops=32")))
#else
#define NPU_ROWS_LOOPS_ALIGNED
#endif
// The codes of each row 16 a round, each widened and the zero point taken off; the last codes of a
// row by widen_row.
template <class T>
NPU_TARGET("avx2") NPU_ROWS_LOOPS_ALIGNED void widen_rows_avx2(const T* x, std::int64_t row_step, i32 zero_point,
                                                               std::int16_t* dst, u64 pitch, u64 rows, u64 n) {
  const __m256i z = _mm256_set1_epi16(static_cast<std::int16_t>(zero_point));
  for (u64 r = 0; r < rows; ++r, x += row_step, dst += pitch) {
    u64 i = 0;
    for (; i + 16 <= n; i += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_sub_epi16(code_words(x + i), z));
    widen_row(x + i, zero_point, dst + i, n - i);
  }
}
// Each row one 16-lane store with zeros past n (no load of what it overwrites, which would wait for
// the last row's store), its codes one 16-code load; the rows whose load would reach past the
// readable codes take the plain loop, and rows of 16 codes and more (or walked backwards)
// widen_rows_avx2.
template <class T>
NPU_TARGET("avx2") NPU_ROWS_LOOPS_ALIGNED void widen_narrow_rows_avx2(const T* x, std::int64_t row_step, i32 zero_point,
                                                                      std::int16_t* dst, u64 pitch, u64 rows, u64 n,
                                                                      u64 readable) {
  if (n >= 16 || row_step < 0 || rows == 0) return widen_rows_avx2(x, row_step, zero_point, dst, pitch, rows, n);
  const __m256i z = _mm256_set1_epi16(static_cast<std::int16_t>(zero_point));
  const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i keep_new = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<std::int16_t>(n)), lanes);
  const u64 end = std::max(readable, (rows - 1) * static_cast<u64>(row_step) + n);  // past the last code read
  u64 r = 0;
  for (; r < rows && r * static_cast<u64>(row_step) + 16 <= end; ++r) {
    std::int16_t* d = dst + r * pitch;
    const __m256i v = _mm256_sub_epi16(code_words(x + r * static_cast<u64>(row_step)), z);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_and_si256(v, keep_new));
  }
  for (; r < rows; ++r) widen_row(x + r * static_cast<u64>(row_step), zero_point, dst + r * pitch, n);
}
#undef NPU_ROWS_LOOPS_ALIGNED
// The codes 16 a round by the pair multiply-add against ones, less n times the zero point at the
// end: the same sum modulo 2^32. The last codes by the plain loop.
template <class T>
NPU_TARGET("avx2") i32 code_sum_avx2(const T* x, i32 zero_point, u64 n) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  u64 i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(code_words(x + i), ones));
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t sum = 0;
  for (std::uint32_t l : lanes) sum += l;
  sum -= static_cast<std::uint32_t>(zero_point) * static_cast<std::uint32_t>(i);
  return static_cast<i32>(sum + static_cast<std::uint32_t>(code_sum_plain(x + i, zero_point, n - i)));
}
// Short rows by whole stores of eight lanes, the last of a row reaching up to 7 values past it. A
// row whose stores would reach the next row's unread values takes the plain loop; others end below
// them, and below this row's unread values (r · n <= r · pitch), so that every load reads values
// not yet moved and every value written past a row is written again by a later row. Rows of 32
// values and more by the plain loop's memmove.
NPU_TARGET("avx2") void close_rows_avx2(i32* v, u64 rows, u64 pitch, u64 n) {
  if (n >= 32) return close_rows_plain(v, rows, pitch, n);
  const u64 reach = (n + 7) / 8 * 8;
  for (u64 r = 1; r < rows; ++r) {
    const i32* src = v + r * pitch;
    i32* dst = v + r * n;
    if (r * n + reach > (r + 1) * pitch) {
      for (u64 i = 0; i < n; ++i) dst[i] = src[i];
      continue;
    }
    for (u64 i = 0; i < n; i += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
}

}  // namespace

template <class T>
NPU_TARGET("avx2,fma") void depthwise_row_codes_fused(const std::int16_t* const* runs, u64 count,
                                                                   const i32* words, i32 bias, i32 multiplier, i32 offset,
                                                                   const DepthwisePlanePlan::RoundedShift& rs,
                                                                   const FloatRequantChannel* f, u64 rows, u64 pitch,
                                                                   u64 n, T* dst, u64 dst_pitch) {
  const auto run = [&](const auto& q) NPU_TARGET("avx2,fma") __attribute__((always_inline)) {
    depthwise_row_codes_avx2<T>(runs, count, words, bias, q, rows, pitch, n, dst, dst_pitch);
  };
  with_channel_requant<T>(multiplier, offset, rs, f, run);
}
template void depthwise_row_codes_fused<std::int8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                     const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                     u64, u64, u64, std::int8_t*, u64);
template void depthwise_row_codes_fused<std::uint8_t>(const std::int16_t* const*, u64, const i32*, i32, i32, i32,
                                                     const DepthwisePlanePlan::RoundedShift&, const FloatRequantChannel*,
                                                     u64, u64, u64, std::uint8_t*, u64);

constexpr Members kAvx2{false,
                        &depthwise_row_sums_avx2,
                        &depthwise_row_codes_fused<std::int8_t>,
                        &depthwise_row_codes_fused<std::uint8_t>,
                        &stride_two_codes_avx2<std::int8_t>,
                        &stride_two_codes_avx2<std::uint8_t>,
                        nullptr,
                        nullptr,
                        &split_pairs_avx2<std::int8_t>,
                        &split_pairs_avx2<std::uint8_t>,
                        &widen_rows_avx2<std::int8_t>,
                        &widen_rows_avx2<std::uint8_t>,
                        &widen_narrow_rows_avx2<std::int8_t>,
                        &widen_narrow_rows_avx2<std::uint8_t>,
                        &code_sum_avx2<std::int8_t>,
                        &code_sum_avx2<std::uint8_t>,
                        &close_rows_avx2};
// At AVX-512 without VNNI every member on 512-bit lanes but the lane route's (its AVX2 halves of 8;
// unmeasured: no such machine here).
constexpr Members kAvx512{false,
                          &depthwise_row_sums_avx512,
                          &depthwise_row_codes_avx512<std::int8_t>,
                          &depthwise_row_codes_avx512<std::uint8_t>,
                          &stride_two_codes_avx512<std::int8_t>,
                          &stride_two_codes_avx512<std::uint8_t>,
                          nullptr,
                          nullptr,
                          &split_pairs_avx512<std::int8_t>,
                          &split_pairs_avx512<std::uint8_t>,
                          &widen_rows_avx512<std::int8_t>,
                          &widen_rows_avx512<std::uint8_t>,
                          &widen_narrow_rows_avx512<std::int8_t>,
                          &widen_narrow_rows_avx512<std::uint8_t>,
                          &code_sum_avx512<std::int8_t>,
                          &code_sum_avx512<std::uint8_t>,
                          &close_rows_avx512};
// The VNNI members where they serve and the AVX-512 split, widened rows, code sums and closed rows.
constexpr Members kVnni{true,
                        &depthwise_row_sums_vnni,
                        &depthwise_row_codes_vnni<std::int8_t>,
                        &depthwise_row_codes_vnni<std::uint8_t>,
                        &stride_two_codes_vnni<std::int8_t>,
                        &stride_two_codes_vnni<std::uint8_t>,
                        &lane_codes_vnni<std::int8_t>,
                        &lane_codes_vnni<std::uint8_t>,
                        &split_pairs_avx512<std::int8_t>,
                        &split_pairs_avx512<std::uint8_t>,
                        &widen_rows_avx512<std::int8_t>,
                        &widen_rows_avx512<std::uint8_t>,
                        &widen_narrow_rows_avx512<std::int8_t>,
                        &widen_narrow_rows_avx512<std::uint8_t>,
                        &code_sum_avx512<std::int8_t>,
                        &code_sum_avx512<std::uint8_t>,
                        &close_rows_avx512};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
namespace {
const Members* portable_members(npu_utils::CpuLevel level, bool vnni) {
  if (level != npu_utils::CpuLevel::Avx512) return &portable_intrinsics::kAvx2;
  return vnni ? &portable_intrinsics::kVnni : &portable_intrinsics::kAvx512;
}
}  // namespace
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kPortableRegistered = (set_portable_members(&portable_members), true);
#else
namespace {
std::atomic<const Members* (*)(npu_utils::CpuLevel, bool)> g_portable{nullptr};

// The table of the process's level, the VNNI one only where `vnni` allows it.
const Members* level_members(bool vnni) {
  using npu_utils::CpuLevel;
  // NPU_CPU_LEVEL=simde-<level>: the portable second build's table of that level, where linked
  // (the process's level is then portable; simde's AVX-512 has VNNI).
  if (const std::optional<CpuLevel> emulated = npu_utils::portable_intrinsics_level()) {
    const auto by_level = g_portable.load();
    return by_level ? by_level(*emulated, vnni) : nullptr;
  }
#if NPU_VECTOR_MEMBERS
  if (vnni && npu_utils::cpu_has_vnni()) return &native::kVnni;
  if (npu_utils::cpu_allows(CpuLevel::Avx512)) return &native::kAvx512;
  if (npu_utils::cpu_allows(CpuLevel::Avx2)) return &native::kAvx2;
#endif
  return nullptr;
}
}  // namespace

void set_portable_members(const Members* (*by_level)(npu_utils::CpuLevel level, bool vnni)) {
  g_portable.store(by_level);
}

const Members* members() { return level_members(true); }
const Members* members_without_vnni() { return level_members(false); }
#endif

}  // namespace npu_alu::depthwise_rows
