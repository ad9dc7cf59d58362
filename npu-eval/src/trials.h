// What the keep-float search and the measured remedies share: kept sets quantized again and
// measured on the evaluation samples, and the --keep-float entries of a tensor.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/loss_ranking.h"

namespace npu_eval {

// The lowest figure of the outputs: what the search raises; NaN where one has no SQNR, so that no
// gain is figured over an output that has none (figure_gain_db).
double lowest_db(const std::vector<double>& dbs);
// The lowest figure of the outputs `steered` marks (every output where it is shorter).
double lowest_steered(const std::vector<double>& dbs, const std::vector<bool>& steered);
// One side of a gain: every output's SQNR on some samples, what an output without one holds
// (no_sqnr_words; may be shorter), and how the side is named ("the baseline").
struct GainSide {
  const std::vector<double>& dbs;
  const std::vector<std::string>& no_db;
  std::string name;
};
// Why the gain of the lowest steered output of `after` over that of `before` (the same samples)
// has no figure, naming the output and the side: `before` without an SQNR there, `after` bringing
// NaN into an output where `before` has none (the quantized graph's, as the float output is the
// same on both sides), or a float output of 0 on both. Empty where the gain has a figure.
std::string no_gain_text(const GainSide& before, const GainSide& after, const std::vector<std::string>& names,
                         const std::vector<bool>& steered);

// "a,b" to its entries.
std::vector<std::string> split_entries(const std::string& text);

struct Candidate {
  std::vector<std::string> entries;  // --keep-float entries it adds
  std::string form, why;
};

// A configuration measured (the model quantized again from `ranges` with `keep` in float): every
// sample's figures of the declared outputs, kept apart so that parts of the samples can be told
// apart, and what runs where.
struct TrialFigures {
  std::vector<std::vector<OutputFigure>> samples;  // [sample][declared output]
  std::size_t graph_operators = 0;
  std::size_t host_operators = 0;                  // on ONNX Runtime
  std::size_t crossings = 0;                       // tensors crossing between the NPU and the host
  SampleOutputs values;                            // the declared outputs' values, when asked for
  std::vector<double> metric;                      // the search's metric of its parts, when it has one
  bool skipped = false;                            // not measured: the time limit came first
  // Not measured, where measure_side_by_side was asked to go on: why, as left_out_reason gives it.
  std::string unmeasured;
};
// Why a trial is left out while the search goes on: on some sample its host run gave an output
// another count of values than the float model's (OutputCountMismatch: "its figures cannot be
// compared: ..."), or its kept set hands the NPU side a NaN (NanCrossing: "what it keeps in float
// hands the NPU side a NaN: ...", its remedy worded by `keep` where given); none for any other failure.
std::optional<std::string> left_out_reason(const std::exception& e, NanCrossing::Advice keep = nullptr);
// The figures of the samples `part` (indices into samples), merged in its order; every sample's
// when `part` is null.
std::vector<OutputFigure> merged_figures(const TrialFigures& trial, const std::vector<std::size_t>* part = nullptr);
// Each figure's SQNR.
std::vector<double> sqnr_dbs(const std::vector<OutputFigure>& figures);
// Each output's figure as the search steers by it: a real output's SQNR, an integer or bool
// output's share of equal values in percent (equal_percent: an SQNR of indexes or flags says
// nothing). The search never steers by both kinds at once (Steering).
std::vector<double> output_figures(const std::vector<OutputFigure>& figures);
// Which outputs of `figures` (every sample's, merged) a gain is measured on: the search steers by
// them, and the ranking's remedies are measured on them. An output that holds no values (a
// dimension of 0) has no SQNR at all (`empty`); one whose float output hardly moves
// (constant_output_warning) has one that says little (`flat`); an integer or bool output
// (`discrete`) has none that says anything, and is measured by its share of equal values. The
// real outputs that move are steered by; where there is none, the integer and bool outputs that
// hold values, by that share (`by_equal`); where there is none of those either, every real output
// that holds values hardly moves (`all_flat`) and those are all steered by: they say little, but
// more than none.
struct Steering {
  std::vector<bool> steered;        // per output
  std::vector<std::size_t> flat, empty;  // the outputs left out, by position
  std::vector<std::size_t> discrete;     // integer and bool outputs that hold values and are left out
  bool all_flat = false;
  bool by_equal = false;  // the steered outputs are integer or bool ones, by their share of equal values
};
Steering steering_of(const std::vector<OutputFigure>& figures);

// The evaluation's distinct samples split in three by their place among them (the first of every
// three chooses, the second checks, the third confirms): the same samples always give the same
// parts, a folder sorted by class gives every part of every class, and no part holds a repeat of
// another part's sample. Each part holds positions in the evaluation.
struct SampleParts {
  std::vector<std::size_t> choose, check, confirm;
};
SampleParts split_samples(const EvaluationSamples& evaluation);

// The jackknife's standard error of a figure from its values with each sample (or group) left out
// in turn, and how many there were (its degrees of freedom are one fewer): what chance_reach
// widens into an interval or a step's test. NaN below two.
struct GainError {
  double standard_error = std::numeric_limits<double>::quiet_NaN();
  std::size_t count = 0;
};
GainError jackknife_error(const std::vector<double>& left_out);
// How a sum of figures takes one in and leaves one out: an Accuracy's sums, and an output's with
// its equal values (of an integer or bool output, what its figure is the share of).
inline void merge_figure(Accuracy& into, const Accuracy& f) { into.merge(f); }
inline void leave_out_figure(Accuracy& less, const Accuracy& whole, const Accuracy& f) { less = whole.without(f); }
inline void merge_figure(OutputFigure& into, const OutputFigure& f) { merge_output(into, f); }
inline void leave_out_figure(OutputFigure& less, const OutputFigure& whole, const OutputFigure& f) {
  less.accuracy = whole.accuracy.without(f.accuracy);
  less.equal = whole.equal - f.equal;
}
// The jackknife's left-out values of a gain between two sides' figures: the samples `part` summed
// without each in turn, per output (`figure(side, k, o)` gives sample k's figure of output o on
// side 0, before, and 1, after; `outputs` of them; an Accuracy or an OutputFigure), and
// `gain(after, before)` of those sums, each a vector of the figure's type by output; the finite
// values. None below two samples.
template <class Figure, class Gain>
std::vector<double> left_out_values(const std::vector<std::size_t>& part, std::size_t outputs, const Figure& figure,
                                    const Gain& gain) {
  using Value = std::remove_cvref_t<decltype(figure(0, std::size_t{}, std::size_t{}))>;
  if (part.size() < 2) return {};
  std::array<std::vector<Value>, 2> whole{std::vector<Value>(outputs), std::vector<Value>(outputs)};
  for (std::size_t k : part) {
    for (int side : {0, 1}) {
      for (std::size_t o = 0; o < outputs; ++o) merge_figure(whole[side][o], figure(side, k, o));
    }
  }
  std::vector<double> values;
  std::array<std::vector<Value>, 2> less = whole;
  for (std::size_t k : part) {
    for (int side : {0, 1}) {
      for (std::size_t o = 0; o < outputs; ++o) leave_out_figure(less[side][o], whole[side][o], figure(side, k, o));
    }
    const double g = gain(less[1], less[0]);
    if (std::isfinite(g)) values.push_back(g);
  }
  return values;
}
// The jackknife's standard error of the lowest steered output's gain of `after` over `before` on
// the samples `part` (by output_figures): the gain again with each sample left out in turn, from
// each sample's own sums and equal counts (the finite ones counted). NaN below two samples with
// finite figures.
GainError gain_error(const TrialFigures& after, const TrialFigures& before, const std::vector<std::size_t>& part,
                     const std::vector<bool>& steered);
// What a figure that a user reuses gives beside itself: the 95% interval of that gain over the
// samples `part` (chance_reach of gain_error). NaN below two samples with finite figures.
double gain_interval(const TrialFigures& after, const TrialFigures& before, const std::vector<std::size_t>& part,
                     const std::vector<bool>& steered);
// One host run of each sample on the pool beside the others. `references` are those of the
// outputs only (values kept, or a runner that the float run of each sample goes through after its host run).
// With `keep_values`, each sample's declared outputs are kept as values too (for a metric). With
// `measured` (positions among the samples, each below evaluation.size()), only those samples run:
// the others' figures and values stay empty (the search's parts hold no repeat, which would only
// run its first again).
// With `on_host`, the names (and ONNX names) of what the trial's operators on ONNX Runtime write
// go there, from the graph it quantized. With `known` (of these ranges), what the kept set leaves
// to ONNX Runtime for want of a range is found once for every trial and timing of it.
TrialFigures measure_trial(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                           const EvaluationSamples& evaluation, const References& references, const npu_ir::KeepFloat& keep,
                           bool keep_values = false, const std::vector<std::size_t>* measured = nullptr,
                           std::unordered_set<std::string>* on_host = nullptr, UnrangedKeeps* known = nullptr);

// Every configuration measured against the same references, side by side on the pool (as many at
// once as their graphs fit the evaluation's memory), each trial's figures its own; on a terminal
// a bar shows the trials done. Throws the first failed trial's error, in their order. Where
// `stop` is given and says so before a trial starts, that trial is left `skipped`; with
// `mismatch_unmeasured`, a trial that left_out_reason gives a reason for (outputs' counts that
// differ from the float model's, a NaN handed to the NPU side, its remedy worded by `keep`) is
// left `unmeasured` rather than thrown. `measured` and `known` as measure_trial's.
std::vector<TrialFigures> measure_side_by_side(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                               const npu_quantizer::GivenRanges& ranges,
                                               const EvaluationSamples& evaluation, const References& references,
                                               const std::vector<npu_ir::KeepFloat>& keeps, bool keep_values = false,
                                               const std::function<bool()>& stop = {},
                                               bool mismatch_unmeasured = false,
                                               const std::vector<std::size_t>* measured = nullptr,
                                               NanCrossing::Advice keep = nullptr, UnrangedKeeps* known = nullptr);

// The host time of a kept set against the baseline's, both timed the same way: single-threaded
// passes over the same samples, interleaved (baseline, trial, trial, baseline, ...) so that the
// machine's load falls on both alike, repeated until the spread of the paired differences is
// below `resolution` seconds per sample (or `most_rounds` rounds).
struct HostCost {
  double base_seconds = 0;    // per sample, the median of the baseline's passes
  double trial_seconds = 0;   // per sample, the median of the trial's passes
  double cost_seconds = 0;    // per sample, the median of the paired differences (trial - baseline)
  double spread_seconds = 0;  // per sample, about twice the standard error of that median
  // Per sample, the mean of each sample's least run over the rounds, and the trial's less the
  // baseline's: what is left of the cost where the machine's load, which only ever adds time,
  // added the least. A sample's run is short, so some round finds each one unslowed, where a
  // whole pass is seldom spared.
  double least_base_seconds = 0;
  double least_trial_seconds = 0;
  double least_cost_seconds = 0;
  // How far that cost from one half of the rounds lies from the other half's: the spread of the
  // least runs, far narrower than the median's on a loaded machine.
  double least_spread_seconds = 0;
  std::size_t rounds = 0;
};
// The host time a kept set may add per sample: `budget` of the baseline's least pass, at least
// `floor_seconds`.
double cost_allowance(const HostCost& cost, double budget, double floor_seconds);
// Whether a cost is past `allowed` seconds per sample, by the least passes alone: the median and
// its spread move with the machine's load, and a set let through by a wide spread on one run and
// turned down on the next would make the kept set depend on that load.
bool past_allowance(const HostCost& cost, double allowed);
// Whether the least runs' cost lies within their spread of `allowed`: a decision that another
// run, under another load, might take the other way.
bool near_allowance(const HostCost& cost, double allowed);
// The same, or the decision would go the other way at the speed of the quickest baseline the
// search has timed (`quickest_base` seconds per sample; 0 where none): a load that slows every
// run alike scales the cost but not the allowance's floor, so a cost past the floor under a
// steady load (whose halves agree, so its spread stays narrow) may be within it on a quieter run.
bool near_allowance(const HostCost& cost, double budget, double floor_seconds, double quickest_base);
// A quantized graph planned for timed runs.
class TimedGraph {
 public:
  TimedGraph(const FloatModel& model, const npu_quantizer::GivenRanges& ranges, const npu_ir::KeepFloat& keep,
             UnrangedKeeps* known = nullptr);
  ~TimedGraph();
  TimedGraph(const TimedGraph&) = delete;
  TimedGraph& operator=(const TimedGraph&) = delete;
  // One single-threaded pass over the samples `part`: the seconds of its runs, a generated
  // sample's making left out; `each`, when given, sees each sample's run as it ends (inside the pass).
  double pass(const EvaluationSamples& evaluation, const std::vector<std::size_t>& part,
              const std::function<void(const npu_ir::Graph&)>& each = {}) const;
  // The same pass, each sample's seconds apart, in the order of `part`.
  std::vector<double> sample_seconds(const EvaluationSamples& evaluation, const std::vector<std::size_t>& part,
                                     const std::function<void(const npu_ir::Graph&)>& each = {}) const;

