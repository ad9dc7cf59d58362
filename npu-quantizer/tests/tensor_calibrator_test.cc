// Min-max and histogram calibrators of one tensor.
#include "npu_quantizer/tensor_calibrator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "npu_quantizer/calibration_statistics.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using npu_utils::testing::error_of;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Batches go into the caller's calibrator, so what it has gathered carries over from one call to
// the next; the quasi-symmetric checks below depend on that.
Range collect_all(TensorCalibrator& c, std::initializer_list<std::vector<double>> batches) {
  for (const auto& b : batches) c.collect(b);
  return c.compute_range();
}

TEST(TensorCalibratorTest, MinMaxModes) {
  MinMaxCalibrator asym{Asymmetric{}};
  // Before any batch the range is inverted, so the first finite value replaces both ends.
  EXPECT_EQ(asym.compute_range(), Range(kInf, -kInf));
  // Each end may come from a different batch: 5 from the first, -2 from the second.
  EXPECT_EQ(collect_all(asym, {{1, 5}, {-2, 3}}), Range(-2, 5));

  MinMaxCalibrator quasi{QuasiSymmetric{true}};
  // With no negative value seen, the lower end is 0 rather than the smallest value, 0.5.
  EXPECT_EQ(collect_all(quasi, {{0.5, 4}}), Range(0, 4));
  // The -6 makes the range symmetric around zero, with the largest magnitude gathered so far,
  // max(6, 4) = 6, at both ends.
  EXPECT_EQ(collect_all(quasi, {{-6, 1}}), Range(-6, 6));
  EXPECT_EQ(collect_all(quasi, {{0.5, 2}}), Range(-6, 6));  // stays symmetric

  MinMaxCalibrator finite{Asymmetric{}};
  // NaN and infinity are passed over value by value, so the 2 beside them still sets both ends.
  EXPECT_EQ(collect_all(finite, {{kNaN, kInf, 2}}), Range(2, 2));
  EXPECT_EQ(finite.debug_text(), "MinMaxCalibrator { min: 2.0, max: 2.0, quantization_mode: Asymmetric }");
}

// The min-max scan works a vector of values at a time with a scalar tail: every length around the
// vector widths, with non-finite values and the one negative value at each position (the tail
// included), gives the plain scan's range and sign, in floats and doubles.
template <class T>
void check_min_max_at_every_length() {
  const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
  for (std::size_t n = 1; n <= 37; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<T> v(n);
      // The fill is positive, between 1 and 11 (1, 8, 4, 11, ...), so the value written at `at` is
      // the sole source of a negative sign.
      for (std::size_t i = 0; i < n; ++i) v[i] = T(1 + (i * 7) % 11);
      v[at] = T(-0.5) - T(at);
      // The length guards here and below protect the negative value where the index wraps back
      // onto `at`: for n = 1 in both lines, for n = 3 in the second.
      v[(at + 1) % n] = n > 1 ? nan : v[at];
      v[(at + 3) % n] = n > 3 ? -inf : v[at];
      double lo = kInf, hi = -kInf;
      for (T x : v) {
        // Widening a float to double is exact, so this reference can be compared for equality in
        // both instantiations.
        if (std::isfinite(double(x))) lo = std::min(lo, double(x)), hi = std::max(hi, double(x));
      }
      MinMaxCalibrator asym{Asymmetric{}}, quasi{QuasiSymmetric{true}};
      ASSERT_TRUE(asym.collect(std::span<const T>(v)));
      ASSERT_TRUE(quasi.collect(std::span<const T>(v)));
      ASSERT_EQ(asym.compute_range(), Range(lo, hi)) << n << " " << at;
      // Had the scan missed the negative, the lower end would be 0. For n = 4, at = 3 the values
      // are NaN, 8, -inf, -3.5, so lo = -3.5, hi = 8 and the lower end must be -8.
      ASSERT_EQ(quasi.compute_range().first, -std::max(-lo, hi)) << n << " " << at;  // the negative was seen
    }
  }
}

TEST(TensorCalibratorTest, MinMaxMatchesThePlainScanAtEveryLength) {
  check_min_max_at_every_length<float>();
  check_min_max_at_every_length<double>();
}

