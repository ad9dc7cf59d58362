// Where the loss arises: the compared tensors ranked by the noise each adds, their remedies
// measured, and the printed ranking.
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

// The threshold of low_tensors_line when --min-sqnr gives none.
inline constexpr double kLowTensorDb = 20;

// Where the loss arises: a compared tensor against what its ONNX node reads (the lowest SQNR of
// its inputs' figures, looking through tensors without one to theirs), and the remedy that can
// help, from how much of the loss its own 8-bit range accounts for.
struct TensorLoss {
  enum class Remedy {
    KeepOperator,  // the writer's arithmetic loses (or turns its inputs' error into more): keep the node in float
    KeepTensor,    // the tensor's 8-bit range loses: keep the tensor in float (writer and readers on ONNX Runtime)
    OtherMethod,   // its calibrated range clips it: another calibration method, or data like the evaluation's
    // The writer, no weighted operator, turns the grid of what it reads into far more error (a
    // logarithm of coarse codes): keep that input tensor in float, so that the writer reads floats.
    KeepInput,
  };
  std::string tensor;           // the ONNX tensor
  std::string writer, op_type;  // its ONNX node (name, empty when unnamed) and op type
  double db = 0;                // its SQNR
  std::optional<double> input_db;  // of what it reads; none when it reads only graph inputs and weights
  std::string input;            // the input tensor of that figure
  double loss_db = 0;           // input_db - db, or (without input_db) its range's figure - db; at least 0
  // The SQNR of the noise it adds to what it reads (its own noise less its input's, against its
  // signal): what the ranking orders by, the lowest first; infinity when it adds none.
  double added_db = std::numeric_limits<double>::infinity();
  std::optional<double> range_db;  // TensorFigure::range's SQNR
  Remedy remedy = Remedy::KeepOperator;
  std::string keep;  // the --keep-float entries of the remedy (node names, or a tensor); empty for OtherMethod
  bool range_loses = false;  // its 8-bit range accounts for half the noise it adds, or more
  // Another tensor at the border of what it reads, written by a node (the highest figure of the
  // others): a figure that a few huge values dominate (a mask's -10000 in the Add before a Softmax)
  // reads high while the values that matter are lost, so it is tried too. Empty when none.
  std::string other_input;
  // Its range is the one a reader shares across what it joins (a Concat of wide and narrow values,
  // each quantized on the joined grid): that reader, and the --keep-float entries of it and of the
  // nodes that carry the same range on (its writers through to the output). Empty otherwise.
  std::string sharer, shared_keep;
  // The remedies measured (measure_remedies): each form kept in float, quantized again from the
  // same ranges, and what it gains on the lowest steered output over the graph as given. The
  // samples are split as the keep-float search splits them: the best remedy is chosen on the first
  // of every three, and its gain to reuse is the others', which no choice saw.
  struct Trial {
    // "operator", "tensor", "input" (what it reads: `read`) or "shared" (the reader that shares its
    // range, with what carries that range on)
    std::string form;
    std::string keep;  // its --keep-float entries
    // On the samples that did not choose (the second and third of every three); NaN where it has
    // none there (it brings NaN into the output), as with choosing_gain_db.
    double gain_db = 0;
    // Its 95% interval there (gain_interval's); NaN when unknown.
    double spread_db = std::numeric_limits<double>::quiet_NaN();
    double choosing_gain_db = 0;  // on the choosing samples: what the remedy is chosen by
    // Its 95% interval there (gain_interval's); NaN when unknown.
    double choosing_spread_db = std::numeric_limits<double>::quiet_NaN();
    // What it must pass there to be chosen: the same rule widened for its place among the forms
    // measured on those samples (`compared`, chance_reach's `tested`), so that measuring many
    // lets no chance gain through; NaN when unknown, and then it is not chosen.
    double choosing_threshold_db = std::numeric_limits<double>::quiet_NaN();
    std::size_t compared = 0;
    // It leaves no operator on the NPU: the quantized graph computes the float model, which is no
    // remedy for a quantized one (the search counts no such set either), whatever it gains.
    bool leaves_nothing = false;
    // Why each of those gains has no figure, where it has none (it brings NaN into an output).
    std::string no_gain{}, choosing_no_gain{};
    // Why its trial was left out unmeasured (it hands the NPU side a NaN, or its outputs' counts
    // differ from the float model's), where it was: its gains are NaN, and it is never chosen.
    std::string left_out{};
    std::string read{};  // the tensor an "input" form keeps in float
  };
  std::vector<Trial> trials;
  std::size_t choosing = 0, held_out = 0;  // the samples the remedy is chosen on, and the others
  bool too_few = false;  // too few samples to choose on some and measure on others: none is chosen
  // Why no gain has a figure, where the graph as given has no SQNR on the output the gains are on
  // (no_sqnr_reason): none is measured or chosen. Empty otherwise.
  std::string no_figure;
  // The output the gains are on: the lowest of the graph as given among those the search steers
  // by (every output but those whose float output hardly moves).
  std::string output;
  bool several = false; // the model has more outputs than that one
  std::vector<std::string> left_out;  // the outputs left out as flagged
  std::vector<std::string> without_values;  // the outputs left out as holding no values (a dimension of 0)
  std::vector<std::string> compared_equal;  // the integer and bool outputs left out beside real ones (compared for equality)
  std::string failure;  // the measurement's failure, when it failed
  bool measured = false;
  std::string method;   // the calibration method of the figures
};
// Every compared tensor of a result with per-tensor figures that an ONNX node writes, by the noise
// each adds (added_db), the largest first (then in graph order). A tensor's writer is its ONNX
// node together with the nodes between it and the figures it reads (those folded into one
// quantized operator with it, or moved on the host), which its operator remedy keeps.
std::vector<TensorLoss> tensor_losses(const MethodResult& result, const FloatModel& model);
// A compared tensor that an ONNX node writes whose SQNR is NaN: the float tensor holds an infinity
// or NaN that the quantized one does not (a mask's -inf clipped to a code), so it adds no noise
// that a figure can rank, yet keeping it in float may be what mends its readers.
struct TensorWithoutSqnr {
  std::string tensor;
  std::string writer, op_type;  // its ONNX node (name, empty when unnamed) and op type
  std::size_t nan_errors = 0, values = 0;  // of its figures (nan_errors 0: an infinity on both sides' sums)
};
// Those of a result with per-tensor figures, in the order of their writers in the graph: where a
// non-finite value first stands apart from its codes comes before the tensors that carry it on.
std::vector<TensorWithoutSqnr> tensors_without_sqnr(const MethodResult& result, const FloatModel& model);
// How many losses --tensors lists.
inline constexpr std::size_t kListedLosses = 5;
// Measures the remedies of the first `count` losses that add noise, as the search's first round
// does: from `ranges` (calibrated by `method`) and one float run of the evaluation samples, each
// of keeping the writer, the tensor and what it reads in float (a set of nodes once, whichever
// losses name it), beside model.keep_float, quantized again and run side by side on the pool,
// against the graph as given, on the outputs the search steers by, each gain with its spread. On a terminal, a bar on stderr shows the trials done. A failure is
// kept in each measured loss's `failure`, never thrown.
void measure_remedies(std::vector<TensorLoss>& losses, const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                      std::size_t count = kListedLosses);
// The least gain a measured remedy must reach to be printed as one.
inline constexpr double kLeastRemedyGainDb = 0.10;
// The printed ranking: a heading and the first `count` losses, each measured one with the remedy
// that gains most on the choosing samples and its gain with its interval on the others, or, where
// none gains kLeastRemedyGainDb beyond its spread there, saying so and what can help instead.
std::vector<std::string> loss_lines(const std::vector<TensorLoss>& losses, std::size_t count = kListedLosses);
// What ends the per-tensor figures, above the ranking: where tensors are below `min_db`, the best
// remedy the measurement of `losses` found (chosen on the choosing samples, its gain the others'),
// or, when none gains kLeastRemedyGainDb (or none was measured), how many are below and that no
// remedy is borne out; else that every compared tensor is at or above it. Nullopt without
// per-tensor figures.
std::optional<std::string> low_tensors_line(const MethodResult& result, const std::vector<TensorLoss>& losses,
                                            double min_db);

}  // namespace npu_eval
