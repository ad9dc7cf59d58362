// The 8-bit engine's members by processor level: the portable loops that define the results, the
// AVX2 forms (16-bit pair multiply-adds into 32-bit lanes, exact for every operand the engine
// passes) and the AVX-512 ones (VNNI for the products; conv_int8_avx512.cc), chosen through
// npu_utils::cpu_level().
#include "conv_int8_members.h"

#include "conv_int8_avx512.h"
#include "conv_int8_engine_vnni.h"
#include "conv_int8_epilogue_avx512.h"
#include "conv_plane_codes_avx512.h"
#include "conv_planes_avx512.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels::detail {

namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u64 kChannelBlock = kDotTileChannels;
constexpr u64 kTile = kDotTileRows;

void dot_tile_portable(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r) {
    i32 sums[kChannelBlock] = {};
    const std::int16_t* ar = a + r * kp;
    for (u64 q = 0; q < kp / 2; ++q) {
      const i32 a0 = ar[2 * q], a1 = ar[2 * q + 1];
      const std::int16_t* bq = b + q * kChannelBlock * 2;
      for (u64 j = 0; j < kChannelBlock; ++j) sums[j] += a0 * bq[2 * j] + a1 * bq[2 * j + 1];
    }
    std::memcpy(acc + r * kChannelBlock, sums, sizeof sums);
  }
}

void dot_tile_bytes_portable(const std::uint8_t* a, u64 kq, const std::int8_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r) {
    i32 sums[kChannelBlock] = {};
    const std::uint8_t* ar = a + r * kq;
    for (u64 q = 0; q < kq / 4; ++q) {
      const std::int8_t* bq = b + q * kChannelBlock * 4;
      for (u64 j = 0; j < kChannelBlock; ++j)
        for (u64 e = 0; e < 4; ++e) sums[j] += i32{ar[4 * q + e]} * i32{bq[4 * j + e]};
    }
    std::memcpy(acc + r * kChannelBlock, sums, sizeof sums);
  }
}

void octet_tile_portable(const std::int16_t* a, u64 kq, const std::int16_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r)
    for (u64 j = 0; j < kChannelBlock; ++j) {
      i32 sum = 0;
      for (u64 k = 0; k < kq; ++k) sum += i32{a[r * kq + k]} * i32{b[octet_index(kq, k, j)]};
      acc[r * kChannelBlock + j] = sum;
    }
}

void word_row_portable(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  i32 sums[kChannelBlock] = {};
  for (u64 q = 0; q < kp / 2; ++q) {
    const i32 a0 = a[2 * q], a1 = a[2 * q + 1];
    const std::int16_t* bq = b + q * kChannelBlock * 2;
    for (u64 j = 0; j < kChannelBlock; ++j) sums[j] += a0 * bq[2 * j] + a1 * bq[2 * j + 1];
  }
  std::memcpy(acc, sums, sizeof sums);
}

void byte_row_portable(const std::int16_t* a, u64 kq, const std::int8_t* b, i32* acc) {
  i32 sums[kChannelBlock] = {};
  for (u64 q = 0; q < kq / 4; ++q) {
    const std::int8_t* bq = b + q * kChannelBlock * 4;
    for (u64 j = 0; j < kChannelBlock; ++j)
      for (u64 e = 0; e < 4; ++e) sums[j] += i32{a[4 * q + e]} * i32{bq[4 * j + e]};
  }
  std::memcpy(acc, sums, sizeof sums);
}

// Wrapping, as the vector members' lanes do: the engine's proof keeps every sum in range, and
// sums outside it (tests at the ends of i32) are then defined and the same at every level.
void row_sums_portable(const i32* bias, const i32* acc, const i32* correction, i32* sums, u64 lanes) {
  for (u64 l = 0; l < lanes; ++l) {
    const std::uint32_t d = static_cast<std::uint32_t>(acc[l]) - static_cast<std::uint32_t>(correction[l]);
    sums[l] = static_cast<i32>(static_cast<std::uint32_t>(bias[l]) + d);
  }
}

template <class T>
bool store_offset_saturated_portable(const i32* scaled, i32 offset, T* dst, u64 lanes) {
  for (u64 l = 0; l < lanes; ++l) {
    i32 v;
    if (npu_utils::overflowing_add<i32>(scaled[l], offset, &v)) return false;
    dst[l] = npu_utils::saturating_cast<T>(v);
  }
  return true;
}

void plane_block_portable(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions, const i32* w, i32* acc,
                          u64 acc_stride) {
  plane_products_portable([&](u64 q) { return x + q * x_stride; }, pairs, positions, w, acc, acc_stride);
}

// The engine's three steps apart over one channel's row, in runs of the tables' length.
template <class T>
bool row_epilogue_portable(const i32* acc, u64 n, i32 bias, i32 multiplier, std::int8_t shift, i32 offset, T* dst) {
  constexpr u64 kRun = 64;
  i32 biases[kRun], zeros[kRun] = {}, multipliers[kRun], sums[kRun], scaled[kRun];
  std::int8_t shifts[kRun];
  std::fill(biases, biases + kRun, bias);
  std::fill(multipliers, multipliers + kRun, multiplier);
  std::fill(shifts, shifts + kRun, shift);
  for (u64 i0 = 0; i0 < n; i0 += kRun) {
    const u64 len = std::min(kRun, n - i0);
    row_sums_portable(biases, acc + i0, zeros, sums, len);
    npu_alu::multiply_by_quantized_multipliers(sums, multipliers, shifts, scaled, len);
    if (!store_offset_saturated_portable<T>(scaled, offset, dst + i0, len)) return false;
  }
  return true;
}

