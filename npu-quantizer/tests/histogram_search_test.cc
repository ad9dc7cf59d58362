// The fast range searches against the plain sequential ones on random histograms: same candidate,
// bit-identical range, whatever the number of workers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "histogram_oracle.h"
#include "npu_quantizer/histogram.h"
#include "npu_utils/parallel.h"

namespace npu_quantizer {
namespace {

enum class Shape {
  Dense, Sparse, Ties, Magnitudes, MagnitudesTwoEmpty, FarFromZero, HugeCounts,
  Bell,         // a sampled bell curve: smooth, with empty bins in the tails
  LargeTotals,  // counts near 2^40, empty bins, and ones in the outer third: there the smoothing
                // shift exceeds the share of a count of one and the smoothed entry turns negative
  Uniform,      // even counts up to both ends: the winners keep (nearly) every bin
  Outlier,      // a bell curve near zero and one far value: the winners clip it on a short diagonal
  Mirror,       // the negative side a copy of the positive one: mirrored candidates alike
};

// One random histogram of the given shape with sides of about `neg` and `pos` bins.
Histogram random_histogram(std::mt19937_64& rng, Shape shape, std::size_t neg, std::size_t pos) {
  auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  Histogram h;
  h.width = 0.25 + double(below(1000)) / 997.0;
  h.zero_bin = below(50);
  h.neg_hist.assign(neg, 0);
  h.pos_hist.assign(pos, 0);
  auto fill = [&](std::vector<std::uint64_t>& side) {
    for (auto& c : side) {
      if (shape == Shape::Dense) {
        c = below(1000);
      } else if (shape == Shape::Sparse) {
        c = below(10) == 0 ? 1 + below(20) : 0;
      } else if (shape == Shape::Ties) {
        c = below(3) == 0 ? 0 : 4;
      } else if (shape == Shape::HugeCounts) {
        c = (std::uint64_t{1} << 50) + below(1u << 20);
      } else if (shape == Shape::LargeTotals) {
        const auto kind = below(8);
        c = kind == 0 ? 1 : kind < 3 ? 0 : (std::uint64_t{1} << 40) + below(1u << 30);
      } else {
        c = below(4) == 0 ? 0 : below(30);
      }
    }
  };
  fill(h.neg_hist);
  fill(h.pos_hist);
  if (shape == Shape::LargeTotals) {
    for (auto* side : {&h.neg_hist, &h.pos_hist}) {
      for (std::size_t i = 0; i < side->size() * 2 / 3; ++i) {
        if ((*side)[i] == 1) (*side)[i] = std::uint64_t{1} << 40;
      }
    }
  }
  if (shape == Shape::Bell) {
    // Bins of 0.02 over a normal distribution centred off zero, 20000 samples.
    std::normal_distribution<double> d(0.4, 1.0);
    std::fill(h.neg_hist.begin(), h.neg_hist.end(), 0);
    std::fill(h.pos_hist.begin(), h.pos_hist.end(), 0);
    for (int k = 0; k < 20000; ++k) {
      const double v = d(rng);
      auto& side = v < 0 ? h.neg_hist : h.pos_hist;
      ++side[std::min<std::size_t>(std::size_t(std::fabs(v) / 0.02), side.size() - 1)];
    }
  }
  if (shape == Shape::Uniform) {
    for (auto* side : {&h.neg_hist, &h.pos_hist}) {
      for (auto& c : *side) c = 20 + below(12);
    }
  }
  if (shape == Shape::Outlier) {
    std::normal_distribution<double> d(0.0, 1.0);
    std::fill(h.neg_hist.begin(), h.neg_hist.end(), 0);
    std::fill(h.pos_hist.begin(), h.pos_hist.end(), 0);
    const double bin = 6.0 / double(std::max(h.neg_hist.size(), h.pos_hist.size()) / 3);
    for (int k = 0; k < 20000; ++k) {
      const double v = d(rng);
      auto& side = v < 0 ? h.neg_hist : h.pos_hist;
      ++side[std::min<std::size_t>(std::size_t(std::fabs(v) / bin), side.size() / 3)];
    }
    h.pos_hist.back() = 1;
  }
  if (shape == Shape::Mirror) h.neg_hist = h.pos_hist;
  if (shape == Shape::Magnitudes) h.neg_hist.assign(1, 0);
  if (shape == Shape::MagnitudesTwoEmpty) h.neg_hist.assign(2, 0);
  if (shape == Shape::FarFromZero) {
    h.neg_hist.assign(1, 0);
    std::fill(h.pos_hist.begin(), h.pos_hist.end() - 3, 0);
    h.zero_bin = 0;
  }
  return h;
}

std::string describe(Shape shape, const Histogram& h, bool symmetric) {
  return "shape " + std::to_string(int(shape)) + ", " + std::to_string(h.neg_hist.size()) + "+" +
         std::to_string(h.pos_hist.size()) + " bins, zero " + std::to_string(h.zero_bin) +
         (symmetric ? ", symmetric" : ", asymmetric");
}

void expect_same_range(const Range& fast, const std::optional<Candidate>& plain, double width,
                       const std::string& what) {
  ASSERT_TRUE(plain) << what;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.first), std::bit_cast<std::uint64_t>(-double(plain->nn) * width))
      << what << ": fast lo " << fast.first << ", plain nn " << plain->nn;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.second), std::bit_cast<std::uint64_t>(double(plain->np) * width))
      << what << ": fast hi " << fast.second << ", plain np " << plain->np;
}

