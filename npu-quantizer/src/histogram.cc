// Histogram construction, merging and downsampling, and the entropy, percentile and error searches.
#include "npu_quantizer/histogram.h"

#include "binning.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "npu_alu/quantize.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"

namespace npu_quantizer {
namespace {

using binning::bin_batch;
using binning::Geometry;
using binning::geometry_of;

constexpr double kLn2 = 0.6931471805599453;

// Non-negative float to unsigned: truncates, NaN and negatives give 0, too large saturates.
std::uint64_t to_u64(double v) { return npu_utils::saturating_cast<std::uint64_t>(v); }

// std::round of a double that is not negative, without the library call, for the loops over bins
// and candidates: below 2^52 the truncation and the fraction are exact, and from there on every double is
// whole.
inline double round_non_negative(double v) {
  if (!(v < 0x1p52)) return std::round(v);
  const double t = double(std::int64_t(v));
  // The step is selected rather than branched on: which side of a half the fraction lies on
  // follows the data.
  return t + (v - t >= 0.5 ? 1.0 : 0.0);
}


std::uint64_t sum_of(const std::vector<std::uint64_t>& v) {
  std::uint64_t s = 0;
  for (std::uint64_t c : v) s = npu_utils::fail_checked::add(s, c);
  return s;
}

// Adds `from` into `into` bin by bin over the shorter length of the side.
void add_side(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& from) {
  const std::size_t n = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < n; ++i) into[i] = npu_utils::fail_checked::add(into[i], from[i]);
}

// Groups of c consecutive bins from bin 0 outward, the last group possibly shorter.
std::vector<std::uint64_t> grouped(const std::vector<std::uint64_t>& side, std::uint64_t c) {
  std::vector<std::uint64_t> out((side.size() + c - 1) / c, 0);
  for (std::size_t i = 0; i < side.size(); ++i) out[i / c] = npu_utils::fail_checked::add(out[i / c], side[i]);
  return out;
}

// Both sides at once on the pool: they are independent.
void for_both_sides(const std::function<void(bool negative)>& f) {
  npu_utils::parallel::parallel_for(2, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i == 0);
  });
}

// The candidate enumeration shared by the entropy and error searches: for every nn of
// [nn_begin, nn_end), every np of np_range(nn), scored by score(nn, np, scratch). The candidates are
// cut into runs of consecutive np of one nn, each run a task keeping its best candidate; the run
// winners are then combined in enumeration order. better_candidate orders candidates strictly
// (score, then kept bins, then enumeration position), so this is the choice of one sequential pass
// whatever the number of workers. Runs rather than whole nn rows keep every worker busy when there
// are few nn (a quasi-symmetric histogram has at most three).
template <class Scratch, class NpRange, class Score>
std::optional<Candidate> search(std::uint64_t nn_begin, std::uint64_t nn_end, NpRange np_range, Score score) {
  constexpr std::uint64_t kRun = 64;
  struct Run {
    std::uint64_t nn, np_begin, np_end;
  };
  std::vector<Run> runs;
  for (std::uint64_t nn = nn_begin; nn < nn_end; ++nn) {
    auto [np_begin, np_end] = np_range(nn);
    for (std::uint64_t np = np_begin; np < np_end; np += std::min(kRun, np_end - np)) {
      runs.push_back({nn, np, np + std::min(kRun, np_end - np)});
    }
  }
  if (runs.empty()) return std::nullopt;
  std::vector<Candidate> best(runs.size());
  npu_utils::parallel::parallel_for(runs.size(), 1, [&](std::size_t b, std::size_t e) {
    Scratch scratch;
    for (std::size_t k = b; k < e; ++k) {
      const Run& r = runs[k];
      Candidate local{r.nn, r.np_begin, score(r.nn, r.np_begin, scratch)};
      for (std::uint64_t np = r.np_begin + 1; np < r.np_end; ++np) {
        const Candidate c{r.nn, np, score(r.nn, np, scratch)};
        if (better_candidate(local, c)) local = c;
      }
      best[k] = local;
    }
  });
  Candidate chosen = best[0];
  for (std::size_t k = 1; k < best.size(); ++k) {
    if (better_candidate(chosen, best[k])) chosen = best[k];
  }
  return chosen;
}

[[noreturn]] void no_candidate(const Histogram& h, unsigned levels) {
  throw npu::Error("the histogram has too few bins for a range of " + std::to_string(levels) +
                   " levels: " + std::to_string(h.neg_hist.size()) + " negative and " +
                   std::to_string(h.pos_hist.size()) + " positive bins");
}

std::vector<std::uint64_t> suffix_sums(const std::vector<std::uint64_t>& side) {
  std::vector<std::uint64_t> s(side.size(), 0);
  std::uint64_t acc = 0;
  for (std::size_t i = side.size(); i-- > 0;) {
    acc = npu_utils::fail_checked::add(acc, side[i]);
    s[i] = acc;
  }
  return s;
}

// One side of the entropy search with the sums that let a candidate visit only its non-empty bins:
// an empty bin has 0 in both distributions, so it becomes 1e-8 in both and adds exactly +0 to the
// divergence; it only counts as a zero entry of the smoothing.
struct EntropySide {
  std::vector<std::uint64_t> counts;   // the working copy (zero bin share or bin 1 applied)
  std::vector<std::uint64_t> suffix;   // counts[i] + ... + counts[last]
  std::vector<std::uint64_t> prefix;   // counts[0] + ... + counts[i - 1], one longer than counts
  std::vector<std::uint64_t> nonzero_before;  // non-empty bins among counts[0..i), one longer
  std::vector<std::uint64_t> nonzero;  // indices of the non-empty bins, ascending

  explicit EntropySide(std::vector<std::uint64_t> c) : counts(std::move(c)) {
    suffix = suffix_sums(counts);
    prefix.assign(counts.size() + 1, 0);
    nonzero_before.assign(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      prefix[i + 1] = npu_utils::fail_checked::add(prefix[i], counts[i]);
      nonzero_before[i + 1] = nonzero_before[i] + (counts[i] != 0);
      if (counts[i] != 0) nonzero.push_back(i);
    }
  }
};

// An entry of a candidate's distributions that may differ from 1e-8 in either: the reference
// value r and the quantized value d before smoothing.
struct EntropyEntry {
  double r, d;
};

// Appends the entries of one side's kept bins [0, kept) in order: its non-empty bins, its last kept
// bin (which holds every count beyond it) and, when `clip` is given, its bin 0 (which takes the other
// side's counts). Levels are contiguous runs of bins (the level is non-decreasing in i): level g < m - 1
// runs from starts[g] to starts[g + 1], the first bins of the levels (level_starts) as far as they lie
// within the kept bins, and the last level takes the rest. Returns the number of non-empty reference
// and quantized entries appended.
std::pair<std::uint64_t, std::uint64_t> entropy_entries(const EntropySide& side, std::uint64_t kept, std::uint64_t m,
                                                        const std::vector<std::uint64_t>& starts,
                                                        std::optional<std::uint64_t> clip,
                                                        std::vector<EntropyEntry>& out) {
  std::uint64_t nonzero_r = 0, nonzero_d = 0;
  if (kept == 0) return {0, 0};
  const std::uint64_t last = kept - 1;
  auto reference = [&](std::uint64_t i) {
    double r = i == last ? double(side.suffix[i]) : double(side.counts[i]);
    if (i == 0 && clip) r += double(*clip);
    return r;
  };
  auto emit = [&](std::uint64_t i, double d) {
    const double r = reference(i);
    nonzero_r += r != 0.0;
    nonzero_d += d != 0.0;
    out.push_back({r, d});
  };
  for (std::uint64_t a = 0, g = 0; a < kept; ++g) {
    const std::uint64_t e = g + 1 < m && g + 1 < starts.size() ? std::min(starts[g + 1], kept) : kept;
    const std::uint64_t sum = side.prefix[e] - side.prefix[a];
    const std::uint64_t count = side.nonzero_before[e] - side.nonzero_before[a];
    const double d = count == 0 ? 0.0 : double(sum) / double(count);
    if (a == 0 && clip && side.counts[0] == 0) emit(0, 0.0);
    for (std::uint64_t k = side.nonzero_before[a]; k < side.nonzero_before[e]; ++k) emit(side.nonzero[k], d);
    if (e == kept && side.counts[last] == 0 && !(last == 0 && clip)) emit(last, 0.0);
    a = e;
  }
  return {nonzero_r, nonzero_d};
}

struct EntropyScratch {
  std::vector<EntropyEntry> entries;
  std::vector<std::uint64_t> starts;  // the candidate's level boundaries
};