#if defined(__x86_64__)

#define NPU_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline
// A broadcast pair of int16, a broadcast quad of int16 and 16 filter bytes as int16.
NPU_AVX2_STEP __m256i broadcast_pair(const std::int16_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}
NPU_AVX2_STEP __m256i broadcast_quad(const std::int16_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return _mm256_set1_epi64x(v);
}
NPU_AVX2_STEP __m256i widened_filter(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
NPU_AVX2_STEP __m256i load8(const i32* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
NPU_AVX2_STEP __m256i loadu8(const i32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
NPU_AVX2_STEP void keep8(i32* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
// The lanes below `lanes` of an 8-lane vector, for masked loads and stores.
NPU_AVX2_STEP __m256i lane_mask8(u64 lanes) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<u64>(lanes, 8))), index);
}
#undef NPU_AVX2_STEP

// AVX2 words. The tile is worked in four parts of 2 rows x 32 channels, each over all taps with its
// eight accumulators, four filter vectors and one broadcast pair in registers (the whole tile would
// need 32 of the 16 registers); two rows per broadcast-heavy step measured faster than four.
__attribute__((target("avx2"))) void dot_tile_avx2(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  const u64 steps = kp / 2;
  for (u64 r0 = 0; r0 < kTile; r0 += 2) {
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c02 = c00, c03 = c00, c10 = c00, c11 = c00, c12 = c00, c13 = c00;
    const std::int16_t* a0 = a + r0 * kp;
    const std::int16_t* a1 = a0 + kp;
    for (u64 q = 0; q < steps; ++q) {
      const auto* bq = reinterpret_cast<const __m256i*>(b + q * kChannelBlock * 2);
      const __m256i b0 = _mm256_loadu_si256(bq), b1 = _mm256_loadu_si256(bq + 1), b2 = _mm256_loadu_si256(bq + 2),
                    b3 = _mm256_loadu_si256(bq + 3);
      __m256i av = broadcast_pair(a0 + 2 * q);
      c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(av, b0));
      c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(av, b1));
      c02 = _mm256_add_epi32(c02, _mm256_madd_epi16(av, b2));
      c03 = _mm256_add_epi32(c03, _mm256_madd_epi16(av, b3));
      av = broadcast_pair(a1 + 2 * q);
      c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(av, b0));
      c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(av, b1));
      c12 = _mm256_add_epi32(c12, _mm256_madd_epi16(av, b2));
      c13 = _mm256_add_epi32(c13, _mm256_madd_epi16(av, b3));
    }
    auto* out = reinterpret_cast<__m256i*>(acc + r0 * kChannelBlock);
    _mm256_storeu_si256(out, c00), _mm256_storeu_si256(out + 1, c01), _mm256_storeu_si256(out + 2, c02);
    _mm256_storeu_si256(out + 3, c03), _mm256_storeu_si256(out + 4, c10), _mm256_storeu_si256(out + 5, c11);
    _mm256_storeu_si256(out + 6, c12), _mm256_storeu_si256(out + 7, c13);
  }
}

// AVX2 bytes, exact, over int16 patch rows: the filter bytes are widened as they are loaded, and
// each 16-bit pair multiply-add takes two of a channel's four taps, so a channel's sum lies in two
// neighbouring lanes until the end. (The byte multiply-add _mm256_maddubs_epi16 would saturate its
// int16 pair sums, 2 · 255 · 128 > 2^15.) The tile is worked in parts of 4 rows x 8 channels over
// all taps, eight accumulators, two filter vectors and a broadcast quad in registers; a block's
// filter bytes (18 KB at 576 taps) stay in the first-level cache across the parts and the tiles.
__attribute__((target("avx2"), always_inline)) inline void wide_bytes_part(const WideRows& a, u64 r0,
                                                                          const std::int8_t* b, i32* part) {
  __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  const u64 quads = a.len / 4;
  for (u64 s = 0; s < a.segments; ++s) {
    const std::int16_t* const a0 = a.seg[s] + r0 * a.step;
    const std::int16_t *const a1 = a0 + a.step, *const a2 = a1 + a.step, *const a3 = a2 + a.step;
    const std::int8_t* const bs = b + s * quads * kChannelBlock * 4;
    // Two taps' quads per pass of the loop: faster in isolation (GCC 12 -O3 keeps it rolled).
#pragma GCC unroll 2
    for (u64 q = 0; q < quads; ++q) {
      const __m256i b0 = widened_filter(bs + q * kChannelBlock * 4), b1 = widened_filter(bs + q * kChannelBlock * 4 + 16);
      __m256i av = broadcast_quad(a0 + 4 * q);
      c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(av, b0));
      c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(av, b1));
      av = broadcast_quad(a1 + 4 * q);
      c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(av, b0));
      c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(av, b1));
      av = broadcast_quad(a2 + 4 * q);
      c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(av, b0));
      c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(av, b1));
      av = broadcast_quad(a3 + 4 * q);
      c30 = _mm256_add_epi32(c30, _mm256_madd_epi16(av, b0));
      c31 = _mm256_add_epi32(c31, _mm256_madd_epi16(av, b1));
    }
  }
  constexpr u64 kRow = kChannelBlock * 2;
  keep8(part, c00), keep8(part + 8, c01), keep8(part + kRow, c10), keep8(part + kRow + 8, c11);
  keep8(part + 2 * kRow, c20), keep8(part + 2 * kRow + 8, c21), keep8(part + 3 * kRow, c30), keep8(part + 3 * kRow + 8, c31);
}

