// The plain, sequential range searches (one candidate after another, every bin visited, fresh
// vectors per candidate): the oracle that the fast searches must match bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "npu_alu/quantize.h"
#include "npu_quantizer/histogram.h"

namespace npu_quantizer::oracle {

inline std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

struct Choice {
  Candidate best;
  std::uint64_t candidates = 0;
};

// Single pass in enumeration order.
inline void consider(std::optional<Candidate>& best, const Candidate& c) {
  if (!best || better_candidate(*best, c)) best = c;
}

inline std::vector<double> reference_distribution(const std::vector<std::uint64_t>& side,
                                                  const std::vector<std::uint64_t>& suffix, std::uint64_t kept) {
  std::vector<double> r;
  for (std::uint64_t i = 0; i < kept; ++i) r.push_back(i + 1 < kept ? double(side[i]) : double(suffix[i]));
  return r;
}

inline std::vector<double> quantized_distribution(const std::vector<std::uint64_t>& side, std::uint64_t kept,
                                                  std::uint64_t m, double h) {
  std::vector<std::uint64_t> level(kept), sum(m, 0), nonzero(m, 0);
  for (std::uint64_t i = 0; i < kept; ++i) {
    level[i] = std::min<std::uint64_t>(to_u64(std::round(double(i) / h)), m - 1);
    sum[level[i]] += side[i];
    nonzero[level[i]] += side[i] != 0;
  }
  std::vector<double> d(kept, 0.0);
  for (std::uint64_t i = 0; i < kept; ++i) {
    if (side[i] != 0) d[i] = double(sum[level[i]]) / double(nonzero[level[i]]);
  }
  return d;
}

inline std::optional<Candidate> entropy_choice(const Histogram& hist, bool symmetric) {
  const std::uint64_t Q = symmetric ? 128 : 256;
  std::vector<std::uint64_t> N = hist.neg_hist, P = hist.pos_hist;
  auto trivial = [](const std::vector<std::uint64_t>& s) { return s.size() == 1 && s[0] == 0; };
  if (!N.empty() && !P.empty() && !trivial(N) && !trivial(P)) {
    P[0] += hist.zero_bin / 2;
    N[0] += hist.zero_bin / 2;
  } else if (!N.empty() && trivial(N) && P.size() >= 2) {
    P[0] = P[1];
  }
  auto effective = [](const std::vector<std::uint64_t>& s) -> std::uint64_t {
    return s.size() == 1 ? (s[0] != 0 ? 1 : 0) : s.size();
  };
  auto suffix = [](const std::vector<std::uint64_t>& s) {
    std::vector<std::uint64_t> r(s.size());
    for (std::size_t i = s.size(); i-- > 0;) r[i] = s[i] + (i + 1 < s.size() ? r[i + 1] : 0);
    return r;
  };
  const auto Nsuf = suffix(N), Psuf = suffix(P);
  std::optional<Candidate> best;
  for (std::uint64_t nn = Q > P.size() ? Q - P.size() : 0; nn <= effective(N); ++nn) {
    for (std::uint64_t np = Q > nn ? Q - nn : 0; np <= effective(P); ++np) {
      const double h = double(nn + np) / double(Q);
      const std::uint64_t mn = std::min<std::uint64_t>(std::max<std::uint64_t>(to_u64(std::round(double(nn) / h)), 1), Q);
      const std::uint64_t mp = std::max<std::uint64_t>(Q - mn, 1);
      auto rn = reference_distribution(N, Nsuf, nn), rp = reference_distribution(P, Psuf, np);
      if (nn == 0) {
        rp[0] += double(Nsuf[0]);
      } else if (np == 0) {
        rn[0] += double(Psuf[0]);
      }
      std::vector<double> p = rn, q = quantized_distribution(N, nn, mn, h);
      p.insert(p.end(), rp.begin(), rp.end());
      const auto qp = quantized_distribution(P, np, mp, h);
      q.insert(q.end(), qp.begin(), qp.end());
      smooth_distribution(p);
      smooth_distribution(q);
      double score = 0.0;
      for (std::size_t i = 0; i < p.size(); ++i) score += p[i] * (std::log(p[i] / q[i]) / 0.6931471805599453);
      consider(best, {nn, np, score});
    }
  }
  return best;
}

inline std::optional<Candidate> error_choice(const Histogram& hist, bool symmetric, double omega) {
  const std::uint64_t Q = symmetric ? 128 : 256;
  const std::size_t K = std::max(hist.neg_hist.size(), hist.pos_hist.size());
  std::vector<double> c(K);
  for (std::size_t k = 0; k < K; ++k) c[k] = (double(k) * hist.width + double(k + 1) * hist.width) * 0.5;
  std::uint64_t total = hist.zero_bin;
  for (auto v : hist.neg_hist) total += v;
  for (auto v : hist.pos_hist) total += v;
  std::optional<Candidate> best;
  const std::uint64_t n_len = hist.neg_hist.size(), p_len = hist.pos_hist.size();
  for (std::uint64_t nn = Q > p_len ? Q - p_len : 0; nn < n_len; ++nn) {
    for (std::uint64_t np = Q > nn ? Q - nn : 0; np < p_len; ++np) {
      const double lo = -c[nn], hi = c[np];
      const double scale = hi != lo ? (hi - lo) / 255.0 : 2.220446049250313e-16;
      const auto z = std::int32_t(-128.0 - std::round(lo / scale));
      double err = 0.0;
      auto add = [&](double x, std::uint64_t count) {
        const double xq = npu_alu::dequantize_i8(npu_alu::quantize_i8(x, z, scale), z, scale);
        const double weight = lo <= x && x <= hi ? 1.0 : omega;
        const double d = x - xq;
        err += double(count) * (weight * d * d);
      };
      for (std::uint64_t k = 0; k < n_len; ++k) add(-c[k], hist.neg_hist[k]);
      for (std::uint64_t k = 0; k < p_len; ++k) add(c[k], hist.pos_hist[k]);
      consider(best, {nn, np, err / double(total)});
    }
  }
  return best;
}

}  // namespace npu_quantizer::oracle