// The divergence of candidate (nn, np) as the plain loop over both distributions computes it: sums and zero counts of
// both distributions in entry order, then the smoothed terms in entry order. Only entries that can
// differ from 1e-8 are visited; the others are zero before smoothing, add nothing to the sums, and
// are equal in both distributions after it.
// `starts` holds the first bins of the levels for nn + np kept bins (level_starts), as far as they lie
// within max(nn, np) bins.
double entropy_score(const EntropySide& neg, const EntropySide& pos, std::uint64_t Q, std::uint64_t nn,
                     std::uint64_t np, const std::vector<std::uint64_t>& starts, EntropyScratch& s) {
  const double h = double(nn + np) / double(Q);
  const std::uint64_t mn = std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(round_non_negative(double(nn) / h)), 1), Q);
  const std::uint64_t mp = std::max<std::uint64_t>(Q - mn, 1);
  const std::uint64_t neg_all = neg.suffix.empty() ? 0 : neg.suffix[0];
  const std::uint64_t pos_all = pos.suffix.empty() ? 0 : pos.suffix[0];
  std::optional<std::uint64_t> neg_clip, pos_clip;
  if (nn == 0) {
    pos_clip = neg_all;
  } else if (np == 0) {
    neg_clip = pos_all;
  }
  s.entries.clear();
  auto [rn, dn] = entropy_entries(neg, nn, mn, starts, neg_clip, s.entries);
  auto [rp, dp] = entropy_entries(pos, np, mp, starts, pos_clip, s.entries);
  const std::uint64_t len = nn + np;
  const std::uint64_t zeros_r = len - rn - rp, zeros_d = len - dn - dp;
  double sum_r = 0.0, sum_d = 0.0;
  for (const EntropyEntry& e : s.entries) {
    sum_r += e.r;
    sum_d += e.d;
  }
  // A distribution summing to 0 divides into NaN everywhere: the score is NaN.
  if (sum_r == 0.0 || sum_d == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double eps_r = double(zeros_r) * 1e-8 / double(len - zeros_r);
  const double eps_d = double(zeros_d) * 1e-8 / double(len - zeros_d);
  double divergence = 0.0;
  double last_r = -1.0, last_d = -1.0, last_term = 0.0;
  for (const EntropyEntry& e : s.entries) {
    // Neighbouring bins of one level often repeat their counts: the term is the same.
    if (e.r == last_r && e.d == last_d) {
      divergence += last_term;
      continue;
    }
    const double p0 = e.r / sum_r, q0 = e.d / sum_d;
    const double p = p0 == 0.0 ? 1e-8 : p0 - eps_r;
    const double q = q0 == 0.0 ? 1e-8 : q0 - eps_d;
    // Equal entries add exactly +0: their logarithm is skipped.
    const double term = p != q ? p * (std::log(p / q) / kLn2) : 0.0;
    divergence += term;
    last_r = e.r, last_d = e.d, last_term = term;
  }
  return divergence;
}

// ---- The entropy search with bounds ----
//
// Scoring every candidate bin by bin costs O(kept bins) each, millions of times over a full
// histogram. Instead each candidate first gets an estimate of its score, assembled from prefix
// sums in O(1), with a bound on how far the score computed bin by bin can lie from it. Only the
// candidates whose estimate could still reach the smallest upper end among all candidates are
// then scored bin by bin (entropy_score), so the choice is the one of the full sequential pass:
// every candidate left out scores strictly more than some candidate that is scored.
//
// The estimate: with a = r / T and b = d / K (T the reference total, K the quantized total), a
// non-empty entry adds (a - er) ln((a - er) / (b - ed)); its expansion to first order in the
// smoothing shifts er and ed is a ln(a/b) - er (ln(a/b) + 1) + ed a/b, whose remainder is at most
// er^2/a + 2 er ed/b + 2 a ed^2/b^2 while a >= 4 er and b >= 4 ed. Within a level b is constant,
// so the sums over levels reduce to prefix sums over bins plus, per bins-per-level ratio (one per
// nn + np), prefix sums over levels. The last kept bin of a side and a bin 0 that takes the other
// side's counts are scored directly.

constexpr double kU = 0x1p-53;  // unit roundoff of a double

// Prefix sums over the bins of one side.
struct EntropyPrefix {
  std::vector<double> clc;                      // sum of c ln c over bins [0, i)
  std::vector<double> lc;                       // sum of ln c over the non-empty bins of [0, i)
  std::vector<double> inv;                      // sum of 1 / c over the non-empty bins of [0, i)
  std::vector<std::uint64_t> min_nonzero;       // smallest non-empty count of [0, i)

  explicit EntropyPrefix(const std::vector<std::uint64_t>& counts) {
    const std::size_t n = counts.size();
    clc.assign(n + 1, 0.0);
    lc.assign(n + 1, 0.0);
    inv.assign(n + 1, 0.0);
    min_nonzero.assign(n + 1, std::numeric_limits<std::uint64_t>::max());
    // Running sums in extended precision, so that each stored sum is off by one rounding only.
    long double s_clc = 0.0L, s_lc = 0.0L, s_inv = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      const long double c = static_cast<long double>(counts[i]);
      const bool nz = counts[i] != 0;
      s_clc += nz ? c * std::log(c) : 0.0L;
      s_lc += nz ? std::log(c) : 0.0L;
      s_inv += nz ? 1.0L / c : 0.0L;
      clc[i + 1] = static_cast<double>(s_clc);
      lc[i + 1] = static_cast<double>(s_lc);
      inv[i + 1] = static_cast<double>(s_inv);
      min_nonzero[i + 1] = nz ? std::min(min_nonzero[i], counts[i]) : min_nonzero[i];
    }
  }
};

// The first bin of every level for L kept bins on Q levels (bins per level h = L / Q), as far as
// the levels are complete within the first `bins` bins (the last entry opens the incomplete level).
// Each boundary depends on h and the one before alone, so the boundaries within fewer bins are the
// entries of these below that count: both sides of a diagonal share one list.
void level_starts(std::uint64_t L, std::uint64_t Q, std::uint64_t bins, std::vector<std::uint64_t>& start) {
  start.assign(1, 0);
  if (std::has_single_bit(Q) && L >= Q && L < (std::uint64_t{1} << 31)) {
    // Then h is exact and so is t = (2g + 1) L / 2Q, a multiple of 1 / 2Q: a bin i below t lies at
    // least 1 / 2L below the half in i / h, far more than that quotient's rounding, and i = t
    // rounds up. So level g + 1 starts at ceil(t), past the level before as h >= 1.
    const int shift = std::countr_zero(2 * Q);  // dividing by 2Q
    for (std::uint64_t g = 0;; ++g) {
      if (start.back() + 1 >= bins) break;
      const std::uint64_t e = ((2 * g + 1) * L + 2 * Q - 1) >> shift;
      if (e >= bins) break;
      start.push_back(e);
    }
    return;
  }
  const double h = double(L) / double(Q);
  auto level = [h](std::uint64_t i) { return to_u64(round_non_negative(double(i) / h)); };
  for (std::uint64_t g = 0;; ++g) {
    // Level g + 1 starts near t = (g + 0.5) h. An estimate well clear of t (by far more than the
    // roundings of t and of i / h) is settled as it is; otherwise with the rounding itself.
    const std::uint64_t a = start.back();
    if (a + 1 >= bins) break;
    const double t = (double(g) + 0.5) * h;
    const double up = std::ceil(t);
    std::uint64_t e = std::clamp<std::uint64_t>(to_u64(up), a + 1, bins);
    const double clear = 1e-9 * (t + 1.0);
    if (!(up - t > clear && t - (up - 1.0) > clear && double(e) == up)) {
      while (e > a + 1 && level(e - 1) > g) --e;
      while (e < bins && level(e) <= g) ++e;
    }
    if (e >= bins) break;
    start.push_back(e);
  }
}

// ln v of the runs of bins of one side (v = S / C, the run's average non-empty count), one row of
// runs of each length, made once on first use and shared by the tasks of a search: a level's
// logarithm depends on its bins alone, and every level but the first of a diagonal is floor(h) or
// ceil(h) bins long, so a few rows serve every diagonal. Runs of no non-empty bin hold 0.
class RunLogs {
 public:
  static constexpr std::uint64_t kLongest = 64;  // longer runs are taken directly

  explicit RunLogs(const EntropySide& side) : side_(side), once_(kLongest + 1), rows_(kLongest + 1) {}

  // ln v of each run of `length` bins by first bin; null for lengths past kLongest.
  const double* row(std::uint64_t length) const {
    if (length == 0 || length > kLongest) return nullptr;
    std::call_once(once_[length], [&] {
      const std::size_t n = side_.counts.size();
      std::vector<double>& r = rows_[length];
      r.assign(n >= length ? n - length + 1 : 0, 0.0);
      for (std::size_t a = 0; a < r.size(); ++a) {
        const std::uint64_t c = side_.nonzero_before[a + length] - side_.nonzero_before[a];
        if (c != 0) r[a] = std::log(double(side_.prefix[a + length] - side_.prefix[a]) / double(c));
      }
    });
    return rows_[length].data();
  }

 private:
  const EntropySide& side_;
  mutable std::vector<std::once_flag> once_;
  mutable std::vector<std::vector<double>> rows_;
};

// The levels of one side for one bins-per-level ratio h, as far as they are complete within the
// first `bins` bins, with prefix sums over them (v = S / C the level's average non-empty count).
// The sums are taken as far as they are read, level by level from the first: the bounds and
// estimates of a diagonal often read the levels of only some of its candidates, and the lower
// bounds read the boundaries and x only. A table belongs to one task.
class LevelTable {
 public:
  std::vector<std::uint64_t> start;  // first bin of level g; the last entry opens the incomplete level

  // `starts` from level_starts over at least `bins` bins; `shortest` is floor(h), the length of
  // every level after the first but those one bin longer.
  void build(const EntropySide& side, const RunLogs& logs, const std::vector<std::uint64_t>& starts,
             std::uint64_t bins, std::uint64_t shortest) {
    start.assign(starts.begin(), std::lower_bound(starts.begin() + 1, starts.end(), bins));
    const std::size_t levels = start.size() - 1;
    side_ = &side;
    logs_ = &logs;
    log_avg_.resize(levels);
    x_.resize(levels + 1);
    y_.resize(levels + 1);
    z_.resize(levels + 1);
    min_avg_.resize(levels + 1);
    x_[0] = y_[0] = z_[0] = 0.0;
    min_avg_[0] = std::numeric_limits<double>::infinity();
    x_done_ = completed_ = 0;
    sx_ = sy_ = sz_ = 0.0L;
    rows_[0] = rows_[1] = nullptr;
    row_length_ = shortest;
  }