__attribute__((target("avx2"))) void dot_tile_wide_bytes_avx2(const WideRows& a, const std::int8_t* b, i32* acc) {
  // No taps: zero sums, and no offsets into a filter that may be no array at all.
  if (a.segments == 0 || a.len == 0) {
    std::fill(acc, acc + kTile * kChannelBlock, 0);
    return;
  }
  // Per row, eight vectors of four channels with two lanes each.
  alignas(32) i32 part[kTile][kChannelBlock * 2];
  // Channels outer: a part's filter bytes serve both halves of the tile back to back.
  for (u64 v0 = 0; v0 < 8; v0 += 2)
    for (u64 r0 = 0; r0 < kTile; r0 += 4) wide_bytes_part(a, r0, b + v0 * 16, &part[r0][v0 * 8]);
  // Lanes [c0 c0 c1 c1 | c2 c2 c3 c3] and the next four channels: the pair sums come out as
  // [c0 c1 c4 c5 | c2 c3 c6 c7], put in order by one 64-bit permutation.
  for (u64 r = 0; r < kTile; ++r)
    for (u64 v = 0; v < 8; v += 2) {
      const __m256i lo = load8(&part[r][v * 8]), hi = load8(&part[r][v * 8 + 8]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kChannelBlock + v * 4),
                          _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), 0xD8));
    }
}

// Four channels' sums from [A0..A3 | B0..B3] and [C0..C3 | D0..D3]: A B C D at out.
__attribute__((target("avx2"), always_inline)) inline void keep_octet_sums(__m256i p, __m256i q, __m256i order, i32* out) {
  const __m256i h = _mm256_hadd_epi32(p, q);
  const __m256i sums = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(h, h), order);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(sums));
}

// AVX2 octets: per part of 4 rows x 4 channels, each step loads eight codes of each row into both
// halves of a vector and multiplies them with two vectors of two channels' eight taps each (a
// channel's sum in four lanes of a half until the end): no broadcast or widening beside the
// multiply-adds and their additions. The parts go channels first, so that a part's filter serves
// both halves of the tile from the first-level cache.
__attribute__((target("avx2"))) void octet_tile_avx2(const std::int16_t* a, u64 kq, const std::int16_t* b, i32* acc) {
  const u64 octets = kq / 8;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  for (u64 v = 0; v < kChannelBlock / 4; ++v) {
    const std::int16_t* const bs = b + v * octets * 32;
    for (u64 r0 = 0; r0 < kTile; r0 += 4) {
      __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
      const std::int16_t* const x0 = a + r0 * kq;
      const std::int16_t *const x1 = x0 + kq, *const x2 = x1 + kq, *const x3 = x2 + kq;
      // Two octets per pass: rolled, GCC 12 copied every accumulator between registers each step.
#pragma GCC unroll 2
      for (u64 o = 0; o < octets; ++o) {
        const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs + o * 32));
        const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs + o * 32 + 16));
        __m256i xv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x0 + 8 * o)));
        c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(xv, f0));
        c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(xv, f1));
        xv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x1 + 8 * o)));
        c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(xv, f0));
        c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(xv, f1));
        xv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x2 + 8 * o)));
        c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(xv, f0));
        c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(xv, f1));
        xv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x3 + 8 * o)));
        c30 = _mm256_add_epi32(c30, _mm256_madd_epi16(xv, f0));
        c31 = _mm256_add_epi32(c31, _mm256_madd_epi16(xv, f1));
      }
      i32* const out = acc + r0 * kChannelBlock + 4 * v;
      keep_octet_sums(c00, c01, order, out), keep_octet_sums(c10, c11, order, out + kChannelBlock);
      keep_octet_sums(c20, c21, order, out + 2 * kChannelBlock), keep_octet_sums(c30, c31, order, out + 3 * kChannelBlock);
    }
  }
}

