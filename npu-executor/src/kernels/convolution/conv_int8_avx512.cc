// The 8-bit engine's AVX-512 members: the VNNI tile products, the row sums and the stores. Built
// twice: natively for the library, and over simde's portable intrinsics for the tests and the
// fuzz replays (NPU_PORTABLE_INTRINSICS), where they serve NPU_CPU_LEVEL=simde-avx512 on any CPU.
#include "conv_int8_avx512.h"

#include "conv_int8_engine_vnni.h"
#include "conv_int8_epilogue_avx512.h"
#include "conv_plane_codes_avx512.h"
#include "conv_planes_avx512.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u64 kChannelBlock = kDotTileChannels;

// The AVX-512 VNNI tiles: sixteen accumulators (two 16-lane halves of 32 channels for each of the
// eight rows), one ROW(r, lo, hi) step per row, and the store of the tile.
#define NPU_TILE_ACCUMULATORS                                                                                  \
  __m512i c00 = _mm512_setzero_si512(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00; \
  __m512i c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00;
#define NPU_TILE_ROWS(ROW) \
  ROW(0, c00, c01)         \
  ROW(1, c10, c11)         \
  ROW(2, c20, c21)         \
  ROW(3, c30, c31)         \
  ROW(4, c40, c41)         \
  ROW(5, c50, c51)         \
  ROW(6, c60, c61)         \
  ROW(7, c70, c71)
#define NPU_TILE_STORE(acc)                                                                                     \
  {                                                                                                             \
    const __m512i out[16] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71}; \
    for (int k = 0; k < 16; ++k) _mm512_storeu_si512((acc) + k * 16, out[k]);                                \
  }

// Each step multiplies a broadcast pair of patch values with the pairs of 32 channels and adds
// into 16 accumulators.
NPU_TARGET("avx512f,avx512bw,avx512vnni") void dot_tile_vnni(const std::int16_t* a, u64 kp,
                                                                            const std::int16_t* b, i32* acc) {
  // Sixteen named accumulators: an array of them would live on the stack.
  NPU_TILE_ACCUMULATORS
  const u64 row = kp / 2;  // pairs per patch row
  for (u64 q = 0; q < kp / 2; ++q) {
    const __m512i b0 = _mm512_loadu_si512(b + q * kChannelBlock * 2);
    const __m512i b1 = _mm512_loadu_si512(b + q * kChannelBlock * 2 + 32);
#define NPU_DOT_ROW(r, lo, hi)                                         \
  {                                                                    \
    int pair;                                                          \
    std::memcpy(&pair, a + ((r) * row + q) * 2, 4);                    \
    const __m512i av = _mm512_set1_epi32(pair);                        \
    lo = _mm512_dpwssd_epi32(lo, av, b0);                              \
    hi = _mm512_dpwssd_epi32(hi, av, b1);                              \
  }
    NPU_TILE_ROWS(NPU_DOT_ROW)
#undef NPU_DOT_ROW
  }
  NPU_TILE_STORE(acc)
}

NPU_TARGET("avx512f,avx512bw,avx512vnni") void dot_tile_bytes_vnni(const std::uint8_t* a, u64 kq,
                                                                                  const std::int8_t* b, i32* acc) {
  NPU_TILE_ACCUMULATORS
  const u64 row = kq / 4;  // quads per patch row
  for (u64 q = 0; q < row; ++q) {
    const __m512i b0 = _mm512_loadu_si512(b + q * kChannelBlock * 4);
    const __m512i b1 = _mm512_loadu_si512(b + q * kChannelBlock * 4 + 64);
#define NPU_DOT_ROW(r, lo, hi)                                         \
  {                                                                    \
    int quad;                                                          \
    std::memcpy(&quad, a + ((r) * row + q) * 4, 4);                    \
    const __m512i av = _mm512_set1_epi32(quad);                        \
    lo = _mm512_dpbusd_epi32(lo, av, b0);                              \
    hi = _mm512_dpbusd_epi32(hi, av, b1);                              \
  }
    NPU_TILE_ROWS(NPU_DOT_ROW)
#undef NPU_DOT_ROW
  }
  NPU_TILE_STORE(acc)
}
#undef NPU_TILE_ACCUMULATORS
#undef NPU_TILE_ROWS
#undef NPU_TILE_STORE

