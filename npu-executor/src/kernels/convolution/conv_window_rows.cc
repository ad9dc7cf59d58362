// The 8-bit engine's window-row route: each position's whole window in one reduction, read where
// it lies in the padded input rows, against 16 channels side by side in one vector: convolutions
// into at most 16 channels (the 16-channel 3 x 3 chains) and one-row windows of few outputs (an
// STFT's frames, 16 channels at a time).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_engine_parts.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels::detail::engine {

using npu_utils::NdView;

template <class T>
void requantize_tile(const EnginePlan& plan, const Int8Members& members, const Epilogue<T> epilogue, const i32* acc,
                     u64 rows, u64 lanes, u64 oc0, T* dst, u64 dst_stride) {
  const npu_alu::ConvRequantParams& params = plan.params;
  if (epilogue) {
    if (!epilogue(acc, rows, lanes, plan.bias.data() + oc0, plan.correction.data() + oc0,
                  plan.tables.multipliers.data() + oc0, plan.shifts.data() + oc0, params.output_offset, dst, dst_stride))
      throw npu::Error(npu_utils::kAddOverflow);
    return;
  }
  // Proven in range: the sum in any order equals the checked sum.
  const OffsetStore<T> store = members.template store<T>();
  for (u64 r = 0; r < rows; ++r) {
    i32 sums[kChannelBlock], scaled[kChannelBlock];
    members.row_sums(plan.bias.data() + oc0, acc + r * kChannelBlock, plan.correction.data() + oc0, sums, lanes);
    npu_alu::multiply_by_quantized_multipliers(sums, plan.tables.multipliers.data() + oc0,
                                               plan.tables.left_shifts.data() + oc0, scaled, lanes);
    if (!store(scaled, params.output_offset, dst + r * dst_stride, lanes)) throw npu::Error(npu_utils::kAddOverflow);
  }
}
template void requantize_tile<std::uint8_t>(const EnginePlan&, const Int8Members&, Epilogue<std::uint8_t>, const i32*, u64,
                                            u64, u64, std::uint8_t*, u64);
template void requantize_tile<std::int8_t>(const EnginePlan&, const Int8Members&, Epilogue<std::int8_t>, const i32*, u64, u64,
                                           u64, std::int8_t*, u64);

namespace {

constexpr u64 kLanes = kWindowChannels;

// A tile of the route: acc[r · kChannelBlock + j] = Σ_i Σ_k rows[i][r · step + k] · f(i · len + k, j)
// for r below the member's positions and the 16 channels j, over kh window rows of `len` codes
// (a multiple of the member's group). A: the codes as the member reads them (less T's lowest).
template <class A, class B>
using WindowTile = void (*)(const A* const* rows, u64 kh, u64 len, u64 step, const B* f, i32* acc);

// The portable loop of every member: f(t, j) at f[t / g · 16 · g + j · g + t % g]. Per position,
// a group of taps at a time against the 16 channels' groups side by side (which the compiler
// vectorizes).
template <u64 kRows, u64 kGroup, class A, class B>
void window_tile_portable(const A* const* rows, u64 kh, u64 len, u64 step, const B* f, i32* acc) {
  for (u64 r = 0; r < kRows; ++r) {
    i32 sums[kLanes] = {};
    const B* fk = f;
    for (u64 i = 0; i < kh; ++i)
      for (u64 k = 0; k < len; k += kGroup, fk += kLanes * kGroup) {
        i32 x[kGroup];
        for (u64 e = 0; e < kGroup; ++e) x[e] = rows[i][r * step + k + e];
        for (u64 j = 0; j < kLanes; ++j)
          for (u64 e = 0; e < kGroup; ++e) sums[j] += x[e] * i32{fk[j * kGroup + e]};
      }
    std::copy(sums, sums + kLanes, acc + r * kChannelBlock);
  }
}

#if defined(__x86_64__)
// AVX2: up to six positions (kRows) x 16 channels in twelve accumulators; per pair of taps two
// filter loads and a broadcast pair of codes per position, into 16-bit pair multiply-adds.
constexpr u64 kAvx2Rows = 6;
template <u64 kRows>
__attribute__((target("avx2"))) void window_tile_avx2(const std::int16_t* const* rows, u64 kh, u64 len, u64 step,
                                                      const std::int16_t* f, i32* acc) {
  static_assert(kRows >= 1 && kRows <= kAvx2Rows);
  __m256i a0 = _mm256_setzero_si256(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0, a4 = a0, b4 = a0,
          a5 = a0, b5 = a0;
  for (u64 i = 0; i < kh; ++i) {
    const std::int16_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 2, f += 2 * kLanes) {
      const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
      const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + kLanes));
#define NPU_WINDOW_ROW(r)                                                   \
  if constexpr (kRows > (r)) {                                              \
    int pair;                                                               \
    std::memcpy(&pair, x + (r) * step + k, 4);                              \
    const __m256i v = _mm256_set1_epi32(pair);                              \
    a##r = _mm256_add_epi32(a##r, _mm256_madd_epi16(v, f0));                \
    b##r = _mm256_add_epi32(b##r, _mm256_madd_epi16(v, f1));                \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
#undef NPU_WINDOW_ROW
    }
  }
  const __m256i all[2 * kAvx2Rows] = {a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5};
  for (u64 r = 0; r < kRows; ++r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kChannelBlock), all[2 * r]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kChannelBlock + 8), all[2 * r + 1]);
  }
}

