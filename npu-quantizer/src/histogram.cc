// Histogram construction, merging and downsampling, and the entropy, percentile and error searches.
#include "npu_quantizer/histogram.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "npu_alu/quantize.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"

namespace npu_quantizer {
namespace {

constexpr double kLn2 = 0.6931471805599453;

// Non-negative float to unsigned: truncates, NaN and negatives give 0, too large saturates.
std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t bin_index(double magnitude, double width, std::size_t side_len) {
  return std::min<std::uint64_t>(to_u64(magnitude / width), side_len - 1);
}

std::uint64_t sum_of(const std::vector<std::uint64_t>& v) {
  std::uint64_t s = 0;
  for (std::uint64_t c : v) s = npu_utils::nd_checked::add(s, c);
  return s;
}

// Adds `from` into `into` bin by bin over the shorter length of the side.
void add_side(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& from) {
  const std::size_t n = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < n; ++i) into[i] = npu_utils::nd_checked::add(into[i], from[i]);
}

// Groups of c consecutive bins from bin 0 outward, the last group possibly shorter.
std::vector<std::uint64_t> grouped(const std::vector<std::uint64_t>& side, std::uint64_t c) {
  std::vector<std::uint64_t> out((side.size() + c - 1) / c, 0);
  for (std::size_t i = 0; i < side.size(); ++i) out[i / c] = npu_utils::nd_checked::add(out[i / c], side[i]);
  return out;
}

// Both sides at once on the pool: they are independent.
void for_both_sides(const std::function<void(bool negative)>& f) {
  npu_utils::parallel::parallel_for(2, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i == 0);
  });
}

// The candidate enumeration shared by the entropy and error searches: for every nn of
// [nn_begin, nn_end), every np of np_range(nn), scored by score(nn, np, scratch). Each nn is one
// task whose best candidate is kept; the per-nn winners are then combined in nn order, which gives
// the same choice as one sequential pass whatever the number of workers.
template <class Scratch, class NpRange, class Score>
std::optional<Candidate> search(std::uint64_t nn_begin, std::uint64_t nn_end, NpRange np_range, Score score) {
  if (nn_end <= nn_begin) return std::nullopt;
  const std::uint64_t count = nn_end - nn_begin;
  std::vector<std::optional<Candidate>> best(count);
  npu_utils::parallel::parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
    Scratch scratch;
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t nn = nn_begin + k;
      auto [np_begin, np_end] = np_range(nn);
      std::optional<Candidate> local;
      for (std::uint64_t np = np_begin; np < np_end; ++np) {
        Candidate c{nn, np, score(nn, np, scratch)};
        if (!local || better_candidate(*local, c)) local = c;
      }
      best[k] = local;
    }
  });
  std::optional<Candidate> chosen;
  for (const auto& c : best) {
    if (c && (!chosen || better_candidate(*chosen, *c))) chosen = c;
  }
  return chosen;
}

[[noreturn]] void no_candidate(const Histogram& h, unsigned levels) {
  throw npu::Error("the histogram has too few bins for a range of " + std::to_string(levels) +
                   " levels: " + std::to_string(h.neg_hist.size()) + " negative and " +
                   std::to_string(h.pos_hist.size()) + " positive bins");
}

// The entropy quantization of one side's kept bins (counts[0..kept)) with m levels.
void quantized_distribution(const std::uint64_t* counts, std::uint64_t kept, std::uint64_t m, double h,
                            double* out) {
  std::uint64_t i = 0;
  while (i < kept) {
    const std::uint64_t level = std::min<std::uint64_t>(to_u64(std::round(double(i) / h)), m - 1);
    std::uint64_t end = i + 1;
    while (end < kept && std::min<std::uint64_t>(to_u64(std::round(double(end) / h)), m - 1) == level) ++end;
    std::uint64_t sum = 0, nonzero = 0;
    for (std::uint64_t j = i; j < end; ++j) {
      sum += counts[j];
      nonzero += counts[j] != 0;
    }
    const double value = nonzero == 0 ? 0.0 : double(sum) / double(nonzero);
    for (std::uint64_t j = i; j < end; ++j) out[j] = counts[j] != 0 ? value : 0.0;
    i = end;
  }
}

