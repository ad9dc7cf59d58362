// The channels-last engine's VNNI tile that reads a window's taps where they lie: per output row,
// the kh window rows of the offset input, each row's kw · C taps side by side, so that no patch is
// gathered (each code of a 3 x 3 window would be copied nine times). Built natively and over the
// portable intrinsics, as conv_int8_avx512.cc.
#include "conv_int8_engine_vnni.h"

#include <cstring>
#include <limits>

#include "npu_alu/fixed_point_lanes.h"

// g++ 12's unmasked AVX-512 shifts, products and max take an undefined pass-through register,
// which -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u64 kChannelBlock = kDotTileChannels;

// A broadcast quad of codes.
NPU_TARGET("avx512f") __attribute__((always_inline)) inline __m512i quad_of(const std::uint8_t* p) {
  int quad;
  std::memcpy(&quad, p, 4);
  return _mm512_set1_epi32(quad);
}

}  // namespace

// The eight rows' sixteen accumulators in registers over every segment; each step two filter
// vectors (a quad of taps of 32 channels) and a broadcast quad per row. The same sums as
// dot_tile_bytes_vnni's, in the same order.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void segment_bytes_vnni(const ByteRows& a, const std::int8_t* b, i32* acc) {
  __m512i c00 = _mm512_setzero_si512(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  __m512i c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00;
  const u64 quads = a.len / 4, step = a.step;
  for (u64 s = 0; s < a.segments; ++s) {
    const std::uint8_t* x = a.seg[s];
    const std::int8_t* bs = b + s * quads * kChannelBlock * 4;
    for (u64 q = 0; q < quads; ++q, x += 4, bs += kChannelBlock * 4) {
      const __m512i b0 = _mm512_loadu_si512(bs), b1 = _mm512_loadu_si512(bs + 64);
      __m512i av = quad_of(x);
      c00 = _mm512_dpbusd_epi32(c00, av, b0), c01 = _mm512_dpbusd_epi32(c01, av, b1);
      av = quad_of(x + step);
      c10 = _mm512_dpbusd_epi32(c10, av, b0), c11 = _mm512_dpbusd_epi32(c11, av, b1);
      av = quad_of(x + 2 * step);
      c20 = _mm512_dpbusd_epi32(c20, av, b0), c21 = _mm512_dpbusd_epi32(c21, av, b1);
      av = quad_of(x + 3 * step);
      c30 = _mm512_dpbusd_epi32(c30, av, b0), c31 = _mm512_dpbusd_epi32(c31, av, b1);
      av = quad_of(x + 4 * step);
      c40 = _mm512_dpbusd_epi32(c40, av, b0), c41 = _mm512_dpbusd_epi32(c41, av, b1);
      av = quad_of(x + 5 * step);
      c50 = _mm512_dpbusd_epi32(c50, av, b0), c51 = _mm512_dpbusd_epi32(c51, av, b1);
      av = quad_of(x + 6 * step);
      c60 = _mm512_dpbusd_epi32(c60, av, b0), c61 = _mm512_dpbusd_epi32(c61, av, b1);
      av = quad_of(x + 7 * step);
      c70 = _mm512_dpbusd_epi32(c70, av, b0), c71 = _mm512_dpbusd_epi32(c71, av, b1);
    }
  }
  const __m512i out[16] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71};
  for (int k = 0; k < 16; ++k) _mm512_storeu_si512(acc + k * 16, out[k]);
}

// The pending tile's epilogue on one run of 16 lanes (mask m), set up once a call: the steps of
// epilogue_avx512's lanes for right shifts alone, without an overflow to meet.
struct PendingLanes {
  __mmask16 m;
  __m512i bc;
  npu_alu::lanes::RequantLanes16 q;
};
template <class T>
NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline void pending_row(const PendingTile<T>& p,
                                                                                        const PendingLanes* h, u64 halves,
                                                                                        __m512i off, u64 r) {
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  for (u64 k = 0; k < halves; ++k) {
    const __m512i sums = _mm512_add_epi32(_mm512_maskz_loadu_epi32(h[k].m, p.acc + r * kChannelBlock + 16 * k), h[k].bc);
    const __m512i scaled = npu_alu::lanes::requantized16<false, false>(sums, h[k].q);
    const __m512i v = _mm512_add_epi32(scaled, off);
    _mm512_mask_cvtepi32_storeu_epi8(p.dst + r * p.dst_stride + 16 * k, h[k].m,
                                     _mm512_min_epi32(_mm512_max_epi32(v, lo), hi));
  }
}

