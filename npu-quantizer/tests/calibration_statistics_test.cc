// The calibrator of every method against each method's own calibrator, and its saved statistics.
#include "npu_quantizer/calibration_statistics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu_quantizer/calibrator.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using npu_utils::testing::error_of;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A range, or the failure of computing it, as text that keeps every bit (-0 apart from 0).
std::string range_text(const TensorCalibrator& c) {
  std::string failure = error_of([&] { c.compute_range(); });
  if (failure.rfind("<", 0) != 0) return "error: " + failure;
  const Range r = c.compute_range();
  return std::to_string(std::bit_cast<std::uint64_t>(r.first)) + " " + std::to_string(std::bit_cast<std::uint64_t>(r.second));
}

std::vector<double> normal(std::size_t n, double mean, double spread, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d(mean, spread);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

struct Batches {
  const char* name;
  std::vector<std::vector<double>> batches;
};

// Sequences that take each calibrator down its paths: a sign that appears late (the quasi-symmetric
// flag), zeros before the first value (pending zeros), only zeros, non-finite values, a batch far
// beyond the histogram's ends (widening), and enough spread to downsample.
std::vector<Batches> sequences() {
  std::vector<double> wide = normal(20000, 0.5, 1.0, 3);
  wide.push_back(900.0);
  return {
      {"late_negative", {{0.5, 4, 2.5}, {-3, 1, 7.25}, {0.25}}},
      {"zeros_first", {{0, 0, 0}, {0, 1.5, 3}, normal(500, 1, 2, 1)}},
      {"only_zeros", {{0, 0}, {0}}},
      {"non_finite", {{kNaN, kInf, 2}, {-kInf, -1, 0.5, kNaN}}},
      {"widening", {normal(4000, 0.2, 0.1, 2), {0.7, 1.3, -40}, wide}},
      {"magnitudes", {normal(3000, 0.0, 0.35, 4), normal(3000, 0.0, 0.65, 5)}},
  };
}

// Each method's range from the calibrator of every method, live and restored from its statistics
// (collected under another method's kind: they do not depend on it), is its own calibrator's, bit
// for bit, failures included; floats and doubles alike.
TEST(CalibrationStatisticsTest, EveryMethodsRangeIsItsOwnCalibratorsRange) {
  for (const Batches& seq : sequences()) {
    for (bool floats : {false, true}) {
      StatisticsCalibrator collected(calibrator_kind_of(CalibrationMethod::SqnrSym, 99.99));
      std::vector<std::unique_ptr<TensorCalibrator>> own;
      std::vector<CalibratorKind> kinds;
      for (int m = 0; m < 10; ++m) {
        kinds.push_back(calibrator_kind_of(static_cast<CalibrationMethod>(m), 99.9));
        own.push_back(new_tensor_calibrator(kinds.back()));
      }
      for (const std::vector<double>& b : seq.batches) {
        const std::vector<float> f(b.begin(), b.end());
        const bool took = floats ? collected.collect(std::span<const float>(f)) : collected.collect(std::span<const double>(b));
        for (auto& c : own) {
          EXPECT_EQ(floats ? c->collect(std::span<const float>(f)) : c->collect(std::span<const double>(b)), took)
              << seq.name;
        }
      }
      const TensorStatistics saved = collected.statistics("t");
      EXPECT_EQ(statistics_fault(saved), "") << seq.name;
      for (std::size_t m = 0; m < kinds.size(); ++m) {
        const std::string expected = range_text(*own[m]);
        const std::string where = std::string(seq.name) + (floats ? " f32 " : " f64 ") + std::to_string(m);
        EXPECT_EQ(range_text(StatisticsCalibrator(kinds[m], saved)), expected) << where;
        // The restored calibrator's statistics are the saved ones.
        EXPECT_EQ(StatisticsCalibrator(kinds[m], saved).statistics("t"), saved) << where;
      }
      const auto listed = error_of([&] { ranges_of({&saved, 1}, kinds[0]); });
      EXPECT_EQ(listed.rfind("<", 0), 0u) << listed;
    }
  }
}

// Statistics no calibration holds are told apart from those it can.
TEST(CalibrationStatisticsTest, FaultsOfSavedStatistics) {
  StatisticsCalibrator c(MinMaxKind{Asymmetric{}});
  c.collect(std::vector<double>{-1, 2, 3});
  const TensorStatistics good = c.statistics("x");
  ASSERT_EQ(statistics_fault(good), "");
  struct Case {
    const char* fault;
    void (*change)(TensorStatistics&);
  };
  const Case cases[] = {
      {"a tensor without a name", [](TensorStatistics& s) { s.name.clear(); }},
      {"unordered or open ends", [](TensorStatistics& s) { s.min = 5; }},
      {"unordered or open ends", [](TensorStatistics& s) { s.max = kNaN; }},
      {"a histogram with one side", [](TensorStatistics& s) { s.values.neg_hist.clear(); }},
      {"a histogram of more bins than calibration keeps", [](TensorStatistics& s) { s.magnitudes.pos_hist.resize(4096); }},
      {"a histogram without a positive bin width", [](TensorStatistics& s) { s.values.width = -kInf; }},
      {"zeros left out of a histogram", [](TensorStatistics& s) { s.values.pending_zeros = 1; }},
      {"an empty histogram with counts",
       [](TensorStatistics& s) { s.values = HistogramState{}, s.values.zero_bin = 2; }},
  };
  for (const Case& k : cases) {
    TensorStatistics s = good;
    k.change(s);
    EXPECT_EQ(statistics_fault(s), k.fault);
  }
}

}  // namespace
}  // namespace npu_quantizer
