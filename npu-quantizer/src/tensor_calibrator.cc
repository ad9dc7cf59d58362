// Min-max and histogram calibrators of one tensor.
#include "npu_quantizer/tensor_calibrator.h"

#include "binning.h"
#include "npu_quantizer/calibration_statistics.h"

#include <cmath>
#include <limits>
#include <utility>
#include <type_traits>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/overloaded.h"

namespace npu_quantizer {
namespace {

constexpr std::string_view kTarget = "npu_quantizer::calibrate";
constexpr std::uint64_t kInitialBins = 2048;
constexpr std::uint64_t kMaxBins = 4096;

// Applies the symmetry mode to a computed (lo, hi).
Range apply_mode(const QuantizationMode& mode, double lo, double hi) {
  if (const auto* q = std::get_if<QuasiSymmetric>(&mode)) {
    return q->asymmetric ? Range{0.0, hi} : Range{-hi, hi};
  }
  return {lo, hi};
}

void clear_flag_on_negative(QuantizationMode& mode, bool saw_negative) {
  if (auto* q = std::get_if<QuasiSymmetric>(&mode)) q->asymmetric = q->asymmetric && !saw_negative;
}

}  // namespace

void fmt_debug(npu_utils::Formatter& f, const QuantizationMode& mode) {
  if (const auto* q = std::get_if<QuasiSymmetric>(&mode)) {
    f.debug_struct("QuasiSymmetric").field("asymmetric", q->asymmetric).finish();
  } else {
    f.write("Asymmetric");
  }
}

void fmt_debug(npu_utils::Formatter& f, const HistogramMethod& method) {
  std::visit(npu_utils::Overloaded{
                 [&](const Entropy&) { f.write("Entropy"); },
                 [&](const Percentile& p) {
                   f.write("Percentile(");
                   npu_utils::write_debug(f, p.percentage);
                   f.write(")");
                 },
                 [&](const Mse&) { f.write("Mse"); },
                 [&](const Sqnr&) { f.write("Sqnr"); },
             },
             method);
}

std::string MinMaxCalibrator::debug_text() const {
  std::string out;
  npu_utils::Formatter f(out);
  f.debug_struct("MinMaxCalibrator")
      .field("min", min)
      .field("max", max)
      .field_with("quantization_mode", [&](npu_utils::Formatter& g) { fmt_debug(g, quantization_mode); })
      .finish();
  return out;
}

bool MinMaxCalibrator::collect(std::span<const double> values) { return collect_values(values); }
bool MinMaxCalibrator::collect(std::span<const float> values) { return collect_values(values); }

template <class T>
bool MinMaxCalibrator::collect_values(std::span<const T> values) {
  const std::optional<binning::MinMax> x = binning::min_max(values);
  if (!x) return false;
  clear_flag_on_negative(quantization_mode, x->saw_negative);
  min = std::min(min, x->vmin);
  max = std::max(max, x->vmax);
  return true;
}

std::optional<bool> MinMaxCalibrator::collect_repeated(const StatisticsCalibrator& once, const StatisticsCalibrator&) {
  // The batch's own extent: what a running min-max from nothing holds after it.
  const MinMaxCalibrator& batch = once.min_max();
  if (!(batch.min <= batch.max)) return false;
  clear_flag_on_negative(quantization_mode, !std::get<QuasiSymmetric>(batch.quantization_mode).asymmetric);
  min = std::min(min, batch.min);
  max = std::max(max, batch.max);
  return true;
}

Range MinMaxCalibrator::compute_range() const {
  if (std::holds_alternative<QuasiSymmetric>(quantization_mode)) {
    const double amax = std::max(std::fabs(min), std::fabs(max));
    return apply_mode(quantization_mode, -amax, amax);
  }
  return {min, max};
}

std::string HistogramCalibrator::debug_text() const {
  std::string out;
  npu_utils::Formatter f(out);
  f.debug_struct("HistogramCalibrator")
      .field_with("calibration_method", [&](npu_utils::Formatter& g) { fmt_debug(g, calibration_method); })
      .field("histogram", histogram)
      .field_with("quantization_mode", [&](npu_utils::Formatter& g) { fmt_debug(g, quantization_mode); })
      .finish();
  return out;
}

bool HistogramCalibrator::collect(std::span<const double> values) { return collect_values(values); }
bool HistogramCalibrator::collect(std::span<const float> values) { return collect_values(values); }

// The first batch with a non-zero value is ranged, then binned into a new histogram; later ones go
// through the histogram's merge, which ranges and bins a batch within its range in one pass.
template <class T>
bool HistogramCalibrator::collect_values(std::span<const T> values) {
  const bool magnitudes = std::holds_alternative<QuasiSymmetric>(quantization_mode);
  BatchView batch;
  if constexpr (std::is_same_v<T, float>) {
    batch.f32 = values;
  } else {
    batch.f64 = values;
  }
  batch.magnitudes = magnitudes;
  BatchExtent x;
  if (histogram.empty()) {
    x = binning::extent_of(values, magnitudes);
    if (x.finite == 0) return false;
    if (x.vmin == 0.0 && x.vmax == 0.0) {
      // Only zeros so far (a ReLU output on a dark sample): nothing to size bins by yet, so they
      // are counted and wait for the first batch that has a non-zero value.
      pending_zeros += x.finite;
      return true;
    }
    batch.any_negative = x.saw_negative;
    histogram = Histogram::create(kInitialBins, batch, x.vmin, x.vmax);
    histogram.zero_bin += pending_zeros;
    pending_zeros = 0;
  } else {
    x = histogram.merge_scanned(batch);
    if (x.finite == 0) return false;
  }
  clear_flag_on_negative(quantization_mode, x.saw_negative);
  histogram.downsample(kMaxBins);
  return true;
}

// A batch within a histogram's range adds the counts its geometry gives it, whatever the counts
// already there: `twice` less `once` where that geometry is the batch's own (its first histogram).
std::optional<bool> HistogramCalibrator::collect_repeated(const StatisticsCalibrator& once,
                                                          const StatisticsCalibrator& twice) {
  const bool magnitudes = std::holds_alternative<QuasiSymmetric>(quantization_mode);
  const HistogramCalibrator& first = magnitudes ? once.magnitudes() : once.values();
  const HistogramCalibrator& second = magnitudes ? twice.magnitudes() : twice.values();
  if (first.histogram.empty() && first.pending_zeros == 0) return false;  // no finite value
  if (first.histogram.empty()) {
    // Only zeros: they wait for a histogram, or would join one of some other batch's making.
    if (!histogram.empty()) return std::nullopt;
    pending_zeros += first.pending_zeros;
    return true;
  }
  const auto same_geometry = [](const Histogram& a, const Histogram& b) {
    return a.width == b.width && a.neg_hist.size() == b.neg_hist.size() && a.pos_hist.size() == b.pos_hist.size();
  };
  if (histogram.empty()) {
    if (pending_zeros != 0) return std::nullopt;
    histogram = first.histogram;  // built and downsampled as the batch built it
  } else {
    if (!same_geometry(histogram, first.histogram) || !same_geometry(first.histogram, second.histogram)) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < histogram.neg_hist.size(); ++i) {
      histogram.neg_hist[i] += second.histogram.neg_hist[i] - first.histogram.neg_hist[i];
    }
    for (std::size_t i = 0; i < histogram.pos_hist.size(); ++i) {
      histogram.pos_hist[i] += second.histogram.pos_hist[i] - first.histogram.pos_hist[i];
    }
    histogram.zero_bin += second.histogram.zero_bin - first.histogram.zero_bin;
  }
  clear_flag_on_negative(quantization_mode, !std::get<QuasiSymmetric>(once.magnitudes().quantization_mode).asymmetric);
  return true;
}

