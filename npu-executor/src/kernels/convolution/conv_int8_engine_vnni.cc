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

// Eight rows' sixteen accumulators, two of 16 lanes (a 32-channel block) a row: a local of the
// tiles below, kept in registers once the steps are inlined.
struct EightRowSums {
  __m512i c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71;
};
NPU_TARGET("avx512f") __attribute__((always_inline)) inline EightRowSums zero_sums() {
  const __m512i z = _mm512_setzero_si512();
  return {z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z};
}
// One step of a tile: a quad of taps of 32 channels (two filter vectors at bs) into each of eight
// rows' accumulators, the row's quad broadcast from x + r * step.
NPU_TARGET("avx512f,avx512vnni")
__attribute__((always_inline)) inline void eight_rows_step(EightRowSums& s, const std::uint8_t* x, u64 step,
                                                           const std::int8_t* bs) {
  const __m512i b0 = _mm512_loadu_si512(bs), b1 = _mm512_loadu_si512(bs + 64);
  __m512i av = quad_of(x);
  s.c00 = _mm512_dpbusd_epi32(s.c00, av, b0), s.c01 = _mm512_dpbusd_epi32(s.c01, av, b1);
  av = quad_of(x + step);
  s.c10 = _mm512_dpbusd_epi32(s.c10, av, b0), s.c11 = _mm512_dpbusd_epi32(s.c11, av, b1);
  av = quad_of(x + 2 * step);
  s.c20 = _mm512_dpbusd_epi32(s.c20, av, b0), s.c21 = _mm512_dpbusd_epi32(s.c21, av, b1);
  av = quad_of(x + 3 * step);
  s.c30 = _mm512_dpbusd_epi32(s.c30, av, b0), s.c31 = _mm512_dpbusd_epi32(s.c31, av, b1);
  av = quad_of(x + 4 * step);
  s.c40 = _mm512_dpbusd_epi32(s.c40, av, b0), s.c41 = _mm512_dpbusd_epi32(s.c41, av, b1);
  av = quad_of(x + 5 * step);
  s.c50 = _mm512_dpbusd_epi32(s.c50, av, b0), s.c51 = _mm512_dpbusd_epi32(s.c51, av, b1);
  av = quad_of(x + 6 * step);
  s.c60 = _mm512_dpbusd_epi32(s.c60, av, b0), s.c61 = _mm512_dpbusd_epi32(s.c61, av, b1);
  av = quad_of(x + 7 * step);
  s.c70 = _mm512_dpbusd_epi32(s.c70, av, b0), s.c71 = _mm512_dpbusd_epi32(s.c71, av, b1);
}

// The eight rows' sixteen accumulators in registers over every segment; each step two filter
// vectors (a quad of taps of 32 channels) and a broadcast quad per row. The same sums as
// dot_tile_bytes_vnni's, in the same order.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void segment_bytes_vnni(const ByteRows& a, const std::int8_t* b, i32* acc) {
  EightRowSums sums = zero_sums();
  const u64 quads = a.len / 4, step = a.step;
  for (u64 s = 0; s < a.segments; ++s) {
    const std::uint8_t* x = a.seg[s];
    const std::int8_t* bs = b + s * quads * kChannelBlock * 4;
    for (u64 q = 0; q < quads; ++q, x += 4, bs += kChannelBlock * 4) {
      eight_rows_step(sums, x, step, bs);
    }
  }
  const __m512i out[16] = {sums.c00, sums.c01, sums.c10, sums.c11, sums.c20, sums.c21, sums.c30, sums.c31,
                           sums.c40, sums.c41, sums.c50, sums.c51, sums.c60, sums.c61, sums.c70, sums.c71};
  for (int k = 0; k < 16; ++k) _mm512_storeu_si512(acc + k * 16, out[k]);
}