struct Case {
  Shape shape;
  std::size_t neg, pos;  // upper bounds of the side lengths drawn
};

// Small and medium histograms of every shape, both level counts, on 1 and 3 workers.
TEST(HistogramSearchTest, FastSearchesChooseAsThePlainOnes) {
  const Case cases[] = {
      {Shape::Dense, 170, 170},      {Shape::Sparse, 200, 220},           {Shape::Ties, 120, 200},
      {Shape::Magnitudes, 1, 330},   {Shape::MagnitudesTwoEmpty, 2, 300}, {Shape::FarFromZero, 1, 300},
      {Shape::HugeCounts, 140, 140}, {Shape::Dense, 3, 280},              {Shape::Sparse, 280, 4},
  };
  std::mt19937_64 rng(22);
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t neg = std::max<std::size_t>(1, c.neg - std::uniform_int_distribution<std::size_t>(0, c.neg / 3)(rng));
      const std::size_t pos = std::max<std::size_t>(1, c.pos - std::uniform_int_distribution<std::size_t>(0, c.pos / 3)(rng));
      const Histogram h = random_histogram(rng, c.shape, neg, pos);
      for (bool symmetric : {true, false}) {
        const std::string what = describe(c.shape, h, symmetric);
        const auto plain_entropy = oracle::entropy_choice(h, symmetric);
        const auto plain_errors = oracle::error_choices(h, symmetric, {1.0, 3.0});
        const auto& plain_mse = plain_errors[0];
        const auto& plain_sqnr = plain_errors[1];
        for (std::size_t workers : {1, 3}) {
          npu_utils::parallel::with_workers(workers, [&] {
            if (plain_entropy) {
              expect_same_range(h.entropy_range(symmetric), plain_entropy, h.width, what + ", entropy");
            } else {
              EXPECT_ANY_THROW(h.entropy_range(symmetric)) << what;
            }
            if (plain_mse) {
              expect_same_range(h.error_search_range(symmetric, 1.0), plain_mse, h.width, what + ", mse");
              expect_same_range(h.error_search_range(symmetric, 3.0), plain_sqnr, h.width, what + ", sqnr");
            } else {
              EXPECT_ANY_THROW(h.error_search_range(symmetric, 1.0)) << what;
            }
          });
        }
      }
    }
  }
}

}  // namespace
}  // namespace npu_quantizer

