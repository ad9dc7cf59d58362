// Histogram construction, merging, downsampling and the range searches.
#include "npu_quantizer/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using npu_utils::testing::error_of;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Histogram hist(std::vector<std::uint64_t> neg, std::vector<std::uint64_t> pos, std::uint64_t zero, double width) {
  return Histogram{std::move(neg), std::move(pos), zero, width};
}

TEST(HistogramTest, CreateSizesSidesAroundZero) {
  std::vector<double> v{1.0, 2.0};
  Histogram h = Histogram::create(2048, v, 1.0, 2.0);
  EXPECT_EQ(h.width, 2.0 / 2048);
  EXPECT_EQ(h.neg_hist, std::vector<std::uint64_t>(1, 0));
  ASSERT_EQ(h.pos_hist.size(), 2048u);
  EXPECT_EQ(h.pos_hist[1024], 1u);
  EXPECT_EQ(h.pos_hist[2047], 1u);

  std::vector<double> w{-1.0, 3.0, 0.0, kNaN};
  Histogram g = Histogram::create(4, w, -1.0, 3.0);
  EXPECT_EQ(g, hist({1}, {0, 0, 1}, 1, 1.0));

  std::vector<double> zeros{0.0, 0.0};
  EXPECT_EQ(error_of([&] { Histogram::create(2048, zeros, 0.0, 0.0); }), "all the collected values are 0");
}

TEST(HistogramTest, SubnormalRangeKeepsAPositiveWidthAndMerges) {
  // 2048 bins over 3e-322 would round the width to 0.
  std::vector<double> v{-1e-322, 2e-322};
  Histogram h = Histogram::create(2048, v, -1e-322, 2e-322);
  EXPECT_GT(h.width, 0.0);
  EXPECT_LE(h.neg_hist.size() + h.pos_hist.size(), 2048u);
  std::vector<double> w{-3e-322, 1.0};
  h.merge(w, -3e-322, 1.0);
  std::uint64_t total = h.zero_bin;
  for (auto c : h.neg_hist) total += c;
  for (auto c : h.pos_hist) total += c;
  EXPECT_EQ(total, 4u);
}

TEST(HistogramTest, MergeInsideAddsBinsAndBeyondWidens) {
  std::vector<double> first{-1.0, 3.0};
  Histogram h = Histogram::create(4, first, -1.0, 3.0);
  std::vector<double> inside{-0.5, 2.5};
  h.merge(inside, -0.5, 2.5);
  EXPECT_EQ(h, hist({2}, {0, 0, 2}, 0, 1.0));

  std::vector<double> beyond{5.5};
  h.merge(beyond, 5.5, 5.5);  // 2.5 bins past the positive end: three more bins
  EXPECT_EQ(h.width, 1.0);
  EXPECT_EQ(h.neg_hist, std::vector<std::uint64_t>({2}));
  EXPECT_EQ(h.pos_hist, std::vector<std::uint64_t>({0, 0, 2, 0, 0, 1}));
}

// The widened histogram asks for 3805 bins and its width rounds one unit in the last place below
// the old one, so each side gets its extra outer bin.
TEST(HistogramTest, MergeOfMagnitudesRoundingAddsAnEmptyNegativeBin) {
  std::vector<double> a{0.7, 0.1};
  Histogram h = Histogram::create(2048, a, 0.1, 0.7);
  const double w = h.width;
  std::vector<double> b{1.3};
  h.merge(b, 1.3, 1.3);
  EXPECT_EQ(h.neg_hist, std::vector<std::uint64_t>({0, 0}));
  EXPECT_EQ(h.pos_hist.size(), 3805u);
  EXPECT_EQ(h.width, std::nextafter(w, 0.0));
}