// segment_bytes_vnni's loop, after each segment a share of the pending tile's rows requantized
// (the products' accumulators stay in registers; the epilogue's steps fill the lanes the
// multiply-adds leave idle).
template <class T>
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void segment_bytes_epilogue_vnni(const ByteRows& a, const std::int8_t* b, i32* acc, const PendingTile<T>& pending) {
  PendingLanes h[2];
  const u64 halves = pending.lanes > 16 ? 2 : 1;
  for (u64 k = 0; k < 2; ++k) {
    // (No lanes past the tile's: the second run's mask empty, its loads zeros.)
    const u64 n = pending.lanes > 16 * k ? pending.lanes - 16 * k : 0;
    h[k].m = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1);
    h[k].bc = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(h[k].m, pending.bias + 16 * k),
                               _mm512_maskz_loadu_epi32(h[k].m, pending.correction + 16 * k));
    h[k].q = npu_alu::lanes::requant_lanes16(_mm512_maskz_loadu_epi32(h[k].m, pending.multipliers + 16 * k),
                                             _mm512_maskz_loadu_epi32(h[k].m, pending.shifts + 16 * k));
  }
  const __m512i off = _mm512_set1_epi32(pending.offset);
  __m512i c00 = _mm512_setzero_si512(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  __m512i c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00;
  const u64 quads = a.len / 4, step = a.step;
  u64 done = 0;
  for (u64 s = 0; s < a.segments; ++s) {
    const std::uint8_t* x = a.seg[s];
    const std::int8_t* bs = b + s * quads * kChannelBlock * 4;
    for (u64 q = 0; q < quads; ++q, x += 4, bs += kChannelBlock * 4) {
      const __m512i b0 = _mm512_loadu_si512(bs), b1 = _mm512_loadu_si512(bs + 64);
      __m512i av = quad_of(x);
      c00 = _mm512_dpbusd_epi32(c00, av, b0), c01 = _mm512_dpbusd_epi32(c01, av, b1);
      av = quad_of(x + step);
      c10 = _mm512_dpbusd_epi32(c10, av, b0), c11 = _mm512_dpbusd_epi32(c11, av, b1);
      av = quad_of(x + 2 * step);
      c20 = _mm512_dpbusd_epi32(c20, av, b0), c21 = _mm512_dpbusd_epi32(c21, av, b1);
      av = quad_of(x + 3 * step);
      c30 = _mm512_dpbusd_epi32(c30, av, b0), c31 = _mm512_dpbusd_epi32(c31, av, b1);
      av = quad_of(x + 4 * step);
      c40 = _mm512_dpbusd_epi32(c40, av, b0), c41 = _mm512_dpbusd_epi32(c41, av, b1);
      av = quad_of(x + 5 * step);
      c50 = _mm512_dpbusd_epi32(c50, av, b0), c51 = _mm512_dpbusd_epi32(c51, av, b1);
      av = quad_of(x + 6 * step);
      c60 = _mm512_dpbusd_epi32(c60, av, b0), c61 = _mm512_dpbusd_epi32(c61, av, b1);
      av = quad_of(x + 7 * step);
      c70 = _mm512_dpbusd_epi32(c70, av, b0), c71 = _mm512_dpbusd_epi32(c71, av, b1);
    }
    // The rows left shared out over the segments left.
    const u64 left = a.segments - s, upto = done + (pending.rows - done + left - 1) / left;
    for (; done < upto; ++done) pending_row(pending, h, halves, off, done);
  }
  for (; done < pending.rows; ++done) pending_row(pending, h, halves, off, done);
  const __m512i out[16] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71};
  for (int k = 0; k < 16; ++k) _mm512_storeu_si512(acc + k * 16, out[k]);
}
template void segment_bytes_epilogue_vnni<std::int8_t>(const ByteRows&, const std::int8_t*, i32*,
                                                       const PendingTile<std::int8_t>&);
template void segment_bytes_epilogue_vnni<std::uint8_t>(const ByteRows&, const std::int8_t*, i32*,
                                                        const PendingTile<std::uint8_t>&);

// One row of a few-positions product: the row's codes packed to bytes a run at a time, then a
// broadcast quad and two filter vectors per step, into four pairs of accumulators taken in turn
// (one pair would wait on each multiply-add's latency), summed at the end: wrapping additions in
// another order give the same proven-in-range sums.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void byte_row_vnni(const std::int16_t* a, u64 kq, const std::int8_t* b, i32* acc) {
  constexpr u64 kRun = 256;
  alignas(64) std::uint8_t codes[kRun];
  __m512i lo[4], hi[4];
  for (int k = 0; k < 4; ++k) lo[k] = _mm512_setzero_si512(), hi[k] = _mm512_setzero_si512();
  for (u64 t0 = 0; t0 < kq; t0 += kRun) {
    const u64 len = kq - t0 < kRun ? kq - t0 : kRun;
    for (u64 t = 0; t < len; ++t) codes[t] = static_cast<std::uint8_t>(a[t0 + t]);
    const std::int8_t* bq = b + t0 * kChannelBlock;
    u64 q = 0;
    for (; q + 4 <= len / 4; q += 4)
      for (int k = 0; k < 4; ++k) {
        const __m512i av = quad_of(codes + 4 * (q + k));
        lo[k] = _mm512_dpbusd_epi32(lo[k], av, _mm512_loadu_si512(bq + (q + k) * kChannelBlock * 4));
        hi[k] = _mm512_dpbusd_epi32(hi[k], av, _mm512_loadu_si512(bq + (q + k) * kChannelBlock * 4 + 64));
      }
    for (; q < len / 4; ++q) {
      const __m512i av = quad_of(codes + 4 * q);
      lo[0] = _mm512_dpbusd_epi32(lo[0], av, _mm512_loadu_si512(bq + q * kChannelBlock * 4));
      hi[0] = _mm512_dpbusd_epi32(hi[0], av, _mm512_loadu_si512(bq + q * kChannelBlock * 4 + 64));
    }
  }
  _mm512_storeu_si512(acc, _mm512_add_epi32(_mm512_add_epi32(lo[0], lo[1]), _mm512_add_epi32(lo[2], lo[3])));
  _mm512_storeu_si512(acc + 16, _mm512_add_epi32(_mm512_add_epi32(hi[0], hi[1]), _mm512_add_epi32(hi[2], hi[3])));
}

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