// The constants of a row's codes, set up once a row: per run of 16 lanes (mask m) the bias less the
// correction, the right-shift lanes of epilogue_avx512 (no overflow to meet) and, where every lane
// takes it (Relu'd codes of right shifts), the held form's lanes.
struct RowLanes {
  __mmask16 m[2];
  __m512i bc[2];
  npu_alu::lanes::RequantLanes16 q[2];
  npu_alu::lanes::HeldLanes16 held[2];
  __m512i off;
};
// 16 codes narrowed to T, held to its range by the narrowing's saturation (unsigned codes after a
// max with 0): the one-pass epilogue's clamps.
template <class T>
NPU_TARGET("avx512f,avx512bw,avx512vl") __attribute__((always_inline)) inline __m128i held_bytes16(__m512i v) {
  if constexpr (static_cast<T>(-1) < T{0}) return _mm512_cvtsepi32_epi8(v);
  else return _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512()));
}
template <class T>
NPU_TARGET("avx512f,avx512bw,avx512vl") __attribute__((always_inline)) inline void store_held16(T* dst, __mmask16 m, __m512i v) {
  _mm_mask_storeu_epi8(dst, m, held_bytes16<T>(v));
}
// The lanes' bias less correction (as the exact difference, 64 bits) times the multiplier, added
// to held_lanes16's constants: (acc + bc) · m + up = acc · m + (bc · m + up), and the sum of the
// tile's own proven sums and bc is in range, so the 64-bit value (wrapping on the way) is the same.
NPU_TARGET("avx512f") __attribute__((always_inline)) inline void held_with_bias(npu_alu::lanes::HeldLanes16& q,
                                                                            const i32* bias, const i32* correction,
                                                                            const i32* multipliers, u64 lanes) {
  alignas(64) std::uint64_t add[16];
  for (u64 l = 0; l < 16; ++l) {
    // |bias - correction| < 2^31 (the plan proves |bias| + taps · max_x · max_w in range): an i32.
    const std::int32_t bc = l < lanes ? static_cast<std::int32_t>(std::int64_t{bias[l]} - std::int64_t{correction[l]}) : 0;
    add[l % 2 * 8 + l / 2] = static_cast<std::uint64_t>(npu_alu::lanes::bias_folded(0, l < lanes ? multipliers[l] : 0, bc));
  }
  q.up_even = _mm512_add_epi64(q.up_even, _mm512_load_si512(add));
  q.up_odd = _mm512_add_epi64(q.up_odd, _mm512_load_si512(add + 8));
}
// The codes of 16 lanes, before they are narrowed.
template <bool kHeld>
NPU_TARGET("avx512f,avx512bw,avx512vl") __attribute__((always_inline)) inline __m512i lane_codes16(const RowLanes& k, u64 j,
                                                                                           __m512i sums) {
  if constexpr (kHeld) return npu_alu::lanes::offset_requantized_held16(sums, k.held[j]);
  else return _mm512_add_epi32((npu_alu::lanes::requantized16<false, false>(_mm512_add_epi32(sums, k.bc[j]), k.q[j])), k.off);
}
// One tile row's codes from its two runs' sums; a block of 32 lanes (kFull) in one store.
template <class T, bool kHeld, bool kFull>
NPU_TARGET("avx512f,avx512bw,avx512vl") __attribute__((always_inline)) inline void row_codes16(const RowLanes& k, u64 halves,
                                                                                       __m512i lo, __m512i hi, T* dst) {
  if constexpr (kFull) {
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(held_bytes16<T>(lane_codes16<kHeld>(k, 0, lo))),
                                                 held_bytes16<T>(lane_codes16<kHeld>(k, 1, hi)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), both);
    return;
  }
  for (u64 j = 0; j < halves; ++j) store_held16<T>(dst + 16 * j, k.m[j], lane_codes16<kHeld>(k, j, j == 0 ? lo : hi));
}
template <class T, bool kHeld, bool kFull>
NPU_TARGET("avx512f,avx512bw,avx512vl,avx512vnni")
void row_tiles_codes(const ByteRows& a, u64 tile_step, const std::int8_t* b, const PendingTile<T>& row,
                     const RowLanes& k, u64 halves) {
  const u64 quads = a.len / 4, step = a.step, tiles = (row.rows + 7) / 8;
  // Each quad's place beside the first segment's start, the same for every tile of the row: one
  // loop over the window's quads, where a loop per segment paid its exit each few quads (a 3 x 3
  // window of 8 channels has segments of 6). A longer window keeps the loop per segment.
  constexpr u64 kFlatQuads = 512;
  std::ptrdiff_t offs_room[kFlatQuads];
  const std::ptrdiff_t* offs = nullptr;
  if (quads * a.segments <= kFlatQuads) {
    for (u64 s = 0; s < a.segments; ++s)
      for (u64 q = 0; q < quads; ++q) offs_room[s * quads + q] = (a.seg[s] - a.seg[0]) + std::ptrdiff_t(4 * q);
    offs = offs_room;
  }
  for (u64 t = 0; t < tiles; ++t) {
    EightRowSums sums = zero_sums();
    if (offs != nullptr) {
      const std::uint8_t* const xt = a.seg[0] + t * tile_step;
      const std::int8_t* bs = b;
      for (u64 kq = 0; kq < quads * a.segments; ++kq, bs += kChannelBlock * 4) {
        const std::uint8_t* x = xt + offs[kq];
        eight_rows_step(sums, x, step, bs);
      }
    } else {
      for (u64 s = 0; s < a.segments; ++s) {
        const std::uint8_t* x = a.seg[s] + t * tile_step;
        const std::int8_t* bs = b + s * quads * kChannelBlock * 4;
        for (u64 q = 0; q < quads; ++q, x += 4, bs += kChannelBlock * 4) {
          eight_rows_step(sums, x, step, bs);
        }
      }
    }
    const u64 rows = row.rows - 8 * t;
    T* const d = row.dst + 8 * t * row.dst_stride;
    const u64 ds = row.dst_stride;
    row_codes16<T, kHeld, kFull>(k, halves, sums.c00, sums.c01, d);
    if (rows > 1) row_codes16<T, kHeld, kFull>(k, halves, sums.c10, sums.c11, d + ds);
    if (rows > 2) row_codes16<T, kHeld, kFull>(k, halves, sums.c20, sums.c21, d + 2 * ds);
    if (rows > 3) row_codes16<T, kHeld, kFull>(k, halves, sums.c30, sums.c31, d + 3 * ds);
    if (rows > 4) row_codes16<T, kHeld, kFull>(k, halves, sums.c40, sums.c41, d + 4 * ds);
    if (rows > 5) row_codes16<T, kHeld, kFull>(k, halves, sums.c50, sums.c51, d + 5 * ds);
    if (rows > 6) row_codes16<T, kHeld, kFull>(k, halves, sums.c60, sums.c61, d + 6 * ds);
    if (rows > 7) row_codes16<T, kHeld, kFull>(k, halves, sums.c70, sums.c71, d + 7 * ds);
  }
}