TEST(HistogramTest, FarOutlierMergesIntoACoarserHistogramOfBoundedSize) {
  std::vector<double> a{0.001, -0.001};
  Histogram h = Histogram::create(2048, a, -0.001, 0.001);
  std::vector<double> outlier{1e12};
  h.merge(outlier, 1e12, 1e12);
  EXPECT_LE(h.neg_hist.size() + h.pos_hist.size(), Histogram::kMaxMergeBins);
  EXPECT_EQ(h.pos_hist.back(), 1u);
  std::uint64_t total = h.zero_bin;
  for (auto c : h.neg_hist) total += c;
  for (auto c : h.pos_hist) total += c;
  EXPECT_EQ(total, 3u);

  std::vector<double> huge{-1.7e308, 1.7e308};
  h.merge(huge, -1.7e308, 1.7e308);
  EXPECT_LE(h.neg_hist.size() + h.pos_hist.size(), Histogram::kMaxMergeBins);
  total = h.zero_bin;
  for (auto c : h.neg_hist) total += c;
  for (auto c : h.pos_hist) total += c;
  EXPECT_EQ(total, 5u);
}

TEST(HistogramTest, DownsampleGroupsByPowersOfTwo) {
  Histogram h = hist(std::vector<std::uint64_t>(3000, 1), std::vector<std::uint64_t>(2000, 2), 0, 0.5);
  h.downsample(4096);
  EXPECT_EQ(h.neg_hist, std::vector<std::uint64_t>(1500, 2));
  EXPECT_EQ(h.pos_hist, std::vector<std::uint64_t>(1000, 4));
  EXPECT_EQ(h.width, 1.0);
  Histogram small = hist({1, 2, 3}, {4}, 0, 1.0);
  small.downsample(4096);
  EXPECT_EQ(small, hist({1, 2, 3}, {4}, 0, 1.0));
  Histogram odd = hist({1, 2, 3}, {4, 5, 6}, 0, 1.0);
  odd.downsample(4);
  EXPECT_EQ(odd, hist({3, 3}, {9, 6}, 0, 2.0));
}

TEST(HistogramTest, PercentileCutsTails) {
  Histogram h = hist({0}, {90, 5, 3, 2}, 0, 1.0);
  Range r = h.percentile_range(96.0);
  EXPECT_EQ(r.first, 0.0);
  EXPECT_TRUE(std::signbit(r.first));
  EXPECT_EQ(r.second, 3.0);
  EXPECT_EQ(h.percentile_range(100.0), Range(-0.0, 4.0));
  EXPECT_EQ(hist({1, 1}, {1, 1, 1}, 0, 1.0).percentile_range(100.0), Range(-2.0, 3.0));
  EXPECT_EQ(error_of([&] { h.percentile_range(150.0); }), "`percentage` was not between 0 and 100: 150");
  EXPECT_EQ(error_of([&] { h.percentile_range(kNaN); }), "`percentage` was not between 0 and 100: NaN");
  EXPECT_EQ(Histogram().percentile_range(99.0), Range(0.0, 0.0));
}

TEST(HistogramTest, BetterCandidateRules) {
  EXPECT_TRUE(better_candidate({0, 128, 2.0}, {0, 129, 1.0}));
  EXPECT_FALSE(better_candidate({0, 128, 1.0}, {0, 129, 2.0}));
  EXPECT_TRUE(better_candidate({0, 128, kNaN}, {0, 129, 5.0}));
  EXPECT_FALSE(better_candidate({0, 128, 5.0}, {0, 129, kNaN}));
  EXPECT_TRUE(better_candidate({0, 128, 1.0}, {0, 129, 1.0}));   // more bins kept
  EXPECT_FALSE(better_candidate({0, 129, 1.0}, {1, 127, 1.0}));  // fewer bins kept
  EXPECT_TRUE(better_candidate({0, 129, 1.0}, {1, 128, 1.0}));   // same total: the later
  EXPECT_TRUE(better_candidate({0, 129, kNaN}, {1, 128, kNaN}));
}

