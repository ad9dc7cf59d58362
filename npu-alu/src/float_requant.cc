#include "npu_alu/float_requant.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_alu/fixed_point.h"

namespace npu_alu {

namespace {

constexpr std::int64_t kExactFloat = std::int64_t{1} << 24;
constexpr double kUnbounded = 1e30;

// One side's fixed-point code in closed form: multiply_by_quantized_multiplier's two roundings
// (the high product's, halves up, then the division's by 2^r, halves away from zero) make one
// floor, code(y) = offset + floor((y · m + k) / 2^bits) for y = x + bias, with k one unit of the
// high product lower for y < 0 (where that product is negative, or zero with the same code), held
// at [lowest, highest]. The same sum the lanes' right-shift form computes.
struct Line {
  __int128 m = 0, k = 0;
  int bits = 31;
  std::int32_t bias = 0, offset = 0, lowest = 0, highest = 0;
  std::int64_t unheld(std::int64_t x) const {
    const __int128 v = (static_cast<__int128>(x + bias) * m + k) >> bits;  // a floor: >> of a signed value
    return std::clamp<__int128>(v + offset, INT32_MIN, INT32_MAX);
  }
  std::int32_t operator()(std::int64_t x) const {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(unheld(x), lowest, highest));
  }
};

// The side's line; false where the closed form does not hold (a left shift that could saturate).
bool line_of(std::int32_t multiplier, std::int8_t shift, bool below, std::int64_t y_lo, std::int64_t y_hi,
             Line& line) {
  if (shift >= 0) {
    // x · 2^left exact in i32, then one rounding of the high product.
    const std::int64_t reach = std::max(-y_lo, y_hi);
    if (reach >= (std::int64_t{1} << (31 - shift))) return false;
    line.m = static_cast<__int128>(multiplier) << shift;
    line.k = __int128{1} << 30;
    line.bits = 31;
    return true;
  }
  const int r = -shift;
  line.m = multiplier;
  line.k = (__int128{1} << 30) + (__int128{1} << (30 + r)) - (below ? (__int128{1} << 31) : 0);
  line.bits = 31 + r;
  return true;
}

// One run [lo, hi] of sums on one side of the rounding's sign split: the points to check (both
// ends and both sides of every step of the code) with their codes, and the offsets the float
// line allows there, [low, high).
struct Part {
  std::vector<std::int64_t> points;
  std::vector<std::int32_t> codes;
  double low = -kUnbounded, high = kUnbounded;
};

// The offsets a line of `slope` allows at the part's points: a code strictly inside the bounds
// needs the value in [c - 1/2, c + 1/2).
bool offset_bounds(double slope, std::int32_t lowest, std::int32_t highest, Part& part) {
  part.low = -kUnbounded, part.high = kUnbounded;
  for (std::size_t i = 0; i < part.points.size(); ++i) {
    const std::int32_t c = part.codes[i];
    const double at = static_cast<double>(part.points[i]) * slope;
    if (c > lowest) part.low = std::max(part.low, c - 0.5 - at);
    if (c < highest) part.high = std::min(part.high, c + 0.5 - at);
  }
  return part.low < part.high;
}

bool part_of(const Line& line, double slope, std::int64_t lo, std::int64_t hi, Part& part) {
  const std::int32_t first = line(lo), last = line(hi);
  part.points.reserve(2 * static_cast<std::size_t>(last - first) + 2);
  part.codes.reserve(part.points.capacity());
  part.points = {lo, hi};
  part.codes = {first, last};
  if (first != last) {
    if (line.m <= 0) return false;
    // The least y of each code c: y · m + k >= (c - offset) · 2^bits, i.e. y = ceil(a / m) for
    // a = (c - offset) · 2^bits - k, kept as a = y · m - e (0 <= e < m) from code to code.
    const __int128 d = __int128{1} << line.bits, m = line.m;
    const __int128 q = d / m, rem = d % m;
    const std::int32_t c0 = std::max(first + 1, line.lowest + 1);
    __int128 a = (static_cast<__int128>(c0) - line.offset) * d - line.k;
    __int128 y = a >= 0 ? (a + m - 1) / m : -((-a) / m);
    __int128 e = y * m - a;
    std::int64_t last_step = lo;  // no step lies at lo
    for (std::int32_t c = c0; c <= last; ++c) {
      const std::int64_t t = static_cast<std::int64_t>(y) - line.bias;
      // Codes a steep line skips share their step.
      if (t != last_step) {
        if (t <= lo || t > hi) return false;  // the code's steps must lie inside the run
        const auto held = [&](__int128 v) {
          return static_cast<std::int32_t>(std::clamp<__int128>(v, line.lowest, line.highest));
        };
        // At y the sum is (c - offset) · 2^bits + e, one sum lower e - m below it.
        part.points.push_back(t - 1);
        part.points.push_back(t);
        part.codes.push_back(held(c + ((e - m) >> line.bits)));
        part.codes.push_back(held(c + (e >> line.bits)));
      }
      last_step = t;
      y += q, e -= rem;
      if (e < 0) e += m, ++y;
    }
  }
  return offset_bounds(slope, line.lowest, line.highest, part);
}

// The float offset in the middle of [low, high), where one side may be unbounded.
float middle(double low, double high, double fallback) {
  const bool has_low = low > -kUnbounded, has_high = high < kUnbounded;
  const double mid = has_low && has_high ? (low + high) / 2 : has_low ? low + 0.5 : has_high ? high - 0.5 : fallback;
  return static_cast<float>(mid);
}

// The float form gives each point's code.
bool agrees(std::int32_t lowest, std::int32_t highest, const FloatRequantChannel& ch,
            const std::vector<std::int64_t>& points, const std::vector<std::int32_t>& codes) {
  if (!std::isfinite(ch.offset) || !std::isfinite(ch.offset_below)) return false;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (float_requantized(ch, static_cast<std::int32_t>(points[i]), lowest, highest) != codes[i]) return false;
  return true;
}

}  // namespace