// The kept bins of one side as the reference distribution: the last kept bin takes every count
// beyond it.
void reference_distribution(const std::uint64_t* counts, const std::uint64_t* suffix, std::uint64_t kept,
                            double* out) {
  for (std::uint64_t i = 0; i + 1 < kept; ++i) out[i] = double(counts[i]);
  if (kept > 0) out[kept - 1] = double(suffix[kept - 1]);
}

std::vector<std::uint64_t> suffix_sums(const std::vector<std::uint64_t>& side) {
  std::vector<std::uint64_t> s(side.size(), 0);
  std::uint64_t acc = 0;
  for (std::size_t i = side.size(); i-- > 0;) {
    acc = npu_utils::nd_checked::add(acc, side[i]);
    s[i] = acc;
  }
  return s;
}

}  // namespace

bool better_candidate(const Candidate& earlier, const Candidate& later) {
  const bool nan_e = std::isnan(earlier.score), nan_l = std::isnan(later.score);
  if (nan_e != nan_l) return nan_e;
  if (!nan_e && earlier.score != later.score) return later.score < earlier.score;
  return later.nn + later.np >= earlier.nn + earlier.np;
}

void smooth_distribution(std::vector<double>& d) {
  const std::size_t len = d.size();
  if (len == 0) return;
  std::size_t zeros = 0;
  double sum = 0.0;
  for (double v : d) {
    zeros += v == 0.0;
    sum += v;
  }
  for (double& v : d) v /= sum;
  const double eps = double(zeros) * 1e-8 / double(len - zeros);
  for (double& v : d) v = v == 0.0 ? 1e-8 : v - eps;
}

Histogram Histogram::create(std::uint64_t bins, std::span<const double> values, double min, double max) {
  const double lo = std::isnan(min) ? 0.0 : std::min(min, 0.0);
  const double hi = std::isnan(max) ? 0.0 : std::max(max, 0.0);
  if (lo == 0.0 && hi == 0.0) throw npu::Error("all the collected values are 0");
  Histogram h;
  h.width = (hi - lo) / double(bins);
  std::uint64_t nneg = std::max<std::uint64_t>(to_u64(std::fabs(std::round(lo / h.width))), 1);
  std::uint64_t npos = std::max<std::uint64_t>(bins > nneg ? bins - nneg : 0, 1);
  if (std::fabs(lo) > double(nneg) * h.width) ++nneg;
  if (hi > double(npos) * h.width) ++npos;
  h.neg_hist.assign(nneg, 0);
  h.pos_hist.assign(npos, 0);
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    if (v == 0.0) {
      ++h.zero_bin;
    } else if (v > 0.0) {
      ++h.pos_hist[bin_index(v, h.width, npos)];
    } else {
      ++h.neg_hist[bin_index(-v, h.width, nneg)];
    }
  }
  return h;
}

void Histogram::merge(std::span<const double> values, double min, double max) {
  // Coarsen first when the widened histogram at this width would be unbounded (a far outlier
  // against a fine width): the factor is found on sizes alone, so a refusal changes nothing.
  // Grouping by more bins than a side holds leaves one bin, so the group size stops growing there
  // while the width keeps doubling.
  const std::uint64_t longest = std::max(neg_hist.size(), pos_hist.size());
  std::uint64_t group = 1;
  double w = width;
  double n = double(neg_hist.size()), p = double(pos_hist.size());
  auto needed = [&] {
    const double lo_e = -n * w, hi_e = p * w;
    return n + p + std::ceil(std::max(lo_e - min, 0.0) / w) + std::ceil(std::max(max - hi_e, 0.0) / w);
  };
  while (!(needed() <= double(kMaxMergeBins))) {
    if (!std::isfinite(w * 2.0)) {
      throw npu::Error("the values reach too far beyond the histogram's range to be binned");
    }
    n = std::ceil(n / 2.0);
    p = std::ceil(p / 2.0);
    w *= 2.0;
    if (group < longest) group *= 2;
  }
  if (w != width) {
    neg_hist = grouped(neg_hist, group);
    pos_hist = grouped(pos_hist, group);
    width = w;
  }
  w = width;
  const std::uint64_t nn = neg_hist.size(), np = pos_hist.size();
  const double lo_e = -double(nn) * w, hi_e = double(np) * w;
  if (min < lo_e || max > hi_e) {
    const std::uint64_t en = to_u64(std::ceil(std::max(lo_e - min, 0.0) / w));
    const std::uint64_t ep = to_u64(std::ceil(std::max(max - hi_e, 0.0) / w));
    Histogram grown = create(sat_add(sat_add(nn + np, en), ep), values, lo_e - double(en) * w,
                             hi_e + double(ep) * w);
    for_both_sides([&](bool neg) { neg ? add_side(grown.neg_hist, neg_hist) : add_side(grown.pos_hist, pos_hist); });
    grown.zero_bin = npu_utils::nd_checked::add(grown.zero_bin, zero_bin);
    *this = std::move(grown);
  } else {
    Histogram batch = create(nn + np, values, lo_e, hi_e);
    for_both_sides([&](bool neg) { neg ? add_side(neg_hist, batch.neg_hist) : add_side(pos_hist, batch.pos_hist); });
    zero_bin = npu_utils::nd_checked::add(zero_bin, batch.zero_bin);
  }
}

