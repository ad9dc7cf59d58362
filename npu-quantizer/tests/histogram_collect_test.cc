// Collection bins each batch where it lies; it must count exactly as the straightforward way does:
// copy the finite values, build the batch's own histogram with one division per value, add it in.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

#include "npu_quantizer/tensor_calibrator.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  return static_cast<std::uint64_t>(v);
}

Histogram plain_create(std::uint64_t bins, const std::vector<double>& values, double min, double max) {
  const double lo = std::min(min, 0.0), hi = std::max(max, 0.0);
  Histogram h;
  h.width = (hi - lo) / double(bins);
  std::uint64_t nneg = std::max<std::uint64_t>(to_u64(std::fabs(std::round(lo / h.width))), 1);
  std::uint64_t npos = std::max<std::uint64_t>(bins > nneg ? bins - nneg : 0, 1);
  if (std::fabs(lo) > double(nneg) * h.width) ++nneg;
  if (hi > double(npos) * h.width) ++npos;
  h.neg_hist.assign(nneg, 0);
  h.pos_hist.assign(npos, 0);
  for (double v : values) {
    if (v == 0.0) {
      ++h.zero_bin;
    } else if (v > 0.0) {
      ++h.pos_hist[std::min<std::uint64_t>(to_u64(v / h.width), npos - 1)];
    } else {
      ++h.neg_hist[std::min<std::uint64_t>(to_u64(-v / h.width), nneg - 1)];
    }
  }
  return h;
}

void add_over_shorter(Histogram& into, const Histogram& from) {
  for (std::size_t i = 0; i < std::min(into.neg_hist.size(), from.neg_hist.size()); ++i) into.neg_hist[i] += from.neg_hist[i];
  for (std::size_t i = 0; i < std::min(into.pos_hist.size(), from.pos_hist.size()); ++i) into.pos_hist[i] += from.pos_hist[i];
  into.zero_bin += from.zero_bin;
}

// The straightforward histogram calibrator, for batches that need no coarsening.
struct PlainCalibrator {
  bool magnitudes;
  Histogram h;
  std::uint64_t pending_zeros = 0;

  template <class T>
  void collect(const std::vector<T>& values) {
    std::vector<double> binned;
    for (T x : values) {
      if (std::isfinite(double(x))) binned.push_back(magnitudes ? std::fabs(double(x)) : double(x));
    }
    if (binned.empty()) return;
    const double min = *std::min_element(binned.begin(), binned.end());
    const double max = *std::max_element(binned.begin(), binned.end());
    if (h.empty()) {
      if (min == 0.0 && max == 0.0) {
        pending_zeros += binned.size();
        return;
      }
      h = plain_create(2048, binned, min, max);
      h.zero_bin += pending_zeros;
    } else {
      const double w = h.width, lo_e = -double(h.neg_hist.size()) * w, hi_e = double(h.pos_hist.size()) * w;
      if (min < lo_e || max > hi_e) {
        const double en = std::ceil(std::max(lo_e - min, 0.0) / w), ep = std::ceil(std::max(max - hi_e, 0.0) / w);
        Histogram grown = plain_create(h.neg_hist.size() + h.pos_hist.size() + to_u64(en) + to_u64(ep), binned,
                                       lo_e - en * w, hi_e + ep * w);
        add_over_shorter(grown, h);
        h = std::move(grown);
      } else {
        add_over_shorter(h, plain_create(h.neg_hist.size() + h.pos_hist.size(), binned, lo_e, hi_e));
      }
    }
    h.downsample(4096);
  }
};