namespace npu_quantizer {
namespace {

// The three asymmetric searches of h choose as the plain ones, on each of the worker counts.
void expect_asymmetric_searches_as_plain(const Histogram& h, const std::string& what,
                                         std::initializer_list<std::size_t> worker_counts) {
  const auto plain_entropy = oracle::entropy_choice(h, false);
  const auto plain_errors = oracle::error_choices(h, false, {1.0, 3.0});
  const auto& plain_mse = plain_errors[0];
  const auto& plain_sqnr = plain_errors[1];
  for (std::size_t workers : worker_counts) {
    npu_utils::parallel::with_workers(workers, [&] {
      expect_same_range(h.entropy_range(false), plain_entropy, h.width, what + ", entropy");
      expect_same_range(h.error_search_range(false, 1.0), plain_mse, h.width, what + ", mse");
      expect_same_range(h.error_search_range(false, 3.0), plain_sqnr, h.width, what + ", sqnr");
    });
  }
}

// Larger histograms of the shapes where the fast searches prune, estimate or fall back (bell
// curves, totals where smoothing turns entries negative, near-ties, counts beyond 2^53),
// asymmetric, on 1, 2 and 8 workers.
TEST(HistogramSearchTest, FastSearchesChooseAsThePlainOnesOnLargerHistograms) {
  const Case cases[] = {
      {Shape::Bell, 260, 330}, {Shape::LargeTotals, 250, 250}, {Shape::Ties, 260, 260},
      {Shape::Sparse, 300, 300}, {Shape::HugeCounts, 200, 200}, {Shape::Dense, 280, 220},
  };
  std::mt19937_64 rng(2222);
  for (const Case& c : cases) {
    const Histogram h = random_histogram(rng, c.shape, c.neg, c.pos);
    const std::string what = describe(c.shape, h, false);
    expect_asymmetric_searches_as_plain(h, what, {1, 2, 8});
  }
}

}  // namespace
}  // namespace npu_quantizer