// AVX-512 VNNI: sixteen positions x 16 channels, one accumulator a position; per quad of taps one
// filter load and a broadcast quad of unsigned codes per position into vpdpbusd (four u8 x s8
// products into each i32 lane, without saturation).
constexpr u64 kVnniRows = 16;
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void window_tile_vnni(const std::uint8_t* const* rows, u64 kh,
                                                                              u64 len, u64 step, const std::int8_t* f,
                                                                              i32* acc) {
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0, s8 = s0, s9 = s0,
          s10 = s0, s11 = s0, s12 = s0, s13 = s0, s14 = s0, s15 = s0;
  for (u64 i = 0; i < kh; ++i) {
    const std::uint8_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 4, f += 4 * kLanes) {
      const __m512i fv = _mm512_loadu_si512(f);
#define NPU_WINDOW_ROW(r)                                            \
  {                                                                  \
    int quad;                                                        \
    std::memcpy(&quad, x + (r) * step + k, 4);                       \
    s##r = _mm512_dpbusd_epi32(s##r, _mm512_set1_epi32(quad), fv);   \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
      NPU_WINDOW_ROW(6) NPU_WINDOW_ROW(7) NPU_WINDOW_ROW(8) NPU_WINDOW_ROW(9) NPU_WINDOW_ROW(10) NPU_WINDOW_ROW(11)
      NPU_WINDOW_ROW(12) NPU_WINDOW_ROW(13) NPU_WINDOW_ROW(14) NPU_WINDOW_ROW(15)
#undef NPU_WINDOW_ROW
    }
  }
  const __m512i all[kVnniRows] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15};
  for (u64 r = 0; r < kVnniRows; ++r) _mm512_storeu_si512(acc + r * kChannelBlock, all[r]);
}

// The same over up to six positions (kRows), for rows of few outputs (an STFT's frames).
constexpr u64 kVnniShortRows = 6;
template <u64 kRows>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void window_tile_vnni_short(const std::uint8_t* const* rows,
                                                                                    u64 kh, u64 len, u64 step,
                                                                                    const std::int8_t* f, i32* acc) {
  static_assert(kRows >= 1 && kRows <= kVnniShortRows);
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
  for (u64 i = 0; i < kh; ++i) {
    const std::uint8_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 4, f += 4 * kLanes) {
      const __m512i fv = _mm512_loadu_si512(f);
#define NPU_WINDOW_ROW(r)                                            \
  if constexpr (kRows > (r)) {                                       \
    int quad;                                                        \
    std::memcpy(&quad, x + (r) * step + k, 4);                       \
    s##r = _mm512_dpbusd_epi32(s##r, _mm512_set1_epi32(quad), fv);   \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
#undef NPU_WINDOW_ROW
    }
  }
  const __m512i all[kVnniShortRows] = {s0, s1, s2, s3, s4, s5};
  for (u64 r = 0; r < kRows; ++r) _mm512_storeu_si512(acc + r * kChannelBlock, all[r]);
}
#endif

// The most positions a member's tile computes (the accumulators' room).
constexpr u64 kMostRows = 16;

// A level's member for rows of `ow` outputs: its tile, the positions it computes, and whether it
// reads the codes as bytes against the byte filter (else as int16 against the words).
struct WindowMember {
  WindowTile<std::int16_t, std::int16_t> words = nullptr;
  WindowTile<std::uint8_t, std::int8_t> bytes = nullptr;
  u64 rows = 0;
};

