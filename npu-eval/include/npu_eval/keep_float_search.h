// The measured search for what to keep in float, and its printed form.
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

#include "npu_eval/host_run.h"
#include "npu_eval/loss_ranking.h"

namespace npu_eval {

// The measured search for what to keep in float (--search-keep-float): from one calibration and
// one float run of the evaluation samples, tries the first `candidates` tensors without an SQNR
// (tensors_without_sqnr: a mask's -inf that no code holds; first, as their noise is past any
// figure's) and of the ranking (tensor_losses), both of the choosing and checking samples, each
// kept as its operator and as a tensor,
// every operator of a lookup kind (Softmax, Sigmoid, Exp, ...) and the writers of the model's
// outputs, quantizes again from the same ranges, and measures every output on every sample. The
// distinct samples are split in three, by their place (the first of every three chooses, the
// second checks, the third confirms): a step takes the
// best gain on the choosing part when it holds on the checking part, beyond the spread between its
// samples widened for the candidates checked so far (so that checking many does not let a chance
// gain through), and its host time stays within the budget, and repeats. Then the candidates that
// gained on their own, together (the largest gains first, as many as the budget allows, less those
// whose removal loses nothing on the choosing part), as one step ("together") under the same
// rules. A lookup node is tried alone and with the node that writes what it reads (one kept in
// float already, through that writer alone, where another node stays on the NPU). The kept set's
// figure is that of the confirming part, which no decision saw. With fewer than two checking
// samples, or every output flagged as hardly moving (without a metric), it takes no step.
// The outputs of every evaluation sample, [sample][declared output][element].
using SampleOutputs = std::vector<std::vector<std::vector<double>>>;
// A metric of the caller's own that steers the search in place of the lowest SQNR: higher is better.
struct SearchMetric {
  std::string name;  // how its failures and the printed search name it
  // The metric of each of `parts` (indices of samples) of `outputs` against the float model's
  // `floats` (each output of its shape in `shapes`). Throws npu::Error naming the metric when it fails.
  std::function<std::vector<double>(const SampleOutputs& outputs, const SampleOutputs& floats,
                                    const std::vector<std::vector<std::uint64_t>>& shapes,
                                    const std::vector<std::vector<std::size_t>>& parts)>
      score;
  std::optional<double> max_drop;  // stop once the metric is within it of the float model's
};
struct SearchOptions {
  std::optional<double> target_db;  // stop once every output reaches it
  double budget = 0.10;             // the most host time may grow, as a fraction of the baseline's
  // The host time any kept set may add per sample whatever `budget` says: a small model's baseline
  // is so short that one call to ONNX Runtime would read as a large fraction of it.
  double floor_seconds = 20e-6;
  double least_gain_db = 0.1;       // a step must gain this much, on both parts
  std::size_t candidates = 20;
  std::optional<SearchMetric> metric;
  // The seconds the search may take from its start: past them it takes no more trial and ends with
  // the set found so far, saying so.
  std::optional<double> time_limit_seconds;
  // Called once, before the candidates are measured, with the least and most trials and the first
  // round's time.
  std::function<void(const std::string&)> on_estimate;
  // How a NaN crossing's remedy is worded in the search's texts (keep_float_advice's words where null).
  NanCrossing::Advice keep_advice = nullptr;
  // The warnings of the search's own calibration (tensors without a finite value) go among its
  // warnings, each call's own (the module's search); else they are printed once a run, as npu_eval
  // printed them already as it evaluated the method.
  bool calibration_warnings = false;
  // Where the ranges come from a file (no calibration samples), the digests (sample_digest) it keeps
  // of the samples behind them: an evaluation sample among them is warned of as one the calibration saw.
  std::vector<std::size_t> calibration_digests;
  // And of those samples' rows where they were batches (row_digests), for the same rows grouped otherwise.
  std::vector<std::size_t> calibration_row_digests;
};
// The fewest checking samples whose spread the search takes a step on, and the fewest below which
// a step it takes carries a caution naming the count.
inline constexpr std::size_t kLeastCheckingSamples = 2;
inline constexpr std::size_t kFewCheckingSamples = 10;
struct SearchStep {
  std::string kept;                // the --keep-float entry this step added (empty for the baseline)
  std::vector<std::string> kept_entries;  // its names, as `kept` lists them
  std::string form;                // "operator" or "tensor"
  std::string why;                 // the ranking's reason
  // Of the lowest steered output's SQNR over the step before, choosing part; NaN where a side has
  // no SQNR there (figure_gain_db), as with check_gain_db. Every figure of a step is an SQNR in dB,
  // but an integer or bool output's, its share of equal values in percent (by_equal: the gains
  // and intervals in percentage points).
  double gain_db = 0;
  std::vector<double> output_db;   // every output's SQNR after the step, on the choosing part
  std::vector<std::string> output_no_db;  // there, what an output without an SQNR holds (no_sqnr_words)
  double check_gain_db = 0;        // the same gain on the checking part
  std::vector<double> check_db;    // every output's SQNR after the step, on the checking part
  std::vector<std::string> check_no_db;  // there, what an output without an SQNR holds (no_sqnr_words)
  // The 95% interval of the gain over the checking part (chance_reach of the jackknife's standard
  // error, from each sample's figures, over `check_spread_count` of them): a gain within it cannot
  // be told from none. NaN when unknown (fewer than two checking samples).
  double check_spread_db = std::numeric_limits<double>::quiet_NaN();
  std::size_t check_spread_count = 0;
  // What the checking gain had to pass: the same rule at the `checked`-th candidate checked on
  // those samples (chance_reach's `tested`), of the metric's gain where there is one; NaN where unknown.
  double check_threshold = std::numeric_limits<double>::quiet_NaN();
  std::size_t checked = 0;
  std::vector<double> confirm_db;  // every output's SQNR after the step, on the confirming part
  std::vector<std::string> confirm_no_db;  // there, what an output without an SQNR holds (no_sqnr_words)
  std::size_t host_operators = 0;  // on ONNX Runtime
  std::size_t crossings = 0;       // tensors crossing between the NPU and the host
  // The host time per sample (single-threaded, each sample's least run over passes interleaved
  // with the baseline's), what it adds to the baseline's and the spread of that (how far two
  // halves of the passes' figures lie apart); 0 where not timed.
  double host_seconds = 0;
  double base_seconds = 0;  // the baseline's, timed beside this step's (0 in the baseline itself)
  double cost_seconds = 0;
  double cost_spread_seconds = 0;
  bool timed = false;
  bool near_budget = false;  // its cost is within the timing's spread of the budget
  // With a metric: its value after the step on each part, its gains over the step before and the
  // 95% interval of the checking gain (chance_reach of the grouped jackknife's standard error, over
  // `check_metric_groups` groups of the checking samples; NaN when unknown).
  double metric = std::numeric_limits<double>::quiet_NaN();
  double check_metric = std::numeric_limits<double>::quiet_NaN();
  double metric_gain = 0, check_metric_gain = 0;
  double check_metric_spread = std::numeric_limits<double>::quiet_NaN();
  std::size_t check_metric_groups = 0;
  double confirm_metric = std::numeric_limits<double>::quiet_NaN();  // on the confirming part
};
struct KeepFloatSearch {
  std::string method;
  std::vector<std::string> output_names;
  std::vector<bool> steered;        // per output: whether the lowest figure includes it
  // Per output, of an integer or bool one its ONNX type ("int64"; empty for a real one): its
  // figures (output_db and the like) are its share of equal values in percent, not an SQNR.
  std::vector<std::string> discrete;
  // The steered outputs are integer or bool ones (no real output moves): the search steers by the
  // lowest share of equal values, its gains in percentage points. Otherwise such outputs are shown
  // beside the real ones but not steered by (`left_discrete`).
  bool by_equal = false;
  std::vector<std::string> left_discrete;
  std::vector<std::string> flagged;  // the outputs left out as hardly moving (constant_output_warning)
  // The outputs left out as holding no values (a dimension of 0), beside outputs that hold some.
  std::vector<std::string> without_values;
  SearchStep baseline;
  std::vector<SearchStep> steps;
  std::vector<std::string> keep;  // every --keep-float entry, the given ones first
  std::vector<std::string> candidates;  // each candidate tried, "operator a,b" or "tensor t", in order
  std::string stopped;            // why the search ended
  // Where the candidates that gained on their own gain together but past the budget: their
  // figures and cost, said after why the search ended; empty otherwise.
  std::string together_past_budget;
  std::string metric;                 // the metric's name; empty when the lowest SQNR steers
  double float_metric = 0, float_check_metric = 0;  // the float model's metric on each part
  double float_confirm_metric = std::numeric_limits<double>::quiet_NaN();
  std::optional<double> max_drop;
  bool within_max_drop = false;  // the kept set's metric is within max_drop on the choosing part
  // The same on the confirming part, which no step saw; none without max_drop or confirming samples.
  std::optional<bool> confirm_within_max_drop;
  std::size_t trials = 0;
  // The interleaved rounds that timed the baseline's host time (baseline.host_seconds), as the
  // steps' are timed.
  std::size_t baseline_rounds = 0;
  std::size_t choosing = 0, checking = 0, confirming = 0;  // samples in each part
  std::vector<std::size_t> choosing_samples, checking_samples, confirming_samples;  // each part's, by position in the evaluation
  std::size_t nothing_on_npu = 0;  // with no operator on the NPU, the graph's operators (and no search)
  std::size_t checked = 0;        // candidates checked on the checking part (what widens the spread)
  // The 95% interval of the kept set's gain over the baseline on the confirming part (chance_reach
  // of the jackknife's standard error over `confirm_spread_count` of its samples; NaN below two).
  double confirm_spread_db = std::numeric_limits<double>::quiet_NaN();
  std::size_t confirm_spread_count = 0;
  // With a metric, the same of its gain there: chance_reach of the grouped jackknife's standard
  // error over `confirm_metric_groups` groups of the confirming samples (NaN below two).
  double confirm_metric_spread = std::numeric_limits<double>::quiet_NaN();
  std::size_t confirm_metric_groups = 0;
  std::string estimate;           // the least and most trials and the first round's time, as given to on_estimate
  bool timed_out = false;         // the time limit ended it
  std::size_t not_held = 0;       // candidates whose gain on the choosing part did not hold
  std::size_t within_spread = 0;  // candidates whose gain on the checking part is within its spread
  double widest_spread_db = 0;    // the largest of those spreads
  // Of those, steering by the SQNR, the one that the fewest checking samples would tell from
  // chance (samples_to_tell): its checking gain and that count (0 where none would).
  double gain_to_tell_db = std::numeric_limits<double>::quiet_NaN();
  std::size_t checking_to_tell = 0;
  double budget = 0, floor_seconds = 0;
  std::vector<std::string> warnings;
  std::string failure;            // the failure's text when a step failed
};
// Searches from model.keep_float's entries `given` (what --keep-float named; kept throughout).
// With `calibrated` (ranges read with --ranges, or those the caller's evaluation of the method calibrated),
// those are the ranges, and `calibration` only says which evaluation samples the calibration saw.
// With `calibration_error` (MethodCalibration::error of the caller's calibration of the method on
// `calibration`), the search fails as its own calibration would, without running it again.
KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options,
                                  const npu_quantizer::GivenRanges* calibrated = nullptr,
                                  const std::exception_ptr& calibration_error = nullptr);
