// Legal cases of the depthwise rows' members (npu-alu/src/depthwise_rows.h: row codes and sums,
// stride-two codes, the split by column phase, the widened rows, narrow or not, the code sums and
// the closed rows) and their check against plain sums, requantization
// and splitting, straight over the planes they are given: the table test
// (depthwise_rows_test.cc) sweeps them, the code_rows fuzz target draws them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

// A channel of a depthwise plane plan for T over a kh x kw window, drawn from rng: its input's zero
// point, the requantization's parameters (the offset at T's minimum where `held`) and the channel
// picked. Some channels' forms are proven as floats, some left to the rounded shift.
template <class T>
struct PlanChannel {
  static constexpr u64 kChannels = 4;
  std::int32_t zi = 0;
  std::optional<ConvRequantParams> params;
  DepthwisePlanePlan plan;
  u64 c = 0;

  PlanChannel(std::mt19937& rng, u64 kh, u64 kw, bool held) {
    const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    zi = lo + static_cast<std::int32_t>(rng() % 256);
    std::vector<double> scales;
    std::vector<std::int32_t> wzs;
    for (u64 ch = 0; ch < kChannels; ++ch) {
      scales.push_back(std::uniform_real_distribution<double>(0.3, 3.0)(rng) * (ch % 2 ? 1e-3 : 1e-2));
      wzs.push_back(lo + static_cast<std::int32_t>(rng() % 256));
    }
    params.emplace(scales, zi, wzs, held ? lo : static_cast<std::int32_t>(rng() % 21) - 10, 0.01, 1.0);
    std::uniform_int_distribution<int> code(lo, hi);
    const auto filter = npu_utils::NdArray<T>::from_fn({kh, kw, kChannels},
                                                       [&](const npu_utils::NdShape&) { return static_cast<T>(code(rng)); });
    const auto bias = npu_utils::NdArray<std::int32_t>::from_fn(
        {kChannels}, [&](const npu_utils::NdShape&) { return static_cast<std::int32_t>(rng() % 100001) - 50000; });
    plan = make_depthwise_plane_plan<T>(*params, filter.view(), bias.view());
    c = rng() % kChannels;
  }
  // Whether the channel has a rounded form (only such channels' codes the members make).
  bool rounded() const { return plan.ok && plan.rounded[c].ok; }
  bool by_float() const { return c < plan.float_proven.size() && plan.float_proven[c]; }
  const FloatRequantChannel* float_form() const { return by_float() ? &plan.floats[c] : nullptr; }
  // The plain loop's code of a sum.
  T code_of(std::int32_t sum) const {
    const std::int64_t scaled =
        std::int64_t{multiply_by_quantized_multiplier(sum, plan.multipliers[c], plan.left_shifts[c])} +
        params->output_offset;
    return static_cast<T>(std::clamp<std::int64_t>(scaled, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
};

// The first element of `got` that differs from `want`, as a finding that says whether it lies
// outside the rows of n elements `pitch` apart from kGuard on; empty where none does.
template <class E>
std::string first_difference(const std::vector<E>& got, const std::vector<E>& want, u64 guard, u64 rows, u64 pitch,
                             u64 n, const std::string& what) {
  for (u64 i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      const bool outside = i < guard || i >= guard + (rows - 1) * pitch + n || (i - guard) % (pitch ? pitch : 1) >= n;
      return what + " " + std::to_string(std::int64_t{got[i]}) + " at " + std::to_string(i) +
             (outside ? " outside the output" : "") + " where the plain loop has " + std::to_string(std::int64_t{want[i]});
    }
  return "";
}

// The first difference of the table's codes for T from the plain loop's on the case (empty where
// none; a case whose channel has no rounded form checks nothing). The plane holds no value past
// those a plane gives (a dense window's slack of a row and 16 values, else 15 past each run's
// last), and the output is guarded on both sides: nothing outside its rows may be written.
template <class T>
std::string check_row_codes(const Members& table, const RowCase& k, Counts* counts = nullptr) {
  std::mt19937 rng(k.seed);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  constexpr u64 kGuard = 40;
  constexpr T kStale = static_cast<T>(0x5A);
  const u64 taps = k.kh * k.kw, rows = k.layout == 2 ? 1 : k.rows, n = k.n;
  const bool dense = k.kh == 3 && k.kw == 3 && k.dh == 1 && k.dw == 1;
  const PlanChannel<T> ch(rng, k.kh, k.kw, k.held);
  if (!ch.plan.ok) return "no plan for " + k.text();
  if (!ch.rounded()) return "";
  const DepthwisePlanePlan& plan = ch.plan;
  const std::int32_t zi = ch.zi;
  const u64 c = ch.c;
  std::uniform_int_distribution<int> code(lo, hi);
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
      want[kGuard + r * dst_pitch + o] = ch.code_of(sum);
    }
  const bool by_float = ch.by_float();
  table.codes<T>()(runs.data(), taps, plan.pair_words.data() + c * ((taps + 1) / 2), plan.biases[c],
                   plan.multipliers[c], ch.params->output_offset, plan.rounded[c], ch.float_form(), rows, pitch, n,
                   got.data() + kGuard, dst_pitch);
  if (counts) ++counts->compared, ++(by_float ? counts->float_forms : counts->shift_forms);
  const std::string found = first_difference(got, want, kGuard, rows, dst_pitch, n,
                                             std::string(std::is_signed_v<T> ? "i8" : "u8") + " code");
  return found.empty() ? "" : found + (by_float ? " (float form) " : " (shift form) ") + k.text();
}

// The first difference of the table's row sums from the plain loop's on the case's window and
// width (its first row; layout 1: the runs from offset 3): weights of any 16 bits in a shuffled tap
// order, the sums wrapping modulo 2^32 as the pair multiply-adds give them. The plane holds 15
// values past the last run's n-th and no more; the sums are guarded on both sides.
inline std::string check_row_sums(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr std::int32_t kStale = 0x5A5A5A5A;
  const u64 taps = k.kh * k.kw, n = k.n;
  const u64 pitch = n + (k.kw - 1) * k.dw + (k.layout == 1 ? 5 : 0), base = k.layout == 1 ? 3 : 0;
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> plane(base + (k.kh - 1) * k.dh * pitch + (k.kw - 1) * k.dw + n + 15);
  for (std::int16_t& v : plane) v = static_cast<std::int16_t>(rng() % 8 ? value(rng) % 512 : value(rng));
  std::vector<const std::int16_t*> runs(taps);
  std::vector<std::uint32_t> tap(taps);
  std::vector<std::int16_t> weights(taps);
  for (u64 t = 0; t < taps; ++t) {
    runs[t] = plane.data() + base + (t / k.kw) * k.dh * pitch + (t % k.kw) * k.dw;
    tap[t] = static_cast<std::uint32_t>(t);
    weights[t] = static_cast<std::int16_t>(rng() % 8 ? value(rng) % 256 : value(rng));
  }
  std::shuffle(tap.begin(), tap.end(), rng);
  const auto bias = static_cast<std::int32_t>(rng());
  std::vector<std::int32_t> got(kGuard + n + kGuard, kStale), want = got;
  for (u64 o = 0; o < n; ++o) {
    std::uint32_t sum = static_cast<std::uint32_t>(bias);
    for (u64 t = 0; t < taps; ++t) sum += static_cast<std::uint32_t>(std::int32_t{runs[t][o]} * weights[tap[t]]);
    want[kGuard + o] = static_cast<std::int32_t>(sum);
  }
  table.row_sums(runs.data(), tap.data(), taps, weights.data(), bias, got.data() + kGuard, n);
  const std::string found = first_difference(got, want, kGuard, 1, n, n, "sum");
  return found.empty() ? "" : found + " " + k.text();
}

// The first difference of the table's stride-two codes for T from the plain loop's: a 3 x 3 window
// at stride 2 over a plane of the case's rows and width (pitch 2n + 1, or 2n + 6 for layout 1;
// output rows n or n + 3 apart), the plane holding 32 values past the last row's 2n-th and no more,
// the output guarded on both sides. A channel of no rounded form checks nothing.
template <class T>
std::string check_stride_two(const Members& table, const RowCase& k, Counts* counts = nullptr) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr T kStale = static_cast<T>(0x5A);
  const u64 rows = std::max<u64>(k.rows, 1), n = k.n;
  const PlanChannel<T> ch(rng, 3, 3, k.held);
  if (!ch.plan.ok) return "no plan for " + k.text();
  if (!ch.rounded()) return "";
  const u64 pitch = 2 * n + (k.layout == 1 ? 6 : 1), dst_pitch = n + (k.layout == 1 ? 3 : 0);
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::vector<std::int16_t> plane(2 * rows * pitch + 2 * n + 32);
  for (std::int16_t& v : plane) v = static_cast<std::int16_t>(code(rng) - ch.zi);
  const std::int16_t* w = ch.plan.weights.data() + ch.c * 9;
  std::vector<T> got(kGuard + (rows - 1) * dst_pitch + n + kGuard, kStale), want = got;
  for (u64 r = 0; r < rows; ++r)
    for (u64 o = 0; o < n; ++o) {
      std::int32_t sum = ch.plan.biases[ch.c];
      for (u64 t = 0; t < 9; ++t) sum += std::int32_t{plane[(2 * r + t / 3) * pitch + 2 * o + t % 3]} * w[t];
      want[kGuard + r * dst_pitch + o] = ch.code_of(sum);
    }
  table.stride_two<T>()(plane.data(), pitch, w, ch.plan.biases[ch.c], ch.plan.multipliers[ch.c],
                        ch.params->output_offset, ch.plan.rounded[ch.c], ch.float_form(), rows, n, got.data() + kGuard,
                        dst_pitch);
  if (counts) ++counts->compared, ++(ch.by_float() ? counts->float_forms : counts->shift_forms);
  const std::string found = first_difference(got, want, kGuard, rows, dst_pitch, n,
                                             std::string(std::is_signed_v<T> ? "i8" : "u8") + " code");
  return found.empty() ? "" : found + (ch.by_float() ? " (float form) " : " (shift form) ") + k.text();
}

// The first difference of the table's split by column phase for T from the plain loop's: the case's
// rows of n codes n (layout 1: n + 3) apart in a buffer of exactly their bytes from offset 0 or 3
// (layout 1), zero points of T's codes and past them, into even and odd rows (n + 1) / 2 (layout
// 1: 3 more) apart, guarded on both sides: nothing but each row's halves may be written.
template <class T>
std::string check_split_pairs(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr std::int16_t kStale = 0x5A5A;
  const u64 rows = std::max<u64>(k.rows, 1), n = k.n, base = k.layout == 1 ? 3 : 0;
  const u64 row_step = n + (k.layout == 1 ? 3 : 0), pitch = (n + 1) / 2 + (k.layout == 1 ? 3 : 0);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::int32_t zp = k.held ? (rng() % 2 ? lo : hi) : lo - 100 + static_cast<std::int32_t>(rng() % 456);
  std::vector<T> codes(base + (rows - 1) * row_step + n);
  for (T& v : codes) v = static_cast<T>(rng());
  const u64 size = kGuard + (rows - 1) * pitch + (n + 1) / 2 + kGuard;
  std::vector<std::int16_t> even(size, kStale), odd(size, kStale), want_even = even, want_odd = odd;
  for (u64 r = 0; r < rows; ++r)
    for (u64 i = 0; i < n; ++i)
      (i % 2 ? want_odd : want_even)[kGuard + r * pitch + i / 2] =
          static_cast<std::int16_t>(std::int32_t{codes[base + r * row_step + i]} - zp);
  table.split_pairs<T>()(codes.data() + base, static_cast<std::int64_t>(row_step), zp, even.data() + kGuard,
                         odd.data() + kGuard, pitch, rows, n);
  const std::string what = std::string(std::is_signed_v<T> ? "i8" : "u8") + " zero point " + std::to_string(zp);
  if (std::string found = first_difference(even, want_even, kGuard, rows, pitch, (n + 1) / 2, what + " even word");
      !found.empty())
    return found + " " + k.text();
  if (std::string found = first_difference(odd, want_odd, kGuard, rows, pitch, n / 2, what + " odd word"); !found.empty())
    return found + " " + k.text();
  return "";
}

// The first difference of the table's widened rows for T from the plain loop's: the case's rows of n
// codes in a buffer of exactly their bytes, n apart from offset 0 (layout 1: n + 3 apart from
// offset 3, read last row first), zero points of T's codes and past them, into rows n (layout 1:
// n + 5) apart, guarded on both sides: nothing but each row's n words may be written.
template <class T>
std::string check_widen_rows(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr std::int16_t kStale = 0x5A5A;
  const u64 rows = std::max<u64>(k.rows, 1), n = k.n, base = k.layout == 1 ? 3 : 0;
  const u64 row_len = n + (k.layout == 1 ? 3 : 0), pitch = n + (k.layout == 1 ? 5 : 0);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::int32_t zp = k.held ? (rng() % 2 ? lo : hi) : lo - 100 + static_cast<std::int32_t>(rng() % 456);
  std::vector<T> codes(base + (rows - 1) * row_len + n);
  for (T& v : codes) v = static_cast<T>(rng());
  // Row r of the output from row r of the walk: forwards, or from the last row back.
  const auto row_at = [&](u64 r) { return base + (k.layout == 1 ? rows - 1 - r : r) * row_len; };
  const std::int64_t row_step = k.layout == 1 ? -static_cast<std::int64_t>(row_len) : static_cast<std::int64_t>(row_len);
  std::vector<std::int16_t> got(kGuard + (rows - 1) * pitch + n + kGuard, kStale), want = got;
  for (u64 r = 0; r < rows; ++r)
    for (u64 i = 0; i < n; ++i)
      want[kGuard + r * pitch + i] = static_cast<std::int16_t>(std::int32_t{codes[row_at(r) + i]} - zp);
  table.widen_rows<T>()(codes.data() + row_at(0), row_step, zp, got.data() + kGuard, pitch, rows, n);
  const std::string found = first_difference(got, want, kGuard, rows, pitch, n,
                                             std::string(std::is_signed_v<T> ? "i8" : "u8") + " zero point " +
                                                 std::to_string(zp) + " word");
  return found.empty() ? "" : found + " " + k.text();
}

// The first difference of the table's narrow widened rows for T from the plain loop's: the case's
// rows of n codes as check_widen_rows walks them, readable up to their end (or some codes past it,
// drawn; none where walked backwards), into a zeroed plane of rows n (layout 1: n + 5) apart whose
// 16 values from each row's start are writable, guarded on both sides: each row's n words are the
// plain loop's, every other value of the plane stays 0, and nothing past it is written.
template <class T>
std::string check_widen_narrow_rows(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr std::int16_t kStale = 0x5A5A;
  const u64 rows = std::max<u64>(k.rows, 1), n = k.n, base = k.layout == 1 ? 3 : 0;
  const u64 row_len = n + (k.layout == 1 ? 3 : 0), pitch = n + (k.layout == 1 ? 5 : 0);
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::int32_t zp = k.held ? (rng() % 2 ? lo : hi) : lo - 100 + static_cast<std::int32_t>(rng() % 456);
  const u64 extra = k.layout == 0 && rng() % 2 ? rng() % 24 : 0;
  std::vector<T> codes(base + (rows - 1) * row_len + n + extra);
  for (T& v : codes) v = static_cast<T>(rng());
  const auto row_at = [&](u64 r) { return base + (k.layout == 1 ? rows - 1 - r : r) * row_len; };
  const std::int64_t row_step = k.layout == 1 ? -static_cast<std::int64_t>(row_len) : static_cast<std::int64_t>(row_len);
  const u64 readable = k.layout == 1 ? 0 : codes.size() - row_at(0);
  const u64 plane = (rows - 1) * pitch + std::max<u64>(n, 16);
  std::vector<std::int16_t> got(kGuard + plane + kGuard, kStale);
  std::fill(got.begin() + kGuard, got.begin() + static_cast<std::ptrdiff_t>(kGuard + plane), std::int16_t{0});
  std::vector<std::int16_t> want = got;
  for (u64 r = 0; r < rows; ++r)
    for (u64 i = 0; i < n; ++i)
      want[kGuard + r * pitch + i] = static_cast<std::int16_t>(std::int32_t{codes[row_at(r) + i]} - zp);
  table.widen_narrow_rows<T>()(codes.data() + row_at(0), row_step, zp, got.data() + kGuard, pitch, rows, n, readable);
  const std::string found = first_difference(got, want, kGuard, rows, pitch, n,
                                             std::string(std::is_signed_v<T> ? "i8" : "u8") + " zero point " +
                                                 std::to_string(zp) + " readable " + std::to_string(readable) + " word");
  return found.empty() ? "" : found + " " + k.text();
}

// The first difference of the table's code sum for T from the plain loop's, over the case's rows of
// n codes end to end (as a plane whose rows have no gap is summed) in a buffer of exactly their bytes
// from offset 0 or 3 (layout 1), zero points of T's codes and past them.
template <class T>
std::string check_code_sum(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  const u64 count = std::max<u64>(k.rows, 1) * k.n, base = k.layout == 1 ? 3 : 0;
  const std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const std::int32_t zp = k.held ? (rng() % 2 ? lo : hi) : lo - 100 + static_cast<std::int32_t>(rng() % 456);
  std::vector<T> codes(base + count);
  // A fourth of the codes at one of T's ends.
  const T run = static_cast<T>(rng() % 2 ? lo : hi);
  for (T& v : codes) v = rng() % 4 ? static_cast<T>(rng()) : run;
  std::uint32_t want = 0;
  for (u64 i = 0; i < count; ++i) want += static_cast<std::uint32_t>(std::int32_t{codes[base + i]} - zp);
  const std::int32_t got = table.code_sum<T>()(codes.data() + base, zp, count);
  if (static_cast<std::uint32_t>(got) == want) return "";
  return std::string(std::is_signed_v<T> ? "i8" : "u8") + " code sum of " + std::to_string(count) +
         " codes, zero point " + std::to_string(zp) + ": " + std::to_string(got) + " where the plain loop has " +
         std::to_string(static_cast<std::int32_t>(want)) + " " + k.text();
}

// The first difference of the table's closed rows from the plain loop's: the case's rows of n sums
// pitch apart (a gap of 1 to 3 past n, layout 1: 7 to 15) with the 8 values of slack past them, in
// place, guarded on both sides: the rows lie side by side from the start, and nothing past the
// slack is written (what lies between the rows' new end and it is scratch).
inline std::string check_close_rows(const Members& table, const RowCase& k) {
  std::mt19937 rng(k.seed);
  constexpr u64 kGuard = 40;
  constexpr std::int32_t kStale = 0x5A5A5A5A;
  const u64 rows = std::max<u64>(k.rows, 1), n = k.n;
  const u64 pitch = n + (k.layout == 1 ? 7 + rng() % 9 : 1 + rng() % 3);
  std::vector<std::int32_t> got(kGuard + rows * pitch + 8 + kGuard, kStale);
  for (u64 i = 0; i < rows * pitch + 8; ++i) got[kGuard + i] = static_cast<std::int32_t>(rng());
  std::vector<std::int32_t> want = got;
  for (u64 r = 0; r < rows; ++r)
    for (u64 i = 0; i < n; ++i) want[kGuard + r * n + i] = got[kGuard + r * pitch + i];
  table.close_rows(got.data() + kGuard, rows, pitch, n);
  for (u64 i = kGuard + rows * n; i < kGuard + rows * pitch + 8; ++i) want[i] = got[i];  // scratch
  const std::string found = first_difference(got, want, kGuard, 1, rows * n, rows * n, "pitch " + std::to_string(pitch) + " value");
  return found.empty() ? "" : found + " " + k.text();
}

// The windows the cases take: one tap to 25, dense 3 x 3 ones (their own routes, the columns past
// their blocks the others') and dilated ones.
inline constexpr std::pair<u64, u64> kWindows[] = {{1, 1}, {1, 2}, {1, 3}, {3, 1}, {3, 3}, {2, 2}, {5, 5}};

}  // namespace npu_alu::depthwise_rows_cases
