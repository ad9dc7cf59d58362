// The plain range searches of histogram_oracle.h.
#include "histogram_oracle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "npu_alu/quantize.h"

namespace npu_quantizer::oracle {
namespace {

std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Single pass in enumeration order.
void consider(std::optional<Candidate>& best, const Candidate& c) {
  if (!best || better_candidate(*best, c)) best = c;
}

// Appends the reference distribution of one side's first `kept` bins to r.
void reference_distribution(const std::vector<std::uint64_t>& side, const std::vector<std::uint64_t>& suffix,
                            std::uint64_t kept, std::vector<double>& r) {
  for (std::uint64_t i = 0; i < kept; ++i) r.push_back(i + 1 < kept ? double(side[i]) : double(suffix[i]));
}

// Appends the quantized distribution of one side's first `kept` bins on m levels to d; rounded[i] is
// round(i / h) for the candidate's h. sum and nonzero are scratch.
void quantized_distribution(const std::vector<std::uint64_t>& side, std::uint64_t kept, std::uint64_t m,
                            const std::vector<std::uint64_t>& rounded, std::vector<std::uint64_t>& sum,
                            std::vector<std::uint64_t>& nonzero, std::vector<double>& d) {
  sum.assign(m, 0);
  nonzero.assign(m, 0);
  auto level = [&](std::uint64_t i) { return std::min<std::uint64_t>(rounded[i], m - 1); };
  for (std::uint64_t i = 0; i < kept; ++i) {
    sum[level(i)] += side[i];
    nonzero[level(i)] += side[i] != 0;
  }
  for (std::uint64_t i = 0; i < kept; ++i) {
    d.push_back(side[i] != 0 ? double(sum[level(i)]) / double(nonzero[level(i)]) : 0.0);
  }
}

}  // namespace

EntropyCandidates::EntropyCandidates(const Histogram& hist, bool symmetric)
    : Q_(symmetric ? 128 : 256), N_(hist.neg_hist), P_(hist.pos_hist) {
  // Counted on the histogram's own sides, before bin 0 takes any zeros.
  auto median_bins = [](const std::vector<std::uint64_t>& side) {
    std::uint64_t total = 0;
    for (auto c : side) total += c;
    for (std::uint64_t k = 0, kept = 0;; kept += side[k++]) {
      if (kept >= total - kept) return k;
    }
  };
  nn_min_ = median_bins(N_);
  np_min_ = median_bins(P_);
  auto trivial = [](const std::vector<std::uint64_t>& s) { return s.size() == 1 && s[0] == 0; };
  if (!N_.empty() && !P_.empty() && !trivial(N_) && !trivial(P_)) {
    P_[0] += hist.zero_bin / 2;
    N_[0] += hist.zero_bin / 2;
  } else if (!N_.empty() && trivial(N_) && P_.size() >= 2) {
    P_[0] = P_[1];
  }
  auto suffix = [](const std::vector<std::uint64_t>& s) {
    std::vector<std::uint64_t> r(s.size());
    for (std::size_t i = s.size(); i-- > 0;) r[i] = s[i] + (i + 1 < s.size() ? r[i + 1] : 0);
    return r;
  };
  Nsuf_ = suffix(N_);
  Psuf_ = suffix(P_);
}

double EntropyCandidates::score(std::uint64_t nn, std::uint64_t np) const {
  const double h = double(nn + np) / double(Q_);
  const std::uint64_t mn = std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(std::round(double(nn) / h)), 1), Q_);
  const std::uint64_t mp = std::max<std::uint64_t>(Q_ - mn, 1);
  // round(i / h) depends on nn + np alone: once per diagonal.
  if (rounded_.size() <= nn + np) rounded_.resize(nn + np + 1);
  std::vector<std::uint64_t>& rounded = rounded_[nn + np];
  for (std::uint64_t i = rounded.size(); i < std::max(nn, np); ++i) rounded.push_back(to_u64(std::round(double(i) / h)));
  p_.clear();
  q_.clear();
  reference_distribution(N_, Nsuf_, nn, p_);
  reference_distribution(P_, Psuf_, np, p_);
  // Bin 0 of the side that keeps bins takes the other side's counts, when that keeps none.
  if (nn == 0) {
    p_[0] += double(Nsuf_[0]);
  } else if (np == 0) {
    p_[0] += double(Psuf_[0]);
  }
  quantized_distribution(N_, nn, mn, rounded, sum_, nonzero_, q_);
  quantized_distribution(P_, np, mp, rounded, sum_, nonzero_, q_);
  smooth_distribution(p_);
  smooth_distribution(q_);
  double score = 0.0;
  for (std::size_t i = 0; i < p_.size(); ++i) {
    // Equal finite entries add a zero, which leaves any sum as it is.
    if (p_[i] == q_[i] && std::isfinite(p_[i])) continue;
    score += p_[i] * (std::log(p_[i] / q_[i]) / 0.6931471805599453);
  }
  return score;
}

