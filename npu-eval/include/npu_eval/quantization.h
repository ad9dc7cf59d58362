// Calibration and quantization of the float model: methods by name, ranges from samples, the
// quantized graph.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <map>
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
#include "quorvia_quantizer/quantize_graph.h"
#include "quorvia_quantizer/ranges_file.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"
#include "npu_eval/samples.h"

namespace npu_eval {

// "MIN_MAX_ASYM" .. "SQNR_SYM" (in any case) to the method; npu::Error "unknown calibration method
// '<name>'; known: ..." otherwise.
npu_quantizer::CalibrationMethod method_of(const std::string& name);

// What a calibration says beside its ranges: the warnings naming the tensors without a finite
// value, one line each (never_finite_lines'), none for none.
struct CalibrationNotes {
  std::vector<std::string> never_finite;
};

// Calibrates with the samples and returns the ranges by ONNX tensor name; on a terminal, a bar on
// stderr shows the samples collected once that takes more than a second. A failure ends, when the
// model's shapes were given, in kShapesMayNotSuit (as float_references' does). With `notes`, its
// warnings go there and nothing is printed; else they and the line of the groups each sample runs
// in (Calibrator::groups_text) are printed once a run (the same for every method).
npu_quantizer::GivenRanges calibrate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                     const std::vector<Sample>& samples, CalibrationNotes* notes = nullptr);

// One calibration for every method (--save-ranges): what each tensor collected over the samples,
// the statistics from which ranges_of gives each method's ranges, the ones calibrate gives. Fails
// as calibrate does.
quorvia_quantizer::SavedCalibration calibrate_all_methods(const FloatModel& model, const std::vector<Sample>& samples);
// Both print, once a run, the warnings naming the tensors that no calibration sample gave a finite
// value (which get no range and stay float) and those some samples gave only NaN; a ranges file
// read says them with these lines (empty for none).
// `names` names the samples of nan_samples (a ranges file's are numbers: its files are not known).
std::vector<std::string> never_finite_lines(std::span<const std::pair<std::string, std::string>> tensors,
                                            std::span<const npu_quantizer::NanSamples> nan_samples = {},
                                            const CalibrationSampleNames& names = {});
// The calibration samples of this run read from files: the warnings name them so (read_npy_samples).
void name_calibration_samples(CalibrationSampleNames names);
// The method's ranges from saved statistics; CalibrationError (Range) as calibrate.
npu_quantizer::GivenRanges ranges_of(const quorvia_quantizer::SavedCalibration& saved,
                                     npu_quantizer::CalibrationMethod method);

// The nodes a kept set leaves to ONNX Runtime for want of a range, by the kept set, for one model
// and one set of ranges: quantizing the same kept set again (a search's trial of it, then its
// timing) need not import and quantize it once more only to find them. Shared by threads.
class UnrangedKeeps {
 public:
  // What quantizing `asked` found; none before it has been quantized.
  std::optional<npu_ir::KeepFloat> find(const npu_ir::KeepFloat& asked) const;
  void add(const npu_ir::KeepFloat& asked, const npu_ir::KeepFloat& unranged);
  // How many kept sets it holds, each found by one quantization.
  std::size_t found() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, npu_ir::KeepFloat> known_;  // by the kept set's names, sorted
  std::size_t found_ = 0;
};

// The quantization that keeps a float tensor without a range off the NPU, for npu_eval and the
// module alike: `quantized_keeping(keep, coverage)` imports the model keeping `keep` on ONNX Runtime
// in float and quantizes it, writing what the ranges leave out to `coverage`. It is called with
// `asked`; where the ranges leave a float tensor that the NPU reads or writes without a range
// (codes of no range), it is called once more keeping the nodes that touch it too, the first graph
// dropped before, and those nodes' reason on the host is said so (kUnrangedInFloat). `nodes` gives
// the model's main graph, asked for only then; none (nullptr) takes no second call. `coverage`
// holds the last call's. With `known`, what an earlier call of the same `asked` found is taken
// from there, and the first call made only where it holds none: the same graph either way.
npu_ir::OnnxImport quantize_keeping_unranged(
    const npu_ir::KeepFloat& asked,
    const std::function<npu_ir::OnnxImport(const npu_ir::KeepFloat&, quorvia_quantizer::RangeCoverage&)>&
        quantized_keeping,
    const std::function<const npu_onnx::GraphProto*()>& nodes, quorvia_quantizer::RangeCoverage& coverage,
    UnrangedKeeps* known = nullptr);

// Imports the model (the nodes of model.keep_float left to ONNX Runtime in float) and quantizes it
// with the ranges as the Python quantize function does; with
// `placement`, what runs where is written there (placement_lines' text).
npu_ir::Graph quantize(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                       std::vector<std::string>* placement = nullptr);

}  // namespace npu_eval