// Random batches of floats and doubles: mostly inside the range, some reaching beyond either end
// (the histogram grows, then downsamples), some all zeros or with non-finite values, and double
// batches with values exactly on bin edges and one unit in the last place either side of them;
// every tenth batch is large enough to be ranged and binned in chunks on the pool; every fourth
// one is a ReLU output.
TEST(HistogramCollectTest, BinsInPlaceExactlyAsTheStraightforwardMerge) {
  // Every vector form the machine has, and the portable one, each with its own calibrator fed the
  // same batches (made once, as is the straightforward merge they are held against).
  constexpr BinningVectors kForms[] = {BinningVectors::Widest, BinningVectors::Avx2, BinningVectors::None};
  for (const QuantizationMode& mode : {QuantizationMode(Asymmetric{}), QuantizationMode(QuasiSymmetric{true})}) {
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      std::mt19937_64 rng(seed);
      std::vector<HistogramCalibrator> fast(std::size(kForms), HistogramCalibrator(Entropy{}, mode));
      PlainCalibrator plain{std::holds_alternative<QuasiSymmetric>(mode), {}, 0};
      // Feeds one batch to every form's calibrator and to the plain merge.
      auto collect = [&](const auto& batch) {
        using T = typename std::decay_t<decltype(batch)>::value_type;
        for (std::size_t f = 0; f < std::size(kForms); ++f) {
          limit_binning_vectors(kForms[f]);
          fast[f].collect(std::span<const T>(batch));
        }
        plain.collect(batch);
      };
      const double shift = seed % 2 == 0 ? 0.0 : 0.7;  // one-sided data in half of the runs
      std::normal_distribution<double> normal(shift, 1.0);
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      for (int batch = 0; batch < 40; ++batch) {
        const std::size_t n = batch % 10 == 9 ? 150000 + rng() % 100000 : 1 + rng() % 3000;
        const double scale = batch % 7 == 3 ? 1.0 + 3.0 * unit(rng) * batch : 1.0 + batch * 0.05;
        // Every form's histogram equals the plain one after each batch (checked below).
        if (batch % 5 == 4 && !plain.h.empty()) {
          std::vector<double> edges;
          const double w = plain.h.width;
          const auto bins = double(plain.h.pos_hist.size() + 2);
          for (std::size_t i = 0; i < n; ++i) {
            const double e = std::floor(unit(rng) * bins) * w * (rng() % 3 == 0 ? -1.0 : 1.0);
            const int step = int(rng() % 3) - 1;
            edges.push_back(step == 0 ? e : std::nextafter(e, step * std::numeric_limits<double>::infinity()));
          }
          collect(edges);
        } else if (batch % 10 == 2 && !plain.h.empty()) {
          // Floats nearest to bin edges and one unit in the last place either side of them, where
          // a quotient found in single precision cannot tell the bin.
          std::vector<float> edges;
          const double w = plain.h.width;
          const auto bins = double(plain.h.pos_hist.size() + 2);
          for (std::size_t i = 0; i < n; ++i) {
            const auto e = float(std::floor(unit(rng) * bins) * w * (rng() % 3 == 0 ? -1.0 : 1.0));
            const int step = int(rng() % 3) - 1;
            edges.push_back(step == 0 ? e : std::nextafter(e, step * std::numeric_limits<float>::infinity()));
          }
          collect(edges);
        } else {
          std::vector<float> values(n);
          for (float& v : values) v = batch == 0 && seed == 2 ? 0.0f : float(normal(rng) * scale);
          // ReLU outputs: no negative value but -0 (and, in some, a -inf), binned without signs.
          if (batch % 4 == 1) {
            for (float& v : values) v = std::max(v, 0.0f) == 0.0f ? (rng() % 2 ? -0.0f : 0.0f) : v;
          }
          if (batch % 8 == 5) values[rng() % n] = -std::numeric_limits<float>::infinity();
          if (batch % 3 == 1) values[rng() % n] = std::numeric_limits<float>::quiet_NaN();
          if (batch % 4 == 2) values[rng() % n] = -std::numeric_limits<float>::infinity();
          if (batch % 6 == 5) values[rng() % n] = 0.0f;
          collect(values);
        }
        for (std::size_t f = 0; f < std::size(kForms); ++f) {
          ASSERT_EQ(fast[f].histogram, plain.h) << "form " << int(kForms[f]) << ", seed " << seed << " batch " << batch;
          ASSERT_EQ(fast[f].pending_zeros, plain.h.empty() ? plain.pending_zeros : 0u) << "form " << int(kForms[f]);
        }
      }
    }
  }
  limit_binning_vectors(BinningVectors::Widest);
}

}  // namespace
}  // namespace npu_quantizer