std::optional<Candidate> entropy_choice(const Histogram& hist, bool symmetric) {
  const EntropyCandidates c(hist, symmetric);
  std::optional<Candidate> best;
  for (std::uint64_t nn = c.nn_begin(); nn < c.nn_end(); ++nn) {
    for (std::uint64_t np = c.np_begin(nn); np < c.np_end(); ++np) consider(best, {nn, np, c.score(nn, np)});
  }
  return best;
}

ErrorCandidates::ErrorCandidates(const Histogram& hist, bool symmetric, std::vector<double> omegas)
    : hist_(hist), Q_(symmetric ? 128 : 256), omegas_(std::move(omegas)) {
  const std::size_t K = std::max(hist.neg_hist.size(), hist.pos_hist.size());
  c_.resize(K);
  for (std::size_t k = 0; k < K; ++k) c_[k] = (double(k) * hist.width + double(k + 1) * hist.width) * 0.5;
  total_ = hist.zero_bin;
  for (auto v : hist.neg_hist) total_ += v;
  for (auto v : hist.pos_hist) total_ += v;
}

void ErrorCandidates::scores(std::uint64_t nn, std::uint64_t np, std::vector<double>& err) const {
  const double lo = -c_[nn], hi = c_[np];
  const double scale = hi != lo ? (hi - lo) / 255.0 : 2.220446049250313e-16;
  const auto z = std::int32_t(-128.0 - std::round(lo / scale));
  err.assign(omegas_.size(), 0.0);
  // An empty bin adds 0 times its term, exactly +0, while every term is finite: a value and its
  // dequantized code lie within x_max + (128 + |z|) scale of each other. Only then are the empty
  // bins passed over.
  double weight_max = 1.0;
  for (double w : omegas_) weight_max = std::isfinite(w) ? std::max(weight_max, std::fabs(w)) : HUGE_VAL;
  const double d_max = (c_.empty() ? 0.0 : c_.back()) + (128.0 + std::fabs(double(z))) * scale;
  const bool skip_empty = d_max * d_max * weight_max < std::numeric_limits<double>::max() / 4;
  auto add = [&](double x, std::uint64_t count) {
    if (count == 0 && skip_empty) return;
    const double xq = npu_alu::dequantize_i8(npu_alu::quantize_i8(x, z, scale), z, scale);
    const bool inside = lo <= x && x <= hi;
    const double d = x - xq;
    for (std::size_t w = 0; w < omegas_.size(); ++w) {
      const double weight = inside ? 1.0 : omegas_[w];
      err[w] += double(count) * (weight * d * d);
    }
  };
  for (std::uint64_t k = 0; k < hist_.neg_hist.size(); ++k) add(-c_[k], hist_.neg_hist[k]);
  for (std::uint64_t k = 0; k < hist_.pos_hist.size(); ++k) add(c_[k], hist_.pos_hist[k]);
  for (double& e : err) e = e / double(total_);
}

double ErrorCandidates::score(std::uint64_t nn, std::uint64_t np) const {
  std::vector<double> err;
  scores(nn, np, err);
  return err.front();
}

std::vector<std::optional<Candidate>> error_choices(const Histogram& hist, bool symmetric,
                                                    const std::vector<double>& omegas) {
  const ErrorCandidates c(hist, symmetric, omegas);
  std::vector<std::optional<Candidate>> best(omegas.size());
  std::vector<double> err;
  for (std::uint64_t nn = c.nn_begin(); nn < c.nn_end(); ++nn) {
    for (std::uint64_t np = c.np_begin(nn); np < c.np_end(); ++np) {
      c.scores(nn, np, err);
      for (std::size_t w = 0; w < omegas.size(); ++w) consider(best[w], {nn, np, err[w]});
    }
  }
  return best;
}

std::optional<Candidate> error_choice(const Histogram& hist, bool symmetric, double omega) {
  return error_choices(hist, symmetric, {omega}).front();
}

}  // namespace npu_quantizer::oracle