// The vectorised min-max scan of floats keeps what the lane scan keeps bit for bit, the sign of a
// zero extreme included, where -0 and +0 stand anywhere (one of them or both), with NaN and
// without: at every length around the vector widths.
TEST(TensorCalibratorTest, MinMaxOfFloatsKeepsTheLaneScansZero) {
  std::mt19937 rng(7);
  // Compared as bit patterns because -0.0 == 0.0 holds for doubles, which would hide a zero of the
  // wrong sign.
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  for (std::size_t n = 1; n <= 40; ++n) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> v(n);
      // One-signed trials make a zero the extreme: the minimum when the other values are positive,
      // the maximum when they are negative. Trials with trial % 4 == 3 mix both signs.
      const bool non_negative = trial % 2 == 0, non_positive = trial % 4 == 1;
      for (float& x : v) {
        const float m = float(1 + rng() % 9);
        x = non_negative ? m : non_positive ? -m : (rng() % 2 ? m : -m);
        if (rng() % 3 == 0) x = rng() % 2 ? 0.0f : -0.0f;
        if (trial % 5 == 4 && rng() % 7 == 0) x = std::numeric_limits<float>::quiet_NaN();
      }
      Range expected, got;
      // The pass without vectors supplies the expected range and the widest one the range under
      // test, both from the same values.
      for (const BinningVectors form : {BinningVectors::None, BinningVectors::Widest}) {
        limit_binning_vectors(form);
        MinMaxCalibrator c{Asymmetric{}};
        c.collect(std::span<const float>(v));
        (form == BinningVectors::None ? expected : got) = c.compute_range();
      }
      // The limit is not tied to one calibrator, so the widest form is set again before the
      // assertions, which leave the test when they fail.
      limit_binning_vectors(BinningVectors::Widest);
      ASSERT_EQ(bits(got.first), bits(expected.first)) << n << " " << trial;
      ASSERT_EQ(bits(got.second), bits(expected.second)) << n << " " << trial;
    }
  }
}

TEST(TensorCalibratorTest, BatchesWithoutFiniteValuesAreSkipped) {
  for (const CalibratorKind& kind : {CalibratorKind(MinMaxKind{Asymmetric{}}),
                                     CalibratorKind(HistogramKind{Entropy{}, QuasiSymmetric{true}})}) {
    auto c = new_tensor_calibrator(kind);
    // The text form serves as a snapshot of the state, so a skipped batch must leave no trace in
    // it.
    const std::string before = c->debug_text();
    EXPECT_FALSE(c->collect(std::vector<double>{}));
    EXPECT_FALSE(c->collect(std::vector<double>{kNaN, -kInf}));
    EXPECT_EQ(c->debug_text(), before);
  }
}

TEST(TensorCalibratorTest, HistogramOfMagnitudesGivesSymmetricRanges) {
  for (const HistogramMethod& method : {HistogramMethod(Entropy{}), HistogramMethod(Percentile{99.0}),
                                        HistogramMethod(Mse{}), HistogramMethod(Sqnr{})}) {
    HistogramCalibrator c{method, QuasiSymmetric{true}};
    // The -3 is both the one negative value and the largest magnitude; the 200 values added next
    // run from 0 to 1.99.
    std::vector<double> batch{-3, 1};
    for (int i = 0; i < 200; ++i) batch.push_back(0.01 * i);
    ASSERT_TRUE(c.collect(batch));
    // Collecting a negative value clears the flag that the calibrator was constructed with.
    EXPECT_EQ(std::get<QuasiSymmetric>(c.quantization_mode).asymmetric, false);
    EXPECT_TRUE(c.histogram.neg_hist.size() <= 2);
    Range r = c.compute_range();
    EXPECT_EQ(r.first, -r.second);
    EXPECT_GT(r.second, 0.0);
    EXPECT_EQ(c.compute_range(), r);  // does not change the calibrator
  }
}