Range HistogramCalibrator::compute_range() const {
  const double amax = double(std::max(histogram.neg_hist.size(), histogram.pos_hist.size())) * histogram.width;
  NPU_DEBUG(kTarget, "hist's amax : " + npu_utils::display_f64(amax));
  if (histogram.empty() && pending_zeros > 0) {
    // Only zeros were seen: the one range that holds them all.
    if (const auto* p = std::get_if<Percentile>(&calibration_method)) histogram.percentile_range(p->percentage);
    return {0.0, 0.0};
  }
  const bool symmetric = [&] {
    const auto* q = std::get_if<QuasiSymmetric>(&quantization_mode);
    return q && !q->asymmetric;
  }();
  const Range r = std::visit(npu_utils::Overloaded{
                                 [&](const Entropy&) { return histogram.entropy_range(symmetric); },
                                 [&](const Percentile& p) { return histogram.percentile_range(p.percentage); },
                                 [&](const Mse&) { return histogram.error_search_range(symmetric, 1.0); },
                                 [&](const Sqnr&) { return histogram.error_search_range(symmetric, 3.0); },
                             },
                             calibration_method);
  return apply_mode(quantization_mode, r.first, r.second);
}

std::unique_ptr<TensorCalibrator> new_tensor_calibrator(const CalibratorKind& kind) {
  return std::visit(npu_utils::Overloaded{
                        [](const MinMaxKind& k) -> std::unique_ptr<TensorCalibrator> {
                          return std::make_unique<MinMaxCalibrator>(k.mode);
                        },
                        [](const HistogramKind& k) -> std::unique_ptr<TensorCalibrator> {
                          return std::make_unique<HistogramCalibrator>(k.method, k.mode);
                        },
                    },
                    kind);
}

}  // namespace npu_quantizer