void Histogram::downsample(std::uint64_t limit) {
  std::uint64_t n = neg_hist.size(), p = pos_hist.size();
  if (n + p <= limit) return;
  if (limit < 2) throw npu::Panic("assertion failed: limit >= 2");
  std::uint64_t c = 1;
  while (n + p > limit) {
    n = (n + 1) / 2;
    p = (p + 1) / 2;
    c *= 2;
  }
  for_both_sides([&](bool neg) {
    auto& side = neg ? neg_hist : pos_hist;
    side = grouped(side, c);
  });
  width *= double(c);
}

Range Histogram::entropy_range(bool symmetric) const {
  const unsigned q_levels = symmetric ? 128 : 256;
  std::vector<std::uint64_t> neg = neg_hist, pos = pos_hist;
  auto trivial = [](const std::vector<std::uint64_t>& s) { return s.size() == 1 && s[0] == 0; };
  if (!neg.empty() && !pos.empty()) {
    if (!trivial(neg) && !trivial(pos)) {
      const std::uint64_t half = zero_bin / 2;
      pos[0] = npu_utils::nd_checked::add(pos[0], half);
      neg[0] = npu_utils::nd_checked::add(neg[0], half);
    } else if (trivial(neg) && pos.size() >= 2) {
      pos[0] = pos[1];
    }
  }
  auto effective = [](const std::vector<std::uint64_t>& s) -> std::uint64_t {
    return s.size() == 1 ? (s[0] != 0 ? 1 : 0) : s.size();
  };
  const std::uint64_t neff = effective(neg), peff = effective(pos);
  const std::vector<std::uint64_t> nsuf = suffix_sums(neg), psuf = suffix_sums(pos);
  const std::uint64_t Q = q_levels;

  struct Scratch {
    std::vector<double> p, q;
  };
  auto score = [&](std::uint64_t nn, std::uint64_t np, Scratch& s) {
    const double h = double(nn + np) / double(Q);
    std::uint64_t mn = std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(std::round(double(nn) / h)), 1), Q);
    std::uint64_t mp = std::max<std::uint64_t>(Q - mn, 1);
    s.p.assign(nn + np, 0.0);
    s.q.assign(nn + np, 0.0);
    reference_distribution(neg.data(), nsuf.data(), nn, s.p.data());
    reference_distribution(pos.data(), psuf.data(), np, s.p.data() + nn);
    if (nn == 0) {
      s.p[0] += double(nsuf[0]);
    } else if (np == 0) {
      s.p[0] += double(psuf[0]);
    }
    quantized_distribution(neg.data(), nn, mn, h, s.q.data());
    quantized_distribution(pos.data(), np, mp, h, s.q.data() + nn);
    smooth_distribution(s.p);
    smooth_distribution(s.q);
    double divergence = 0.0;
    for (std::size_t i = 0; i < s.p.size(); ++i) {
      // Equal entries (empty bins on both sides) add exactly +0: their logarithm is skipped.
      if (s.p[i] != s.q[i]) divergence += s.p[i] * (std::log(s.p[i] / s.q[i]) / kLn2);
    }
    return divergence;
  };
  const std::uint64_t nn_begin = Q > pos.size() ? Q - pos.size() : 0;
  auto best = search<Scratch>(
      nn_begin, neff + 1,
      [&](std::uint64_t nn) { return std::pair<std::uint64_t, std::uint64_t>(Q > nn ? Q - nn : 0, peff + 1); },
      score);
  if (!best) no_candidate(*this, q_levels);
  return {-double(best->nn) * width, double(best->np) * width};
}