TEST(TensorCalibratorTest, AllZeroBatchesWaitForTheFirstNonZeroOne) {
  HistogramCalibrator c{Percentile{100.0}, Asymmetric{}};
  // Zeros are finite, so the batch counts as collected although no histogram exists yet.
  EXPECT_TRUE(c.collect(std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(c.histogram.empty());
  EXPECT_EQ(c.compute_range(), Range(0, 0));
  EXPECT_TRUE(c.collect(std::vector<double>{0, 1}));
  // The three zeros of the earlier batch are not lost: 3 + 1 = 4.
  EXPECT_EQ(c.histogram.zero_bin, 4u);
  EXPECT_EQ(c.histogram.pos_hist.size(), 2048u);
  EXPECT_EQ(c.compute_range().second, 1.0);
}

TEST(TensorCalibratorTest, RangeErrors) {
  // The percentage is not checked on construction or while collecting; the error appears when the
  // range is computed.
  HistogramCalibrator bad{Percentile{150.0}, Asymmetric{}};
  bad.collect(std::vector<double>{1, 2});
  EXPECT_EQ(error_of([&] { bad.compute_range(); }), "`percentage` was not between 0 and 100: 150");
  // Without data the methods differ: entropy reports an error, while percentile returns (0, 0).
  HistogramCalibrator empty{Entropy{}, Asymmetric{}};
  EXPECT_NE(error_of([&] { empty.compute_range(); }), "<no error>");
  HistogramCalibrator empty_percentile{Percentile{99.0}, Asymmetric{}};
  EXPECT_EQ(empty_percentile.compute_range(), Range(0, 0));
}

TEST(TensorCalibratorTest, TextForms) {
  HistogramCalibrator c{Percentile{99.5}, QuasiSymmetric{true}};
  EXPECT_EQ(c.debug_text(),
            "HistogramCalibrator { calibration_method: Percentile(99.5), histogram: Histogram { neg_hist: [], "
            "pos_hist: [], zero_bin: 0, width: 0.0 }, quantization_mode: QuasiSymmetric { asymmetric: true } }");
}

// A constant tensor is fed by what its batch made of two calibrators (once, twice) rather than by
// its values: every kind, plain or keeping all methods, ends as collecting the batch itself leaves
// it, sample after sample, and from statistics restored after such samples.
TEST(TensorCalibratorTest, ARepeatedBatchIsCollectedAsTheBatchItself) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::vector<float> mixed(3000), positive(500);
  for (float& v : mixed) v = normal(rng);
  for (float& v : positive) v = std::fabs(normal(rng));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<const char*, std::vector<float>>> batches = {
      {"mixed", mixed}, {"positive", positive}, {"zeros", {0, 0, 0}}, {"one value", {-2.5f}},
      {"with non-finite", {nan, 1.5f, -inf, -0.25f, inf, 0}}, {"all infinite", {inf, -inf}}, {"all NaN", {nan, nan}}};
  for (const auto& [label, batch] : batches) {
    // Walks the method values 0 to 9 by cast; a method numbered beyond them is not covered until
    // the bound is raised.
    for (unsigned m = 0; m < 10; ++m) {
      const CalibratorKind kind = calibrator_kind_of(CalibrationMethod(m), 99.9);
      StatisticsCalibrator once(kind);
      once.collect(std::span<const float>(batch));
      // Copied after the first collect, so `twice` holds the batch two times while `once` stays at
      // one.
      StatisticsCalibrator twice = once;
      twice.collect(std::span<const float>(batch));
      // An error becomes text too, so methods that cannot give a range, as entropy on an empty
      // histogram, must fail with the same message on both sides.
      const auto range_text = [](const TensorCalibrator& c) {
        try {
          const Range r = c.compute_range();
          return std::to_string(r.first) + ", " + std::to_string(r.second);
        } catch (const npu::Error& e) {
          return std::string(e.what());
        }
      };
      std::unique_ptr<TensorCalibrator> plain = new_tensor_calibrator(kind), plain_repeated = new_tensor_calibrator(kind);
      StatisticsCalibrator all(kind), all_repeated(kind);
      // The first sample meets an empty calibrator, the later ones a state that already holds the
      // batch.
      for (int sample = 0; sample < 3; ++sample) {
        const std::string at = std::string(label) + ", " + std::string(method_name(CalibrationMethod(m))) + ", sample " +
                               std::to_string(sample);
        const bool took = plain->collect(std::span<const float>(batch));
        // The optional separates two outcomes: a value is what collect would have returned, false
        // for the all-NaN batch, while nullopt means the repeat was refused.
        EXPECT_EQ(plain_repeated->collect_repeated(once, twice), std::optional<bool>(took)) << at;
        EXPECT_EQ(plain_repeated->debug_text(), plain->debug_text()) << at;
        EXPECT_EQ(range_text(*plain_repeated), range_text(*plain)) << at;
        // The expected side also feeds `all`, so this must run before the statistics are compared.
        EXPECT_EQ(all_repeated.collect_repeated(once, twice), std::optional<bool>(all.collect(std::span<const float>(batch)))) << at;
        EXPECT_EQ(all_repeated.statistics("t"), all.statistics("t")) << at;
      }
      // Restored after those samples, a further one adds as collecting does.
      StatisticsCalibrator restored(kind, all.statistics("t"));
      all.collect(std::span<const float>(batch));
      EXPECT_TRUE(restored.collect_repeated(once, twice).has_value()) << label;
      EXPECT_EQ(restored.statistics("t"), all.statistics("t")) << label;
    }
  }
  // Statistics of other values hold a histogram the batch's counts do not fit: refused, unchanged.
  const CalibratorKind kind = calibrator_kind_of(CalibrationMethod::EntropyAsym, 99.9);
  StatisticsCalibrator once(kind), other(kind);
  once.collect(std::span<const float>(mixed));
  StatisticsCalibrator twice = once;
  twice.collect(std::span<const float>(mixed));
  other.collect(std::span<const float>(positive));
  // Taken before the refused call, to show that a refusal leaves no partial update.
  const TensorStatistics before = other.statistics("t");
  EXPECT_EQ(other.collect_repeated(once, twice), std::nullopt);
  EXPECT_EQ(other.statistics("t"), before);
  HistogramCalibrator histogram(Entropy{}, Asymmetric{});
  histogram.collect(std::span<const float>(positive));
  EXPECT_EQ(histogram.collect_repeated(once, twice), std::nullopt);
}

}  // namespace
}  // namespace npu_quantizer