// How a kept set (not empty) is written for the caller to reuse it: npu_eval's option, or Python's
// keep_float argument.
using ReuseForm = std::string (*)(const std::vector<std::string>& keep);
// The printed search: the baseline, what it steers by, one line per step (its gain on both parts,
// its host time), why it stopped, the kept set's figure on the confirming part, the warnings and the
// line to reuse the kept set by, in `reuse`'s form (keep_float_option's where null; the estimate,
// shown at the start, is not repeated).
std::vector<std::string> search_lines(const KeepFloatSearch& search, ReuseForm reuse = nullptr);
// How far from no gain a gain over `count` samples (or groups of them) with the jackknife's
// standard error `standard_error` must lie to be told from chance: the one rule of the search's
// step test and of every 95% interval printed beside a gain. The standard error times Student's t
// at count - 1 degrees of freedom (a mean of few samples of a heavy-tailed gain is less sure than
// a normal factor says), at the one-sided chance 2.5% for the 95% interval (`tested` 0), and at
// 2.5% / (t (t + 1)) for the t-th gain tested on the same samples (`tested` t), so that all of
// them together let a gain of chance through at most 2.5% of the time however many are tested.
// NaN below two, or where the standard error is.
double chance_reach(double standard_error, std::size_t count, std::size_t tested = 0);
// How many samples (or groups) would tell `gain` from chance, where `count` of them give the
// chance_reach `threshold` at `tested`: the least count whose chance_reach, at the standard error
// these give shrunk as one over the square root of the count (their spread staying as they show
// it), lies below the gain. A projection for the texts that say why a gain was not taken; no rule
// decides by it. Nullopt for no gain, an unknown threshold, or past kMostSamplesToTell.
inline constexpr std::size_t kMostSamplesToTell = 100000;
std::optional<std::size_t> samples_to_tell(double gain, double threshold, std::size_t count, std::size_t tested = 0);
// Whether a gain lies beyond `threshold` (a chance_reach): an unknown threshold tells nothing from
// chance, but an infinite gain (an output now computed exactly) is no chance.
bool beyond_chance(double gain, double threshold);
// The t within whose +/- Student's t at `dof` (at least 1) degrees of freedom lies 95% of the
// time: what a standard error of few samples is widened by for a 95% interval.
double student_t95(std::size_t dof);
// The kept set's gain over the baseline on the confirming samples, by the lowest steered output's
// SQNR, as the kept set's line gives it: NaN where nothing is kept beyond what was given, where
// there are no confirming samples, or where a side has no SQNR there (the line says which).
double kept_set_gain_db(const KeepFloatSearch& search);
// The --keep-float line to reuse ("--keep-float a,b"), nullopt when nothing is kept.
std::optional<std::string> keep_float_option(const std::vector<std::string>& keep);

}  // namespace npu_eval