// One row, all 32 channels' accumulators in registers: a broadcast pair and four filter vectors
// per step (words), a broadcast quad and eight widened filter vectors of four channels with two
// lanes each (bytes; their pair sums put in order as the tile's are).
__attribute__((target("avx2"))) void word_row_avx2(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
  for (u64 q = 0; q < kp / 2; ++q) {
    const auto* bq = reinterpret_cast<const __m256i*>(b + q * kChannelBlock * 2);
    const __m256i av = broadcast_pair(a + 2 * q);
    c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, _mm256_loadu_si256(bq)));
    c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, _mm256_loadu_si256(bq + 1)));
    c2 = _mm256_add_epi32(c2, _mm256_madd_epi16(av, _mm256_loadu_si256(bq + 2)));
    c3 = _mm256_add_epi32(c3, _mm256_madd_epi16(av, _mm256_loadu_si256(bq + 3)));
  }
  auto* out = reinterpret_cast<__m256i*>(acc);
  _mm256_storeu_si256(out, c0), _mm256_storeu_si256(out + 1, c1), _mm256_storeu_si256(out + 2, c2);
  _mm256_storeu_si256(out + 3, c3);
}
__attribute__((target("avx2"))) void byte_row_avx2(const std::int16_t* a, u64 kq, const std::int8_t* b, i32* acc) {
  __m256i c[8];
  for (__m256i& v : c) v = _mm256_setzero_si256();
  for (u64 q = 0; q < kq / 4; ++q) {
    const std::int8_t* bq = b + q * kChannelBlock * 4;
    const __m256i av = broadcast_quad(a + 4 * q);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) c[k] = _mm256_add_epi32(c[k], _mm256_madd_epi16(av, widened_filter(bq + 16 * k)));
  }
#pragma GCC unroll 4
  for (int k = 0; k < 8; k += 2)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + k * 4),
                        _mm256_permute4x64_epi64(_mm256_hadd_epi32(c[k], c[k + 1]), 0xD8));
}

__attribute__((target("avx2"))) void row_sums_avx2(const i32* bias, const i32* acc, const i32* correction, i32* sums,
                                                   u64 lanes) {
  u64 l0 = 0;
  for (; l0 + 8 <= lanes; l0 += 8) {
    const __m256i v = _mm256_sub_epi32(loadu8(acc + l0), loadu8(correction + l0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + l0), _mm256_add_epi32(loadu8(bias + l0), v));
  }
  // The tail masked (a masked store is slow on some processors: only here).
  if (l0 < lanes) {
    const __m256i m = lane_mask8(lanes - l0);
    const __m256i v = _mm256_sub_epi32(_mm256_maskload_epi32(acc + l0, m), _mm256_maskload_epi32(correction + l0, m));
    _mm256_maskstore_epi32(sums + l0, m, _mm256_add_epi32(_mm256_maskload_epi32(bias + l0, m), v));
  }
}

// v + offset held to T's range, its eight low bytes in the low 64 bits; the lanes of `m` whose sum
// leaves i32 set their sign bit in `overflow` (unless kMayOverflow is false: the caller proved
// that none can).
template <class T, bool kMayOverflow = true>
__attribute__((target("avx2"), always_inline)) inline __m128i offset_bytes(__m256i s, __m256i off, __m256i m,
                                                                          __m256i& overflow) {
  const __m256i lo = _mm256_set1_epi32(std::numeric_limits<T>::min()), hi = _mm256_set1_epi32(std::numeric_limits<T>::max());
  // The low byte of each 32-bit lane, gathered into the low four bytes of each 128-bit half.
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i v = _mm256_add_epi32(s, off);
  // A signed sum overflows when its sign differs from both operands' signs.
  if constexpr (kMayOverflow)
    overflow = _mm256_or_si256(overflow, _mm256_and_si256(m, _mm256_and_si256(_mm256_xor_si256(s, v), _mm256_xor_si256(off, v))));
  const __m256i held = _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
  const __m256i bytes = _mm256_shuffle_epi8(held, low_bytes);
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

// The first n <= 8 bytes of `packed` to dst.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void keep_bytes(T* dst, __m128i packed, u64 n) {
  if (n == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), packed);
  } else {
    alignas(16) std::uint8_t tail[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(tail), packed);
    std::memcpy(dst, tail, n);
  }
}

template <class T>
__attribute__((target("avx2"))) bool store_offset_saturated_avx2(const i32* scaled, i32 offset, T* dst, u64 lanes) {
  const __m256i off = _mm256_set1_epi32(offset);
  __m256i overflow = _mm256_setzero_si256();
  for (u64 l0 = 0; l0 < lanes; l0 += 8) {
    const u64 n = std::min<u64>(lanes - l0, 8);
    const __m256i m = lane_mask8(n);
    const __m256i s = n == 8 ? loadu8(scaled + l0) : _mm256_maskload_epi32(scaled + l0, m);
    keep_bytes(dst + l0, offset_bytes<T>(s, off, m, overflow), n);
  }
  return _mm256_movemask_ps(_mm256_castsi256_ps(overflow)) == 0;
}

// npu-alu's quantized multiplication of eight lanes, bit for bit (its own lane form).
using npu_alu::lanes::RequantLanes;
using npu_alu::lanes::requant_lanes;
using npu_alu::lanes::requantized;

// n <= 8 lanes from p, the rest zero (`m` holds the first n).
__attribute__((target("avx2"), always_inline)) inline __m256i lanes_at(const i32* p, u64 n, __m256i m) {
  return n == 8 ? loadu8(p) : _mm256_maskload_epi32(p, m);
}