#if defined(__x86_64__)
// The lanes' own two instructions on one value (0x80000000 past i32, as the lanes give): the
// proofs' many checks without two library calls each.
__attribute__((target("fma"))) std::int32_t fused_code(float x, float scale, float offset) {
  return _mm_cvtss_si32(_mm_fmadd_ss(_mm_set_ss(x), _mm_set_ss(scale), _mm_set_ss(offset)));
}
const bool kFusedCode = __builtin_cpu_supports("fma");
#endif

std::int32_t float_requantized(const FloatRequantChannel& ch, std::int32_t x, std::int32_t lowest,
                               std::int32_t highest) {
  // What the lanes give: the offset picked by x's side of the split, one fused product-sum, the
  // conversion's rounding to nearest (halves to even).
  const float offset = x < ch.split ? ch.offset_below : ch.offset;
#if defined(__x86_64__)
  if (kFusedCode) return std::clamp(fused_code(static_cast<float>(x), ch.scale, offset), lowest, highest);
#endif
  const float v = std::fma(static_cast<float>(x), ch.scale, offset);
  const float r = std::nearbyint(v);
  if (!(std::fabs(r) < 2147483648.0f)) return lowest;  // the lanes' 0x80000000; proofs never reach it
  return std::clamp(static_cast<std::int32_t>(r), lowest, highest);
}

std::pair<std::int64_t, std::int64_t> dot_range(const std::int32_t* w, std::uint64_t n, std::int32_t d_lo,
                                                std::int32_t d_hi) {
  std::int64_t lo = 0, hi = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::int64_t a = std::int64_t{w[k]} * d_lo, b = std::int64_t{w[k]} * d_hi;
    lo += std::min(a, b);
    hi += std::max(a, b);
  }
  return {lo, hi};
}

bool float_requant_channel(std::int32_t multiplier, std::int8_t shift, std::int32_t output_offset, std::int32_t bias,
                           std::int32_t lowest, std::int32_t highest, std::int64_t lo, std::int64_t hi,
                           FloatRequantChannel& out, int scale_steps) {
  if (multiplier < 0 || shift > 30 || shift < -31 || lo > hi || lowest > highest) return false;
  if (lo < -kExactFloat || hi > kExactFloat) return false;
  const double slope = std::ldexp(static_cast<double>(multiplier), shift - 31);
  // A value the lanes convert must stay inside i32.
  const double intercept = static_cast<double>(bias) * slope + output_offset;
  if (std::fabs(slope * static_cast<double>(lo) + intercept) > 1e9 ||
      std::fabs(slope * static_cast<double>(hi) + intercept) > 1e9)
    return false;
  FloatRequantChannel ch;
  ch.scale = static_cast<float>(slope);
  if (!(ch.scale >= 0.0f) || !std::isfinite(ch.scale)) return false;
  // The rounding division takes halves away from zero, so negative sums follow a line one unit
  // of the high product lower: each side of x + bias = 0 gets its own offset.
  const std::int64_t split = std::clamp<std::int64_t>(-std::int64_t{bias}, lo, hi + 1);
  ch.split = static_cast<std::int32_t>(std::clamp<std::int64_t>(-std::int64_t{bias}, INT32_MIN, INT32_MAX));
  Part below, above;
  const bool has_below = split > lo, has_above = split <= hi;
  const auto side = [&](bool is_below, std::int64_t from, std::int64_t to, Part& part) {
    Line line;
    line.bias = bias, line.offset = output_offset, line.lowest = lowest, line.highest = highest;
    return line_of(multiplier, shift, is_below, from + bias, to + bias, line) && part_of(line, slope, from, to, part);
  };
  if (has_below && !side(true, lo, split - 1, below)) return false;
  if (has_above && !side(false, split, hi, above)) return false;
  std::vector<std::int64_t> points = below.points;
  points.insert(points.end(), above.points.begin(), above.points.end());
  std::vector<std::int32_t> codes = below.codes;
  codes.insert(codes.end(), above.codes.begin(), above.codes.end());
  // One offset where both sides allow it: the lanes then pick none.
  const auto offsets_agree = [&] {
    const double low = std::max(below.low, above.low), high = std::min(below.high, above.high);
    if (low < high) {
      ch.offset = ch.offset_below = middle(low, high, intercept);
      ch.one_offset = true;
      if (agrees(lowest, highest, ch, points, codes)) return true;
    }
    ch.one_offset = false;
    ch.offset = middle(above.low, above.high, intercept);
    ch.offset_below = middle(below.low, below.high, intercept);
    return agrees(lowest, highest, ch, points, codes);
  };
  if (offsets_agree()) {
    out = ch;
    return true;
  }
  // The nearest float scale's product drifts from the line by up to half its last bit times the
  // sum, which a step close to the line cannot take; a scale a few bits away, with the offsets
  // its own line allows, may agree at every point.
  const float nearest = ch.scale;
  for (int k = 1; k <= scale_steps; ++k)
    for (const float toward : {kUnbounded, 0.0}) {
      float scale = nearest;
      for (int i = 0; i < k; ++i) scale = std::nextafter(scale, static_cast<float>(toward));
      if (!(scale >= 0.0f) || !std::isfinite(scale)) continue;
      ch.scale = scale;
      const double sl = scale;
      if ((has_below && !offset_bounds(sl, lowest, highest, below)) || (has_above && !offset_bounds(sl, lowest, highest, above)))
        continue;
      if (offsets_agree()) {
        out = ch;
        return true;
      }
    }
  return false;
}

}  // namespace npu_alu
