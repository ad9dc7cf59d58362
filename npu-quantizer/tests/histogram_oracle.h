// The plain, sequential range searches (one candidate after another, every bin visited, fresh
// vectors per candidate): the oracle that the fast searches must match bit for bit. Built in a
// unit of its own at the libraries' level for computing code: the search tests spend most of their
// time in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "npu_quantizer/histogram.h"

namespace npu_quantizer::oracle {

// The entropy search's candidates one by one.
class EntropyCandidates {
 public:
  EntropyCandidates(const Histogram& hist, bool symmetric);

  // Every candidate keeps at least half the values of each side (nn >= nn_min_, np >= np_min_).
  std::uint64_t nn_begin() const { return std::max(Q_ > P_.size() ? Q_ - P_.size() : 0, nn_min_); }
  std::uint64_t nn_end() const { return effective(N_) + 1; }
  std::uint64_t np_min() const { return np_min_; }
  std::uint64_t np_begin(std::uint64_t nn) const { return std::max(Q_ > nn ? Q_ - nn : 0, np_min_); }
  std::uint64_t np_end() const { return effective(P_) + 1; }

  // Not for concurrent use: the candidates share scratch vectors.
  double score(std::uint64_t nn, std::uint64_t np) const;

 private:
  static std::uint64_t effective(const std::vector<std::uint64_t>& s) {
    return s.size() == 1 ? (s[0] != 0 ? 1 : 0) : s.size();
  }
  std::uint64_t Q_;
  std::uint64_t nn_min_ = 0, np_min_ = 0;
  std::vector<std::uint64_t> N_, P_, Nsuf_, Psuf_;
  mutable std::vector<std::vector<std::uint64_t>> rounded_;  // rounded_[L][i]: round(i / h) for h = L / Q
  mutable std::vector<double> p_, q_;
  mutable std::vector<std::uint64_t> sum_, nonzero_;
};

std::optional<Candidate> entropy_choice(const Histogram& hist, bool symmetric);

// The error search's candidates one by one, scored for one or more weights of the clipped bins:
// a bin's quantization is the same for every weight, so it is done once, and each weight's sum is
// formed with exactly the steps it would take alone.
class ErrorCandidates {
 public:
  ErrorCandidates(const Histogram& hist, bool symmetric, std::vector<double> omegas);
  ErrorCandidates(const Histogram& hist, bool symmetric, double omega)
      : ErrorCandidates(hist, symmetric, std::vector<double>{omega}) {}

  std::uint64_t nn_begin() const { return Q_ > hist_.pos_hist.size() ? Q_ - hist_.pos_hist.size() : 0; }
  std::uint64_t nn_end() const { return hist_.neg_hist.size(); }
  std::uint64_t np_begin(std::uint64_t nn) const { return Q_ > nn ? Q_ - nn : 0; }
  std::uint64_t np_end() const { return hist_.pos_hist.size(); }

  // The candidate's score for each weight, in the order the weights were given.
  void scores(std::uint64_t nn, std::uint64_t np, std::vector<double>& err) const;
  double score(std::uint64_t nn, std::uint64_t np) const;

 private:
  const Histogram& hist_;
  std::uint64_t Q_;
  std::vector<double> omegas_;
  std::vector<double> c_;
  std::uint64_t total_ = 0;
};

// The plain choice of the error search for each weight, from one walk over the candidates.
std::vector<std::optional<Candidate>> error_choices(const Histogram& hist, bool symmetric,
                                                    const std::vector<double>& omegas);
std::optional<Candidate> error_choice(const Histogram& hist, bool symmetric, double omega);

}  // namespace npu_quantizer::oracle