 private:
  std::unique_ptr<npu_ir::Graph> graph_;
  std::unique_ptr<HostRunner> runner_;
};
// With `decide` (the budget as a fraction of the baseline's least pass, and its floor), a cost
// whose least passes still lie within the spread of that allowance (or that a slowdown alone from
// `quickest_base` takes past it: near_allowance's) is timed on, up to
// `most_near_rounds` rounds or about `near_seconds` of passes (never fewer than `most_rounds`):
// the spread narrows and the least passes settle, so that two runs decide alike but where the
// cost truly sits at the budget.
struct CostBudget {
  double budget = 0, floor_seconds = 0;
  double quickest_base = 0;  // 0 where none
  std::size_t most_near_rounds = 61;
  double near_seconds = 5;
};
HostCost compare_host_time(const TimedGraph& base, const TimedGraph& trial, const EvaluationSamples& evaluation,
                           const std::vector<std::size_t>& part, double resolution, std::size_t most_rounds = 15,
                           const CostBudget* decide = nullptr);

// The forms a ranked tensor is tried in, as (--keep-float entries, "operator" / "tensor" / "input"):
// its operator (the nodes of the operator remedy, else its writer), the tensor, and what it reads
// kept float for it (the remedy of an operator that its input's grid fails). Forms without
// entries are left out.
std::vector<std::pair<std::vector<std::string>, std::string>> remedy_forms(
    const TensorLoss& l, const npu_onnx::GraphProto& graph, const std::unordered_set<std::string_view>& written);

// The --keep-float entries that keep a tensor float: its name, or, where that name reads as a
// node or an op type, the names of its writer and readers (none when one of them has no name).
std::vector<std::string> keep_tensor_entries(const npu_onnx::GraphProto& graph, const std::string& name);
std::string joined(const std::vector<std::string>& entries);

}  // namespace npu_eval