namespace {
// A row's lane constants and the form they take.
struct PreparedRow {
  RowLanes k;
  bool held;
};
static_assert(sizeof(PreparedRow) <= sizeof(RowLanesRoom::bytes) && alignof(PreparedRow) <= alignof(RowLanesRoom));
NPU_TARGET("avx512f,avx512bw,avx512vl")
void prepare_row(const PendingTile<std::int8_t>& row, std::int32_t lowest, PreparedRow& p) {
  RowLanes& k = p.k;
  const u64 halves = row.lanes > 16 ? 2 : 1;
  bool held = true;
  __m512i mult[2], shift[2], right[2];
  for (u64 j = 0; j < 2; ++j) {
    // (No lanes past the block's: the second run's mask empty, its loads zeros.)
    const u64 n = row.lanes > 16 * j ? row.lanes - 16 * j : 0;
    const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1);
    k.m[j] = m;
    k.bc[j] = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, row.bias + 16 * j), _mm512_maskz_loadu_epi32(m, row.correction + 16 * j));
    mult[j] = _mm512_maskz_loadu_epi32(m, row.multipliers + 16 * j), shift[j] = _mm512_maskz_loadu_epi32(m, row.shifts + 16 * j);
    right[j] = _mm512_sub_epi32(_mm512_setzero_si512(), shift[j]);
    if (j < halves) held = held && npu_alu::lanes::held16_allowed(m, mult[j], right[j], row.offset, lowest);
  }
  // Only the form the row takes: it is set up once a row and block.
  for (u64 j = 0; j < 2; ++j) {
    if (held) {
      k.held[j] = npu_alu::lanes::held_lanes16(mult[j], right[j], row.offset);
      const u64 n = row.lanes > 16 * j ? row.lanes - 16 * j : 0;
      held_with_bias(k.held[j], row.bias + 16 * j, row.correction + 16 * j, row.multipliers + 16 * j, n);
    }
    else k.q[j] = npu_alu::lanes::requant_lanes16(mult[j], shift[j]);
  }
  k.off = _mm512_set1_epi32(row.offset);
  p.held = held;
}
}  // namespace