TEST(HistogramTest, SmoothDistribution) {
  std::vector<double> d{0.0, 1.0, 3.0};
  smooth_distribution(d);
  EXPECT_EQ(d[0], 1e-8);
  EXPECT_DOUBLE_EQ(d[1], 0.25 - 0.5e-8);
  std::vector<double> zeros{0.0, 0.0};
  smooth_distribution(zeros);
  EXPECT_TRUE(std::isnan(zeros[0]));
}

TEST(HistogramTest, SearchesNeedEnoughBins) {
  Histogram h = hist({0}, std::vector<std::uint64_t>(100, 1), 0, 1.0);
  EXPECT_NE(error_of([&] { h.entropy_range(true); }), "<no error>");
  EXPECT_NE(error_of([&] { Histogram().error_search_range(false, 1.0); }), "<no error>");
}

TEST(HistogramTest, EntropyOfMagnitudesKeepsNonEmptyBins) {
  // Every value in the last three of 2048 bins: candidates keeping only empty bins score NaN.
  std::vector<std::uint64_t> pos(2048, 0);
  pos[2045] = 5;
  pos[2046] = 7;
  pos[2047] = 3;
  Histogram h = hist({0}, pos, 0, 1.0);
  Range r = h.entropy_range(true);
  EXPECT_TRUE(std::signbit(r.first));
  EXPECT_GE(r.second, 2046.0);
}

// The histogram that 8 generated samples of the demo model give its first squeeze-excitation gate
// (hardsigmoid_0.tmp_0, 8 channels of one value each: 64 values, 62 non-empty bins of 2052). The
// negative side is one empty bin, so nn is 0 and the first positive bin takes the second's count
// (0). Candidates whose kept bins are all empty score NaN; at np = 800 the reference is one spike
// in bin 799 (all 64 values folded into the first value's bin) and so is the quantized
// distribution: divergence 0, and the range would end at 0.1105 against the values' 0.2835,
// clipping 63 of the 64 values to the smallest. A candidate keeps at least half of each side's
// values, so the search starts at np = 1728 (32 values); the whole histogram wins (0.0115 bits
// asymmetric, 0.0135 symmetric).
TEST(HistogramTest, EntropyOfASparseGateHistogramKeepsItsValues) {
  const double width = 0.00013814130215905607;
  std::vector<std::uint64_t> pos(2052, 0);
  const std::pair<std::size_t, std::uint64_t> counts[] = {
      {799, 1}, {806, 1}, {809, 1}, {838, 1}, {856, 1}, {860, 1}, {865, 1}, {867, 1}, {1503, 1}, {1509, 1},
      {1512, 1}, {1521, 1}, {1527, 1}, {1530, 1}, {1536, 1}, {1551, 1}, {1554, 1}, {1556, 1}, {1558, 1},
      {1560, 1}, {1573, 1}, {1576, 1}, {1580, 1}, {1582, 1}, {1678, 1}, {1683, 1}, {1685, 1}, {1706, 1},
      {1720, 1}, {1723, 1}, {1726, 1}, {1727, 1}, {1791, 1}, {1796, 1}, {1798, 1}, {1820, 1}, {1835, 1},
      {1838, 1}, {1841, 1}, {1843, 1}, {1872, 1}, {1878, 1}, {1881, 1}, {1903, 1}, {1918, 1}, {1921, 1},
      {1925, 1}, {1926, 1}, {1999, 1}, {2004, 1}, {2007, 1}, {2014, 1}, {2018, 1}, {2020, 1}, {2028, 1},
      {2035, 1}, {2042, 1}, {2045, 2}, {2047, 1}, {2048, 1}, {2050, 2}, {2051, 1}};
  for (const auto& [bin, count] : counts) pos[bin] = count;
  const Histogram h = hist({0}, pos, 0, width);
  for (bool symmetric : {false, true}) {
    const Range r = h.entropy_range(symmetric);
    EXPECT_EQ(r.first, 0.0) << symmetric;
    EXPECT_EQ(r.second, 2052 * width) << symmetric;
  }
}

