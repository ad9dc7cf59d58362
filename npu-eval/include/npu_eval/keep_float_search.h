// The measured search for what to keep in float, and its printed form.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/graph_quantization.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/loss_ranking.h"

namespace npu_eval {

// The measured search for what to keep in float (--search-keep-float): from one calibration and
// one float run of the evaluation samples, tries each of the first `candidates` tensors of the
// ranking (tensor_losses), kept as its operator and as a tensor, quantizes again from the same
// ranges, measures every output, keeps the best gain and repeats.
struct SearchOptions {
  std::optional<double> target_db;  // stop once every output reaches it
  double budget = 0.10;             // the most host time may grow, as a fraction of the baseline's
  double least_gain_db = 0.1;       // a step must gain this much
  std::size_t candidates = 20;
};
struct SearchStep {
  std::string kept;                // the --keep-float entry this step added (empty for the baseline)
  std::string form;                // "operator" or "tensor"
  std::string why;                 // the ranking's reason
  double gain_db = 0;              // of the lowest output's SQNR over the step before
  std::vector<double> output_db;   // every output's SQNR after the step
  std::size_t host_operators = 0;  // on ONNX Runtime
  std::size_t crossings = 0;       // tensors crossing between the NPU and the host
  double host_seconds = 0;         // the evaluation samples' host runs, timed alone
};
struct KeepFloatSearch {
  std::string method;
  std::vector<std::string> output_names;
  SearchStep baseline;
  std::vector<SearchStep> steps;
  std::vector<std::string> keep;  // every --keep-float entry, the given ones first
  std::string stopped;            // why the search ended
  std::size_t trials = 0;
  std::string failure;            // the failure's text when a step failed
};
// Searches from model.keep_float's entries `given` (what --keep-float named; kept throughout).
KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options);
// The printed search: the baseline, one line per step, why it stopped and the --keep-float line.
std::vector<std::string> search_lines(const KeepFloatSearch& search);
// The --keep-float line to reuse ("--keep-float a,b"), nullopt when nothing is kept.
std::optional<std::string> keep_float_option(const std::vector<std::string>& keep);

}  // namespace npu_eval
