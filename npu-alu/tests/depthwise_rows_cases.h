// Legal cases of the depthwise rows' code members (npu-alu/src/depthwise_rows.h) and their check
// against plain sums and requantization, straight over the runs a plane gives them: the table test
// (depthwise_rows_test.cc) sweeps them, the code_rows fuzz target draws them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../src/depthwise_rows.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point.h"

namespace npu_alu::depthwise_rows_cases {

using depthwise_rows::Members;
using u64 = std::uint64_t;

// The tables the process runs: its own and, at AVX-512, the one a processor without VNNI runs.
inline std::vector<std::pair<std::string, const Members*>> row_tables() {
  std::vector<std::pair<std::string, const Members*>> out;
  if (const Members* m = depthwise_rows::members()) out.emplace_back(m->vnni ? "VNNI" : "the level's", m);
  if (const Members* m = depthwise_rows::members_without_vnni(); m && m != depthwise_rows::members())
    out.emplace_back("without VNNI", m);
  return out;
}

// A window (kh x kw taps, dilations dh, dw) over `rows` rows of n outputs. Layout 0 and 1: rows a
// plane's pitch apart, at the window's least and 5 past it, the runs from offset 0 or 3 and the
// output rows n or n + 3 apart; 2: the whole-rows form (one row, pitch 0). `held`: the result's
// offset at T's minimum. The codes, weights, zero points, factors and the channel from `seed`.
struct RowCase {
  u64 kh = 1, kw = 1, dh = 1, dw = 1, n = 0, rows = 1;
  int layout = 0;
  bool held = false;
  std::uint32_t seed = 0;
  std::string text() const {
    return std::to_string(kh) + "x" + std::to_string(kw) + " dilations " + std::to_string(dh) + "," +
           std::to_string(dw) + " n " + std::to_string(n) + " rows " + std::to_string(rows) + " layout " +
           std::to_string(layout) + (held ? " held" : "") + " seed " + std::to_string(seed);
  }
};

// What the checks ran: cases compared, by the channel's form.
struct Counts {
  int compared = 0, float_forms = 0, shift_forms = 0;
};

// The first difference of the table's codes for T from the plain loop's on the case (empty where
// none; a case whose channel has no rounded form checks nothing). The plane holds no value past
// those a plane gives (a dense window's slack of a row and 16 values, else 15 past each run's
// last), and the output is guarded on both sides: nothing outside its rows may be written.
template <class T>
std::string check_row_codes(const Members& table, const RowCase& k, Counts* counts = nullptr) {
  std::mt19937 rng(k.seed);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  constexpr u64 kChannels = 4, kGuard = 40;
  constexpr T kStale = static_cast<T>(0x5A);
  const u64 taps = k.kh * k.kw, rows = k.layout == 2 ? 1 : k.rows, n = k.n;
  const bool dense = k.kh == 3 && k.kw == 3 && k.dh == 1 && k.dw == 1;
  const std::int32_t zi = lo + static_cast<std::int32_t>(rng() % 256);
  std::vector<double> scales;
  std::vector<std::int32_t> wzs;
  for (u64 c = 0; c < kChannels; ++c) {
    // Some channels' forms proven as floats, some left to the rounded shift.
    scales.push_back(std::uniform_real_distribution<double>(0.3, 3.0)(rng) * (c % 2 ? 1e-3 : 1e-2));
    wzs.push_back(lo + static_cast<std::int32_t>(rng() % 256));
  }
  const ConvRequantParams params(scales, zi, wzs, k.held ? lo : static_cast<std::int32_t>(rng() % 21) - 10, 0.01, 1.0);
  std::uniform_int_distribution<int> code(lo, hi);
  const auto filter = npu_utils::NdArray<T>::from_fn({k.kh, k.kw, kChannels},
                                                     [&](const npu_utils::NdShape&) { return static_cast<T>(code(rng)); });
  const auto bias = npu_utils::NdArray<std::int32_t>::from_fn(
      {kChannels}, [&](const npu_utils::NdShape&) { return static_cast<std::int32_t>(rng() % 100001) - 50000; });
  const DepthwisePlanePlan plan = make_depthwise_plane_plan<T>(params, filter.view(), bias.view());
  if (!plan.ok) return "no plan for " + k.text();
  const u64 c = rng() % kChannels;
  if (!plan.rounded[c].ok) return "";
  const u64 pitch = k.layout == 2 ? 0 : n + (k.kw - 1) * k.dw + (k.layout ? 5 : 0);
  const u64 base = k.layout == 1 ? 3 : 0;
  const u64 last_run = base + (k.kh - 1) * k.dh * pitch + (k.kw - 1) * k.dw;
  const u64 size = dense && pitch != 0 ? base + (rows + k.kh) * pitch + 16 : last_run + (rows - 1) * pitch + n + 15;
  std::vector<std::int16_t> plane(size);
  for (std::int16_t& v : plane) v = static_cast<std::int16_t>(code(rng) - zi);
  std::vector<const std::int16_t*> runs(taps);
  for (u64 t = 0; t < taps; ++t) runs[t] = plane.data() + base + (t / k.kw) * k.dh * pitch + (t % k.kw) * k.dw;
  const u64 dst_pitch = n + (k.layout == 1 ? 3 : 0);
  std::vector<T> got(kGuard + (rows - 1) * dst_pitch + n + kGuard, kStale), want = got;
  const std::int16_t* w = plan.weights.data() + c * taps;
  for (u64 r = 0; r < rows; ++r)
    for (u64 o = 0; o < n; ++o) {
      std::int32_t sum = plan.biases[c];
      for (u64 t = 0; t < taps; ++t) sum += std::int32_t{runs[t][r * pitch + o]} * w[t];
      const std::int64_t scaled =
          std::int64_t{multiply_by_quantized_multiplier(sum, plan.multipliers[c], plan.left_shifts[c])} +
          params.output_offset;
      want[kGuard + r * dst_pitch + o] = static_cast<T>(std::clamp<std::int64_t>(scaled, lo, hi));
    }
  const bool by_float = c < plan.float_proven.size() && plan.float_proven[c];
  table.codes<T>()(runs.data(), taps, plan.pair_words.data() + c * ((taps + 1) / 2), plan.biases[c],
                   plan.multipliers[c], params.output_offset, plan.rounded[c], by_float ? &plan.floats[c] : nullptr,
                   rows, pitch, n, got.data() + kGuard, dst_pitch);
  if (counts) ++counts->compared, ++(by_float ? counts->float_forms : counts->shift_forms);
  for (u64 i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      const bool outside = i < kGuard || i >= kGuard + (rows - 1) * dst_pitch + n || (i - kGuard) % (dst_pitch ? dst_pitch : 1) >= n;
      return std::string(std::is_signed_v<T> ? "i8" : "u8") + " code " + std::to_string(int{got[i]}) + " at " +
             std::to_string(i) + (outside ? " outside the output" : "") + " where the plain loop has " +
             std::to_string(int{want[i]}) + (by_float ? " (float form) " : " (shift form) ") + k.text();
    }
  return "";
}

// The windows the cases take: one tap to 25, dense 3 x 3 ones (their own routes, the columns past
// their blocks the others') and dilated ones.
inline constexpr std::pair<u64, u64> kWindows[] = {{1, 1}, {1, 2}, {1, 3}, {3, 1}, {3, 3}, {2, 2}, {5, 5}};

}  // namespace npu_alu::depthwise_rows_cases