Range Histogram::percentile_range(double percentage) const {
  if (!(percentage >= 0.0 && percentage <= 100.0)) {
    throw npu::Error("`percentage` was not between 0 and 100: " + npu_utils::display_f64(percentage));
  }
  const double total = double(npu_utils::nd_checked::add(npu_utils::nd_checked::add(sum_of(neg_hist), sum_of(pos_hist)), zero_bin));
  const double tail = percentage / -100.0 + 1.0;
  const double half = 0.5 * tail;
  const double fneg = double(sum_of(neg_hist)) / total;
  const double fpos = double(sum_of(pos_hist)) / total;
  const double small = std::min(fneg, fpos);
  const bool small_is_neg = fneg == small;
  auto walk = [&](const std::vector<std::uint64_t>& side, double threshold) -> std::uint64_t {
    double acc = 0.0;
    for (std::size_t k = 0; k < side.size(); ++k) {
      acc += double(side[side.size() - 1 - k]) / total;
      if (acc >= threshold) return k;
    }
    return side.size();
  };
  const auto& small_side = small_is_neg ? neg_hist : pos_hist;
  const auto& large_side = small_is_neg ? pos_hist : neg_hist;
  const std::uint64_t small_clip = small == 0.0 ? small_side.size() : walk(small_side, std::min(small, half));
  const std::uint64_t large_clip = walk(large_side, small < half ? tail - small : half);
  const std::uint64_t neg_clip = small_is_neg ? small_clip : large_clip;
  const std::uint64_t pos_clip = small_is_neg ? large_clip : small_clip;
  return {-double(neg_hist.size() - neg_clip) * width, double(pos_hist.size() - pos_clip) * width};
}

Range Histogram::error_search_range(bool symmetric, double outlier_weight) const {
  const std::uint64_t Q = symmetric ? 128 : 256;
  const std::size_t bins = std::max(neg_hist.size(), pos_hist.size());
  std::vector<double> centre(bins);
  for (std::size_t k = 0; k < bins; ++k) centre[k] = (double(k) * width + double(k + 1) * width) * 0.5;
  const double total = double(npu_utils::nd_checked::add(npu_utils::nd_checked::add(sum_of(neg_hist), sum_of(pos_hist)), zero_bin));
  // Empty bins add exactly 0 to the error, so only the others are visited.
  std::vector<std::pair<double, double>> points;  // (value, count), negative bins first
  for (std::size_t k = 0; k < neg_hist.size(); ++k) {
    if (neg_hist[k] != 0) points.emplace_back(-centre[k], double(neg_hist[k]));
  }
  for (std::size_t k = 0; k < pos_hist.size(); ++k) {
    if (pos_hist[k] != 0) points.emplace_back(centre[k], double(pos_hist[k]));
  }
  struct Scratch {};
  auto score = [&](std::uint64_t nn, std::uint64_t np, Scratch&) {
    const double lo = -centre[nn], hi = centre[np];
    const double scale = hi != lo ? (hi - lo) / 255.0 : 2.220446049250313e-16;
    const double zd = -128.0 - std::round(lo / scale);
    const std::int32_t zp = std::isnan(zd) ? 0 : zd >= 2147483647.0 ? INT32_MAX : zd <= -2147483648.0 ? INT32_MIN
                                                                                              : std::int32_t(zd);
    double err = 0.0;
    for (const auto& [x, count] : points) {
      const double xq = npu_alu::dequantize_i8(npu_alu::quantize_i8(x, zp, scale), zp, scale);
      const double weight = lo <= x && x <= hi ? 1.0 : outlier_weight;
      const double d = x - xq;
      err += count * (weight * d * d);
    }
    return err / total;
  };
  const std::uint64_t nn_begin = Q > pos_hist.size() ? Q - pos_hist.size() : 0;
  auto best = search<Scratch>(
      nn_begin, neg_hist.size(),
      [&](std::uint64_t nn) {
        return std::pair<std::uint64_t, std::uint64_t>(Q > nn ? Q - nn : 0, pos_hist.size());
      },
      score);
  if (!best) no_candidate(*this, unsigned(Q));
  return {-double(best->nn) * width, double(best->np) * width};
}

void Histogram::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("Histogram")
      .field("neg_hist", neg_hist)
      .field("pos_hist", pos_hist)
      .field("zero_bin", zero_bin)
      .field("width", width)
      .finish();
}

}  // namespace npu_quantizer