// The member of `level`, held to what npu_utils::cpu_level() allows: VNNI at Avx512 where the
// processor has it (its short tiles for rows of at most six outputs), the AVX2 tile at Avx2 (and
// Avx512 without VNNI; rows of fewer than six outputs in one tile of theirs), else the portable
// loop.
WindowMember window_member(npu_utils::CpuLevel level, u64 ow) {
  using npu_utils::CpuLevel;
  const CpuLevel allowed = std::min(level, npu_utils::cpu_level());
#if defined(__x86_64__)
  if (allowed == CpuLevel::Avx512 && npu_utils::cpu_has_vnni()) {
    // Rows of at most six outputs in one tile of just their positions (five: an STFT's frames).
    static constexpr WindowTile<std::uint8_t, std::int8_t> kShort[] = {
        &window_tile_vnni_short<1>, &window_tile_vnni_short<2>, &window_tile_vnni_short<3>,
        &window_tile_vnni_short<4>, &window_tile_vnni_short<5>, &window_tile_vnni_short<6>};
    if (ow >= 1 && ow <= kVnniShortRows) return {nullptr, kShort[ow - 1], ow};
    return {nullptr, &window_tile_vnni, kVnniRows};
  }
  if (allowed >= CpuLevel::Avx2) {
    static constexpr WindowTile<std::int16_t, std::int16_t> kTiles[] = {
        &window_tile_avx2<1>, &window_tile_avx2<2>, &window_tile_avx2<3>,
        &window_tile_avx2<4>, &window_tile_avx2<5>, &window_tile_avx2<6>};
    if (ow >= 1 && ow < kAvx2Rows) return {kTiles[ow - 1], nullptr, ow};
    return {&window_tile_avx2<kAvx2Rows>, nullptr, kAvx2Rows};
  }
#endif
  return {&window_tile_portable<6, 2, std::int16_t, std::int16_t>, nullptr, 6};
}

// The codes a window row's reduction reads: its kw · cg taps rounded up to whole quads (the taps
// past them meet zeros in the filter, whatever codes follow the row).
u64 window_row_codes(const EnginePlan& plan) { return (plan.kw * plan.cg + 3) / 4 * 4; }

// The filter codes of one block of 16 channels.
u64 window_block(const EnginePlan& plan) { return plan.kh * window_row_codes(plan) * kLanes; }

// One filter form: per block of 16 channels, each window row's taps less each channel's zero
// point, zeros past them up to window_row_codes, in groups of kGroup, 16 channels a step.
template <u64 kGroup, class B, class T>
std::vector<B> window_filter(const std::vector<T>& rows, const EnginePlan& plan) {
  const u64 row = plan.kw * plan.cg, len = window_row_codes(plan), blocks = (plan.co + kLanes - 1) / kLanes;
  std::vector<B> f(blocks * window_block(plan), B{0});
  for (u64 oc = 0; oc < plan.co; ++oc) {
    const i32 z = plan.tables.weight_zero_points[oc];
    B* const block = f.data() + oc / kLanes * window_block(plan);
    const u64 j = oc % kLanes;
    for (u64 i = 0; i < plan.kh; ++i)
      for (u64 k = 0; k < row; ++k) {
        const u64 t = i * len + k;
        block[t / kGroup * kLanes * kGroup + j * kGroup + t % kGroup] =
            static_cast<B>(i32{rows[oc * plan.taps + i * row + k]} - z);
      }
  }
  return f;
}