  // Sum of S ln v over levels [0, g).
  double x(std::uint64_t g) const {
    if (g > x_done_) extend_x(g);
    return x_[g];
  }
  // The other sums over levels [0, g), once taken: C ln v, C^2 / S and the smallest v of a
  // non-empty level.
  void complete(std::uint64_t g) const {
    if (g > completed_) extend_rest(g);
  }
  double y(std::uint64_t g) const { return y_[g]; }
  double z(std::uint64_t g) const { return z_[g]; }
  double min_avg(std::uint64_t g) const { return min_avg_[g]; }

 private:
  void extend_x(std::uint64_t to) const {
    const EntropySide& side = *side_;
    // Each level's logarithm first (from the rows of its two lengths), then the running sum in a
    // loop that calls nothing, so it stays in a register.
    for (std::uint64_t g = x_done_; g < to; ++g) {
      const std::uint64_t a = start[g], k = start[g + 1] - a - row_length_;  // 0 or 1 past level 0
      const std::uint64_t c = side.nonzero_before[start[g + 1]] - side.nonzero_before[a];
      if (c == 0) continue;
      const double* r = nullptr;
      if (g > 0 && k < 2) {
        if (!rows_[k]) rows_[k] = logs_->row(row_length_ + k);
        r = rows_[k];
      }
      log_avg_[g] = r ? r[a] : std::log(double(side.prefix[start[g + 1]] - side.prefix[a]) / double(c));
    }
    long double sx = sx_;
    for (std::uint64_t g = x_done_; g < to; ++g) {
      const std::uint64_t s = side.prefix[start[g + 1]] - side.prefix[start[g]];
      const std::uint64_t c = side.nonzero_before[start[g + 1]] - side.nonzero_before[start[g]];
      if (c != 0) sx += static_cast<long double>(s) * static_cast<long double>(log_avg_[g]);
      x_[g + 1] = static_cast<double>(sx);
    }
    sx_ = sx;
    x_done_ = to;
  }

  void extend_rest(std::uint64_t to) const {
    if (to > x_done_) extend_x(to);
    const EntropySide& side = *side_;
    long double sy = sy_, sz = sz_;
    for (std::uint64_t g = completed_; g < to; ++g) {
      const std::uint64_t s = side.prefix[start[g + 1]] - side.prefix[start[g]];
      const std::uint64_t c = side.nonzero_before[start[g + 1]] - side.nonzero_before[start[g]];
      double avg = std::numeric_limits<double>::infinity();
      if (c != 0) {
        avg = double(s) / double(c);
        sy += static_cast<long double>(c) * static_cast<long double>(log_avg_[g]);
        sz += static_cast<long double>(c) * static_cast<long double>(c) / static_cast<long double>(s);
      }
      y_[g + 1] = static_cast<double>(sy);
      z_[g + 1] = static_cast<double>(sz);
      min_avg_[g + 1] = std::min(min_avg_[g], avg);
    }
    sy_ = sy;
    sz_ = sz;
    completed_ = to;
  }

  const EntropySide* side_ = nullptr;
  const RunLogs* logs_ = nullptr;
  // The sums so far: levels [0, x_done_) for x, [0, completed_) for the others, with their
  // running sums and the rows of the levels' two lengths.
  mutable std::vector<double> log_avg_, x_, y_, z_, min_avg_;
  mutable std::uint64_t x_done_ = 0, completed_ = 0;
  mutable long double sx_ = 0.0L, sy_ = 0.0L, sz_ = 0.0L;
  mutable const double* rows_[2] = {nullptr, nullptr};
  std::uint64_t row_length_ = 0;  // of rows_[0] (floor(h)); rows_[1] holds runs one bin longer
};

// Everything about one side that the estimate of a candidate reads.
struct BoundedSide {
  const EntropySide& side;
  const EntropyPrefix& prefix;
  const LevelTable& levels;
};

// A candidate's estimate: |score - approx| <= bound when sure; otherwise it must be scored bin by
// bin (a smoothing shift too close to an entry, where a logarithm may see a non-positive value).
struct Estimate {
  bool nan = false;  // the quantized distribution sums to 0: a NaN score
  bool loses = false;  // surely scores above the upper end the estimate was asked against
  bool sure = false;
  double approx = 0.0, bound = 0.0;
  double floor = -std::numeric_limits<double>::infinity();  // a lower bound of the score when not sure
};

// Sums of one side's part of the first-order expansion (natural logarithms).
struct ExpansionSums {
  double f0 = 0.0, fr = 0.0, fd = 0.0, remainder = 0.0, direct = 0.0;
  double r_min = std::numeric_limits<double>::infinity();
  double v_min = std::numeric_limits<double>::infinity();
};

// One entry scored directly: (r / T - er) ln((r / T - er) / q), q = d / K - ed, or 1e-8 when d is 0.
double direct_term(double r, double d, double T, double K, double er, double ed) {
  if (r == 0.0) return 0.0;  // then d is 0 too: both smooth to 1e-8
  const double p = r / T - er;
  const double q = d == 0.0 ? 1e-8 : d / K - ed;
  return p * std::log(p / q);
}

// Adds one side's part for `kept` bins with `levels_count` levels, bins per level h; `clip` is the
// other side's total when this side's bin 0 takes it; lnTK is ln T - ln K, the same for both sides.
void add_side(const BoundedSide& s, std::uint64_t kept, std::uint64_t levels_count, double h,
              std::optional<std::uint64_t> clip, double T, double lnTK, double K, double er,
              double ed, ExpansionSums& out) {
  if (kept == 0) return;
  const auto& counts = s.side.counts;
  const auto& pc = s.side.prefix;
  const auto& pnz = s.side.nonzero_before;
  const LevelTable& lv = s.levels;
  const std::uint64_t last = kept - 1;
  const std::uint64_t G = std::min<std::uint64_t>(to_u64(round_non_negative(double(last) / h)), levels_count - 1);
  const std::uint64_t a = lv.start[G];
  lv.complete(G);

  // The final level: bins [a, kept) by count, [a, last) as plain entries.
  const std::uint64_t sG = pc[kept] - pc[a], cG = pnz[kept] - pnz[a];
  const double s_reg = double(pc[last] - pc[a]);
  const double c_reg = double(pnz[last] - pnz[a]);
  double vG = 0.0, ln_vG = 0.0;
  if (cG != 0) {
    vG = double(sG) / double(cG);
    ln_vG = std::log(vG);
    out.v_min = std::min(out.v_min, vG);
  }
  out.v_min = std::min(out.v_min, lv.min_avg(G));

  // Plain entries: bins [0, last).
  const double S_B = double(pc[last]);
  const double n_B = double(pnz[last]);
  const double sum_s_ln_v = lv.x(G) + (cG != 0 ? s_reg * ln_vG : 0.0);
  const double sum_c_ln_v = lv.y(G) + (cG != 0 ? c_reg * ln_vG : 0.0);
  out.f0 += (s.prefix.clc[last] - S_B * lnTK - sum_s_ln_v) / T;
  out.fr -= s.prefix.lc[last] - n_B * lnTK - sum_c_ln_v + n_B;
  const double s_over_v = double(pnz[a]) + (cG != 0 ? s_reg / vG : 0.0);
  out.fd += K / T * s_over_v;
  const double c_over_v = lv.z(G) + (cG != 0 ? c_reg / vG : 0.0);
  const double s_over_v2 = lv.z(G) + (cG != 0 ? s_reg / (vG * vG) : 0.0);
  out.remainder += er * er * T * s.prefix.inv[last] + 2.0 * er * ed * K * c_over_v +
                   2.0 * ed * ed * K * K / T * s_over_v2;
  if (s.prefix.min_nonzero[last] != std::numeric_limits<std::uint64_t>::max()) {
    out.r_min = std::min(out.r_min, double(s.prefix.min_nonzero[last]));
  }

  // The last kept bin holds every count beyond it (and the clipped counts when it is bin 0).
  double r_last = double(s.side.suffix[last]);
  if (last == 0 && clip) r_last += double(*clip);
  const double d_last = counts[last] != 0 ? vG : 0.0;
  out.direct += direct_term(r_last, d_last, T, K, er, ed);
  if (r_last != 0.0) out.r_min = std::min(out.r_min, r_last);

  // Bin 0 taking the other side's counts: replace its plain entry by the direct one.
  if (clip && last > 0) {
    const std::uint64_t c0 = counts[0];
    double v0 = vG;
    if (G > 0) {
      const std::uint64_t e = lv.start[1];
      v0 = pnz[e] != 0 ? (pc[e]) / (pnz[e]) : 0.0;
    }
    if (c0 != 0) {
      const double c = double(c0);
      const double l = std::log(c) - lnTK - std::log(v0);
      out.f0 -= c / T * l;
      out.fr += l + 1.0;
      out.fd -= c / T * (K / v0);
    }
    const double r0 = double(c0) + double(*clip);
    out.direct += direct_term(r0, c0 != 0 ? v0 : 0.0, T, K, er, ed);
    if (r0 != 0.0) out.r_min = std::min(out.r_min, r0);
  }
}

// What every estimate of one search shares: the reference total (below 2^53, so the reference sums
// are exact in any order), its logarithm, and the rounding bound at the longest candidate.
struct EstimateContext {
  std::uint64_t total;
  double ln_total;
  double rounding;