// The rows of one run of n <= 8 lanes, with the steps its lanes need. `bc` is bias - correction:
// the engine's proof keeps every sum in range, so in any order the wrapping sums are the same.
template <class T, bool kShiftsLeft, bool kMinMultiplier, bool kMayOverflow>
__attribute__((target("avx2"), always_inline)) inline void epilogue_lanes(const i32* acc, u64 rows, u64 n, __m256i m,
                                                                         __m256i bc, const RequantLanes& q, __m256i off,
                                                                         T* dst, u64 dst_stride, __m256i& overflow) {
  for (u64 r = 0; r < rows; ++r) {
    // The accumulator rows are kChannelBlock wide: whole vectors are read.
    const __m256i sums = _mm256_add_epi32(loadu8(acc + r * kChannelBlock), bc);
    const __m256i scaled = requantized<kShiftsLeft, kMinMultiplier>(sums, q);
    keep_bytes(dst + r * dst_stride, offset_bytes<T, kMayOverflow>(scaled, off, m, overflow), n);
  }
}
template <class T, bool kShiftsLeft, bool kMinMultiplier>
__attribute__((target("avx2"), always_inline)) inline void epilogue_lanes(bool may_overflow, const i32* acc, u64 rows,
                                                                         u64 n, __m256i m, __m256i bc,
                                                                         const RequantLanes& q, __m256i off, T* dst,
                                                                         u64 dst_stride, __m256i& overflow) {
  if (may_overflow) epilogue_lanes<T, kShiftsLeft, kMinMultiplier, true>(acc, rows, n, m, bc, q, off, dst, dst_stride, overflow);
  else epilogue_lanes<T, kShiftsLeft, kMinMultiplier, false>(acc, rows, n, m, bc, q, off, dst, dst_stride, overflow);
}

template <class T>
__attribute__((target("avx2"))) bool epilogue_avx2(const i32* acc, u64 rows, u64 lanes, const i32* bias,
                                                   const i32* correction, const i32* multipliers, const i32* shifts,
                                                   i32 offset, T* dst, u64 dst_stride) {
  const __m256i off = _mm256_set1_epi32(offset);
  __m256i overflow = _mm256_setzero_si256();
  // A right shift of at least one leaves |scaled| <= 2^30, to which an offset below 2^30 - 1 in
  // size adds no overflow.
  const bool small_offset = offset > -((1 << 30) - 1) && offset < (1 << 30) - 1;
  for (u64 l0 = 0; l0 < lanes; l0 += 8) {
    const u64 n = std::min<u64>(lanes - l0, 8);
    const __m256i m = lane_mask8(n);
    const __m256i bc = _mm256_sub_epi32(lanes_at(bias + l0, n, m), lanes_at(correction + l0, n, m));
    const RequantLanes q = requant_lanes(lanes_at(multipliers + l0, n, m), lanes_at(shifts + l0, n, m));
    const __m256i unshifted = _mm256_andnot_si256(_mm256_cmpgt_epi32(q.right, _mm256_setzero_si256()), m);
    const bool may_overflow = !small_offset || !_mm256_testz_si256(unshifted, unshifted);
    const i32* const a = acc + l0;
    T* const d = dst + l0;
    if (q.shifts_left && q.min_multiplier)
      epilogue_lanes<T, true, true>(may_overflow, a, rows, n, m, bc, q, off, d, dst_stride, overflow);
    else if (q.shifts_left) epilogue_lanes<T, true, false>(may_overflow, a, rows, n, m, bc, q, off, d, dst_stride, overflow);
    else if (q.min_multiplier) epilogue_lanes<T, false, true>(may_overflow, a, rows, n, m, bc, q, off, d, dst_stride, overflow);
    else epilogue_lanes<T, false, false>(may_overflow, a, rows, n, m, bc, q, off, d, dst_stride, overflow);
  }
  return _mm256_movemask_ps(_mm256_castsi256_ps(overflow)) == 0;
}

// Sixteen positions x 4 channels of plane products in eight accumulators (c<channel><half>), two
// input vectors and four broadcast weight pairs per step; the first pair's products start the
// sums, without additions to zero.
struct SixteenByFour {
  __m256i c00, c01, c10, c11, c20, c21, c30, c31;
};
__attribute__((target("avx2"), always_inline)) inline SixteenByFour sixteen_by_four(const std::int16_t* xp, u64 pairs,
                                                                                  u64 x_stride, const i32* w) {
  // The sums in locals until the end: a loop over the struct's members copies each between
  // registers every step.
  const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
  const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16));
  __m256i c00 = _mm256_madd_epi16(f0, _mm256_set1_epi32(w[0])), c01 = _mm256_madd_epi16(f1, _mm256_set1_epi32(w[0]));
  __m256i c10 = _mm256_madd_epi16(f0, _mm256_set1_epi32(w[1])), c11 = _mm256_madd_epi16(f1, _mm256_set1_epi32(w[1]));
  __m256i c20 = _mm256_madd_epi16(f0, _mm256_set1_epi32(w[2])), c21 = _mm256_madd_epi16(f1, _mm256_set1_epi32(w[2]));
  __m256i c30 = _mm256_madd_epi16(f0, _mm256_set1_epi32(w[3])), c31 = _mm256_madd_epi16(f1, _mm256_set1_epi32(w[3]));
  xp += x_stride;
  for (u64 q = 1; q < pairs; ++q, xp += x_stride) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16));
    __m256i wv = _mm256_set1_epi32(w[4 * q]);
    c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(x0, wv));
    c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(x1, wv));
    wv = _mm256_set1_epi32(w[4 * q + 1]);
    c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(x0, wv));
    c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(x1, wv));
    wv = _mm256_set1_epi32(w[4 * q + 2]);
    c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(x0, wv));
    c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(x1, wv));
    wv = _mm256_set1_epi32(w[4 * q + 3]);
    c30 = _mm256_add_epi32(c30, _mm256_madd_epi16(x0, wv));
    c31 = _mm256_add_epi32(c31, _mm256_madd_epi16(x1, wv));
  }
  return SixteenByFour{c00, c01, c10, c11, c20, c21, c30, c31};
}