// The codes of one output row's tiles by a member reading A.
template <class T, class A, class B>
void run_rows(const Geometry& g, const EnginePlan& plan, const NdView<const T>& input, T fill,
              WindowTile<A, B> tile, u64 tile_rows, const B* f, const Int8Members& members, T* o) {
  const i32 lowest = std::numeric_limits<T>::min();
  const A pad_code = static_cast<A>(i32{fill} - lowest);
  std::vector<T> dense;
  const bool row_major =
      input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0;
  if (!row_major) dense = input.to_vec();
  const T* x = row_major ? input.data() : dense.data();
  const u64 c = g.c, co = g.co;
  const u64 tiles = (g.ow + tile_rows - 1) / tile_rows;
  // The positions the tiles read, their spare ones included, in each padded row, and the codes
  // past them that a window row's last quad reads.
  const u64 len = window_row_codes(plan), step = g.sw * c, slots = g.kh * g.dh;
  const u64 span_positions = (tiles * tile_rows - 1) * g.sw + g.kw, span = span_positions * c + (len - g.kw * c);
  const u64 block = window_block(plan);
  const Epilogue<T> epilogue = plan.shifts_in_range ? members.template epilogue<T>() : nullptr;
  npu_utils::parallel::parallel_for(g.n * g.oh, mac_grain(g.ow * g.taps * co), [&](std::size_t t0, std::size_t t1) {
    // Window rows in kh · dh slots, padded row y of image b in slot y mod kh · dh, kept from one
    // output row to the next that reads them again; each is written whole before it is read.
    std::vector<A> buffer(slots * span);
    std::vector<std::pair<u64, u64>> slot_rows(slots, {~u64{0}, ~u64{0}});
    std::vector<const A*> window(g.kh), segments(g.kh);
    alignas(64) i32 acc[kMostRows * kChannelBlock];
    // Padded coordinates: below top or left, or at h or w and past, lies the fill.
    const u64 inside = g.left >= span_positions ? 0 : std::min(g.w, span_positions - g.left);
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b = t / g.oh, y0 = t % g.oh;
      for (u64 i = 0; i < g.kh; ++i) {
        const u64 y = y0 * g.sh + i * g.dh;
        A* const dst = buffer.data() + (y % slots) * span;
        window[i] = dst;
        if (slot_rows[y % slots] == std::pair{b, y}) continue;
        slot_rows[y % slots] = {b, y};
        if (y < g.top || y >= g.top + g.h || inside == 0) {
          std::fill(dst, dst + span, pad_code);
          continue;
        }
        std::fill(dst, dst + g.left * c, pad_code);
        offset_codes(x + ((b * g.h + (y - g.top)) * g.w) * c, dst + g.left * c, inside * c, lowest);
        std::fill(dst + (g.left + inside) * c, dst + span, pad_code);
      }
      for (u64 k = 0; k < tiles; ++k) {
        for (u64 i = 0; i < g.kh; ++i) segments[i] = window[i] + k * tile_rows * step;
        const u64 rows = std::min(tile_rows, g.ow - k * tile_rows);
        T* const dst = o + ((b * g.oh + y0) * g.ow + k * tile_rows) * co;
        for (u64 oc0 = 0; oc0 < co; oc0 += kLanes) {
          tile(segments.data(), g.kh, len, step, f + oc0 / kLanes * block, acc);
          requantize_tile<T>(plan, members, epilogue, acc, rows, std::min(kLanes, co - oc0), oc0, dst + oc0, co);
        }
      }
    }
  });
}

}  // namespace

template <class T>
void make_window_filter(const std::vector<T>& rows, EnginePlan& plan) {
  // More than one tap of the window (a pointwise filter has routes of its own); past 16 channels,
  // one-row windows of 128 taps and more alone (a signal's frames), whose rows of few outputs the
  // engine's tiles would leave mostly empty.
  if (plan.groups != 1 || plan.co == 0 || plan.kh * plan.kw < 2) return;
  if (plan.co > kLanes && (plan.kh != 1 || plan.taps < 128)) return;
  plan.window_words = window_filter<2, std::int16_t>(rows, plan);
  plan.window_bytes = window_filter<4, std::int8_t>(rows, plan);
}

bool takes_window_rows(const Geometry& g, const EnginePlan& plan, npu_utils::CpuLevel level) {
  if (plan.window_words.empty() || g.groups != 1 || g.dw != 1) return false;
  // Into at most 16 channels from four outputs a row on; past them, where the member's tiles
  // leave fewer positions empty than the engine's.
  const u64 rows = window_member(level, g.ow).rows;
  if (g.co <= kLanes) return g.ow >= 4;
  return (g.ow + rows - 1) / rows * rows < kTile;
}

template <class T>
void run_window_rows(const Geometry& g, const EnginePlan& plan, const NdView<const T>& input, T fill,
                     npu_utils::CpuLevel level, T* o) {
  const WindowMember m = window_member(level, g.ow);
  const Int8Members& members = int8_members(level);
  if (m.bytes)
    return run_rows<T, std::uint8_t, std::int8_t>(g, plan, input, fill, m.bytes, m.rows, plan.window_bytes.data(), members, o);
  run_rows<T, std::int16_t, std::int16_t>(g, plan, input, fill, m.words, m.rows, plan.window_words.data(), members, o);
}

template void make_window_filter<std::uint8_t>(const std::vector<std::uint8_t>&, EnginePlan&);
template void make_window_filter<std::int8_t>(const std::vector<std::int8_t>&, EnginePlan&);
template void run_window_rows<std::uint8_t>(const Geometry&, const EnginePlan&, const NdView<const std::uint8_t>&,
                                            std::uint8_t, npu_utils::CpuLevel, std::uint8_t*);
template void run_window_rows<std::int8_t>(const Geometry&, const EnginePlan&, const NdView<const std::int8_t>&, std::int8_t,
                                           npu_utils::CpuLevel, std::int8_t*);

}  // namespace npu_executor_common::kernels::detail::engine