  EstimateContext(std::uint64_t total, std::uint64_t longest) : total(total) {
    const double T = double(total), L = double(longest);
    ln_total = std::log(double(total));
    // Per entry a few units in p and q and in the logarithm, and the running sum of up to L
    // terms of size p |ln(p/q)|, where |ln(p/q)| < lambda (p > 3 / 4T, q > 3 / 4K, K <= T).
    const double lambda = std::max(std::log(4.0 * L * T), 19.0) + std::log(4.0 * T) + 1.0;
    rounding = 32.0 * kU * (L + 64.0) * (lambda + 4.0);
  }
};

// The estimate of candidate (nn, np).
Estimate estimate(const BoundedSide& neg, const BoundedSide& pos, std::uint64_t Q, std::uint64_t nn, std::uint64_t np,
                  const EstimateContext& ctx) {
  const std::uint64_t total = ctx.total;
  Estimate est;
  const std::uint64_t L = nn + np;
  const double h = double(L) / double(Q);
  const std::uint64_t mn = std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(round_non_negative(double(nn) / h)), 1), Q);
  const std::uint64_t mp = std::max<std::uint64_t>(Q - mn, 1);
  const std::uint64_t kept_total = neg.side.prefix[nn] + pos.side.prefix[np];
  if (kept_total == 0) {
    est.nan = true;
    return est;
  }
  std::optional<std::uint64_t> neg_clip, pos_clip;
  const std::uint64_t neg_all = neg.side.suffix.empty() ? 0 : neg.side.suffix[0];
  const std::uint64_t pos_all = pos.side.suffix.empty() ? 0 : pos.side.suffix[0];
  if (nn == 0) {
    pos_clip = neg_all;
  } else if (np == 0) {
    neg_clip = pos_all;
  }
  // Non-empty entries: the quantized ones are the non-empty kept bins; the reference has those and
  // possibly the last kept bins and a clipped bin 0.
  const std::uint64_t nz_d = neg.side.nonzero_before[nn] + pos.side.nonzero_before[np];
  std::uint64_t nz_r = nz_d;
  auto extra = [&](const EntropySide& s, std::uint64_t kept, std::optional<std::uint64_t> clip) {
    if (kept == 0) return;
    const std::uint64_t last = kept - 1;
    const std::uint64_t r_last = s.suffix[last] + (last == 0 && clip ? *clip : 0);
    nz_r += s.counts[last] == 0 && r_last != 0;
    if (clip && last > 0) nz_r += s.counts[0] == 0 && *clip != 0;
  };
  extra(neg.side, nn, neg_clip);
  extra(pos.side, np, pos_clip);
  const std::uint64_t z_r = L - nz_r, z_d = L - nz_d;
  const double er_d = double(z_r) * 1e-8 / double(L - z_r);
  const double ed_d = double(z_d) * 1e-8 / double(L - z_d);
  const double T = double(total), K = double(kept_total);
  const double er = er_d, ed = ed_d;

  ExpansionSums sums;
  const double lnTK = ctx.ln_total - std::log(K);
  add_side(neg, nn, mn, h, neg_clip, T, lnTK, K, er, ed, sums);
  add_side(pos, np, mp, h, pos_clip, T, lnTK, K, er, ed, sums);
  // Every entry must stay well clear of its smoothing shift for the expansion (and the bin-by-bin
  // logarithms) to hold.
  if (!(sums.r_min / T >= 4.0 * er) || !(sums.v_min / K >= 4.0 * ed)) return est;

  const double ln2 = 0.6931471805599453;
  const double F = sums.f0 + er * sums.fr + ed * sums.fd + sums.direct;
  est.sure = true;
  est.approx = F / ln2;
  est.bound = sums.remainder / ln2 * 1.0625 + ctx.rounding;
  return est;
}

// A candidate left for scoring bin by bin.
struct Pick {
  std::uint64_t nn, np;
};

// The candidates that may win, in enumeration order, over the diagonals nn + np = L for L in
// [L_lo, L_hi] (every candidate of both searches has nn + np >= Q); nothing when every candidate
// has to be scored bin by bin (no candidate with a sure estimate). make_state() gives each task its
// state: prepare(L) returns the diagonal's nn range [first, last] (empty when first > last);
// prunable(L, a, b, upper) is true when every candidate of the diagonal with nn in [a, b] provably
// scores above upper; skippable(L, a, b, upper) the same by a cheaper bound for a run of blocks
// (never holding nn = 0 or nn = L); ready(a, b) readies what estimate() needs for the candidates
// with nn in [a, b], called only for blocks that are estimated (in increasing a); estimate(nn, np,
// upper) gives the candidate's estimate, or that it surely scores above upper (the smallest upper
// end found so far, which some candidate's score lies at or below). A NaN estimate loses against
// any sure one.
//
// Most candidates of a full histogram score far above the best one, so blocks of them are skipped
// whole when their lower bound exceeds the smallest upper end found so far, shared by all tasks;
// runs of kRun blocks are tried first, as most diagonals lose over long stretches, and a block that
// stays is tried again in parts of kPart before its candidates are estimated one by one.
// Whatever the order the tasks find it in, a skipped candidate scores strictly more than one
// that is kept, so the picks still hold the winner. The longest diagonals come first: they clip
// least and usually hold a good upper end early.
template <class MakeState>
std::optional<std::vector<Pick>> bounded_picks(std::uint64_t L_lo, std::uint64_t L_hi, MakeState make_state) {
  if (L_hi < L_lo) return std::nullopt;
  constexpr std::uint64_t kBlock = 32, kRun = 4, kPart = 8;
  struct Diagonal {
    double upper = std::numeric_limits<double>::infinity();
    std::vector<std::pair<Pick, double>> kept;  // with a lower bound of the score
  };
  std::vector<Diagonal> diagonals(L_hi - L_lo + 1);
  std::atomic<double> best_upper{std::numeric_limits<double>::infinity()};
  auto lower_best = [&](double v) {
    double cur = best_upper.load(std::memory_order_relaxed);
    while (v < cur && !best_upper.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  };
  npu_utils::parallel::parallel_for(diagonals.size(), 1, [&](std::size_t b, std::size_t e) {
    auto state = make_state();
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t L = L_hi - k;
      const auto [nn_first, nn_last] = state.prepare(L);
      if (nn_first > nn_last) continue;
      Diagonal& d = diagonals[k];
      // Candidates keeping no bin on a side (nn = 0, nn = L) form blocks of their own.
      std::uint64_t blocks = 0;  // since the last run tried
      for (std::uint64_t a = nn_first, z = 0; a <= nn_last; a = z + 1) {
        z = a == 0 || a == L ? a : std::min({nn_last, a + (kBlock - 1), L - 1});
        if (a != 0 && a != L && blocks++ % kRun == 0) {
          const std::uint64_t run_end = std::min({nn_last, a + (kRun * kBlock - 1), L - 1});
          if (run_end > z && state.skippable(L, a, run_end, best_upper.load(std::memory_order_relaxed))) {
            z = run_end;
            blocks = 0;
            continue;
          }
        }
        if (state.prunable(L, a, z, best_upper.load(std::memory_order_relaxed))) continue;
        for (std::uint64_t pa = a, pz = 0; pa <= z; pa = pz + 1) {
          pz = std::min(z, pa + (kPart - 1));
          if (z - a >= kPart && state.prunable(L, pa, pz, best_upper.load(std::memory_order_relaxed))) continue;
          state.ready(pa, pz);
          for (std::uint64_t nn = pa; nn <= pz; ++nn) {
            const Estimate est = state.estimate(nn, L - nn, best_upper.load(std::memory_order_relaxed));
            if (est.nan || est.loses) continue;
            if (!est.sure) {
              d.kept.push_back({{nn, L - nn}, est.floor});
              continue;
            }
            d.upper = std::min(d.upper, est.approx + est.bound);
            const double lower = est.approx - est.bound;
            if (lower <= d.upper) d.kept.push_back({{nn, L - nn}, lower});
          }
          lower_best(d.upper);
        }
      }
      std::erase_if(d.kept, [&](const auto& kept) { return kept.second > d.upper; });
    }
  });
  double upper = std::numeric_limits<double>::infinity();
  for (const Diagonal& d : diagonals) upper = std::min(upper, d.upper);
  if (!(upper < std::numeric_limits<double>::infinity())) return std::nullopt;
  std::vector<Pick> picks;
  for (const Diagonal& d : diagonals) {
    for (const auto& [pick, lower] : d.kept) {
      if (lower <= upper) picks.push_back(pick);
    }
  }
  std::sort(picks.begin(), picks.end(),
            [](const Pick& x, const Pick& y) { return x.nn != y.nn ? x.nn < y.nn : x.np < y.np; });
  return picks;
}

