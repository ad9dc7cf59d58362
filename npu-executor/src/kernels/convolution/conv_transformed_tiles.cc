// The 8-bit engine's transformed tiles: a 3 x 3 convolution at unit strides by 2 x 2 output
// blocks of 4 x 4 transformed input tiles, exact where the plan proves the bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_engine_parts.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"
#include "npu_utils/thread_scratch.h"

namespace npu_executor_common::kernels::detail::engine {

using npu_utils::NdView;

// The transformed tiles of a 3 x 3 convolution at unit strides: each 2 x 2 of outputs from a 4 x 4
// of input codes d (less the lowest code, as the byte form's rows) as Aᵀ [Σ_c (G g Gᵀ) ⊙ (Bᵀ d B)] A
// / 4, with Bᵀ = [[1, 0, -1, 0], [0, 1, 1, 0], [0, -1, 1, 0], [0, 1, 0, -1]], Aᵀ = [[1, 1, 1, 0], [0, 1,
// -1, -1]] and G as the plan's (twice the usual one, so that every value is an integer and the
// result four times the sum). Sixteen products per four outputs and channel where the window takes
// thirty-six; the sums are the plain loop's exactly: the plan proves that the transformed codes
// (at most 4 · 255) and filter fit int16, that every partial sum of their products fits i32, and
// that four times a sum does, so that the additions of the last step, wrapping, give it.
template <class T>
void make_tile_filter(const std::vector<T>& rows, EnginePlan& plan) {
  if (plan.kh != 3 || plan.kw != 3 || plan.groups != 1) return;
  const u64 c = plan.cg, co = plan.co, cp = (c + 7) / 8 * 8, blocks = (co + kChannelBlock - 1) / kChannelBlock;
  constexpr std::int64_t kRoom = std::int64_t{1} << 31;
  // Four times a sum of byte-form products (codes up to 255, filter values up to 128 in size).
  if (4 * static_cast<std::int64_t>(plan.taps) * 255 * 128 >= kRoom) return;
  std::vector<std::int16_t> f(16 * blocks * cp * kChannelBlock, 0);
  std::int64_t most = 0;
  for (u64 oc = 0; oc < co; ++oc) {
    const i32 z = plan.tables.weight_zero_points[oc];
    for (u64 ci = 0; ci < c; ++ci) {
      i32 g[3][3], t[4][3];
      for (u64 ky = 0; ky < 3; ++ky)
        for (u64 kx = 0; kx < 3; ++kx) g[ky][kx] = i32{rows[oc * plan.taps + (ky * 3 + kx) * c + ci]} - z;
      for (u64 kx = 0; kx < 3; ++kx) {
        t[0][kx] = 2 * g[0][kx], t[1][kx] = g[0][kx] + g[1][kx] + g[2][kx];
        t[2][kx] = g[0][kx] - g[1][kx] + g[2][kx], t[3][kx] = 2 * g[2][kx];
      }
      for (u64 i = 0; i < 4; ++i) {
        const i32 u[4] = {2 * t[i][0], t[i][0] + t[i][1] + t[i][2], t[i][0] - t[i][1] + t[i][2], 2 * t[i][2]};
        for (u64 j = 0; j < 4; ++j) {
          most = std::max<std::int64_t>(most, std::abs(u[j]));
          f[((i * 4 + j) * blocks + oc / kChannelBlock) * cp * kChannelBlock + octet_index(cp, ci, oc % kChannelBlock)] =
              static_cast<std::int16_t>(u[j]);
        }
      }
    }
  }
  // Every partial sum of the products of transformed codes (at most 4 · 255 in size) and filter.
  if (static_cast<std::int64_t>(cp) * 1020 * most >= kRoom) return;
  plan.tile_filter = std::move(f);
  plan.tile_cp = cp;
}

// Whether the transformed tiles serve a call of this plan (their set-up pays from these sizes on).
bool takes_tiles(const Geometry& g, const EnginePlan& plan) {
  return !plan.tile_filter.empty() && g.sh == 1 && g.sw == 1 && g.dh == 1 && g.dw == 1 && g.groups == 1 &&
         g.c >= 8 && g.ow >= 4;
}

// A task's rows of the transformed tiles, kept on its thread from call to call (a run's tasks
// made six vectors each).
struct TileScratch {
  std::vector<std::int16_t> rows, v;
  std::vector<i32> m, acc;
  std::vector<std::uint8_t> row_in, rows_out;
  std::size_t bytes() const {
    return (rows.capacity() + v.capacity()) * sizeof(std::int16_t) + (m.capacity() + acc.capacity()) * sizeof(i32) +
           row_in.capacity() + rows_out.capacity();
  }
};

// The engine's codes by the transformed tiles: per image and pair of output rows, the four input
// rows they read, their tiles transformed, the sixteen products by the level's octet tile, and each
// tile's 2 x 2 sums back, requantized as the engine's tiles are.
template <class T>
void run_tiles(const Geometry& g, const EnginePlan& plan, const NdView<const T>& input, T fill,
               const Int8Members& members, T* o, bool channels_first) {
  const i32 lowest = std::numeric_limits<T>::min();
  const std::int16_t pad_code = static_cast<std::int16_t>(i32{fill} - lowest);
  std::vector<T> dense;
  const bool row_major =
      input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0;
  const bool planes = !row_major && in_planes(input);
  if (!row_major && !planes) dense = input.to_vec();
  const T* x = row_major || planes ? input.data() : dense.data();
  const u64 c = g.c, cp = plan.tile_cp, co = g.co, blocks = (co + kChannelBlock - 1) / kChannelBlock;
  // Tiles of a row pair (2 x 2 outputs each), in groups of kTile for the octet tile.
  const u64 tiles = (g.ow + 1) / 2, groups8 = (tiles + kTile - 1) / kTile, span = 2 * tiles + 2;
  const u64 row_pairs = (g.oh + 1) / 2;
  const u64 filter_block = cp * kChannelBlock;
  const Epilogue<T> epilogue = plan.shifts_in_range ? members.template epilogue<T>() : nullptr;
  constexpr u64 kTileLanes = kTile * kChannelBlock;
  npu_utils::parallel::parallel_for(g.n * row_pairs, mac_grain(2 * g.ow * g.taps * co), [&](std::size_t t0, std::size_t t1) {
    // Transformed codes [16][groups8 · kTile][cp]: the tiles past the row's and the channels past c
    // stay zero.
    const npu_utils::ThreadScratch<TileScratch> scratch(std::size_t{1} << 20);
    std::vector<std::int16_t>& rows = scratch->rows;
    std::vector<std::int16_t>& v = scratch->v;
    std::vector<i32>& m = scratch->m;
    std::vector<i32>& acc = scratch->acc;
    rows.resize(4 * span * c);
    v.assign(16 * groups8 * kTile * cp, 0);
    m.resize(groups8 * 16 * kTileLanes);
    acc.resize(2 * 2 * kTileLanes);
    // An input row out of the channel planes, the pair's two output rows on their way into them.
    std::vector<std::uint8_t>& row_in = scratch->row_in;
    std::vector<std::uint8_t>& rows_out = scratch->rows_out;
    row_in.resize(planes ? g.w * (c + 16) : 0);
    rows_out.resize(channels_first ? 2 * g.ow * (co + 16) : 0);
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b = t / row_pairs, y0 = 2 * (t % row_pairs);
      std::uint8_t* const out_at[2] = {rows_out.data(), rows_out.data() + (channels_first ? g.ow * (co + 16) : 0)};
      T* const out_row[2] = {output_row(g, o, channels_first, b, y0, out_at[0]),
                             y0 + 1 < g.oh ? output_row(g, o, channels_first, b, y0 + 1, out_at[1]) : nullptr};
      // The four padded input rows as codes less the lowest; the fill past every edge.
      for (u64 i = 0; i < 4; ++i) {
        const u64 y = y0 + i;
        std::int16_t* const dst = rows.data() + i * span * c;
        if (y < g.top || y >= g.top + g.h || g.left >= span) {
          std::fill(dst, dst + span * c, pad_code);
          continue;
        }
        const u64 inside = std::min(g.w, span - g.left);
        std::fill(dst, dst + g.left * c, pad_code);
        offset_codes(input_row(g, x, planes, b, y - g.top, inside, row_in.data(), members), dst + g.left * c, inside * c, lowest);
        std::fill(dst + (g.left + inside) * c, dst + span * c, pad_code);
      }
      // Bᵀ d B per tile and channel, in int16 (at most 4 · 255 in size): sixteen runs of the
      // channels side by side, which the compiler vectorizes.
      const u64 point = groups8 * kTile * cp;  // from one point's rows to the next's
      for (u64 tt = 0; tt < tiles; ++tt) {
        const std::int16_t* __restrict const d = rows.data() + 2 * tt * c;
        std::int16_t* __restrict const vt = v.data() + tt * cp;
        const std::int16_t *const a0 = d, *const a1 = d + span * c, *const a2 = d + 2 * span * c, *const a3 = d + 3 * span * c;
        u64 ci = 0;
#if defined(__x86_64__)
        // Eight channels at a time (the scalar steps below, in 16 bits).
        for (; ci + 8 <= c; ci += 8) {
          const auto at = [&](const std::int16_t* row, u64 k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k * c + ci));
          };
          const auto put = [&](u64 p, __m128i value) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(vt + p * point + ci), value);
          };
          __m128i r[4][4];
          for (u64 k = 0; k < 4; ++k) {
            const __m128i d0 = at(a0, k), d1 = at(a1, k), d2 = at(a2, k), d3 = at(a3, k);
            r[0][k] = _mm_sub_epi16(d0, d2), r[1][k] = _mm_add_epi16(d1, d2);
            r[2][k] = _mm_sub_epi16(d2, d1), r[3][k] = _mm_sub_epi16(d1, d3);
          }
          for (u64 i = 0; i < 4; ++i) {
            put(i * 4, _mm_sub_epi16(r[i][0], r[i][2])), put(i * 4 + 1, _mm_add_epi16(r[i][1], r[i][2]));
            put(i * 4 + 2, _mm_sub_epi16(r[i][2], r[i][1])), put(i * 4 + 3, _mm_sub_epi16(r[i][1], r[i][3]));
          }
        }
#endif
        for (; ci < c; ++ci) {
          // Rows first: r<i><k> is row i of Bᵀ d at column k.
          const i32 r00 = a0[ci] - a2[ci], r01 = a0[c + ci] - a2[c + ci], r02 = a0[2 * c + ci] - a2[2 * c + ci],
                    r03 = a0[3 * c + ci] - a2[3 * c + ci];
          const i32 r10 = a1[ci] + a2[ci], r11 = a1[c + ci] + a2[c + ci], r12 = a1[2 * c + ci] + a2[2 * c + ci],
                    r13 = a1[3 * c + ci] + a2[3 * c + ci];
          const i32 r20 = a2[ci] - a1[ci], r21 = a2[c + ci] - a1[c + ci], r22 = a2[2 * c + ci] - a1[2 * c + ci],
                    r23 = a2[3 * c + ci] - a1[3 * c + ci];
          const i32 r30 = a1[ci] - a3[ci], r31 = a1[c + ci] - a3[c + ci], r32 = a1[2 * c + ci] - a3[2 * c + ci],
                    r33 = a1[3 * c + ci] - a3[3 * c + ci];
          vt[0 * point + ci] = static_cast<std::int16_t>(r00 - r02), vt[1 * point + ci] = static_cast<std::int16_t>(r01 + r02);
          vt[2 * point + ci] = static_cast<std::int16_t>(r02 - r01), vt[3 * point + ci] = static_cast<std::int16_t>(r01 - r03);
          vt[4 * point + ci] = static_cast<std::int16_t>(r10 - r12), vt[5 * point + ci] = static_cast<std::int16_t>(r11 + r12);
          vt[6 * point + ci] = static_cast<std::int16_t>(r12 - r11), vt[7 * point + ci] = static_cast<std::int16_t>(r11 - r13);
          vt[8 * point + ci] = static_cast<std::int16_t>(r20 - r22), vt[9 * point + ci] = static_cast<std::int16_t>(r21 + r22);
          vt[10 * point + ci] = static_cast<std::int16_t>(r22 - r21), vt[11 * point + ci] = static_cast<std::int16_t>(r21 - r23);
          vt[12 * point + ci] = static_cast<std::int16_t>(r30 - r32), vt[13 * point + ci] = static_cast<std::int16_t>(r31 + r32);
          vt[14 * point + ci] = static_cast<std::int16_t>(r32 - r31), vt[15 * point + ci] = static_cast<std::int16_t>(r31 - r33);
        }
      }
      for (u64 blk = 0; blk < blocks; ++blk) {
        const u64 oc0 = blk * kChannelBlock, lanes = std::min(kChannelBlock, co - oc0);
        // A point's filter serves every tile of the row pair in turn.
        for (u64 p = 0; p < 16; ++p)
          for (u64 tg = 0; tg < groups8; ++tg)
            members.octets(v.data() + (p * groups8 + tg) * kTile * cp, cp,
                           plan.tile_filter.data() + (p * blocks + blk) * filter_block, m.data() + (tg * 16 + p) * kTileLanes);
        for (u64 tg = 0; tg < groups8; ++tg) {
          // Aᵀ M A per tile and channel, wrapping (four times the sum is in range), then / 4:
          // acc[dy] holds the 2 · kTile outputs of row y0 + dy, kChannelBlock lanes each.
          for (u64 r = 0; r < kTile; ++r) {
            const i32* __restrict const mr = m.data() + tg * 16 * kTileLanes + r * kChannelBlock;
            i32* __restrict const top_row = acc.data() + 2 * r * kChannelBlock;
            i32* __restrict const next_row = acc.data() + (2 * kTile + 2 * r) * kChannelBlock;
            u64 j = 0;
#if defined(__x86_64__)
            // Four lanes at a time (the scalar steps below, wrapping alike).
            for (; j < kChannelBlock; j += 4) {
              const auto at = [&](u64 p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(mr + p * kTileLanes + j)); };
              const auto add3 = [](__m128i x, __m128i y, __m128i z) { return _mm_add_epi32(_mm_add_epi32(x, y), z); };
              const auto sub2 = [](__m128i x, __m128i y, __m128i z) { return _mm_sub_epi32(_mm_sub_epi32(x, y), z); };
              const __m128i s00 = add3(at(0), at(4), at(8)), s01 = add3(at(1), at(5), at(9)), s02 = add3(at(2), at(6), at(10)),
                            s03 = add3(at(3), at(7), at(11));
              const __m128i s10 = sub2(at(4), at(8), at(12)), s11 = sub2(at(5), at(9), at(13)), s12 = sub2(at(6), at(10), at(14)),
                            s13 = sub2(at(7), at(11), at(15));
              const auto keep = [](i32* dst, __m128i value) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_srai_epi32(value, 2));
              };
              keep(top_row + j, add3(s00, s01, s02)), keep(top_row + kChannelBlock + j, sub2(s01, s02, s03));
              keep(next_row + j, add3(s10, s11, s12)), keep(next_row + kChannelBlock + j, sub2(s11, s12, s13));
            }
