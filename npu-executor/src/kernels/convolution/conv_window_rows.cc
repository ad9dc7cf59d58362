// The 8-bit engine's window-row route: each position's whole window in one reduction, read where
// it lies in the padded input rows, against 16 channels side by side in one vector: convolutions
// into at most 16 channels (the 16-channel 3 x 3 chains) and one-row windows of few outputs (an
// STFT's frames, 16 channels at a time).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <optional>

#include "conv_engine_parts.h"
#include "conv_window_rows_members.h"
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

// The most positions a member's tile computes (the accumulators' room).
constexpr u64 kMostRows = 16;

// The member of `level`: the vector tiles where npu_utils::cpu_level() allows them (or the
// portable second build's under NPU_CPU_LEVEL=simde-<level>), else the portable loop.
WindowMember window_member(npu_utils::CpuLevel level, u64 ow) {
  if (const std::optional<WindowMember> m = window_vector_member(level, ow)) return *m;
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
              WindowTile<A, B> tile, u64 tile_rows, const B* f, const Int8Members& members, T* o,
              bool channels_first) {
  const i32 lowest = std::numeric_limits<T>::min();
  const A pad_code = static_cast<A>(i32{fill} - lowest);
  std::vector<T> dense;
  const bool row_major =
      input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0;
  const bool planes = !row_major && in_planes(input);
  if (!row_major && !planes) dense = input.to_vec();
  const T* x = row_major || planes ? input.data() : dense.data();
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
    // An input row out of the channel planes, an output row on its way into them.
    std::vector<std::uint8_t> row_in(planes ? g.w * (c + 16) : 0), row_out(channels_first ? g.ow * (co + 16) : 0);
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
        offset_codes(input_row(g, x, planes, b, y - g.top, inside, row_in.data(), members), dst + g.left * c, inside * c, lowest, members);
        std::fill(dst + (g.left + inside) * c, dst + span, pad_code);
      }
      T* const out_row = output_row(g, o, channels_first, b, y0, row_out.data());
      for (u64 k = 0; k < tiles; ++k) {
        for (u64 i = 0; i < g.kh; ++i) segments[i] = window[i] + k * tile_rows * step;
        const u64 rows = std::min(tile_rows, g.ow - k * tile_rows);
        T* const dst = out_row + k * tile_rows * co;
        for (u64 oc0 = 0; oc0 < co; oc0 += kLanes) {
          tile(segments.data(), g.kh, len, step, f + oc0 / kLanes * block, acc);
          requantize_tile<T>(plan, members, epilogue, acc, rows, std::min(kLanes, co - oc0), oc0, dst + oc0, co);
        }
      }
      output_row_done(g, o, channels_first, b, y0, row_out.data(), members);
    }
  });
}

}  // namespace

template <class T>
void make_window_filter(const std::vector<T>& rows, EnginePlan& plan) {
  // Into at most 16 channels, more than one tap of the window (a pointwise filter has routes of
  // its own); past 16 channels, one-row windows of 128 taps and more alone (a signal's frames, and
  // a pointwise filter of the bands after them), whose rows of few outputs the engine's tiles would
  // leave mostly empty.
  if (plan.groups != 1 || plan.co == 0) return;
  if (plan.co > kLanes ? plan.kh != 1 || plan.taps < 128 : plan.kh * plan.kw < 2) return;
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
                     npu_utils::CpuLevel level, T* o, bool channels_first) {
  const WindowMember m = window_member(level, g.ow);
  const Int8Members& members = int8_members(level);
  if (m.bytes)
    return run_rows<T, std::uint8_t, std::int8_t>(g, plan, input, fill, m.bytes, m.rows, plan.window_bytes.data(), members,
                                                  o, channels_first);
  run_rows<T, std::int16_t, std::int16_t>(g, plan, input, fill, m.words, m.rows, plan.window_words.data(), members, o,
                                          channels_first);
}

template void make_window_filter<std::uint8_t>(const std::vector<std::uint8_t>&, EnginePlan&);
template void make_window_filter<std::int8_t>(const std::vector<std::int8_t>&, EnginePlan&);
template void run_window_rows<std::uint8_t>(const Geometry&, const EnginePlan&, const NdView<const std::uint8_t>&,
                                            std::uint8_t, npu_utils::CpuLevel, std::uint8_t*, bool);
template void run_window_rows<std::int8_t>(const Geometry&, const EnginePlan&, const NdView<const std::int8_t>&, std::int8_t,
                                           npu_utils::CpuLevel, std::int8_t*, bool);

}  // namespace npu_executor_common::kernels::detail::engine