// AVX2 plane products: sixteen_by_four per 16 positions; a last run of 8 positions in four.
__attribute__((target("avx2"))) void plane_block_avx2(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions,
                                                      const i32* w, i32* acc, u64 acc_stride) {
  if (pairs == 0) return plane_block_portable(x, pairs, x_stride, positions, w, acc, acc_stride);
  u64 p = 0;
  for (; p + 16 <= positions; p += 16) {
    const SixteenByFour t = sixteen_by_four(x + 2 * p, pairs, x_stride, w);
    i32* const a = acc + p;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), t.c00);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 8), t.c01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + acc_stride), t.c10);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + acc_stride + 8), t.c11);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 2 * acc_stride), t.c20);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 2 * acc_stride + 8), t.c21);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 3 * acc_stride), t.c30);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 3 * acc_stride + 8), t.c31);
  }
  if (p < positions) {
    __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
    const std::int16_t* xp = x + 2 * p;
    for (u64 q = 0; q < pairs; ++q, xp += x_stride) {
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp));
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x0, _mm256_set1_epi32(w[4 * q])));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x0, _mm256_set1_epi32(w[4 * q + 1])));
      c2 = _mm256_add_epi32(c2, _mm256_madd_epi16(x0, _mm256_set1_epi32(w[4 * q + 2])));
      c3 = _mm256_add_epi32(c3, _mm256_madd_epi16(x0, _mm256_set1_epi32(w[4 * q + 3])));
    }
    i32* const a = acc + p;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), c0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + acc_stride), c1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 2 * acc_stride), c2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 3 * acc_stride), c3);
  }
}

// One channel's 16 sums requantized before the hold, by its fixed-point lanes or its float form.
template <bool kHeld>
__attribute__((target("avx2,fma"), always_inline)) inline void fixed_requantized(__m256i& v0, __m256i& v1,
                                                                                const npu_alu::lanes::RightShiftChannel& ch) {
  const npu_alu::lanes::RightShiftLanes l = npu_alu::lanes::channel_lanes<kHeld>(ch);
  v0 = npu_alu::lanes::channel_requantized<kHeld>(v0, ch, l), v1 = npu_alu::lanes::channel_requantized<kHeld>(v1, ch, l);
}
template <bool kOneOffset>
__attribute__((target("avx2,fma"), always_inline)) inline void float_requantized(__m256i& v0, __m256i& v1,
                                                                                const npu_alu::FloatRequantChannel& ch) {
  const npu_alu::lanes::FloatRequantLanes l = npu_alu::lanes::float_requant_lanes(ch);
  v0 = npu_alu::lanes::float_requantized<kOneOffset>(v0, l), v1 = npu_alu::lanes::float_requantized<kOneOffset>(v1, l);
}

// Two channels' 16 sums each (channels c and c + 1 of the block) requantized in the pair's form
// and held as codes, the first channel's in the low half: int8's bounds and packs for both types,
// an unsigned type's codes then moved up by 128 (their top bit flipped).
template <class T, bool kHeld, PairForm kForm>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requantized_pair(__m256i a0, __m256i a1, __m256i b0,
                                                                                  __m256i b1, const PointwiseBlock& q,
                                                                                  u64 c) {
  if constexpr (kForm == PairForm::Fixed) {
    fixed_requantized<kHeld>(a0, a1, q.fixed[c]), fixed_requantized<kHeld>(b0, b1, q.fixed[c + 1]);
  } else if constexpr (kForm == PairForm::FloatOne) {
    float_requantized<true>(a0, a1, q.floating[c]), float_requantized<true>(b0, b1, q.floating[c + 1]);
  } else if constexpr (kForm == PairForm::FloatTwo) {
    float_requantized<false>(a0, a1, q.floating[c]), float_requantized<false>(b0, b1, q.floating[c + 1]);
  } else {
    if (q.proven[c]) float_requantized<false>(a0, a1, q.floating[c]);
    else fixed_requantized<kHeld>(a0, a1, q.fixed[c]);
    if (q.proven[c + 1]) float_requantized<false>(b0, b1, q.floating[c + 1]);
    else fixed_requantized<kHeld>(b0, b1, q.fixed[c + 1]);
  }
  const __m256i codes = npu_alu::lanes::thirty_two_codes<std::int8_t>(a0, a1, b0, b1);
  if constexpr (std::is_signed_v<T>) return codes;
  else return _mm256_xor_si256(codes, _mm256_set1_epi8(static_cast<char>(0x80)));
}

