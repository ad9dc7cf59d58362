// What the 8-bit engine's routes share (conv_engines.cc, conv_transformed_tiles.cc): a call's
// geometry, the operand codes of the patch rows, and the transformed tiles' entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_engines.h"
#include "conv_int8_members.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

namespace engine {

using u64 = std::uint64_t;
using i32 = std::int32_t;

// Channels per packed filter block and positions per register tile of the dot-product kernel.
inline constexpr u64 kChannelBlock = kDotTileChannels;
inline constexpr u64 kTile = kDotTileRows;

// h and w are the input's own sizes; top and left the padding before them (the fill's code past
// every edge), taken into the output sizes oh and ow.
struct Geometry {
  u64 n, h, w, c, co, kh, kw, cg, sh, sw, dh, dw, groups, oh, ow, taps, top, left;
};

// dst[k] = src[k] - off for k < n (the operand codes of the engine's patch rows).
template <class T, class A>
void offset_codes(const T* __restrict src, A* __restrict dst, std::size_t n, i32 off) {
  // In A's own width: the differences fit A.
  const A o = static_cast<A>(off);
  if constexpr (sizeof(A) == 1 && sizeof(T) == 1) {
    // Bytes take off the lowest code: 0 (a copy) or -128 (the sign bit flipped), sixteen or eight
    // at a time (the compiler left the plain loop scalar).
    if (o == 0) {
      // A convolution without taps has no rows: src may then be null, which memcpy may not take.
      if (n != 0) std::memcpy(dst, src, n);
      return;
    }
    if (o == 0x80) {
      std::size_t k = 0;
#if defined(__x86_64__)
      const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
      for (; k + 16 <= n; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)), flip));
#endif
      for (; k + 8 <= n; k += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + k, 8);
        v ^= 0x8080808080808080u;
        std::memcpy(dst + k, &v, 8);
      }
      for (; k < n; ++k) dst[k] = static_cast<A>(static_cast<A>(src[k]) ^ 0x80);
      return;
    }
  }
  std::size_t k = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(A) == 2 && sizeof(T) == 1) {
    // Sixteen codes widened to int16 at a time (sign- or zero-extended as T is), the offset taken
    // off in 16 bits as the plain loop does.
    const __m128i ov = _mm_set1_epi16(o), zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
      const __m128i high = std::is_signed_v<T> ? _mm_cmpgt_epi8(zero, v) : zero;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_sub_epi16(_mm_unpacklo_epi8(v, high), ov));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 8), _mm_sub_epi16(_mm_unpackhi_epi8(v, high), ov));
    }
  }
#endif
  for (; k < n; ++k) dst[k] = static_cast<A>(static_cast<A>(src[k]) - o);
}

// The same where the level has a member for the rows' common case (signed codes as unsigned bytes).
template <class T, class A>
void offset_codes(const T* __restrict src, A* __restrict dst, std::size_t n, i32 off, const Int8Members& members) {
  if constexpr (sizeof(A) == 1 && sizeof(T) == 1) {
    if (static_cast<A>(off) == static_cast<A>(0x80) && members.flip_bytes != nullptr) {
      members.flip_bytes(reinterpret_cast<const std::uint8_t*>(src), reinterpret_cast<std::uint8_t*>(dst), n);
      return;
    }
  }
  offset_codes(src, dst, n, off);
}

// An output row's codes channels-last ([ow][co]) into the channel planes at `dst` (plane values
// apart), by way of `tile` (16 · ow bytes); and positions [0, count) of an input row from the
// channel planes at `src` into channels-last codes at `dst`, by way of `tile` (16 · count bytes).
// A level's blocks of 16 channels x 64 positions (`members`' PlanesBlock and BlockPlanes, where it
// has them) take the whole blocks where the channels come in sixteens.
void row_into_planes(const std::uint8_t* row, u64 ow, u64 co, u64 plane, std::uint8_t* tile, std::uint8_t* dst,
                     const Int8Members& members);
void planes_into_row(const std::uint8_t* src, u64 count, u64 c, u64 plane, std::uint8_t* tile, std::uint8_t* dst,
                     const Int8Members& members);