// The largest count of any run of bins of one side in O(1) per query, in about three counts of
// memory per bin: the counts, maxima within blocks of 16 bins from either end, and a sparse table
// over the blocks' maxima (a full sparse table would take one count per bin and doubling).
class RangeMax {
 public:
  explicit RangeMax(const std::vector<std::uint64_t>& counts) : counts_(counts), from_start_(counts), to_end_(counts) {
    const std::size_t n = counts.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kBlock != 0) from_start_[i] = std::max(from_start_[i], from_start_[i - 1]);
    }
    for (std::size_t i = n; i-- > 0;) {
      if ((i + 1) % kBlock != 0 && i + 1 < n) to_end_[i] = std::max(to_end_[i], to_end_[i + 1]);
    }
    std::vector<std::uint64_t> blocks((n + kBlock - 1) / kBlock);
    for (std::size_t j = 0; j < blocks.size(); ++j) blocks[j] = to_end_[j * kBlock];
    table_.push_back(std::move(blocks));
    for (std::size_t len = 2; len <= table_[0].size(); len *= 2) {
      const auto& prev = table_.back();
      std::vector<std::uint64_t> next(table_[0].size() - len + 1);
      for (std::size_t j = 0; j < next.size(); ++j) next[j] = std::max(prev[j], prev[j + len / 2]);
      table_.push_back(std::move(next));
    }
  }

  // The largest count of bins [b, e), 0 for an empty run.
  std::uint64_t of(std::uint64_t b, std::uint64_t e) const {
    if (b >= e) return 0;
    const std::uint64_t first = b / kBlock, last = (e - 1) / kBlock;
    if (first == last) return *std::max_element(counts_.begin() + std::ptrdiff_t(b), counts_.begin() + std::ptrdiff_t(e));
    std::uint64_t m = std::max(to_end_[b], from_start_[e - 1]);
    if (first + 1 < last) {
      const unsigned j = unsigned(std::bit_width(last - first - 1)) - 1;
      m = std::max({m, table_[j][first + 1], table_[j][last - (std::uint64_t{1} << j)]});
    }
    return m;
  }

 private:
  static constexpr std::uint64_t kBlock = 16;
  std::vector<std::uint64_t> counts_;
  std::vector<std::uint64_t> from_start_;  // largest of the bins from its block's start to i
  std::vector<std::uint64_t> to_end_;      // largest of the bins from i to its block's end
  std::vector<std::vector<std::uint64_t>> table_;  // table_[j][k]: largest of blocks [k, k + 2^j)
};

// A lower bound of the binary divergence between cell shares p and q (nats) for every p' >= p and
// q' <= q: it grows with p' and falls with q' while p' > q'. 0 when p <= q.
double binary_divergence_floor(double p, double q) {
  if (!(p > q) || !(q < 1.0) || !(q > 0.0)) return 0.0;
  const double t1 = p * std::log(p / q);
  const double t2 = p < 1.0 ? (1.0 - p) * (std::log1p(-p) - std::log1p(-q)) : 0.0;
  return std::max(t1 + t2 - 1e-9 * (std::fabs(t1) + std::fabs(t2)) - 1e-300, 0.0);
}

// A lower bound of the bin-by-bin score of every candidate (nn, L - nn) with nn in [a, b], where
// a block holding nn = 0 or np = 0 holds only that candidate.
//
// While every smoothing shift is at most 1 / 4T (nothing near zero), both smoothed distributions
// are positive and sum to 1, so grouping entries can only lower their divergence (the log-sum
// inequality). Group the non-empty entries of each level that lies wholly before a side's last
// level (their quantized values are equal), make each side's last kept bin and a bin 0 that takes
// the other side's counts groups of their own, and put the rest in one group. The divergence is
// then at least the sum over those levels of P ln(C / P) + sum p ln p, which the smoothing can only
// raise (its derivative in the shift is -sum ln(C p / P) >= 0), so at least the levels' unsmoothed
// sum of r ln(r C / S) over T; plus the divergence of the groups, at least that of any one single
// group against all else. The reference share of a last bin only shrinks as its side keeps more,
// and its quantized value, its level's average, is at most the largest count that level may span,
// over the smallest kept total.
//
// Without the levels (`with_levels` false) only the single groups count, with their levels'
// largest count taken over every bin such a level may start at: a last level reaches back at most
// 2.5 h bins from the end, as the last level index is at least kept / h - 2, and level 0 ends before
// bin h + 1.
double entropy_lower(const BoundedSide& neg, const BoundedSide& pos, std::uint64_t Q, std::uint64_t L, std::uint64_t a,
                     std::uint64_t b, const EstimateContext& ctx, const RangeMax& neg_max, const RangeMax& pos_max,
                     bool with_levels) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if ((a == 0 || b == L) && a != b) return kNone;
  const std::uint64_t np_min = L - b, np_max = L - a;
  const double T = double(ctx.total);
  const std::uint64_t kept_min = neg.side.prefix[a] + pos.side.prefix[np_min];
  const std::uint64_t nonzero_min = neg.side.nonzero_before[a] + pos.side.nonzero_before[np_min];
  if (kept_min == 0 || nonzero_min == 0) return kNone;
  // Both shifts are (L - non-empty entries) 1e-8 / non-empty entries, with at least nonzero_min
  // non-empty entries in either distribution.
  if (!(4.0 * T * (double(L - nonzero_min) * 1e-8) <= double(nonzero_min) * 0.999)) return kNone;
  const double h = double(L) / double(Q);
  auto levels_neg = [&](std::uint64_t nn) {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(round_non_negative(double(nn) / h)), 1), Q);
  };
  auto last_level = [&](std::uint64_t kept, std::uint64_t levels) {
    return std::min<std::uint64_t>(to_u64(round_non_negative(double(kept - 1) / h)), levels - 1);
  };
  const std::uint64_t reach = to_u64(std::ceil(2.5 * h)) + 3;
  // A single group against all else: reference share at least `r` counts less the largest shift,
  // quantized share at most the largest count of [from, to) over the smallest kept total.
  auto single = [&](std::uint64_t r, const RangeMax& m, std::uint64_t from, std::uint64_t to) {
    if (r == 0) return 0.0;
    const double p = double(r) / T * (1.0 - 1e-15) - 0.25 / T;
    const double q = std::max(double(m.of(from, to)) / double(kept_min) * (1.0 + 1e-15), 1e-8);
    return binary_divergence_floor(p, q);
  };
  // One side keeping [kept_lo, kept_hi] bins whose last level is at least g; `clip` the other
  // side's total when its bin 0 takes it (then the side keeps exactly kept_hi bins).
  struct SideBound {
    double levels = 0.0, single = 0.0;
  };
  auto side_part = [&](const BoundedSide& s, const RangeMax& m, std::uint64_t kept_lo, std::uint64_t kept_hi,
                       std::uint64_t g, std::uint64_t clip) {
    SideBound part;
    if (kept_hi == 0) return part;
    // The levels' part: prefix sums in extended precision stored as doubles, and the averages'
    // rounding, each off by far less than 1e-12 of the sums.
    if (with_levels) {
      auto at = [&](std::uint64_t level) {
        const std::uint64_t start = s.levels.start[level];
        return std::pair<double, double>(s.prefix.clc[start], s.levels.x(level));
      };
      const std::uint64_t g0 = clip != 0 ? std::min<std::uint64_t>(1, g) : 0;
      const auto [clc, x] = at(g);
      const auto [clc0, x0] = at(g0);
      const double margin = 1e-12 * (clc + x + double(s.side.prefix[s.levels.start[g]]));
      part.levels = std::max((clc - clc0) - (x - x0) - margin, 0.0);
    }
    const std::uint64_t from = with_levels ? s.levels.start[g] : kept_lo > reach ? kept_lo - reach : 0;
    const std::uint64_t last = kept_hi - 1;
    part.single = single(s.side.suffix[last] + (last == 0 ? clip : 0), m, from, kept_hi);
    if (clip != 0 && last != 0) {
      const std::uint64_t level0_end = with_levels ? (s.levels.start.size() > 1 ? s.levels.start[1] : kept_hi)
                                                   : std::min(kept_hi, to_u64(std::ceil(h)) + 2);
      part.single = std::max(part.single, single(s.side.counts[0] + clip, m, 0, level0_end));
    }
    return part;
  };
  const std::uint64_t neg_all = neg.side.suffix.empty() ? 0 : neg.side.suffix[0];
  const std::uint64_t pos_all = pos.side.suffix.empty() ? 0 : pos.side.suffix[0];
  // The last level grows with a side's kept bins and, on the positive side, shrinks as the
  // negative side takes more levels.
  const SideBound pn =
      a == 0 ? SideBound{} : side_part(neg, neg_max, a, b, last_level(a, levels_neg(a)), np_max == 0 ? pos_all : 0);
  const SideBound pp = np_max == 0 ? SideBound{}
                                   : side_part(pos, pos_max, np_min, np_max,
                                               last_level(np_min, std::max<std::uint64_t>(Q - levels_neg(b), 1)),
                                               a == 0 ? neg_all : 0);
  const double levels_part = (pn.levels + pp.levels) / T * (1.0 - 1e-12);
  const double groups_part = std::max(pn.single, pp.single);
  // In bits, less the rounding of the bin-by-bin sum (twice its bound).
  return (levels_part + groups_part) / 0.6931471805599453 * (1.0 - 1e-12) - 2.0 * ctx.rounding;
}

// The working sides of the entropy search and the extent of its candidates: nn from nn_begin to
// neff, np from the larger of Q - nn and np_min to peff.
struct EntropyInput {
  EntropySide neg, pos;
  std::uint64_t Q, neff, peff, nn_begin, np_min;
  std::uint64_t neg_all, pos_all;  // the sides' totals
};

// The fewest bins of a side, from bin 0 outward, that hold at least half of its values (0 for a
// side without values). The divergence sees clipped values only where they are folded in: into
// the last kept bin or, for a side that keeps no bin, into the other side's bin 0. Where that bin
// or its level already holds a spike in both distributions (the zeros of a Relu next to zero, or
// the one non-empty bin kept), clipping most of a side scores near 0, and the range would drop
// every value of one sign or end at the smallest magnitude. So a range keeps each side's median.
std::uint64_t bulk_bins(const std::vector<std::uint64_t>& side) {
  const std::uint64_t total = sum_of(side);
  std::uint64_t kept = 0, k = 0;
  while (kept < total - kept) kept += side[k++];
  return k;
}

