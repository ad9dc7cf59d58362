// The ranges a Graph was quantized with, kept beside it for evaluate's input range warnings, and
// the calibration samples behind them, for evaluate's warning on figures measured on those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "npu_quantizer/graph_quantization.h"

namespace quorvia_quantizer::py_module {

struct QuantizedRanges {
  npu_quantizer::GivenRanges ranges;
  // The digests (npu_eval::sample_digest) of the samples a Calibrator collected for these ranges,
  // when quantize was given ranges that a compute_range of this process returned; null otherwise.
  std::shared_ptr<const std::vector<std::size_t>> calibration_samples;
  // The digests of their rows (npu_eval::row_digests) where they held batches of several, for the same
  // warning on the same rows grouped otherwise; null with calibration_samples.
  std::shared_ptr<const std::vector<std::size_t>> calibration_rows;
};

// A digest of ranges, whatever the order of their entries: add each entry with `add`.
class RangesDigest {
 public:
  void add(std::string_view name, double low, double high);
  std::uint64_t value() const { return sum_; }

 private:
  std::uint64_t sum_ = 0;
};

// compute_range records the samples its ranges came from; quantize, given ranges of the same
// digest, finds them again, with their rows' digests. A few of the latest are kept (a calibration
// per method, say).
struct CalibrationDigests {
  std::shared_ptr<const std::vector<std::size_t>> samples, rows;
};
void record_calibration_samples(std::uint64_t ranges, std::vector<std::size_t> samples, std::vector<std::size_t> rows);
CalibrationDigests calibration_samples_of(const npu_quantizer::GivenRanges& ranges);

}  // namespace quorvia_quantizer::py_module