// Where a block's 16 positions x 4 channels of sums come from: the plane products of its pair
// rows, or rows of sums already made.
struct PairSums {
  const std::int16_t* x;
  u64 pairs, x_stride;
  const i32* w;
  __attribute__((target("avx2"), always_inline)) SixteenByFour at(u64 p) const {
    return sixteen_by_four(x + 2 * p, pairs, x_stride, w);
  }
};
struct RowSumsAt {
  const i32* acc;
  u64 stride;
  __attribute__((target("avx2"), always_inline)) SixteenByFour at(u64 p) const {
    const i32* const a = acc + p;
    return SixteenByFour{loadu8(a), loadu8(a + 8), loadu8(a + stride), loadu8(a + stride + 8),
                         loadu8(a + 2 * stride), loadu8(a + 2 * stride + 8), loadu8(a + 3 * stride),
                         loadu8(a + 3 * stride + 8)};
  }
};

// PlaneCodes at AVX2: each 16 positions' sums requantized where they lie in registers; the last 16
// once more, overlapping, where `positions` is not a multiple of 16 (the same codes again). The
// two pairs' forms are the instance's, so that the loop picks none.
template <class T, bool kHeld, PairForm kFirst, PairForm kSecond, class Sums>
__attribute__((target("avx2,fma"))) void plane_codes_as(const Sums& sums, u64 positions, const PointwiseBlock& q,
                                                        u64 channels, T* out, u64 out_stride) {
  for (u64 p0 = 0; p0 < positions; p0 += 16) {
    const u64 p = std::min(p0, positions - 16);
    const SixteenByFour t = sums.at(p);
    const __m256i first = requantized_pair<T, kHeld, kFirst>(t.c00, t.c01, t.c10, t.c11, q, 0);
    T* const o = out + p;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(first));
    if (channels > 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + out_stride), _mm256_extracti128_si256(first, 1));
    if (channels <= 2) continue;
    const __m256i second = requantized_pair<T, kHeld, kSecond>(t.c20, t.c21, t.c30, t.c31, q, 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * out_stride), _mm256_castsi256_si128(second));
    if (channels > 3)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * out_stride), _mm256_extracti128_si256(second, 1));
  }
}
template <class T, bool kHeld, PairForm kFirst, class Sums>
void plane_codes_first(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  switch (q.forms[1]) {
    case PairForm::Fixed:
      return plane_codes_as<T, kHeld, kFirst, PairForm::Fixed>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatOne:
      return plane_codes_as<T, kHeld, kFirst, PairForm::FloatOne>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatTwo:
      return plane_codes_as<T, kHeld, kFirst, PairForm::FloatTwo>(sums, positions, q, channels, out, out_stride);
    case PairForm::Mixed:
      return plane_codes_as<T, kHeld, kFirst, PairForm::Mixed>(sums, positions, q, channels, out, out_stride);
  }
}
template <class T, bool kHeld, class Sums>
void plane_codes_held(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  switch (q.forms[0]) {
    case PairForm::Fixed:
      return plane_codes_first<T, kHeld, PairForm::Fixed>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatOne:
      return plane_codes_first<T, kHeld, PairForm::FloatOne>(sums, positions, q, channels, out, out_stride);
    case PairForm::FloatTwo:
      return plane_codes_first<T, kHeld, PairForm::FloatTwo>(sums, positions, q, channels, out, out_stride);
    case PairForm::Mixed:
      return plane_codes_first<T, kHeld, PairForm::Mixed>(sums, positions, q, channels, out, out_stride);
  }
}
template <class T, class Sums>
void codes_of_sums(const Sums& sums, u64 positions, const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  if (q.held) plane_codes_held<T, true>(sums, positions, q, channels, out, out_stride);
  else plane_codes_held<T, false>(sums, positions, q, channels, out, out_stride);
}
template <class T>
void plane_codes_avx2(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions, const i32* w,
                      const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  codes_of_sums<T>(PairSums{x, pairs, x_stride, w}, positions, q, channels, out, out_stride);
}
template <class T>
void sums_codes_avx2(const i32* acc, u64 acc_stride, u64 positions, const PointwiseBlock& q, u64 channels, T* out,
                     u64 out_stride) {
  codes_of_sums<T>(RowSumsAt{acc, acc_stride}, positions, q, channels, out, out_stride);
}

// One channel's row: npu-alu's one-multiplier row requantization of the biased sums, in one pass
// (the sums with the bias proven inside i32, so that the bias may fold into the rounding).
template <class T>
__attribute__((target("avx2"))) bool row_epilogue_avx2(const i32* acc, u64 n, i32 bias, i32 multiplier,
                                                       std::int8_t shift, i32 offset, T* dst) {
  if (shift < -31 || shift > 30) return row_epilogue_portable<T>(acc, n, bias, multiplier, shift, offset, dst);
  return npu_alu::requantize_in_range_row(acc, bias, multiplier, shift, offset, dst, n);
}

#endif

constexpr Int8Members kPortable{&dot_tile_portable,
                                &dot_tile_bytes_portable,
                                nullptr,
                                &row_sums_portable,
                                &store_offset_saturated_portable<std::int8_t>,
                                &store_offset_saturated_portable<std::uint8_t>,
                                nullptr,
                                nullptr,
                                &plane_block_portable,
                                &row_epilogue_portable<std::int8_t>,
                                &row_epilogue_portable<std::uint8_t>,
                                &word_row_portable,
                                &byte_row_portable,
                                nullptr,
                                nullptr,
                                &octet_tile_portable};