// Bin 0 of each side takes half the zeros (or, when the negative side is one empty bin, the
// positive bin 0 takes bin 1's count), and a one-bin side keeps at most its one bin, none when it
// is empty.
EntropyInput entropy_input(const Histogram& h, bool symmetric) {
  std::vector<std::uint64_t> neg = h.neg_hist, pos = h.pos_hist;
  auto trivial = [](const std::vector<std::uint64_t>& s) { return s.size() == 1 && s[0] == 0; };
  if (!neg.empty() && !pos.empty()) {
    if (!trivial(neg) && !trivial(pos)) {
      const std::uint64_t half = h.zero_bin / 2;
      pos[0] = npu_utils::fail_checked::add(pos[0], half);
      neg[0] = npu_utils::fail_checked::add(neg[0], half);
    } else if (trivial(neg) && pos.size() >= 2) {
      pos[0] = pos[1];
    }
  }
  auto effective = [](const std::vector<std::uint64_t>& s) -> std::uint64_t {
    return s.size() == 1 ? (s[0] != 0 ? 1 : 0) : s.size();
  };
  const std::uint64_t Q = symmetric ? 128 : 256;
  const std::uint64_t neff = effective(neg), peff = effective(pos), pos_len = pos.size();
  EntropyInput in{EntropySide(std::move(neg)), EntropySide(std::move(pos)), Q, neff, peff,
                  std::max(Q > pos_len ? Q - pos_len : 0, bulk_bins(h.neg_hist)), bulk_bins(h.pos_hist), 0, 0};
  in.neg_all = in.neg.suffix.empty() ? 0 : in.neg.suffix[0];
  in.pos_all = in.pos.suffix.empty() ? 0 : in.pos.suffix[0];
  return in;
}

// What the estimates and bounds of one entropy search share. Only for totals below 2^53, where the
// reference sums are exact in any order.
struct EntropyShared {
  EstimateContext ctx;
  EntropyPrefix neg_prefix, pos_prefix;
  RangeMax neg_max, pos_max;
  RunLogs neg_logs, pos_logs;

  explicit EntropyShared(const EntropyInput& in)
      : ctx(in.neg_all + in.pos_all, in.neff + in.peff),
        neg_prefix(in.neg.counts),
        pos_prefix(in.pos.counts),
        neg_max(in.neg.counts),
        pos_max(in.pos.counts),
        neg_logs(in.neg),
        pos_logs(in.pos) {}

  static bool applies(const EntropyInput& in) {
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    return in.neg_all < kExact && in.pos_all < kExact && in.neg_all + in.pos_all < kExact;
  }
};

// One diagonal of the entropy search at a time (the levels depend on nn + np alone), as the
// bounded search drives it.
struct EntropyDiagonal {
  const EntropyInput& in;
  const EntropyShared& sh;
  LevelTable neg_levels, pos_levels;
  std::vector<std::uint64_t> starts;  // the level boundaries both sides share
  std::uint64_t L = 0, first = 0, last = 0;
  bool built = false;

  std::pair<std::uint64_t, std::uint64_t> prepare(std::uint64_t diagonal) {
    L = diagonal;
    first = std::max(in.nn_begin, L > in.peff ? L - in.peff : 0);
    last = std::min(in.neff, L - std::min(L, in.np_min));
    built = false;
    if (first > last || L < in.np_min) return {1, 0};
    return {first, last};
  }
  double lower(std::uint64_t a, std::uint64_t b, bool with_levels) const {
    return entropy_lower({in.neg, sh.neg_prefix, neg_levels}, {in.pos, sh.pos_prefix, pos_levels}, in.Q, L, a, b,
                         sh.ctx, sh.neg_max, sh.pos_max, with_levels);
  }
  bool skippable(std::uint64_t, std::uint64_t a, std::uint64_t b, double upper) const {
    return lower(a, b, false) > upper;
  }
  // The levels are built only for diagonals that the last bins alone cannot rule out.
  bool prunable(std::uint64_t, std::uint64_t a, std::uint64_t b, double upper) {
    if (lower(a, b, false) > upper) return true;
    build();
    return lower(a, b, true) > upper;
  }
  void build() {
    if (built) return;
    level_starts(L, in.Q, std::max(last, L - first), starts);
    neg_levels.build(in.neg, sh.neg_logs, starts, last, L / in.Q);
    pos_levels.build(in.pos, sh.pos_logs, starts, L - first, L / in.Q);
    built = true;
  }
  void ready(std::uint64_t, std::uint64_t) { build(); }
  Estimate estimate(std::uint64_t nn, std::uint64_t np, double) const {
    return npu_quantizer::estimate({in.neg, sh.neg_prefix, neg_levels}, {in.pos, sh.pos_prefix, pos_levels}, in.Q, nn,
                                   np, sh.ctx);
  }
};

// The entropy candidates that may win; nothing for a total of 2^53 or more (the reference sums
// would round) or when every candidate must be scored.
std::optional<std::vector<Pick>> entropy_picks(const EntropyInput& in) {
  if (!EntropyShared::applies(in)) return std::nullopt;
  const EntropyShared shared(in);
  return bounded_picks(in.Q, in.neff + in.peff, [&] { return EntropyDiagonal{in, shared, {}, {}, {}}; });
}

// ---- The error search with bounds ----
//
// The clip range of candidate (nn, np) runs between bin centres, so its scale is (nn + np + 1)
// width / 255 up to rounding: on a diagonal nn + np = L every candidate has nearly the same grid
// (anchored at 0: an unclamped value dequantizes to the grid point nearest to it). The squared
// distances of the bin centres to that grid, weighted by the counts and summed from bin 0 outward,
// give the error of the kept bins in O(1); the clipped bins all land on the end grid point, whose
// error comes from sums of c, c x and c x^2. Candidates whose ends lie so close to a rounding tie
// that the two ends could be 256 levels apart are scored bin by bin.

// Prefix sums of c, c x and c x^2 over one side's bins (x the bin centre's distance from zero).
struct MomentPrefix {
  std::vector<long double> c, cx, cx2;

  MomentPrefix(const std::vector<std::uint64_t>& counts, const std::vector<double>& centre) {
    c.assign(counts.size() + 1, 0.0L);
    cx.assign(counts.size() + 1, 0.0L);
    cx2.assign(counts.size() + 1, 0.0L);
    for (std::size_t k = 0; k < counts.size(); ++k) {
      const long double n = static_cast<long double>(counts[k]), x = centre[k];
      c[k + 1] = c[k] + n;
      cx[k + 1] = cx[k] + n * x;
      cx2[k + 1] = cx2[k] + n * x * x;
    }
  }
};

// Exact sums of c (k - j)^2 over one side's bins k >= j, from integer moments of the bin indexes.
struct SquareTail {
  std::vector<unsigned __int128> c, ck, ck2;  // sums over bins [k, end)

  explicit SquareTail(const std::vector<std::uint64_t>& counts) {
    const std::size_t n = counts.size();
    c.assign(n + 1, 0);
    ck.assign(n + 1, 0);
    ck2.assign(n + 1, 0);
    for (std::size_t k = n; k-- > 0;) {
      const unsigned __int128 x = counts[k];
      c[k] = c[k + 1] + x;
      ck[k] = ck[k + 1] + x * k;
      ck2[k] = ck2[k + 1] + x * k * k;
    }
  }
  unsigned __int128 from(std::uint64_t j) const {
    if (j >= c.size() - 1) return 0;
    const unsigned __int128 J = j;
    return ck2[j] + J * J * c[j] - 2 * J * ck[j];
  }
};

// Both sides' tails. Below 2^20 bins a side with a total below 2^64 keeps every moment and
// product of them below 2^110.
struct ClipTails {
  SquareTail neg, pos;
  static constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 20;

  // Tails for the bound, or nothing where it does not hold: sums that could overflow, or bin
  // centres so small or large that their roundings are no longer relative.
  static std::optional<ClipTails> of(const Histogram& h) {
    const double bins = double(std::max(h.neg_hist.size(), h.pos_hist.size()));
    if (h.neg_hist.size() > kMaxBins || h.pos_hist.size() > kMaxBins || !(h.width > 0x1p-900) ||
        !(h.width * (bins + 1.0) < 0x1p900)) {
      return std::nullopt;
    }
    return ClipTails{SquareTail(h.neg_hist), SquareTail(h.pos_hist)};
  }
};

// The centres of the bins of the longer side, as distances from zero.
std::vector<double> bin_centres(const Histogram& h) {
  const std::size_t bins = std::max(h.neg_hist.size(), h.pos_hist.size());
  std::vector<double> centre(bins);
  for (std::size_t k = 0; k < bins; ++k) centre[k] = (double(k) * h.width + double(k + 1) * h.width) * 0.5;
  return centre;
}

// A lower bound of the bin-by-bin score of every error candidate (nn, L - nn) with nn in [a, b]
// (-inf without tails). Each clips the negative bins beyond b and the positive ones beyond L - a;
// each of those dequantizes to the end grid point or inside it, which lies at most half a step
// (plus rounding) beyond the kept end. Measured in whole bins from a bin that far out, the clipped
// part alone bounds the score from below: the bin-by-bin sum adds non-negative terms.
std::uint64_t clip_margin(std::uint64_t L) { return to_u64(std::ceil(double(L + 1) / 510.0 + 1e-6)); }