// A Relu's values beside signed ones in one tensor (a Concat of both), a third of them exact zeros.
// Half the zeros join each side's bin 0, in the reference and in the quantized distribution alike,
// so folding all the negative values into the negative bin 0 (or keeping no negative bin and
// folding them into the positive bin 0) cost the divergence little: the range kept 0 to 2 of
// about 50 negative values and clipped the rest, down to -0.85, to zero. Each side now keeps at
// least half of its values.
TEST(HistogramTest, EntropyOfZerosBesideSignedValuesKeepsBothSides) {
  for (std::uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d(0.3, 0.4);
    std::vector<double> v;
    for (int i = 0; i < 1000; ++i) v.push_back(std::max(d(rng), 0.0));
    for (int i = 0; i < 250; ++i) v.push_back(d(rng));
    const Histogram h = Histogram::create(2048, v, *std::min_element(v.begin(), v.end()),
                                          *std::max_element(v.begin(), v.end()));
    const Range r = h.entropy_range(false);
    std::size_t neg = 0, neg_kept = 0, pos = 0, pos_kept = 0;
    for (double x : v) {
      if (x < 0) ++neg, neg_kept += x >= r.first;
      if (x > 0) ++pos, pos_kept += x <= r.second;
    }
    EXPECT_GE(2 * neg_kept, neg) << "seed " << seed << ", range " << r.first << ".." << r.second;
    EXPECT_GE(2 * pos_kept, pos) << "seed " << seed << ", range " << r.first << ".." << r.second;
  }
}

TEST(HistogramTest, ErrorSearchUsesBinEdges) {
  std::vector<std::uint64_t> pos(300, 0);
  for (std::size_t i = 0; i < 200; ++i) pos[i] = 100;
  pos[299] = 1;
  Histogram h = hist({0}, pos, 0, 0.5);
  Range r = h.error_search_range(true, 1.0);
  EXPECT_EQ(std::fmod(r.second, 0.5), 0.0);
  EXPECT_GE(r.second, 64.0);
  EXPECT_LE(r.second, 150.0);
}

// A random two-sided histogram whose searches run through many candidates.
Histogram random_histogram(std::uint64_t seed, std::size_t neg, std::size_t pos) {
  std::mt19937_64 rng(seed);
  std::geometric_distribution<int> g(0.02);
  Histogram h;
  h.width = 0.01;
  for (std::size_t i = 0; i < neg; ++i) h.neg_hist.push_back(std::uint64_t(g(rng) % 7 == 0 ? 0 : g(rng)));
  for (std::size_t i = 0; i < pos; ++i) h.pos_hist.push_back(std::uint64_t(g(rng)));
  h.zero_bin = 11;
  return h;
}

TEST(HistogramTest, SearchResultsDoNotDependOnWorkers) {
  Histogram h = random_histogram(7, 150, 200);
  // Equal counts everywhere make many exact score ties.
  Histogram flat = hist(std::vector<std::uint64_t>(140, 3), std::vector<std::uint64_t>(140, 3), 4, 1.0);
  // All values far out: many candidates score NaN.
  std::vector<std::uint64_t> far(260, 0);
  far[259] = 9;
  Histogram sparse = hist({0, 0}, far, 0, 1.0);
  struct Results {
    Range e1, e2, e3, e4, m1, m2;
    bool operator==(const Results&) const = default;
  };
  auto run = [&] {
    return Results{h.entropy_range(false), flat.entropy_range(false), sparse.entropy_range(true),
                   flat.entropy_range(true), h.error_search_range(false, 3.0), flat.error_search_range(false, 1.0)};
  };
  Results one, two, eight;
  npu_utils::parallel::with_workers(1, [&] { one = run(); });
  npu_utils::parallel::with_workers(2, [&] { two = run(); });
  npu_utils::parallel::with_workers(8, [&] { eight = run(); });
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace npu_quantizer