#endif
            for (; j < kChannelBlock; ++j) {
              const auto at = [&](u64 p) { return static_cast<std::uint32_t>(mr[p * kTileLanes + j]); };
              const std::uint32_t s00 = at(0) + at(4) + at(8), s01 = at(1) + at(5) + at(9), s02 = at(2) + at(6) + at(10),
                                  s03 = at(3) + at(7) + at(11);
              const std::uint32_t s10 = at(4) - at(8) - at(12), s11 = at(5) - at(9) - at(13), s12 = at(6) - at(10) - at(14),
                                  s13 = at(7) - at(11) - at(15);
              top_row[j] = static_cast<i32>(s00 + s01 + s02) >> 2;
              top_row[kChannelBlock + j] = static_cast<i32>(s01 - s02 - s03) >> 2;
              next_row[j] = static_cast<i32>(s10 + s11 + s12) >> 2;
              next_row[kChannelBlock + j] = static_cast<i32>(s11 - s12 - s13) >> 2;
            }
          }
          for (u64 dy = 0; dy < 2 && y0 + dy < g.oh; ++dy)
            for (u64 half = 0; half < 2; ++half) {
              const u64 start = tg * 2 * kTile + half * kTile;
              if (start >= g.ow) break;
              const u64 n = std::min(kTile, g.ow - start);
              const i32* const a = acc.data() + (dy * 2 * kTile + half * kTile) * kChannelBlock;
              T* const dst = out_row[dy] + start * co + oc0;
              requantize_tile<T>(plan, members, epilogue, a, n, lanes, oc0, dst, co);
            }
        }
      }
      for (u64 dy = 0; dy < 2 && y0 + dy < g.oh; ++dy) output_row_done(g, o, channels_first, b, y0 + dy, out_at[dy], members);
    }
  });
}

template void make_tile_filter<std::uint8_t>(const std::vector<std::uint8_t>&, EnginePlan&);
template void make_tile_filter<std::int8_t>(const std::vector<std::int8_t>&, EnginePlan&);
template void run_tiles<std::uint8_t>(const Geometry&, const EnginePlan&, const NdView<const std::uint8_t>&, std::uint8_t,
                                      const Int8Members&, std::uint8_t*, bool);
template void run_tiles<std::int8_t>(const Geometry&, const EnginePlan&, const NdView<const std::int8_t>&, std::int8_t,
                                     const Int8Members&, std::int8_t*, bool);

}  // namespace npu_executor_common::kernels::detail::engine