// `beyond` is clip_margin(L), which a search takes once per diagonal.
double error_lower(const ClipTails* tails, double width, double omega, double total, std::uint64_t L,
                   std::uint64_t a, std::uint64_t b, std::uint64_t beyond) {
  if (!tails) return -std::numeric_limits<double>::infinity();
  const unsigned __int128 sum = tails->neg.from(b + beyond) + tails->pos.from(L - a + beyond);
  if (sum == 0) return 0.0;
  return omega * (width * width) * static_cast<double>(sum) / total * (1.0 - 1e-9);
}

// sq[k] = (x[k] - round(x[k] / s) s)^2 for k in [from, to), x[k] >= 0 ascending: in a loop that
// carries nothing and so runs on vectors. The quotients grow with k: when the last is below 2^31,
// every truncation through 32 bits is round_non_negative's.
void squared_grid_distances(const double* __restrict x, std::uint64_t from, std::uint64_t to, double s,
                            double* __restrict sq) {
  if (x[to - 1] / s < 0x1p31) {
    for (std::uint64_t k = from; k < to; ++k) {
      const double v = x[k] / s;
      const double t = static_cast<double>(static_cast<std::int32_t>(v));
      const double d = x[k] - (t + (v - t >= 0.5 ? 1.0 : 0.0)) * s;
      sq[k] = d * d;
    }
  } else {
    for (std::uint64_t k = from; k < to; ++k) {
      const double d = x[k] - round_non_negative(x[k] / s) * s;
      sq[k] = d * d;
    }
  }
}

// The non-empty bins of one side: only they add to an error (an empty bin adds exactly 0).
struct NonEmptyBins {
  std::vector<std::uint64_t> before;  // non-empty bins among [0, k), one longer than the side
  std::vector<double> x;              // their centres, ascending
  std::vector<std::uint64_t> count;

  NonEmptyBins(const std::vector<std::uint64_t>& counts, const std::vector<double>& centre) {
    before.assign(counts.size() + 1, 0);
    for (std::size_t k = 0; k < counts.size(); ++k) {
      before[k + 1] = before[k] + (counts[k] != 0);
      if (counts[k] != 0) {
        x.push_back(centre[k]);
        count.push_back(counts[k]);
      }
    }
  }
};

struct ErrorSearchState {
  const Histogram& h;
  const std::vector<double>& centre;
  const MomentPrefix& neg_m;
  const MomentPrefix& pos_m;
  const NonEmptyBins& neg_bins;
  const NonEmptyBins& pos_bins;
  double omega, total;
  std::uint64_t nn_begin;
  const ClipTails* tails;  // null where the clipped part bounds nothing
  // Sums over the first j non-empty bins of c times the squared distance to the diagonal's grid,
  // for j up to the bins filled so far (as far as the estimated blocks need them), with their
  // running sums. The vectors keep their length from one diagonal to the next.
  std::vector<double> neg_inside, pos_inside;
  std::uint64_t neg_filled = 0, pos_filled = 0;
  long double neg_acc = 0.0L, pos_acc = 0.0L;
  std::uint64_t diagonal = 0, beyond = 0;

  std::pair<std::uint64_t, std::uint64_t> prepare(std::uint64_t L) {
    const std::uint64_t n_len = h.neg_hist.size(), p_len = h.pos_hist.size();
    const std::uint64_t first = std::max(nn_begin, L + 1 > p_len ? L + 1 - p_len : 0);
    const std::uint64_t last = std::min(n_len - 1, L);
    diagonal = L;
    beyond = clip_margin(L);
    neg_inside.resize(neg_bins.x.size() + 1);
    pos_inside.resize(pos_bins.x.size() + 1);
    neg_filled = pos_filled = 0;
    neg_acc = pos_acc = 0.0L;
    if (first > last) return {1, 0};
    return {first, last};
  }

  // The sum over bins [0, kept) of each side.
  double inside_of(std::uint64_t nn_kept, std::uint64_t np_kept) const {
    return neg_inside[neg_bins.before[nn_kept]] + pos_inside[pos_bins.before[np_kept]];
  }

  bool prunable(std::uint64_t L, std::uint64_t a, std::uint64_t b, double upper) const {
    return error_lower(tails, h.width, omega, total, L, a, b, beyond) > upper;
  }
  bool skippable(std::uint64_t L, std::uint64_t a, std::uint64_t b, double upper) const {
    return prunable(L, a, b, upper);
  }

  // A lower bound of one candidate's score from the kept bins as well, once they are summed: a
  // kept value dequantizes to a grid point (clamped or not), so its error is at least its distance
  // to the diagonal's grid less the difference of the two scales over at most 256 steps and the
  // roundings of the sum's distances, together below 1e-12 (s + x_max) per value.
  double floor_of(std::uint64_t nn, std::uint64_t np) const {
    const double clipped = error_lower(tails, h.width, omega, total, diagonal, nn, nn, beyond);
    if (!(clipped >= 0.0)) return -std::numeric_limits<double>::infinity();
    const double s = double(diagonal + 1) * h.width / 255.0;
    const double x_max = std::max(centre[nn], centre[np]);
    const double n_in = static_cast<double>(neg_m.c[nn + 1] + pos_m.c[np + 1]);
    const double inside = inside_of(nn + 1, np + 1) * (1.0 - 1e-12) - 2e-12 * (s + x_max) * s * n_in;
    return clipped + std::max(inside, 0.0) / total * (1.0 - 1e-9);
  }

  // Extends the sums to the bins that candidates with nn in [a, b] keep: the negative side grows
  // block by block, the positive side is longest at the first block estimated.
  void ready(std::uint64_t a, std::uint64_t b) {
    const double s = double(diagonal + 1) * h.width / 255.0;
    auto fill = [&](const NonEmptyBins& bins, std::uint64_t kept, std::vector<double>& out, std::uint64_t& filled,
                    long double& running) {
      const std::uint64_t from = filled, to = bins.before[kept];
      if (to <= from) return;
      // The squared distances first, then their running sum, which stays in registers: nothing
      // in that loop calls out. The running sum is kept as two, of alternate terms, so that an
      // addition waits only on the one two terms back (non-negative terms in extended precision:
      // either way each stored sum is within a rounding of a double).
      squared_grid_distances(bins.x.data(), from, to, s, out.data() + 1);
      long double even = running, odd = 0.0L;
      std::uint64_t j = from;
      for (; j + 1 < to; j += 2) {
        even += static_cast<long double>(bins.count[j]) * out[j + 1];
        out[j + 1] = static_cast<double>(even + odd);
        odd += static_cast<long double>(bins.count[j + 1]) * out[j + 2];
        out[j + 2] = static_cast<double>(even + odd);
      }
      if (j < to) {
        even += static_cast<long double>(bins.count[j]) * out[j + 1];
        out[j + 1] = static_cast<double>(even + odd);
      }
      running = even + odd;
      filled = to;
    };
    fill(neg_bins, b + 1, neg_inside, neg_filled, neg_acc);
    fill(pos_bins, diagonal - a + 1, pos_inside, pos_filled, pos_acc);
  }

  Estimate estimate(std::uint64_t nn, std::uint64_t np, double upper) const {
    Estimate est;
    // Most candidates of an estimated block lose by their own clipped and kept errors, which cost
    // less than the estimate.
    const double floor = floor_of(nn, np);
    if (floor > upper) {
      est.loses = true;
      return est;
    }
    const double lo = -centre[nn], hi = centre[np];
    const double scale = (hi - lo) / 255.0;
    // Halves round away from zero on either side: the negative end is the negated rounding of its
    // magnitude.
    const double r_lo = -round_non_negative(-lo / scale), r_hi = round_non_negative(hi / scale);
    if (r_hi - r_lo != 255.0) {  // an inside value may clamp: score it bin by bin, unless it surely loses
      est.floor = floor;
      return est;
    }
    const auto zp = static_cast<std::int32_t>(-128.0 - r_lo);
    const long double g_lo = -(static_cast<double>(std::int64_t{-128} - zp) * scale);  // as a distance from 0
    const long double g_hi = static_cast<double>(std::int64_t{127} - zp) * scale;
    const long double inside =
        static_cast<long double>(neg_inside[neg_bins.before[nn + 1]]) + pos_inside[pos_bins.before[np + 1]];
    // Clipped bins land on the end grid point: sum of c (x - g)^2 from the moment sums.
    auto clipped = [](const MomentPrefix& m, std::uint64_t kept, long double g, long double& magnitude) {
      const long double n = m.c.back() - m.c[kept], sx = m.cx.back() - m.cx[kept], sx2 = m.cx2.back() - m.cx2[kept];
      magnitude += m.cx2.back() + 2.0L * std::fabs(g) * m.cx.back() + g * g * m.c.back();
      return std::max(sx2 - 2.0L * g * sx + g * g * n, 0.0L);
    };
    long double magnitude = 0.0L;
    const long double outside = clipped(neg_m, nn + 1, g_lo, magnitude) + clipped(pos_m, np + 1, g_hi, magnitude);
    const long double err = inside + omega * outside;
    const long double n_in = neg_m.c[nn + 1] + pos_m.c[np + 1];
    const long double points = static_cast<long double>(h.neg_hist.size() + h.pos_hist.size());
    const long double x_max = std::max(centre[nn], centre[np]) + scale;
    // Rounding of the bin-by-bin sum (up to a few units per term and one per addition); grid
    // distances computed at the diagonal's scale, rounded quotients near ties and rounded grid
    // points, each moving a distance by a few units of x_max; and the moment sums' cancellation.
    const long double u = kU;
    const long double bound = (2.0L * points + 32.0L) * u * err + 48.0L * u * scale * x_max * n_in +
                              8.0L * (points + 8.0L) * 0x1p-64L * omega * magnitude;
    est.sure = true;
    est.approx = static_cast<double>(err / total);
    est.bound = static_cast<double>(2.0L * bound / total) + 4.0 * kU * est.approx;
    return est;
  }
};

