// The calibrator of every method at once, and the ranges of one method from its statistics.
#include "npu_quantizer/calibration_statistics.h"

#include <cmath>
#include <limits>
#include <utility>

#include "npu_quantizer/calibrator.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"

namespace npu_quantizer {
namespace {

// The bins a histogram calibrator keeps after every batch (its downsampling limit).
constexpr std::uint64_t kMaxBins = 4096;

// A mode other than QuasiSymmetric holds no flag and reports true, so state_of can fill the field
// for either histogram.
bool flag_of(const HistogramCalibrator& c) {
  const auto* q = std::get_if<QuasiSymmetric>(&c.quantization_mode);
  return q == nullptr || q->asymmetric;
}

HistogramState state_of(const HistogramCalibrator& c) {
  return {c.histogram.neg_hist, c.histogram.pos_hist, c.histogram.zero_bin, c.histogram.width, c.pending_zeros,
          flag_of(c)};
}

void restore(HistogramCalibrator& c, const HistogramState& s) {
  c.histogram.neg_hist = s.neg_hist;
  c.histogram.pos_hist = s.pos_hist;
  c.histogram.zero_bin = s.zero_bin;
  c.histogram.width = s.width;
  c.pending_zeros = s.pending_zeros;
  // Only a quasi-symmetric calibrator has a flag to put back; for another mode the saved one is
  // dropped, which loses nothing because flag_of reads true there anyway.
  if (auto* q = std::get_if<QuasiSymmetric>(&c.quantization_mode)) q->asymmetric = s.asymmetric;
}

// The kind's mode as its own calibrator would hold it now: a quasi-symmetric flag stays only while
// no negative value was seen.
QuantizationMode mode_now(const QuantizationMode& initial, bool asymmetric) {
  // The flag can only go from true to false: an initial true with a seen negative gives false, and
  // an initial false stays false whatever was seen.
  if (const auto* q = std::get_if<QuasiSymmetric>(&initial)) return QuasiSymmetric{q->asymmetric && asymmetric};
  return initial;
}

// Returns the first fault as text, or an empty string when the histogram can be restored.
std::string histogram_fault(const HistogramState& h) {
  if (h.neg_hist.empty() && h.pos_hist.empty()) {
    // No bins is the state before a histogram has a width. Pending zeros are allowed here, since
    // zeros alone fix no width; a zero_bin count or a width is not.
    return h.zero_bin == 0 && h.width == 0.0 ? "" : "an empty histogram with counts";
  }
  if (h.neg_hist.empty() || h.pos_hist.empty()) return "a histogram with one side";
  // The limit is on both sides together: 2048 bins a side pass, 2049 a side make 4098 and are
  // refused.
  if (h.neg_hist.size() + h.pos_hist.size() > kMaxBins) return "a histogram of more bins than calibration keeps";
  if (!(std::isfinite(h.width) && h.width > 0.0)) return "a histogram without a positive bin width";
  // Once bins exist, zeros belong in zero_bin, so none may still be pending.
  if (h.pending_zeros != 0) return "zeros left out of a histogram";
  return "";
}

}  // namespace

StatisticsCalibrator::StatisticsCalibrator(CalibratorKind kind) : kind_(std::move(kind)) {}

StatisticsCalibrator::StatisticsCalibrator(CalibratorKind kind, const TensorStatistics& saved)
    : kind_(std::move(kind)) {
  min_max_.min = saved.min;
  min_max_.max = saved.max;
  // Set whatever the kind is, because compute_range and statistics read this variant with
  // std::get, which throws for any other alternative.
  min_max_.quantization_mode = QuasiSymmetric{saved.asymmetric};
  restore(values_, saved.values);
  restore(magnitudes_, saved.magnitudes);
}

std::string StatisticsCalibrator::debug_text() const {
  return "StatisticsCalibrator { min_max: " + min_max_.debug_text() + ", values: " + values_.debug_text() +
         ", magnitudes: " + magnitudes_.debug_text() + " }";
}

bool StatisticsCalibrator::collect(std::span<const double> values) { return collect_values(values); }
bool StatisticsCalibrator::collect(std::span<const float> values) { return collect_values(values); }

// The histograms first: they are what can refuse a batch. Every kind sees the same finite values,
// so all three agree on whether the batch had any.
template <class T>
bool StatisticsCalibrator::collect_values(std::span<const T> values) {
  const bool took = values_.collect(values);
  magnitudes_.collect(values);
  min_max_.collect(values);
  return took;
}

// Each part on a copy first, so that one that cannot take the batch leaves all three as they were.
std::optional<bool> StatisticsCalibrator::collect_repeated(const StatisticsCalibrator& once,
                                                           const StatisticsCalibrator& twice) {
  HistogramCalibrator values = values_, magnitudes = magnitudes_;
  // An empty optional means the histogram refused the batch; false means it was accepted but gave
  // no values.
  const std::optional<bool> took = values.collect_repeated(once, twice);
  if (!took || !magnitudes.collect_repeated(once, twice)) return std::nullopt;
  values_ = std::move(values);
  magnitudes_ = std::move(magnitudes);
  // Updated in place, so it must come after both histograms have accepted the batch.
  min_max_.collect_repeated(once, twice);
  return took;
}

// Builds a temporary calibrator of the requested kind from the collected state. The members stay
// unchanged, so ranges can be computed between batches.
Range StatisticsCalibrator::compute_range() const {
  return std::visit(npu_utils::Overloaded{
                        [&](const MinMaxKind& k) {
                          MinMaxCalibrator c(mode_now(k.mode, std::get<QuasiSymmetric>(min_max_.quantization_mode).asymmetric));
                          c.min = min_max_.min;
                          c.max = min_max_.max;
                          return c.compute_range();
                        },
                        [&](const HistogramKind& k) {
                          // Quasi-symmetric kinds read the histogram of magnitudes and the others
                          // that of the signed values.
                          const bool magnitudes = std::holds_alternative<QuasiSymmetric>(k.mode);
                          const HistogramCalibrator& from = magnitudes ? magnitudes_ : values_;
                          // A copy, because the method and mode set below must not reach the
                          // calibrator that goes on collecting.
                          HistogramCalibrator c = from;
                          c.calibration_method = k.method;
                          c.quantization_mode = mode_now(k.mode, !magnitudes || flag_of(from));
                          return c.compute_range();
                        },
                    },
                    kind_);
}

// The counterpart of the restoring constructor. The kind is left out, which lets ranges_of apply
// any kind to the same statistics.
TensorStatistics StatisticsCalibrator::statistics(std::string name) const {
  return {std::move(name), min_max_.min, min_max_.max, std::get<QuasiSymmetric>(min_max_.quantization_mode).asymmetric,
          state_of(values_), state_of(magnitudes_)};
}

std::string statistics_fault(const TensorStatistics& s) {
  if (s.name.empty()) return "a tensor without a name";
  // Infinite ends in this inverted order mean that no finite value was collected; they are
  // accepted, though the check below would refuse them.
  const bool none = s.min == std::numeric_limits<double>::infinity() && s.max == -std::numeric_limits<double>::infinity();
  // Equal ends pass, as for a constant tensor; a NaN end fails isfinite.
  if (!none && !(std::isfinite(s.min) && std::isfinite(s.max) && s.min <= s.max)) return "unordered or open ends";
  if (std::string fault = histogram_fault(s.values); !fault.empty()) return fault;
  return histogram_fault(s.magnitudes);
}

std::vector<std::pair<std::string, Range>> ranges_of(std::span<const TensorStatistics> statistics,
                                                     const CalibratorKind& kind) {
  std::vector<std::pair<std::string, Range>> ranges;
  for (const TensorStatistics& s : statistics) {
    try {
      ranges.emplace_back(s.name, StatisticsCalibrator(kind, s).compute_range());
    } catch (const npu::Error& e) {
      // The first tensor without a computable range ends the whole call, and the ranges already
      // made are discarded.
      throw CalibrationError(FailureKind::Range, e.what());
    }
  }
  return ranges;
}

}  // namespace npu_quantizer
