// The warnings and summary lines over a method's figures: flat outputs, low SQNR, the best
// method and what runs nowhere on the NPU.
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

#include "npu_eval/evaluation.h"

namespace npu_eval {

// A warning when the float output hardly moves over the evaluation samples (its spread within a
// thousandth of its size, or its RMS within a hundredth of its range: about 0 but for a few values),
// where SQNR and errors say little.
std::optional<std::string> constant_output_warning(const OutputFigure& figure);
// constant_output_warning over a method's outputs: one line per kind (spans only, about 0) that
// lists its outputs, an output alone in its kind with the one-output text.
std::vector<std::string> constant_output_warnings(const std::vector<OutputFigure>& figures);

// One warning listing the outputs whose SQNR under `method` is below 3 dB (-inf included): their
// error is about as large as the signal. An output that constant_output_warning flags is left out:
// its figure says little, and no method advice helps it. The advice names --calibration-data
// unless `calibration_data` (the user's samples) were given; a known `cause` (operators warned of as
// computing otherwise than ONNX Runtime, which no calibration or method mends) is the advice instead.
std::optional<std::string> low_sqnr_warning(const std::string& method, const std::vector<OutputFigure>& figures,
                                            bool calibration_data = false, std::string_view cause = {});
// A method's warnings in the order the tools print them: its flat outputs (when `constant`: they
// are the same for every method, shown once), its low figures (advised, where no `cause` is given
// and it clips its evaluation inputs, to calibrate on inputs like them), then its own (result.warnings);
// with nothing on the NPU, nothing_on_npu_line alone.
std::vector<std::string> figure_warnings(const MethodResult& result, bool calibration_data, bool constant = true,
                                         std::string_view cause = {});
// The line that stands in place of a method's figures when none of the model's operators runs on
// the NPU (its quantized graph is the float model); nullopt otherwise.
std::optional<std::string> nothing_on_npu_line(const MethodResult& result);

// "best method by SQNR: output 'y' MIN_MAX_ASYM (22.41 dB), ..." over the methods that gave
// figures and run something on the NPU; nullopt for fewer than two. A probability output
// (OutputRows) with top-1 rows is ranked by its top-1 agreement first ("best method by SQNR
// (probabilities by top-1 agreement): output 'p' MSE_SYM (top-1 agreement 99.5%, 31.20 dB)").
// Flagged figures are not ranked:
// an output whose float output hardly moves (constant_output_warning), a method's figure below
// 3 dB (low_sqnr_warning), a method whose evaluation inputs it clips (input range warnings); an
// output left without a figure is named at the end ("; left out, as flagged above: output 'z'").
// Where the samples cannot tell the best's lead over another ranked method from chance (the
// jackknife's spread of the lead over the samples' figures, widened by chance_reach for the
// other's place, the closest first; fewer than two samples tell nothing), its figure names them:
// "MSE_ASYM (37.45 dB; not told apart from SQNR_ASYM, MIN_MAX_ASYM on these 5 samples)". Results
// without their samples' figures (MethodResult::sample_figures) get no such words.
std::optional<std::string> best_methods_line(const std::vector<MethodResult>& results);
// The SQNR below which the best method's figure of an output is still low.
inline constexpr double kLowBestDb = 20;
// With two or more ranked methods, one warning listing the outputs whose best figure in
// best_methods_line is below kLowBestDb (a probability output by its SQNR, its top-1 agreement
// beside it), pointing to --tensors and --search-keep-float; "no method quantizes it well" once
// every method was tried, else how many were and that --methods ALL compares ten.
std::optional<std::string> low_best_warning(const std::vector<MethodResult>& results);

}  // namespace npu_eval