// The best of the given candidates (in enumeration order), scored on the pool.
template <class Scratch, class Score>
std::optional<Candidate> best_of(const std::vector<Pick>& picks, Score score) {
  if (picks.empty()) return std::nullopt;
  std::vector<Candidate> scored(picks.size());
  npu_utils::parallel::parallel_for(picks.size(), 16, [&](std::size_t b, std::size_t e) {
    Scratch scratch;
    for (std::size_t k = b; k < e; ++k) scored[k] = {picks[k].nn, picks[k].np, score(picks[k].nn, picks[k].np, scratch)};
  });
  Candidate chosen = scored[0];
  for (std::size_t k = 1; k < scored.size(); ++k) {
    if (better_candidate(chosen, scored[k])) chosen = scored[k];
  }
  return chosen;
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
  return create(bins, BatchView{values, {}, false}, min, max);
}

Histogram Histogram::create(std::uint64_t bins, const BatchView& values, double min, double max) {
  const Geometry g = geometry_of(bins, min, max);
  Histogram h;
  h.width = g.width;
  h.neg_hist.assign(g.nneg, 0);
  h.pos_hist.assign(g.npos, 0);
  bin_batch(values, g, h.neg_hist, h.pos_hist, h.zero_bin);
  return h;
}

void Histogram::merge(std::span<const double> values, double min, double max) {
  merge(BatchView{values, {}, false}, min, max);
}

// The batch is binned straight into the bins it is added to: the counts are those of building the
// batch's own histogram (create's geometry over the same range) and adding it in, without that
// throw-away histogram.
void Histogram::merge(const BatchView& values, double min, double max) {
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
    const Geometry g = geometry_of(npu_utils::saturating_add(npu_utils::saturating_add(nn + np, en), ep), lo_e - double(en) * w, hi_e + double(ep) * w);
    Histogram grown;
    grown.width = g.width;
    grown.neg_hist.assign(g.nneg, 0);
    grown.pos_hist.assign(g.npos, 0);
    for_both_sides([&](bool neg) { neg ? add_side(grown.neg_hist, neg_hist) : add_side(grown.pos_hist, pos_hist); });
    grown.zero_bin = zero_bin;
    bin_batch(values, g, grown.neg_hist, grown.pos_hist, grown.zero_bin);
    *this = std::move(grown);
  } else {
    bin_batch(values, geometry_of(nn + np, lo_e, hi_e), neg_hist, pos_hist, zero_bin);
  }
}

BatchExtent Histogram::merge_scanned(const BatchView& values) {
  if (!empty() && !values.f32.empty() && neg_hist.size() + pos_hist.size() <= kMaxMergeBins) {
    // Binned by the geometry merge uses for a batch within the range, kept when it is within.
    const std::uint64_t nn = neg_hist.size(), np = pos_hist.size();
    const double lo_e = -double(nn) * width, hi_e = double(np) * width;
    const std::optional<binning::Scanned> scanned = binning::bin_within(
        values.f32, values.magnitudes, geometry_of(nn + np, lo_e, hi_e), lo_e, hi_e, neg_hist, pos_hist, zero_bin);
    if (scanned && (scanned->added || scanned->extent.finite == 0)) return scanned->extent;
    if (scanned) {
      BatchView batch = values;
      batch.any_negative = scanned->extent.saw_negative;
      merge(batch, scanned->extent.vmin, scanned->extent.vmax);
      return scanned->extent;
    }
  }
  const BatchExtent x = !values.f32.empty() ? binning::extent_of(values.f32, values.magnitudes)
                                            : binning::extent_of(values.f64, values.magnitudes);
  if (x.finite == 0) return x;
  BatchView batch = values;
  batch.any_negative = x.saw_negative;
  merge(batch, x.vmin, x.vmax);
  return x;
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
  const EntropyInput in = entropy_input(*this, symmetric);
  const std::uint64_t Q = in.Q;
  const auto picks = entropy_picks(in);
  auto score = [&](std::uint64_t nn, std::uint64_t np, EntropyScratch& s) {
    level_starts(nn + np, Q, std::max(nn, np), s.starts);
    return entropy_score(in.neg, in.pos, Q, nn, np, s.starts, s);
  };
  auto best = picks ? best_of<EntropyScratch>(*picks, score)
                    : search<EntropyScratch>(
                          in.nn_begin, in.neff + 1,
                          [&](std::uint64_t nn) {
                            return std::pair<std::uint64_t, std::uint64_t>(std::max(Q > nn ? Q - nn : 0, in.np_min),
                                                                           in.peff + 1);
                          },
                          score);
  if (!best) no_candidate(*this, unsigned(Q));
  return {-double(best->nn) * width, double(best->np) * width};
}

std::vector<double> entropy_lower_bounds(const Histogram& h, bool symmetric, std::uint64_t L,
                                         std::span<const std::pair<std::uint64_t, std::uint64_t>> blocks,
                                         bool with_levels) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> bounds(blocks.size(), kNone);
  const EntropyInput in = entropy_input(h, symmetric);
  if (L < in.Q || L > in.neff + in.peff || !EntropyShared::applies(in)) return bounds;
  const EntropyShared shared(in);
  EntropyDiagonal diagonal{in, shared, {}, {}, {}};
  const auto [first, last] = diagonal.prepare(L);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto [a, b] = blocks[k];
    if (a > b || a < first || b > last) continue;
    if (with_levels) diagonal.ready(a, b);
    bounds[k] = diagonal.lower(a, b, with_levels);
  }
  return bounds;
}

Range Histogram::percentile_range(double percentage) const {
  if (!(percentage >= 0.0 && percentage <= 100.0)) {
    throw npu::Error("`percentage` was not between 0 and 100: " + npu_utils::display_f64(percentage));
  }
  const double total = double(npu_utils::fail_checked::add(npu_utils::fail_checked::add(sum_of(neg_hist), sum_of(pos_hist)), zero_bin));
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
  const std::vector<double> centre = bin_centres(*this);
  const double total = double(npu_utils::fail_checked::add(npu_utils::fail_checked::add(sum_of(neg_hist), sum_of(pos_hist)), zero_bin));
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
    const std::int32_t zp = npu_utils::saturating_cast<std::int32_t>(zd);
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
  const MomentPrefix neg_m(neg_hist, centre), pos_m(pos_hist, centre);
  const NonEmptyBins neg_bins(neg_hist, centre), pos_bins(pos_hist, centre);
  const std::optional<ClipTails> tails = ClipTails::of(*this);
  const std::uint64_t L_hi = neg_hist.size() + pos_hist.size() >= 2 ? neg_hist.size() + pos_hist.size() - 2 : 0;
  // The estimates assume the two weights of the calibration methods or alike: finite and not negative.
  const bool bounded = !neg_hist.empty() && !pos_hist.empty() && total > 0.0 && std::isfinite(width) &&
                       width > 0.0 && std::isfinite(outlier_weight) && outlier_weight >= 0.0;
  const auto picks = !bounded
                         ? std::nullopt
                         : bounded_picks(Q, L_hi, [&] {
                             return ErrorSearchState{*this, centre, neg_m, pos_m, neg_bins, pos_bins,
                                                     outlier_weight, total, nn_begin,
                                                     tails ? &*tails : nullptr, {}, {}};
                           });
  auto best = picks ? best_of<Scratch>(*picks, score)
                    : search<Scratch>(
                          nn_begin, neg_hist.size(),
                          [&](std::uint64_t nn) {
                            return std::pair<std::uint64_t, std::uint64_t>(Q > nn ? Q - nn : 0, pos_hist.size());
                          },
                          score);
  if (!best) no_candidate(*this, unsigned(Q));
  return {-double(best->nn) * width, double(best->np) * width};
}

std::vector<double> error_lower_bounds(const Histogram& h, double outlier_weight, std::uint64_t L,
                                       std::span<const std::pair<std::uint64_t, std::uint64_t>> blocks) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> bounds(blocks.size(), kNone);
  const std::uint64_t n_len = h.neg_hist.size(), p_len = h.pos_hist.size();
  const double total = double(npu_utils::fail_checked::add(
      npu_utils::fail_checked::add(sum_of(h.neg_hist), sum_of(h.pos_hist)), h.zero_bin));
  if (n_len == 0 || p_len == 0 || !(total > 0.0) || !std::isfinite(h.width) || !(h.width > 0.0) ||
      !std::isfinite(outlier_weight) || !(outlier_weight >= 0.0)) {
    return bounds;
  }
  const std::optional<ClipTails> tails = ClipTails::of(h);
  const std::vector<double> centre = bin_centres(h);
  const MomentPrefix neg_m(h.neg_hist, centre), pos_m(h.pos_hist, centre);
  const NonEmptyBins neg_bins(h.neg_hist, centre), pos_bins(h.pos_hist, centre);
  ErrorSearchState state{h, centre, neg_m, pos_m, neg_bins, pos_bins, outlier_weight, total, 0,
                         tails ? &*tails : nullptr, {}, {}};
  state.prepare(L);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto [a, b] = blocks[k];
    if (a > b || b > std::min(n_len - 1, L) || L - a > p_len - 1) continue;
    bounds[k] = error_lower(state.tails, h.width, outlier_weight, total, L, a, b, state.beyond);
    // One candidate: the bound of one whose estimate is unsure.
    if (a == b) {
      state.ready(a, b);
      bounds[k] = state.floor_of(a, L - a);
    }
  }
  return bounds;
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