namespace npu_quantizer {
namespace {

// Shapes where nearly every block of candidates is ruled out by lower bounds before any estimate:
// winners on the longest diagonals, on the shortest one (clipping a far value), between mirrored
// candidates, and with a side that keeps no bin or only empty ones; asymmetric, on 1 and 2 workers.
TEST(HistogramSearchTest, PrunedSearchesChooseAsThePlainOnes) {
  const Case cases[] = {
      {Shape::Uniform, 320, 290},   {Shape::Outlier, 220, 400},
      {Shape::Mirror, 300, 300},    {Shape::Magnitudes, 1, 560},
      {Shape::MagnitudesTwoEmpty, 2, 480},
  };
  std::mt19937_64 rng(707);
  for (const Case& c : cases) {
    const Histogram h = random_histogram(rng, c.shape, c.neg, c.pos);
    const std::string what = describe(c.shape, h, false);
    expect_asymmetric_searches_as_plain(h, what, {1, 2});
  }
}

// The bounds that skip candidates lie at or below the bin-by-bin score of every candidate they
// cover (NaN scores lose anyway), for each candidate alone, for blocks of 32 as the searches take
// them, for the runs of four blocks they try first and the parts of 8 they try last, on every
// fourth diagonal; 128 levels for the first two shapes as well.
TEST(HistogramSearchTest, LowerBoundsHoldForEveryCandidate) {
  const Case cases[] = {
      {Shape::Bell, 240, 300},   {Shape::Outlier, 200, 330}, {Shape::Dense, 200, 190},
      {Shape::Sparse, 260, 240}, {Shape::Uniform, 250, 230}, {Shape::Ties, 230, 240},
      {Shape::Magnitudes, 1, 420}, {Shape::LargeTotals, 200, 210},
  };
  std::mt19937_64 rng(1010);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Histogram h = random_histogram(rng, cases[k].shape, cases[k].neg, cases[k].pos);
    for (bool symmetric : {false, true}) {
      if (symmetric && k >= 2) continue;
      const std::string what = describe(cases[k].shape, h, symmetric);
      const std::uint64_t Q = symmetric ? 128 : 256;
      // Checks one search's bound over [first, last] of each diagonal from the candidates' scores.
      auto check = [&](const std::string& search, std::uint64_t nn_begin, std::uint64_t nn_end, std::uint64_t np_min,
                       std::uint64_t np_end, auto score, auto bound) {
        for (std::uint64_t L = std::max(Q, np_min); L + 2 <= nn_end + np_end; L += 4) {
          const std::uint64_t first = std::max(nn_begin, L + 1 > np_end ? L + 1 - np_end : 0);
          const std::uint64_t last = std::min(nn_end - 1, L - np_min);
          if (first > last) continue;
          std::vector<double> scores;
          for (std::uint64_t nn = first; nn <= last; ++nn) scores.push_back(score(nn, L - nn));
          std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
          for (std::uint64_t nn = first; nn <= last; ++nn) blocks.emplace_back(nn, nn);
          for (std::uint64_t a = first, b = 0; a <= last; a = b + 1) {
            b = a == 0 || a == L ? a : std::min({last, a + 31, L - 1});
            blocks.emplace_back(a, b);
            if (a != 0 && a != L) blocks.emplace_back(a, std::min({last, a + 127, L - 1}));
            for (std::uint64_t p = a; b - a >= 8 && p <= b; p += 8) blocks.emplace_back(p, std::min(b, p + 7));
          }
          const std::vector<double> lower = bound(L, blocks);
          for (std::size_t k = 0; k < blocks.size(); ++k) {
            const auto [a, b] = blocks[k];
            double least = std::numeric_limits<double>::infinity();
            for (std::uint64_t nn = a; nn <= b; ++nn) {
              if (!std::isnan(scores[nn - first])) least = std::min(least, scores[nn - first]);
            }
            EXPECT_TRUE(lower[k] <= least) << what << ", " << search << ", L " << L << ", nn " << a << ".." << b
                                           << ": bound " << lower[k] << " above " << least;
          }
        }
      };
      // Both entropy bounds are checked against one scoring of each candidate.
      const oracle::EntropyCandidates entropy(h, symmetric);
      std::map<std::pair<std::uint64_t, std::uint64_t>, double> entropy_scores;
      for (bool with_levels : {false, true}) {
        check(with_levels ? "entropy" : "entropy without levels", entropy.nn_begin(), entropy.nn_end(),
              entropy.np_min(), entropy.np_end(),
              [&](std::uint64_t nn, std::uint64_t np) {
                auto [it, fresh] = entropy_scores.try_emplace({nn, np});
                if (fresh) it->second = entropy.score(nn, np);
                return it->second;
              },
              [&](std::uint64_t L, const auto& blocks) {
                return entropy_lower_bounds(h, symmetric, L, blocks, with_levels);
              });
      }
      // Both weights' scores come from one scoring of each candidate: the second check reads the
      // scores the first one kept.
      const std::vector<double> omegas = {1.0, 0.02};
      const oracle::ErrorCandidates error(h, symmetric, omegas);
      std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>> scored;
      for (std::size_t w = 0; w < omegas.size(); ++w) {
        check("error " + std::to_string(omegas[w]), error.nn_begin(), error.nn_end(), 0, error.np_end(),
              [&](std::uint64_t nn, std::uint64_t np) {
                auto [it, fresh] = scored.try_emplace({nn, np});
                if (fresh) error.scores(nn, np, it->second);
                return it->second[w];
              },
              [&](std::uint64_t L, const auto& blocks) { return error_lower_bounds(h, omegas[w], L, blocks); });
      }
    }
  }
}

// Histograms around the fewest bins a candidate needs: one or two diagonals, each a block or two,
// with candidates that keep no bin of a side.
TEST(HistogramSearchTest, PrunedSearchesOnTheFewestBins) {
  std::mt19937_64 rng(909);
  for (std::size_t bins : {256, 257, 258, 260, 290}) {
    for (std::size_t neg : {std::size_t{1}, std::size_t{2}, std::size_t{40}, bins / 2}) {
      const Histogram h = random_histogram(rng, Shape::Dense, neg, bins - neg);
      const std::string what = describe(Shape::Dense, h, false);
      const auto plain_entropy = oracle::entropy_choice(h, false);
      const auto plain_mse = oracle::error_choice(h, false, 1.0);
      if (plain_entropy) {
        expect_same_range(h.entropy_range(false), plain_entropy, h.width, what + ", entropy");
      } else {
        EXPECT_ANY_THROW(h.entropy_range(false)) << what;
      }
      if (plain_mse) {
        expect_same_range(h.error_search_range(false, 1.0), plain_mse, h.width, what + ", mse");
      } else {
        EXPECT_ANY_THROW(h.error_search_range(false, 1.0)) << what;
      }
    }
  }
}

// The error search's bound over bin widths near both ends of the doubles, where the squared errors
// underflow or overflow.
TEST(HistogramSearchTest, PrunedErrorSearchesAtExtremeWidths) {
  std::mt19937_64 rng(808);
  const Histogram base = random_histogram(rng, Shape::Outlier, 140, 280);
  for (double width : {0x1p-1000, 0x1p-700, 0x1p900}) {
    Histogram h = base;
    h.width = width;
    const std::string what = describe(Shape::Outlier, h, false) + ", width " + std::to_string(width);
    expect_same_range(h.error_search_range(false, 1.0), oracle::error_choice(h, false, 1.0), h.width, what);
  }
}

}  // namespace
}  // namespace npu_quantizer