// 16 lanes at a time.
NPU_TARGET("avx512f") void row_sums_avx512(const i32* bias, const i32* acc, const i32* correction, i32* sums,
                                                        u64 lanes) {
  for (u64 l0 = 0; l0 < lanes; l0 += 16) {
    const __mmask16 m = static_cast<__mmask16>(lanes - l0 >= 16 ? 0xFFFFu : (1u << (lanes - l0)) - 1);
    const __m512i v = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, acc + l0), _mm512_maskz_loadu_epi32(m, correction + l0));
    _mm512_mask_storeu_epi32(sums + l0, m, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, bias + l0), v));
  }
}

// interleave_tap_rows_avx2's steps on 32 pairs of a vector: the in-lane unpacks' quarters put back
// in order by two permutations of 64-bit lanes; a last part below 32 through 16-bit loads and stores
// masked to it (that member's steps of eight read and write past it). A row of fewer than 32 pairs
// is the common case (a 16-wide output), so its stores stay masked stores: a copy through the stack
// cost more than the row's unpacks.
NPU_TARGET("avx512f,avx512bw") void pair_row_avx512(const std::int16_t* a, const std::int16_t* b, u64 n,
                                                   std::int16_t* dst) {
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  const auto load = [&](const std::int16_t* row, __mmask32 k) NPU_TARGET("avx512f,avx512bw") {
    return row ? _mm512_maskz_loadu_epi16(k, row) : _mm512_setzero_si512();
  };
  for (u64 p = 0; p < n; p += 32) {
    const u64 m = std::min<u64>(n - p, 32);
    const auto k = static_cast<__mmask32>(m == 32 ? 0xFFFFFFFFu : (1u << m) - 1u);
    const __m512i va = load(a ? a + p : nullptr, k), vb = load(b ? b + p : nullptr, k);
    const __m512i lo = _mm512_unpacklo_epi16(va, vb), hi = _mm512_unpackhi_epi16(va, vb);
    const __m512i pairs0 = _mm512_permutex2var_epi64(lo, first, hi), pairs1 = _mm512_permutex2var_epi64(lo, second, hi);
    std::int16_t* const o = dst + 2 * p;
    if (m == 32) {
      _mm512_storeu_si512(o, pairs0);
      _mm512_storeu_si512(o + 32, pairs1);
    } else {
      // 2m words: the first vector's 32 and the rest of the second's (m < 32, so fewer than 32).
      const u64 words = 2 * m;
      _mm512_mask_storeu_epi16(o, words >= 32 ? 0xFFFFFFFFu : static_cast<__mmask32>((1u << words) - 1u), pairs0);
      if (words > 32) _mm512_mask_storeu_epi16(o + 32, static_cast<__mmask32>((1u << (words - 32)) - 1u), pairs1);
    }
  }
}