// The channels-last codes of positions [0, count) of input row y (unpadded) of image b: where they
// lie in a row-major input, or moved out of the channel planes of one in planes into `row`
// (count · (g.c + 16) bytes). A route that gathers its window rows so reads either layout in its
// own tasks, where a channels-last copy of the whole input ran on the calling thread alone.
template <class T>
const T* input_row(const Geometry& g, const T* x, bool planes, u64 b, u64 y, u64 count, std::uint8_t* row,
                   const Int8Members& members) {
  if (!planes) return x + (b * g.h + y) * g.w * g.c;
  planes_into_row(reinterpret_cast<const std::uint8_t*>(x + (b * g.c * g.h + y) * g.w), count, g.c, g.h * g.w,
                  row + count * g.c, row, members);
  return reinterpret_cast<const T*>(row);
}

// Where a route's task writes output row y0 of image b (g.ow · g.co codes channels-last): into the
// row-major result itself, or, channels first, into `row` (g.ow · (g.co + 16) bytes), which
// output_row_done then moves into the row's place in the channel planes.
template <class T>
T* output_row(const Geometry& g, T* o, bool channels_first, u64 b, u64 y0, std::uint8_t* row) {
  return channels_first ? reinterpret_cast<T*>(row) : o + (b * g.oh + y0) * g.ow * g.co;
}
template <class T>
void output_row_done(const Geometry& g, T* o, bool channels_first, u64 b, u64 y0, std::uint8_t* row,
                     const Int8Members& members) {
  if (channels_first)
    row_into_planes(row, g.ow, g.co, g.oh * g.ow, row + g.ow * g.co,
                    reinterpret_cast<std::uint8_t*>(o + (b * g.co * g.oh + y0) * g.ow), members);
}

// The transformed filter of a 3 x 3 filter of one group in the byte form, where its bounds hold
// (plan.tile_filter, plan.tile_cp; left empty otherwise). `rows` is the filter as [co][kh][kw][cg].
template <class T>
void make_tile_filter(const std::vector<T>& rows, EnginePlan& plan);

// Whether the transformed tiles serve a call of this plan (their set-up pays from these sizes on).
bool takes_tiles(const Geometry& g, const EnginePlan& plan);

// The engine's codes by the transformed tiles into g's [N, OH, OW, C_out] codes row-major at `o`,
// or [N, C_out, OH, OW] where `channels_first`. An input in channel planes (in_planes) is read
// from them as it lies.
template <class T>
void run_tiles(const Geometry& g, const EnginePlan& plan, const npu_utils::NdView<const T>& input, T fill,
               const Int8Members& members, T* o, bool channels_first = false);

// The requantization of a tile's sums acc[r · kChannelBlock + l] (r < rows, l < lanes) for the
// channels from oc0 into dst, rows dst_stride apart: the one-pass epilogue where there is one,
// else the three steps apart, a row a call.
template <class T>
void requantize_tile(const EnginePlan& plan, const Int8Members& members, const Epilogue<T> epilogue, const i32* acc,
                     u64 rows, u64 lanes, u64 oc0, T* dst, u64 dst_stride);

// The window-row route (conv_window_rows.cc): a convolution of one group, each position's whole
// window (kh rows of kw · cg codes, where they lie in the padded input rows) reduced in one pass
// against kWindowChannels channels side by side in one vector: into at most 16 channels, and the
// long one-row windows of rows of few outputs (a signal's frames) in blocks of 16. Its filter, per
// block: plan.window_words (pairs: [kh · q / 2][16][2] int16) and plan.window_bytes (quads: [kh · q
// / 4][16][4] signed bytes), each window row's kw · cg taps rounded up to q, a multiple of 4,
// values less their zero points, zeros past the taps and the channels.
inline constexpr u64 kWindowChannels = 16;
template <class T>
void make_window_filter(const std::vector<T>& rows, EnginePlan& plan);
bool takes_window_rows(const Geometry& g, const EnginePlan& plan, npu_utils::CpuLevel level);
// Its codes as run_tiles gives them (channels first where asked; an input in planes as it lies).
template <class T>
void run_window_rows(const Geometry& g, const EnginePlan& plan, const npu_utils::NdView<const T>& input, T fill,
                     npu_utils::CpuLevel level, T* o, bool channels_first = false);

}  // namespace engine

}  // namespace npu_executor_common::kernels::detail
