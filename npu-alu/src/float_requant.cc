#include "npu_alu/float_requant.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "npu_alu/fixed_point.h"

namespace npu_alu {

namespace {

constexpr std::int64_t kExactFloat = std::int64_t{1} << 24;
constexpr double kUnbounded = 1e30;

struct Reference {
  std::int32_t multiplier, output_offset, bias, lowest, highest;
  std::int8_t shift;
  std::int32_t operator()(std::int64_t x) const {
    const std::int64_t v = std::int64_t{output_offset} +
                           multiply_by_quantized_multiplier(static_cast<std::int32_t>(x + bias), multiplier, shift);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lowest, highest));
  }
};

// One run [lo, hi] of sums on one side of the rounding's sign split: the points to check (both
// ends and both sides of every step of ref) with their codes ref(x), kept so that no check
// computes one twice, and the offsets the line allows there, [low, high).
struct Part {
  std::vector<std::int64_t> points;
  std::vector<std::int32_t> codes;
  double low = -kUnbounded, high = kUnbounded;
};

bool part_of(const Reference& ref, double slope, double intercept, std::int64_t lo, std::int64_t hi, Part& part) {
  const std::int32_t first = ref(lo), last = ref(hi);
  part.points = {lo, hi};
  part.codes = {first, last};
  if (first != last) {
    if (!(slope > 0)) return false;
    // The last two codes computed: each search ends on the two sums its check reads, so that a
    // step costs two evaluations of ref where the guess is right.
    std::int64_t memo_x[2] = {lo, hi};
    std::int32_t memo_code[2] = {first, last};
    int oldest = 0;
    const auto code_at = [&](std::int64_t x) {
      if (x == memo_x[0]) return memo_code[0];
      if (x == memo_x[1]) return memo_code[1];
      const std::int32_t code = ref(x);
      memo_x[oldest] = x, memo_code[oldest] = code, oldest ^= 1;
      return code;
    };
    std::int64_t last_step = lo;  // no step lies at lo
    for (std::int32_t c = first + 1; c <= last; ++c) {
      // The first guess from the line ref follows, c - 1/2 = x · slope + intercept.
      const double guess = (c - 0.5 - intercept) / slope;
      // Held in the run before the conversion: a tiny slope puts the guess past int64.
      std::int64_t t = static_cast<std::int64_t>(
          std::clamp(std::ceil(guess), static_cast<double>(lo + 1), static_cast<double>(hi)));
      // ref stays within a few sums of its line; one far from it is not taken.
      for (int k = 0; k < 64 && t > lo + 1 && code_at(t - 1) >= c; ++k) --t;
      for (int k = 0; k < 64 && t < hi && code_at(t) < c; ++k) ++t;
      const std::int32_t code = code_at(t), before = code_at(t - 1);
      if (code < c || before >= c) return false;
      // Codes a steep line skips share their step.
      if (t != last_step) {
        part.points.insert(part.points.end(), {t - 1, t});
        part.codes.insert(part.codes.end(), {before, code});
      }
      last_step = t;
    }
  }
  // A code strictly inside the bounds needs the value in [c - 1/2, c + 1/2).
  for (std::size_t i = 0; i < part.points.size(); ++i) {
    const std::int32_t c = part.codes[i];
    const double at = static_cast<double>(part.points[i]) * slope;
    if (c > ref.lowest) part.low = std::max(part.low, c - 0.5 - at);
    if (c < ref.highest) part.high = std::min(part.high, c + 0.5 - at);
  }
  return part.low < part.high;
}

// The float offset in the middle of [low, high), where one side may be unbounded.
float middle(double low, double high, double fallback) {
  const bool has_low = low > -kUnbounded, has_high = high < kUnbounded;
  const double mid = has_low && has_high ? (low + high) / 2 : has_low ? low + 0.5 : has_high ? high - 0.5 : fallback;
  return static_cast<float>(mid);
}

// The float form gives each point's code.
bool agrees(const Reference& ref, const FloatRequantChannel& ch, const std::vector<std::int64_t>& points,
            const std::vector<std::int32_t>& codes) {
  if (!std::isfinite(ch.offset) || !std::isfinite(ch.offset_below)) return false;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (float_requantized(ch, static_cast<std::int32_t>(points[i]), ref.lowest, ref.highest) != codes[i]) return false;
  return true;
}

}  // namespace

std::int32_t float_requantized(const FloatRequantChannel& ch, std::int32_t x, std::int32_t lowest,
                               std::int32_t highest) {
  // What the lanes give: the offset picked by x's side of the split, one fused product-sum, the
  // conversion's rounding to nearest (halves to even).
  const float offset = x < ch.split ? ch.offset_below : ch.offset;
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
                           FloatRequantChannel& out) {
  if (multiplier < 0 || shift > 30 || shift < -31 || lo > hi || lowest > highest) return false;
  if (lo < -kExactFloat || hi > kExactFloat) return false;
  const Reference ref{multiplier, output_offset, bias, lowest, highest, shift};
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
  if (has_below && !part_of(ref, slope, intercept, lo, split - 1, below)) return false;
  if (has_above && !part_of(ref, slope, intercept, split, hi, above)) return false;
  std::vector<std::int64_t> points = below.points;
  points.insert(points.end(), above.points.begin(), above.points.end());
  std::vector<std::int32_t> codes = below.codes;
  codes.insert(codes.end(), above.codes.begin(), above.codes.end());
  // One offset where both sides allow it: the lanes then pick none.
  const double low = std::max(below.low, above.low), high = std::min(below.high, above.high);
  if (low < high) {
    ch.offset = ch.offset_below = middle(low, high, intercept);
    ch.one_offset = true;
    if (agrees(ref, ch, points, codes)) {
      out = ch;
      return true;
    }
  }
  ch.one_offset = false;
  ch.offset = middle(above.low, above.high, intercept);
  ch.offset_below = middle(below.low, below.high, intercept);
  if (!agrees(ref, ch, points, codes)) return false;
  out = ch;
  return true;
}

}  // namespace npu_alu
