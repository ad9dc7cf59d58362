// Per-tensor calibrators: running min-max, or a histogram with one of four range methods.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "npu_quantizer/histogram.h"

namespace npu_quantizer {

// Asymmetric: the range as computed. QuasiSymmetric: symmetric around zero, except that while
// `asymmetric` holds (no negative value seen yet) the lower end is 0.
struct Asymmetric {
  friend bool operator==(const Asymmetric&, const Asymmetric&) = default;
};
struct QuasiSymmetric {
  bool asymmetric = true;
  friend bool operator==(const QuasiSymmetric&, const QuasiSymmetric&) = default;
};
using QuantizationMode = std::variant<Asymmetric, QuasiSymmetric>;

struct Entropy {
  friend bool operator==(const Entropy&, const Entropy&) = default;
};
// `percentage`: the share of values to keep, 0 to 100.
struct Percentile {
  double percentage = 99.99;
  friend bool operator==(const Percentile&, const Percentile&) = default;
};
struct Mse {
  friend bool operator==(const Mse&, const Mse&) = default;
};
struct Sqnr {
  friend bool operator==(const Sqnr&, const Sqnr&) = default;
};
using HistogramMethod = std::variant<Entropy, Percentile, Mse, Sqnr>;

// The configuration a calibrator is made from.
struct MinMaxKind {
  QuantizationMode mode;
  friend bool operator==(const MinMaxKind&, const MinMaxKind&) = default;
};
struct HistogramKind {
  HistogramMethod method;
  QuantizationMode mode;
  friend bool operator==(const HistogramKind&, const HistogramKind&) = default;
};
using CalibratorKind = std::variant<MinMaxKind, HistogramKind>;

class StatisticsCalibrator;

// The interface of both calibrator kinds. Non-finite values (NaN, +-inf) are ignored everywhere.
class TensorCalibrator {
 public:
  virtual ~TensorCalibrator() = default;
  // The debug text of the record ("MinMaxCalibrator { min: .., max: .., quantization_mode: .. }").
  virtual std::string debug_text() const = 0;
  // Folds one batch in. Returns false when the batch held no finite value (it is skipped and
  // nothing changes); throws npu::Error when the batch cannot be binned (the calibrator is then
  // unchanged).
  virtual bool collect(std::span<const double> values) = 0;
  // The same for 32-bit values, read where they lie.
  virtual bool collect(std::span<const float> values) = 0;
  // Folds in once more a batch known by what it made of calibrators that took nothing else: `once`
  // after collecting it, `twice` after collecting it again. The same state and result as collect
  // of the batch itself, without its values (a constant tensor, the same in every sample). Nullopt,
  // the calibrator unchanged, where that state cannot be known so: a histogram other than the one
  // the batch alone makes.
  virtual std::optional<bool> collect_repeated(const StatisticsCalibrator& once, const StatisticsCalibrator& twice) = 0;
  // The range (min, max) of everything collected; does not change the calibrator. Throws
  // npu::Error (percentile outside 0..100; nothing collected for the searches).
  virtual Range compute_range() const = 0;
};

// Running minimum and maximum of the finite values.
class MinMaxCalibrator final : public TensorCalibrator {
 public:
  explicit MinMaxCalibrator(QuantizationMode mode) : quantization_mode(mode) {}
  std::string debug_text() const override;
  bool collect(std::span<const double> values) override;
  bool collect(std::span<const float> values) override;
  std::optional<bool> collect_repeated(const StatisticsCalibrator& once, const StatisticsCalibrator& twice) override;
  Range compute_range() const override;

  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  QuantizationMode quantization_mode;

 private:
  template <class T>
  bool collect_values(std::span<const T> values);
};

// A bounded histogram (2048 bins at first, at most 4096) and a range method.
class HistogramCalibrator final : public TensorCalibrator {
 public:
  HistogramCalibrator(HistogramMethod method, QuantizationMode mode)
      : calibration_method(method), quantization_mode(mode) {}
  std::string debug_text() const override;
  bool collect(std::span<const double> values) override;
  bool collect(std::span<const float> values) override;
  std::optional<bool> collect_repeated(const StatisticsCalibrator& once, const StatisticsCalibrator& twice) override;
  // A calibrator that has seen only zeros gives (0, 0).
  Range compute_range() const override;

  HistogramMethod calibration_method;
  Histogram histogram;
  QuantizationMode quantization_mode;
  // Zeros of batches that came before the histogram could be built (all-zero batches); they
  // join zero_bin when it is.
  std::uint64_t pending_zeros = 0;

 private:
  template <class T>
  bool collect_values(std::span<const T> values);
};

// A new, empty calibrator of the kind. Cannot fail.
std::unique_ptr<TensorCalibrator> new_tensor_calibrator(const CalibratorKind& kind);

// Text forms: "Asymmetric", "QuasiSymmetric { asymmetric: true }", "Entropy", "Percentile(99.99)".
void fmt_debug(npu_utils::Formatter& f, const QuantizationMode& mode);
void fmt_debug(npu_utils::Formatter& f, const HistogramMethod& method);

}  // namespace npu_quantizer
