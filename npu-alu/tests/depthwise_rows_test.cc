// The depthwise rows' code members of every table the process runs against plain sums and
// requantization, straight over the runs a plane gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/depthwise_rows.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point.h"

namespace npu_alu {
namespace {

using depthwise_rows::Members;
using u64 = std::uint64_t;

// The tables the process runs: its own and, at AVX-512, the one a processor without VNNI runs.
std::vector<std::pair<std::string, const Members*>> row_tables() {
  std::vector<std::pair<std::string, const Members*>> out;
  if (const Members* m = depthwise_rows::members()) out.emplace_back(m->vnni ? "VNNI" : "the level's", m);
  if (const Members* m = depthwise_rows::members_without_vnni(); m && m != depthwise_rows::members())
    out.emplace_back("without VNNI", m);
  return out;
}

// Rows of every width from none to past two vectors of 32 and a run of four, one row to past
// eight (rows two to a vector), windows of one tap to 25, dense 3 x 3 ones (their own routes, the
// columns past their blocks the others') and dilated ones, pitches at the window's least and
// above, the whole-rows form (one row, pitch 0), runs from odd offsets: each member's codes are
// the plain loop's, it reads no value past those the plane holds (a dense window's slack of a row
// and 16 values, else 15 past each run's last), and it writes nothing outside the output's rows.
// Channels of either requantization form, the offset at T's minimum (held) or not.
template <class T>
void check_row_codes(const Members& table, const std::string& name) {
  std::mt19937 rng(std::is_signed_v<T> ? 41 : 42);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  struct Window {
    u64 kh, kw, dh, dw;
  };
  const Window windows[] = {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 3, 1, 1}, {3, 1, 1, 1}, {3, 3, 1, 1},
                            {3, 3, 2, 2}, {3, 3, 1, 2}, {2, 2, 1, 1}, {5, 5, 1, 1}};
  const u64 widths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 97, 127, 128, 129, 161};
  const u64 row_counts[] = {1, 2, 3, 4, 5, 8, 9, 17};
  constexpr u64 kChannels = 4, kGuard = 40;
  constexpr T kStale = static_cast<T>(0x5A);
  int compared = 0, float_forms = 0, shift_forms = 0;
  for (const Window& win : windows) {
    const u64 taps = win.kh * win.kw;
    const bool dense = win.kh == 3 && win.kw == 3 && win.dh == 1 && win.dw == 1;
    for (int held = 0; held < 2; ++held) {
      const std::int32_t zi = lo + static_cast<std::int32_t>(rng() % 256);
      std::vector<double> scales;
      std::vector<std::int32_t> wzs;
      for (u64 c = 0; c < kChannels; ++c) {
        // Some channels' forms proven as floats, some left to the rounded shift.
        scales.push_back(std::uniform_real_distribution<double>(0.3, 3.0)(rng) * (c % 2 ? 1e-3 : 1e-2));
        wzs.push_back(lo + static_cast<std::int32_t>(rng() % 256));
      }
      const ConvRequantParams params(scales, zi, wzs, held ? lo : static_cast<std::int32_t>(rng() % 21) - 10, 0.01,
                                     1.0);
      std::uniform_int_distribution<int> code(lo, hi);
      const auto filter = npu_utils::NdArray<T>::from_fn({win.kh, win.kw, kChannels},
                                                         [&](const npu_utils::NdShape&) { return static_cast<T>(code(rng)); });
      const auto bias = npu_utils::NdArray<std::int32_t>::from_fn(
          {kChannels}, [&](const npu_utils::NdShape&) { return static_cast<std::int32_t>(rng() % 100001) - 50000; });
      const DepthwisePlanePlan plan = make_depthwise_plane_plan<T>(params, filter.view(), bias.view());
      ASSERT_TRUE(plan.ok) << name;
      for (u64 n : widths)
        for (u64 rows : row_counts)
          for (int layout = 0; layout < 3; ++layout) {
            // 0 and 1: pitches at the window's least and 5 past it, runs from offset 0 or 3; 2: the
            // whole-rows form.
            if (layout == 2 && rows != 1) continue;
            const u64 pitch = layout == 2 ? 0 : n + (win.kw - 1) * win.dw + (layout ? 5 : 0);
            const u64 base = layout == 1 ? 3 : 0;
            const u64 c = rng() % kChannels;
            if (!plan.rounded[c].ok) continue;
            const u64 last_run = base + (win.kh - 1) * win.dh * pitch + (win.kw - 1) * win.dw;
            const u64 size = dense && pitch != 0 ? base + (rows + win.kh) * pitch + 16 : last_run + (rows - 1) * pitch + n + 15;
            std::vector<std::int16_t> plane(size);
            for (std::int16_t& v : plane) v = static_cast<std::int16_t>(code(rng) - zi);
            std::vector<const std::int16_t*> runs(taps);
            for (u64 t = 0; t < taps; ++t)
              runs[t] = plane.data() + base + (t / win.kw) * win.dh * pitch + (t % win.kw) * win.dw;
            const u64 dst_pitch = n + (layout == 1 ? 3 : 0);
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
            (by_float ? float_forms : shift_forms) += 1;
            table.codes<T>()(runs.data(), taps, plan.pair_words.data() + c * ((taps + 1) / 2), plan.biases[c],
                             plan.multipliers[c], params.output_offset, plan.rounded[c],
                             by_float ? &plan.floats[c] : nullptr, rows, pitch, n, got.data() + kGuard, dst_pitch);
            ASSERT_EQ(got, want) << name << ": " << win.kh << "x" << win.kw << " dilations " << win.dh << ","
                                 << win.dw << " n " << n << " rows " << rows << " pitch " << pitch << " from " << base
                                 << (by_float ? " float form" : " shift form") << (held ? " held" : "");
            ++compared;
          }
    }
  }
  EXPECT_GT(compared, 1000) << name;
  EXPECT_GT(float_forms, 50) << name;
  EXPECT_GT(shift_forms, 50) << name;
}

TEST(DepthwiseRows, EachTablesCodesAreThePlainLoopsOverTheRowsGeometry) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  for (const auto& [name, table] : tables) {
    check_row_codes<std::int8_t>(*table, name);
    check_row_codes<std::uint8_t>(*table, name);
  }
}

}  // namespace
}  // namespace npu_alu