// widen_codes's loop 32 codes a round on 512-bit lanes, a last part below 32 through a load and a
// store masked to it: the compiler's AVX-512 loop took a row below 32 codes one code at a time
// (every row of a 16-wide plane), slower than its AVX2 loop's 16-code steps.
template <class T>
NPU_TARGET("avx512f,avx512bw") void widen_row_avx512(const T* src, u64 n, std::int16_t zx, std::int16_t* dst) {
  const __m512i z = _mm512_set1_epi16(zx);
  const auto words = [&](__m256i x) NPU_TARGET("avx512f,avx512bw") {
    return _mm512_sub_epi16(std::is_signed_v<T> ? _mm512_cvtepi8_epi16(x) : _mm512_cvtepu8_epi16(x), z);
  };
  u64 i = 0;
  for (; i + 32 <= n; i += 32)
    _mm512_storeu_si512(dst + i, words(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  if (i < n) {
    const auto k = static_cast<__mmask32>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_epi16(dst + i, k, words(_mm512_maskz_extracti64x4_epi64(0xF, _mm512_maskz_loadu_epi8(k, src + i), 0)));
  }
}
template void widen_row_avx512<std::int8_t>(const std::int8_t*, u64, std::int16_t, std::int16_t*);
template void widen_row_avx512<std::uint8_t>(const std::uint8_t*, u64, std::int16_t, std::int16_t*);

template <class T>
NPU_TARGET("avx512f") bool store_offset_saturated_avx512(const i32* scaled, i32 offset, T* dst, u64 lanes) {
  const __m512i off = _mm512_set1_epi32(offset);
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  __mmask16 overflow = 0;
  for (u64 l0 = 0; l0 < lanes; l0 += 16) {
    const __mmask16 m = static_cast<__mmask16>(lanes - l0 >= 16 ? 0xFFFFu : (1u << (lanes - l0)) - 1);
    const __m512i s = _mm512_maskz_loadu_epi32(m, scaled + l0);
    const __m512i v = _mm512_add_epi32(s, off);
    const __m512i both = _mm512_and_si512(_mm512_xor_si512(s, v), _mm512_xor_si512(off, v));
    overflow = static_cast<__mmask16>(overflow | _mm512_mask_cmplt_epi32_mask(m, both, _mm512_setzero_si512()));
    // The zero-masked forms: g++ 12's plain min and max read an undefined source register, which
    // -Wmaybe-uninitialized reports; the lanes outside m are not stored either way.
    _mm512_mask_cvtepi32_storeu_epi8(dst + l0, m, _mm512_maskz_min_epi32(m, _mm512_maskz_max_epi32(m, v, lo), hi));
  }
  return overflow == 0;
}

template bool store_offset_saturated_avx512<std::int8_t>(const i32*, i32, std::int8_t*, u64);
template bool store_offset_saturated_avx512<std::uint8_t>(const i32*, i32, std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
namespace {

// The AVX-512 level of the portable second build: its members, and the portable loops where the
// native level runs AVX2 members (those stay native; machines with AVX2 test them as they are).
// Without VNNI a machine runs neither VNNI tile, so the table is the VNNI level's.
const Int8Members& portable_intrinsics_members(npu_utils::CpuLevel level) {
  static const Int8Members avx512 = [] {
    namespace pi = portable_intrinsics;
    Int8Members m = portable_int8_members();
    m.words = &pi::dot_tile_vnni;
    m.bytes = &pi::dot_tile_bytes_vnni;
    m.wide_bytes = nullptr;
    m.row_sums = &pi::row_sums_avx512;
    m.store_i8 = &pi::store_offset_saturated_avx512<std::int8_t>;
    m.store_u8 = &pi::store_offset_saturated_avx512<std::uint8_t>;
    m.segment_bytes = &pi::segment_bytes_vnni;
    m.byte_row = &pi::byte_row_vnni;
    m.epilogue_i8 = &pi::epilogue_avx512<std::int8_t>;
    m.epilogue_u8 = &pi::epilogue_avx512<std::uint8_t>;
    m.plane_codes_i8 = &pi::plane_codes_avx512<std::int8_t>;
    m.plane_codes_u8 = &pi::plane_codes_avx512<std::uint8_t>;
    m.sums_codes_i8 = &pi::sums_codes_avx512<std::int8_t>;
    m.sums_codes_u8 = &pi::sums_codes_avx512<std::uint8_t>;
    m.pair_row = &pi::pair_row_avx512;
    m.widen_row_i8 = &pi::widen_row_avx512<std::int8_t>;
    m.widen_row_u8 = &pi::widen_row_avx512<std::uint8_t>;
    m.planes_block = &pi::planes_block_avx512;
    m.block_planes = &pi::block_planes_avx512;
    m.segment_row_codes_i8 = &pi::segment_row_codes_vnni<std::int8_t>;
    m.segment_row_codes_u8 = &pi::segment_row_codes_vnni<std::uint8_t>;
    m.flip_bytes = &pi::flip_bytes_avx512;
    return m;
  }();
  return level == npu_utils::CpuLevel::Avx512 ? avx512 : portable_int8_members();
}

// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kRegistered = (set_portable_intrinsics_members(&portable_intrinsics_members), true);

}  // namespace
#endif

}  // namespace npu_executor_common::kernels::detail