#if defined(__x86_64__)
constexpr Int8Members kAvx2{&dot_tile_avx2,
                            nullptr,
                            &dot_tile_wide_bytes_avx2,
                            &row_sums_avx2,
                            &store_offset_saturated_avx2<std::int8_t>,
                            &store_offset_saturated_avx2<std::uint8_t>,
                            &epilogue_avx2<std::int8_t>,
                            &epilogue_avx2<std::uint8_t>,
                            &plane_block_avx2,
                            &row_epilogue_avx2<std::int8_t>,
                            &row_epilogue_avx2<std::uint8_t>,
                            &word_row_avx2,
                            &byte_row_avx2,
                            &plane_codes_avx2<std::int8_t>,
                            &plane_codes_avx2<std::uint8_t>,
                            &octet_tile_avx2,
                            nullptr,
                            &sums_codes_avx2<std::int8_t>,
                            &sums_codes_avx2<std::uint8_t>};
using native::dot_tile_bytes_vnni, native::dot_tile_vnni, native::row_sums_avx512, native::store_offset_saturated_avx512;
// Without VNNI the AVX2 tile products serve beside the AVX-512 row sums, stores, one-pass epilogue
// and pointwise codes; the plane products are the AVX2 ones at every level above portable.
constexpr Int8Members kAvx512{&dot_tile_avx2,
                              nullptr,
                              &dot_tile_wide_bytes_avx2,
                              &row_sums_avx512,
                              &store_offset_saturated_avx512<std::int8_t>,
                              &store_offset_saturated_avx512<std::uint8_t>,
                              &native::epilogue_avx512<std::int8_t>,
                              &native::epilogue_avx512<std::uint8_t>,
                              &plane_block_avx2,
                              &row_epilogue_avx2<std::int8_t>,
                              &row_epilogue_avx2<std::uint8_t>,
                              &word_row_avx2,
                              &byte_row_avx2,
                              &native::plane_codes_avx512<std::int8_t>,
                              &native::plane_codes_avx512<std::uint8_t>,
                              &octet_tile_avx2,
                              nullptr,
                              &native::sums_codes_avx512<std::int8_t>,
                              &native::sums_codes_avx512<std::uint8_t>,
                              &native::pair_row_avx512,
                              &native::widen_row_avx512<std::int8_t>,
                              &native::widen_row_avx512<std::uint8_t>,
                              &native::planes_block_avx512,
                              &native::block_planes_avx512};
constexpr Int8Members kAvx512Vnni{&dot_tile_vnni,
                                  &dot_tile_bytes_vnni,
                                  nullptr,
                                  &row_sums_avx512,
                                  &store_offset_saturated_avx512<std::int8_t>,
                                  &store_offset_saturated_avx512<std::uint8_t>,
                                  &native::epilogue_avx512<std::int8_t>,
                                  &native::epilogue_avx512<std::uint8_t>,
                                  &plane_block_avx2,
                                  &row_epilogue_avx2<std::int8_t>,
                                  &row_epilogue_avx2<std::uint8_t>,
                                  &word_row_avx2,
                                  &native::byte_row_vnni,
                                  &native::plane_codes_avx512<std::int8_t>,
                                  &native::plane_codes_avx512<std::uint8_t>,
                                  &octet_tile_avx2,
                                  &native::segment_bytes_vnni,
                                  &native::sums_codes_avx512<std::int8_t>,
                                  &native::sums_codes_avx512<std::uint8_t>,
                                  &native::pair_row_avx512,
                                  &native::widen_row_avx512<std::int8_t>,
                                  &native::widen_row_avx512<std::uint8_t>,
                                  &native::planes_block_avx512,
                                  &native::block_planes_avx512,
                                  &native::segment_row_codes_vnni<std::int8_t>,
                                  &native::segment_row_codes_vnni<std::uint8_t>,
                                  &native::flip_bytes_avx512};
#endif

}  // namespace

namespace {
std::atomic<PortableIntrinsicsMembers> g_portable_intrinsics{nullptr};
}  // namespace

void set_portable_intrinsics_members(PortableIntrinsicsMembers members) { g_portable_intrinsics.store(members); }

const Int8Members& portable_int8_members() { return kPortable; }

const Int8Members& int8_members(npu_utils::CpuLevel level) {
  using npu_utils::CpuLevel;
  // NPU_CPU_LEVEL=simde-...: the portable second build's members serve every request.
  if (const std::optional<CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    if (const PortableIntrinsicsMembers members = g_portable_intrinsics.load()) return members(*emulated);
  const CpuLevel allowed = std::min(level, npu_utils::cpu_level());
#if defined(__x86_64__)
  if (allowed == CpuLevel::Avx512) return npu_utils::cpu_has_vnni() ? kAvx512Vnni : kAvx512;
  if (allowed == CpuLevel::Avx2) return kAvx2;
#endif
  return kPortable;
}

}  // namespace npu_executor_common::kernels::detail