// The row's constants (once, where the caller keeps them in a room), then its tiles in the held
// form where every lane takes it (the same codes as the right-shift lanes', in fewer steps), else
// the right-shift lanes.
template <class T>
NPU_TARGET("avx512f,avx512bw,avx512vl,avx512vnni")
void segment_row_codes_vnni(const ByteRows& a, u64 tile_step, const std::int8_t* b, const PendingTile<T>& row) {
  PreparedRow local;
  PreparedRow* p = &local;
  if (row.lanes_room != nullptr) p = reinterpret_cast<PreparedRow*>(row.lanes_room->bytes);
  if (row.lanes_room == nullptr || !row.lanes_room->ready) {
    // The constants do not depend on T but through its least code.
    const PendingTile<std::int8_t> args{nullptr, row.rows, row.lanes, row.bias, row.correction, row.multipliers,
                                        row.shifts, row.offset, nullptr, 0, nullptr};
    prepare_row(args, std::numeric_limits<T>::min(), *p);
    if (row.lanes_room != nullptr) row.lanes_room->ready = true;
  }
  const u64 halves = row.lanes > 16 ? 2 : 1;
  // A whole block of 32 channels: its rows' codes in one unmasked store each.
  if (row.lanes == 32) {
    if (p->held) row_tiles_codes<T, true, true>(a, tile_step, b, row, p->k, halves);
    else row_tiles_codes<T, false, true>(a, tile_step, b, row, p->k, halves);
  } else if (p->held) row_tiles_codes<T, true, false>(a, tile_step, b, row, p->k, halves);
  else row_tiles_codes<T, false, false>(a, tile_step, b, row, p->k, halves);
}
template void segment_row_codes_vnni<std::int8_t>(const ByteRows&, u64, const std::int8_t*, const PendingTile<std::int8_t>&);
template void segment_row_codes_vnni<std::uint8_t>(const ByteRows&, u64, const std::int8_t*,
                                                   const PendingTile<std::uint8_t>&);

NPU_TARGET("avx512f,avx512bw")
void flip_bytes_avx512(const std::uint8_t* src, std::uint8_t* dst, u64 n) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  u64 k = 0;
  for (; k + 64 <= n; k += 64) _mm512_storeu_si512(dst + k, _mm512_xor_si512(_mm512_loadu_si512(src + k), flip));
  if (k < n) {
    const __mmask64 m = (std::uint64_t{1} << (n - k)) - 1;  // n - k below 64
    _mm512_mask_storeu_epi8(dst + k, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + k), flip));
  }
}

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
