// One method's evaluation end to end: calibrate, quantize, run the samples on the host and
// measure against the float model.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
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

#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"

namespace npu_eval {

struct MethodResult {
  std::string method;
  std::size_t ranges = 0;
  std::size_t graph_operators = 0, host_operators = 0;  // of the quantized graph, and those left to the host
  // The host run's plan (order, kept sessions, code tables) is timed apart from the runs it serves.
  double calibrate_seconds = 0, quantize_seconds = 0, plan_seconds = 0, host_seconds = 0;
  std::vector<OutputFigure> outputs;
  // Each evaluation sample's figures of the declared outputs ([sample][output], in sample order):
  // what tells whether another method's figures stand apart from these on these samples.
  std::vector<std::vector<Accuracy>> sample_figures;
  // The positions among them of the distinct samples (EvaluationSamples::distinct): a repeat's
  // figures are its first's, and tell nothing apart.
  std::vector<std::size_t> distinct_samples;
  std::vector<TensorFigure> tensors;      // with per-tensor figures only
  std::vector<OperatorFigure> operators;  // with per-operator figures only, on the first sample
  std::vector<std::string> placement;     // what runs where: host operators and crossings
  std::vector<KindTime> profile;          // with the profile only: the host runs' time by kind
  // With the profile: the host runs it times (one per sample, each alone), and the first run before
  // them that it leaves out (it makes the plans and the first memory; unset when it failed).
  std::size_t profile_runs = 0;
  std::optional<double> profile_first_seconds;
  std::vector<std::string> warnings;      // evaluation inputs far outside their calibrated ranges
  std::size_t crossings = 0;              // tensors crossing between the NPU and the host, both ways
  std::vector<bool> coded_inputs;         // of the quantized graph: inputs_made_codes
  std::vector<bool> quantized_inputs;     // of the quantized graph: inputs_made_codes(graph, false)
  std::string failure;                // the failure's text when a step failed
  bool calibration_failed = false;    // the failure is the calibration's (its samples' run)
  bool failed_for_memory = false;     // the failure is one for want of memory (npu_utils::is_out_of_memory)
  bool refused_divisor = false;       // the failure is a sample's 0 divisor (npu_onnx::ort::refuses_divisor)
  // The failure, where a NaN handed to the NPU side was it: a caller words its remedy its own way.
  std::shared_ptr<const NanCrossing> nan_crossing;
  // With per-tensor figures: the calibrated ranges, from which measure_remedies quantizes again.
  std::shared_ptr<const npu_quantizer::GivenRanges> calibrated;
};


// The warnings for evaluation inputs whose values lie far outside their calibrated ranges in
// `ranges` (by more than the range's own width): the quantized graph clips what it is measured on.
// `quantized` (by input position; empty for all) marks the inputs the graph quantizes itself
// (inputs_made_codes without operators left to ONNX Runtime): one only ONNX Runtime reads, such as
// an attention mask of -inf, is clipped nowhere, whatever its range.
std::vector<std::string> input_range_warnings(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                                              const EvaluationSamples& evaluation, const std::vector<bool>& quantized = {});

// Calibrates, quantizes, runs the evaluation samples on the host and measures. Without per-tensor
// figures the samples run side by side on the pool; with them one sample at a time, its host run
// and its float run (every exposed tensor) compared tensor by tensor into running sums and then
// dropped, so at most one sample's tensors from each side are held. Per-tensor figures need
// references made with all_tensors. With `profile` each host run's operators are timed by kind.
// A failing step is kept in `failure` with the error report's text, never thrown.
MethodResult evaluate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator = false,
                             bool profile = false);

// The same from ranges calibrated beforehand (by `method`): what follows the calibration.
MethodResult evaluate_ranges(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator = false,
                             bool profile = false);

// One method's calibration apart from its evaluation (evaluate_calibrated), for a caller that makes
// the references' float session between the two (restore_runner) rather than have the calibrator's
// session beside it. A failure is kept in `failure` with the text evaluate_method keeps; only an
// interruption is thrown. `error` is what the calibration threw, where calibrating again would
// throw it alike (not a want of memory, which another moment may not meet): the search takes it in
// place of a calibration of its own.
struct MethodCalibration {
  npu_quantizer::CalibrationMethod method = npu_quantizer::CalibrationMethod::MinMaxAsym;
  npu_quantizer::GivenRanges ranges;
  double seconds = 0;
  std::string failure;
  std::exception_ptr error;
};
MethodCalibration calibrate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                   const std::vector<Sample>& calibration);
// evaluate_method from that calibration: the same result, the calibration's time and failure in it.
MethodResult evaluate_calibrated(const FloatModel& model, const MethodCalibration& calibrated,
                                 const EvaluationSamples& evaluation, const References& references, bool per_tensor,
                                 bool per_operator = false, bool profile = false);

// Refuses (npu::Error naming both counts, or the input and its shapes) a model whose inputs are
// not the graph's: another count, or a static input of another count of values than the graph's.
// Whatever reads the samples by the graph's input positions runs after it.
void check_inputs_are_the_graphs(const npu_ir::Graph& graph, const FloatModel& model);

// The same for a graph quantized beforehand (by the Python quantize) with `ranges`, from `model`:
// what follows the quantization, its placement left empty; `label` stands for the method's name
// in the result and its warnings ("the graph").
MethodResult evaluate_graph(const FloatModel& model, const npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges,
                            const EvaluationSamples& evaluation, const References& references, const std::string& label);


}  // namespace npu_eval