namespace npu_quantizer {
namespace {

// Runs f(n, scanned) in every binning form, for a small and a large batch, through both merges.
template <class F>
void for_each_binning_case(F f) {
  for (const BinningVectors form : {BinningVectors::Widest, BinningVectors::Avx2, BinningVectors::None}) {
    limit_binning_vectors(form);
    for (const std::size_t n : {std::size_t{100}, std::size_t{5000}}) {
      for (const bool scanned : {false, true}) {
        SCOPED_TRACE(testing::Message() << int(form) << " " << n << " " << scanned);
        f(n, scanned);
      }
    }
  }
  limit_binning_vectors(BinningVectors::Widest);
}

// A bin near 2^64 takes a batch's counts while they fit and otherwise fails with the checked
// addition's text; the counting leaves nothing behind for the next batch either way. Small and
// large batches, through both merges, in every binning form.
TEST(HistogramCollectTest, CountsNearTheLimitAddOrFailCleanly) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for_each_binning_case([&](std::size_t n, bool scanned) {
    const std::vector<float> batch(n, 3.5f / 16.0f);  // bin 3 of sixteen over [0, 1]
    BatchView view;
    view.f32 = batch;
    view.any_negative = false;
    auto merge = [&](Histogram& h) { scanned ? void(h.merge_scanned(view)) : h.merge(view, 0.0, 1.0); };
    Histogram h = Histogram::create(16, std::vector<double>{1.0}, 0.0, 1.0);
    ASSERT_EQ(h.pos_hist.size(), 16u);
    h.pos_hist[3] = (std::uint64_t{1} << 63) + 5;
    merge(h);
    EXPECT_EQ(h.pos_hist[3], (std::uint64_t{1} << 63) + 5 + n);
    h.pos_hist[3] = kMax - 1;
    EXPECT_EQ(npu_utils::testing::error_of([&] { merge(h); }), "attempt to add with overflow");
    Histogram fresh = Histogram::create(16, std::vector<double>{1.0}, 0.0, 1.0);
    merge(fresh);
    EXPECT_EQ(fresh.pos_hist[3], n);
    EXPECT_EQ(fresh.pos_hist[15] + fresh.zero_bin, 1u);
  });
}

// A failed addition on one side of a signed batch must not leave the other side's counts behind
// for the next batch counted on the same thread.
TEST(HistogramCollectTest, FailedSignedBatchLeavesNoCountsBehind) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for_each_binning_case([&](std::size_t n, bool scanned) {
    // Positive first: bin 1 of each side of sixteen bins over [-1, 1].
    std::vector<float> batch(n);
    for (std::size_t k = 0; k < n; ++k) batch[k] = k % 2 == 0 ? 0.21875f : -0.21875f;
    BatchView view;
    view.f32 = batch;
    auto merge = [&](Histogram& h) { scanned ? void(h.merge_scanned(view)) : h.merge(view, -1.0, 1.0); };
    Histogram h = Histogram::create(16, std::vector<double>{-1.0, 1.0}, -1.0, 1.0);
    ASSERT_EQ(h.pos_hist.size(), 8u);
    ASSERT_EQ(h.neg_hist.size(), 8u);
    h.pos_hist[1] = kMax - 1;
    EXPECT_EQ(npu_utils::testing::error_of([&] { merge(h); }), "attempt to add with overflow");
    Histogram fresh = Histogram::create(16, std::vector<double>{-1.0, 1.0}, -1.0, 1.0);
    const std::uint64_t neg_before = fresh.neg_hist[1], pos_before = fresh.pos_hist[1];
    merge(fresh);
    EXPECT_EQ(fresh.neg_hist[1] - neg_before, n / 2);
    EXPECT_EQ(fresh.pos_hist[1] - pos_before, n / 2);
  });
}

}  // namespace
}  // namespace npu_quantizer

namespace npu_quantizer {
namespace {

// Few values against many bins: only the bins a batch touches are checked against the limit, block
// by block. A bin at 2^63 or more that only the batch's later values reach hands the whole batch
// to the checked additions: it adds exactly while the counts fit (the earlier values counted once),
// otherwise fails with the checked addition's text, and leaves nothing behind for the next batch.
TEST(HistogramCollectTest, ALaterValueNearTheLimitFailsTheWholeBatch) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kBins = 8192;
  std::vector<float> batch(600, 0.25f);                              // bin 2048
  for (std::size_t k = 560; k < batch.size(); ++k) batch[k] = 0.75f;  // bin 6144, from the second block
  for (const BinningVectors form : {BinningVectors::Widest, BinningVectors::Avx2, BinningVectors::None}) {
    limit_binning_vectors(form);
    for (const bool scanned : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(form) << " " << scanned);
      BatchView view;
      view.f32 = batch;
      view.any_negative = false;
      auto merge = [&](Histogram& h) { scanned ? void(h.merge_scanned(view)) : h.merge(view, 0.0, 1.0); };
      Histogram h = Histogram::create(kBins, std::vector<double>{1.0}, 0.0, 1.0);
      ASSERT_EQ(h.pos_hist.size(), kBins);
      h.pos_hist[6144] = (std::uint64_t{1} << 63) + 5;
      merge(h);
      EXPECT_EQ(h.pos_hist[2048], 560u);
      EXPECT_EQ(h.pos_hist[6144], (std::uint64_t{1} << 63) + 45);
      Histogram near = Histogram::create(kBins, std::vector<double>{1.0}, 0.0, 1.0);
      near.pos_hist[6144] = kMax - 1;
      EXPECT_EQ(npu_utils::testing::error_of([&] { merge(near); }), "attempt to add with overflow");
      EXPECT_EQ(near.pos_hist[6144], kMax - 1);
      Histogram fresh = Histogram::create(kBins, std::vector<double>{1.0}, 0.0, 1.0);
      merge(fresh);
      EXPECT_EQ(fresh.pos_hist[2048], 560u);
      EXPECT_EQ(fresh.pos_hist[6144], 40u);
    }
  }
  limit_binning_vectors(BinningVectors::Widest);
}

}  // namespace
}  // namespace npu_quantizer
