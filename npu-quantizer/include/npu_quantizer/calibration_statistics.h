// What a calibration collected for every method at once, kept apart from the method, so that one
// calibration serves all ten (saved to a file and read back by the tools and the module).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_quantizer/tensor_calibrator.h"
#include "npu_utils/record.h"

namespace npu_quantizer {

// A histogram calibrator's state: its histogram, the zeros waiting for it and the quasi-symmetric
// flag (true for one binning values as they are).
struct HistogramState {
  std::vector<std::uint64_t> neg_hist;
  std::vector<std::uint64_t> pos_hist;
  std::uint64_t zero_bin = 0;
  double width = 0.0;
  std::uint64_t pending_zeros = 0;
  bool asymmetric = true;
  NPU_FIELDS(HistogramState, NPU_FIELD(neg_hist, 1), NPU_FIELD(pos_hist, 2), NPU_FIELD(zero_bin, 3),
             NPU_FIELD(width, 4), NPU_FIELD(pending_zeros, 5), NPU_FIELD(asymmetric, 6))
};

// One tensor's statistics: the running min-max with its quasi-symmetric flag, the histogram of its
// values (the asymmetric histogram methods) and of their magnitudes (the symmetric ones).
struct TensorStatistics {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  bool asymmetric = true;  // no negative value seen
  HistogramState values;
  HistogramState magnitudes;
  NPU_FIELDS(TensorStatistics, NPU_FIELD(name, 1), NPU_FIELD(min, 2), NPU_FIELD(max, 3), NPU_FIELD(asymmetric, 4),
             NPU_FIELD(values, 5), NPU_FIELD(magnitudes, 6))
};

// A calibrated node output that some collected samples gave no finite value and a NaN (its range is
// the other samples'): its name, what it is ("the output of node '<name>' (<op>)"), the first
// kNanSamplesKept of those samples' numbers among all collected (counted from 0), in order, and
// how many there were.
inline constexpr std::size_t kNanSamplesKept = 10;
struct NanSamples {
  std::string name, what;
  std::vector<std::size_t> samples;
  std::size_t count = 0;
  bool operator==(const NanSamples&) const = default;
};

// A calibrator that collects what every kind reads, and computes the range of one kind: the range
// that kind's own calibrator gives after the same batches, bit for bit.
class StatisticsCalibrator final : public TensorCalibrator {
 public:
  explicit StatisticsCalibrator(CalibratorKind kind);
  // Restored from saved statistics (the name is not kept here).
  StatisticsCalibrator(CalibratorKind kind, const TensorStatistics& saved);
  std::string debug_text() const override;
  bool collect(std::span<const double> values) override;
  bool collect(std::span<const float> values) override;
  std::optional<bool> collect_repeated(const StatisticsCalibrator& once, const StatisticsCalibrator& twice) override;
  Range compute_range() const override;
  TensorStatistics statistics(std::string name) const;
  // What each kind's own calibrator would hold: the running min-max (quasi-symmetric), the
  // histogram of the values (asymmetric) and that of their magnitudes (quasi-symmetric).
  const MinMaxCalibrator& min_max() const { return min_max_; }
  const HistogramCalibrator& values() const { return values_; }
  const HistogramCalibrator& magnitudes() const { return magnitudes_; }

 private:
  template <class T>
  bool collect_values(std::span<const T> values);

  CalibratorKind kind_;
  MinMaxCalibrator min_max_{QuasiSymmetric{}};
  HistogramCalibrator values_{Entropy{}, Asymmetric{}};
  HistogramCalibrator magnitudes_{Entropy{}, QuasiSymmetric{}};
};

// Why saved statistics cannot be what a calibration collected (a histogram past the bounds the
// calibrators keep, unordered ends, ...); empty when they can.
std::string statistics_fault(const TensorStatistics& s);

// The ranges of `kind` from saved statistics, in their order. Throws CalibrationError (Range) as
// Calibrator::compute_range does.
std::vector<std::pair<std::string, Range>> ranges_of(std::span<const TensorStatistics> statistics,
                                                     const CalibratorKind& kind);

}  // namespace npu_quantizer
