// The measured keep-float search and its printed form.
#include "npu_eval/keep_float_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_eval/run_memory.h"
#include "npu_onnx/ort.h"
#include "npu_utils/checked.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/list_option.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/placement.h"
#include "run_steps.h"
#include "trials.h"
#include "sample_figures.h"

namespace npu_eval {

namespace {

// A metric within max_drop of the float model's: at it or above, also where both are infinite (a
// PSNR of exact outputs), whose difference is NaN.
bool within_drop_of(double got, double float_metric, double max_drop) {
  return got >= float_metric || float_metric - got <= max_drop;
}

// ONNX kinds that the NPU computes through a table of their results per input code (or, for
// Softmax, of exponentials): their 8-bit results stand for a curve, which their float form
// computes exactly, so they lose in ways the ranking by added noise does not see.
const std::set<std::string, std::less<>> kLookupKinds = {
    "Celu",      "Cos",      "Elu",      "Erf",        "Exp",     "Gelu",     "HardSigmoid", "HardSwish",
    "Log",       "LogSoftmax", "Mish",   "Reciprocal", "Selu",    "Sigmoid",  "Sin",         "Softmax",
    "Softplus",  "Softsign", "Sqrt",     "Tan",        "Tanh"};

// A gain as the candidates are ranked by: one without a figure (NaN) ranks below every gain and
// is never taken.
double ranked(double gain) { return std::isnan(gain) ? -std::numeric_limits<double>::infinity() : gain; }

// A timed step's host figures: the least passes, which the budget decides by, and the spread of
// the paired differences, so that what is printed is what decided; `near` as near_allowance says.
void time_step(SearchStep& step, const HostCost& cost, bool near) {
  step.timed = true;
  step.host_seconds = cost.least_trial_seconds;
  step.base_seconds = cost.least_base_seconds;
  step.cost_seconds = cost.least_cost_seconds;
  step.cost_spread_seconds = cost.least_spread_seconds;
  step.near_budget = near;
}

// A trial's metric values: the choosing, checking and confirming parts, then the checking part
// less each of its groups in turn, then the confirming part less each of its own.
constexpr std::size_t kMetricGroupsAt = 3;
// The groups of a part of `count` samples that its metric's spread is told from: every sample its
// own up to 10, else 10 groups of them; none below two samples.
std::size_t metric_groups(std::size_t count) { return count >= 2 ? std::min<std::size_t>(10, count) : 0; }

// The grouped jackknife's standard error of a metric's gain: `after` and `before` hold the metric
// of a part less each of its `groups` groups in turn, from `from` of a trial's metric values on.
// NaN below two groups.
GainError metric_error(const std::vector<double>& after, const std::vector<double>& before, std::size_t from,
                       std::size_t groups) {
  std::vector<double> gains;
  for (std::size_t g = from; g < from + groups && g < after.size() && g < before.size(); ++g) {
    gains.push_back(after[g] - before[g]);
  }
  return jackknife_error(gains);
}

// P(|T| < t) for Student's t at `dof` degrees of freedom, by the closed forms of whole degrees.
double student_within(double t, std::size_t dof) {
  const double pi = std::acos(-1.0);
  const double theta = std::atan(t / std::sqrt(static_cast<double>(dof)));
  const double c2 = std::cos(theta) * std::cos(theta);
  double term = 1, sum = 1;
  if (dof % 2 == 1) {
    if (dof == 1) return 2 * theta / pi;
    for (std::size_t k = 2; k + 1 < dof; k += 2) sum += (term *= c2 * double(k) / double(k + 1));
    return 2 / pi * (theta + std::sin(theta) * std::cos(theta) * sum);
  }
  for (std::size_t k = 1; k + 1 < dof; k += 2) sum += (term *= c2 * double(k) / double(k + 1));
  return std::sin(theta) * sum;
}

// The t beyond which Student's t at `dof` degrees of freedom lies with the one-sided chance `p`.
double student_quantile(double p, std::size_t dof) {
  const double within = 1 - 2 * p;
  // A bound past the quantile first: at one degree of freedom it is about 1 / (pi p).
  double low = 0, high = 1;
  for (int k = 0; k < 1000 && student_within(high, dof) < within; ++k) high *= 2;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (low + high);
    (student_within(mid, dof) < within ? low : high) = mid;
  }
  return 0.5 * (low + high);
}

}  // namespace

double student_t95(std::size_t dof) {
  if (dof == 0) throw npu::Panic("Student's t at no degrees of freedom");
  return student_quantile(0.025, dof);
}

double chance_reach(double standard_error, std::size_t count, std::size_t tested) {
  if (count < 2 || std::isnan(standard_error)) return std::numeric_limits<double>::quiet_NaN();
  const double t = static_cast<double>(tested);
  return standard_error * student_quantile(tested == 0 ? 0.025 : 0.025 / (t * (t + 1)), count - 1);
}

bool beyond_chance(double gain, double threshold) { return std::isinf(gain) ? gain > 0 : gain > threshold; }

std::optional<std::size_t> samples_to_tell(double gain, double threshold, std::size_t count, std::size_t tested) {
  if (!(gain > 0) || !std::isfinite(gain) || !std::isfinite(threshold) || count < 2) return std::nullopt;
  if (gain > threshold) return count;
  // The standard error behind the threshold, and the reach at n samples of the same spread; the
  // reach falls as n grows (a smaller error, a smaller t), so the least n below the gain is
  // bracketed by doubling and then halved down to.
  const double error = threshold / chance_reach(1.0, count, tested);
  const auto tells = [&](std::size_t n) {
    return gain > chance_reach(error * std::sqrt(static_cast<double>(count) / static_cast<double>(n)), n, tested);
  };
  std::size_t low = count, high = count;
  while (!tells(high)) {
    if (high >= kMostSamplesToTell) return std::nullopt;
    low = high;
    high = std::min(high * 2, kMostSamplesToTell);
  }
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    (tells(mid) ? high : low) = mid;
  }
  return high;
}

namespace {

// How the figures that steer are written: SQNRs in dB, or (`share`) shares of equal values of
// integer or bool outputs in percent, with their gains and intervals in percentage points.
struct FigureWords {
  bool share = false;
  std::string number(double v) const { return share ? percent_text(v) : db_text(v); }
  const char* unit() const { return share ? " equal" : " dB"; }
  std::string figure(double v) const { return number(v) + unit(); }
  // What an output without a figure lacks, and a gain that has none.
  const char* none() const { return share ? "no share of equal values" : "no SQNR"; }
  const char* no_gain() const { return share ? "no gain in equal values" : "no SQNR gain"; }
  std::string amount(double v) const { return db_text(v) + (share ? " points" : " dB"); }
  std::string gain(double v) const {
    return share ? (v > 0 && db_text(v) != "0.00" ? "+" : "") + db_text(v) + " points" : signed_db_text(v);
  }
};

// What an output without a figure holds; an integer or bool output that holds values has its share.
std::string no_figure_words(const OutputFigure& o) {
  return o.discrete.empty() || o.accuracy.values() == 0 ? no_sqnr_words(o) : std::string();
}

std::string samples_text(std::size_t n, const char* what) {
  // One sample takes the verb's -s: "1 sample that confirms", "2 samples that confirm".
  return count_text(n, "sample") + " that " + what + (n == 1 ? "s" : "");
}

// A time in seconds, three significant digits.
std::string seconds_text(double seconds) { return g3(seconds) + " s"; }

}  // namespace

KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options,
                                  const npu_quantizer::GivenRanges* calibrated,
                                  const std::exception_ptr& calibration_error) {
  KeepFloatSearch search;
  search.method = std::string(npu_quantizer::method_name(method));
  search.keep = given;
  search.budget = options.budget;
  search.floor_seconds = options.floor_seconds;
  // The time limit counts from here: the calibration and the ranking are part of what it bounds.
  const Clock::time_point start = Clock::now();
  const auto past_limit = [&] {
    return options.time_limit_seconds.has_value() && seconds_since(start) >= *options.time_limit_seconds;
  };
  const auto on_time = [&] {
    search.timed_out = true;
    return "on time, at the time limit of " + seconds_text(*options.time_limit_seconds) +
           ", with the set found so far";
  };
  try {
    if (!(options.budget >= 0)) throw npu::Panic("a negative host time budget");
    if (options.time_limit_seconds && !(*options.time_limit_seconds > 0)) throw npu::Panic("a time limit of 0 or less");
    if (evaluation.empty()) throw npu::Error("the search needs at least one evaluation sample");
    // One calibration for every trial: each quantizes the same model again from the same ranges.
    if (!calibrated && calibration_error) std::rethrow_exception(calibration_error);
    CalibrationNotes notes;
    const npu_quantizer::GivenRanges ranges =
        calibrated ? *calibrated
                   : calibrate(model, method, calibration, options.calibration_warnings ? &notes : nullptr);
    for (std::string& line : notes.never_finite) search.warnings.push_back(std::move(line));
    // Every set is quantized for its trial and again for its timing (the baseline for the ranking
    // too): what it leaves on ONNX Runtime for want of a range is found at its first.
    UnrangedKeeps known;
    const auto keep_of = [&](const std::vector<std::string>& entries) {
      return entries.empty() ? npu_ir::KeepFloat{} : npu_ir::checked_keep_float(model.proto, entries, "--keep-float");
    };
    const npu_onnx::GraphProto& graph = *model.proto.graph;
    // The evaluation samples that the calibration saw: figures on them favour its ranges.
    // The samples of one model: a batch of either holds the same rows.
    const std::size_t rows = batch_rows(model.inputs);
    if (auto line = calibration.empty() ? seen_samples_line(options.calibration_digests, evaluation, rows,
                                                                      options.calibration_row_digests)
                                        : seen_samples_line(calibration, evaluation, rows, rows)) {
      search.warnings.push_back(*line);
    }
    if (auto line = repeated_samples_line(evaluation)) search.warnings.push_back(*line);
    // Every trial quantizes from the same ranges: what they clip, no kept set mends.
    const std::size_t range_warnings_at = search.warnings.size();  // once the graph says which inputs it clips
    // The confirming part only measures the kept set, so that its figure is one that no decision saw.
    SampleParts parts = split_samples(evaluation);
    const std::vector<std::size_t>& choose = parts.choose;
    const std::vector<std::size_t>& check = parts.check;
    const std::vector<std::size_t>& confirm = parts.confirm;
    search.choosing = choose.size();
    search.checking = check.size();
    search.choosing_samples = choose;
    search.checking_samples = check;
    search.confirming = confirm.size();
    search.confirming_samples = confirm;
    // The ranking, from the per-tensor figures of the graph as given on the samples that choose and
    // check: which candidates are tried is a decision too, which the confirming samples stay out of.
    std::vector<TensorLoss> losses;
    std::vector<TensorWithoutSqnr> without_sqnr;  // of the same run: no figure ranks them
    {
      const npu_ir::KeepFloat keep = keep_of(given);
      std::vector<bool> coded, quantized;  // the graph as given's inputs_made_codes, through host operators and not
      const auto ranking_of = [&](const EvaluationSamples& samples) {
        const References every = float_references(model, samples, true);
        const MethodResult ranked =
            evaluate(model, method, {}, &ranges, samples, every, true, false, false, &keep, nullptr, &known);
        if (ranked.failed_for_memory) throw npu_utils::OutOfMemory(ranked.failure);
        if (ranked.nan_crossing) throw *ranked.nan_crossing;  // worded as the caller words it, below
        // The samples' fault, refused as the float run refuses it (the float run of a set this
        // small is the ranking's own).
        if (ranked.refused_divisor) throw npu_onnx::ort::DivisionByZero(ranked.failure);
        if (!ranked.failure.empty()) throw npu::Error(ranked.failure);
        coded = ranked.coded_inputs;
        without_sqnr = tensors_without_sqnr(ranked, model);
        quantized = ranked.quantized_inputs;
        return tensor_losses(ranked, model);
      };
      std::vector<std::size_t> deciding = choose;
      deciding.insert(deciding.end(), check.begin(), check.end());
      std::sort(deciding.begin(), deciding.end());
      try {
        losses = ranking_of(evaluation.part(deciding));
      } catch (const RefusedSample&) {
        throw;
      } catch (const npu::Error& e) {
        // All of them would need more memory still.
        if (npu_utils::is_out_of_memory(e)) throw;
        // A failure names its sample by its place in the part: met again among all of them, it
        // names the sample as given.
        losses = ranking_of(evaluation);
      }
      // The confirming samples too, which the ranking does not run: every trial's graph makes codes
      // of what the graph as given does, or of less.
      evaluation.refuse_nan_made_codes(model.inputs, coded);
      const std::vector<std::string> clipped = input_range_warnings(model, ranges, evaluation, quantized);
      search.warnings.insert(search.warnings.begin() + static_cast<std::ptrdiff_t>(range_warnings_at), clipped.begin(),
                             clipped.end());
    }
    // The ranking's session of every tensor and its graph are gone: their pages go back before the
    // next session is made, which would stand on them.
    npu_utils::give_back_freed_heap(npu_utils::saturating_add(float_run_bytes(model), model.proto.encoded_len()));
    // One float run of the evaluation samples for every trial. Its session holds a copy of the
    // weights: outputs of fewer bytes are kept rather than it, beside every trial and timing.
    const References references =
        float_references(model, evaluation, false, evaluation_memory_budget(), model.proto.encoded_len());
    search.output_names.assign(references.names.begin(), references.names.begin() + references.declared);
    // A metric of the caller's steers by the choosing part, checks on the checking part, and knows
    // its spread from the checking part less each of a few groups of it in turn; the confirming
    // part gives the kept set's figure. A part too small to have samples is scored on the choosing
    // part in its place, never printed (no step is taken then).
    const SearchMetric* metric = options.metric ? &*options.metric : nullptr;
    const auto or_choose = [&](const std::vector<std::size_t>& part) { return part.empty() ? choose : part; };
    std::vector<std::vector<std::size_t>> metric_parts{choose, or_choose(check), or_choose(confirm)};
    // The stand-in score of an empty part is the choosing part's: kept as no figure (NaN), as its
    // SQNR is, so that no returned or printed figure claims samples the part does not have.
    const auto without_empty_parts = [&](std::vector<double>& scores) {
      if (check.empty()) scores.at(1) = std::numeric_limits<double>::quiet_NaN();
      if (confirm.empty()) scores.at(2) = std::numeric_limits<double>::quiet_NaN();
    };
    if (metric) {
      search.metric = metric->name;
      search.max_drop = metric->max_drop;
      if (references.runner) {
        throw npu::Error("the metric '" + metric->name + "' reads the outputs of every evaluation sample at once, but the " +
                         std::to_string(evaluation.size()) + " samples' outputs take " +
                         npu_utils::byte_size_text(references.output_bytes) + ", more than the " +
                         npu_utils::byte_size_text(references.kept_bytes) +
                         " the search keeps: give fewer evaluation samples");
      }
      // The checking part less each of its groups, then the confirming part less each of its own:
      // the kept set's figure there gets its interval as each step's checking gain does.
      for (const std::vector<std::size_t>* part : {&check, &confirm}) {
        const std::size_t groups = metric_groups(part->size());
        for (std::size_t g = 0; g < groups; ++g) {
          std::vector<std::size_t> less;
          for (std::size_t j = 0; j < part->size(); ++j) {
            if (j % groups != g) less.push_back((*part)[j]);
          }
          metric_parts.push_back(std::move(less));
        }
      }
      std::vector<double> floats = metric->score(references.values, references.values, references.shapes, metric_parts);
      without_empty_parts(floats);
      search.float_metric = floats.at(0);
      search.float_check_metric = floats.at(1);
      search.float_confirm_metric = floats.at(2);
    }
    // The metric of a trial's parts; its values are dropped once scored.
    const auto scored = [&](TrialFigures& trial) {
      if (!metric) return;
      trial.metric = metric->score(trial.values, references.values, references.shapes, metric_parts);
      without_empty_parts(trial.metric);
      trial.values = {};
    };
    const Clock::time_point base_start = Clock::now();
    // A trial runs the distinct samples only: the parts hold no repeat, which would run its first again.
    const std::vector<std::size_t>* const run_samples = &evaluation.distinct();
    // What the baseline leaves on ONNX Runtime computes in float already: a candidate that keeps
    // only such nodes would measure the baseline again (read from the graph its trial quantized).
    std::unordered_set<std::string> on_host;
    TrialFigures base_trial = measure_trial(model, ranges, evaluation, references, keep_of(search.keep),
                                            metric != nullptr, run_samples, &on_host, &known);
    scored(base_trial);
    // With every operator on ONNX Runtime the figures are exact: nothing to search (its line says so).
    if (base_trial.graph_operators > 0 && base_trial.host_operators >= base_trial.graph_operators) {
      search.nothing_on_npu = base_trial.graph_operators;
      search.stopped = "no operator of the model runs on the NPU";
      // The baseline is the float model: its operators on the host, and a metric of its own run's
      // outputs, which is within any drop of the float model's.
      search.baseline.host_operators = base_trial.host_operators;
      search.baseline.crossings = base_trial.crossings;
      if (metric) {
        search.baseline.metric = base_trial.metric.at(0);
        search.baseline.check_metric = base_trial.metric.at(1);
        search.baseline.confirm_metric = base_trial.metric.at(2);
        search.within_max_drop =
            metric->max_drop && within_drop_of(search.baseline.metric, search.float_metric, *metric->max_drop);
      }
      return search;
    }
    const double trial_seconds = seconds_since(base_start);
    // Outputs whose float values hardly move say little by their SQNR, and those without values
    // have none: the search does not steer by them.
    bool no_values = false;  // every output has a dimension of 0: no figure a step could move
    bool all_flat = false;   // every output that holds values hardly moves
    {
      std::vector<OutputFigure> all = merged_figures(base_trial, run_samples);
      no_values = std::all_of(all.begin(), all.end(), [](const OutputFigure& o) { return o.accuracy.values() == 0; });
      const Steering steering = steering_of(all);
      search.steered = steering.steered;
      all_flat = steering.all_flat;
      search.by_equal = steering.by_equal;
      for (const OutputFigure& o : all) search.discrete.push_back(o.discrete);
      for (std::size_t o : steering.discrete) search.left_discrete.push_back(search.output_names.at(o));
      for (std::size_t o : steering.flat) search.flagged.push_back(search.output_names.at(o));
      // Said only beside outputs that hold values: where none does, the search says so as it stops.
      if (!no_values) {
        for (std::size_t o : steering.empty) search.without_values.push_back(search.output_names.at(o));
      }
    }
    const auto lowest = [&](const std::vector<double>& dbs) { return lowest_steered(dbs, search.steered); };
    const FigureWords words{search.by_equal};
    // A share of equal values reaches no SQNR: the target is set aside, and the search stops as it
    // would without one (a metric's max_drop still ends it; with a metric, the outputs do not steer).
    const bool target = options.target_db.has_value() && !search.by_equal;
    const double target_db = target ? *options.target_db : 0;
    if (search.by_equal && options.target_db) {
      const std::string goes_on =
          !metric ? "the search goes on without it while a step gains " + words.amount(options.least_gain_db)
          : metric->max_drop ? "the search stops without it once the metric '" + metric->name + "' is within " +
                                   g3(*metric->max_drop) + " of the float model's"
                             : "the search goes on without it while a step raises the metric '" + metric->name + "'";
      search.warnings.push_back("warning: the target of " + db_text(*options.target_db) + " dB is an SQNR, which the " +
                                (metric ? "outputs it would hold for" : "outputs steered by") +
                                ", of integer or bool values, have none of: " + goes_on);
    }
    const auto step_of = [&](const TrialFigures& trial) {
      SearchStep step;
      const std::vector<OutputFigure> chosen = merged_figures(trial, &choose);
      step.output_db = output_figures(chosen);
      for (const OutputFigure& o : chosen) step.output_no_db.push_back(no_figure_words(o));
      step.check_db = std::vector<double>(step.output_db.size(), std::numeric_limits<double>::quiet_NaN());
      if (!check.empty()) {
        const std::vector<OutputFigure> checking = merged_figures(trial, &check);
        step.check_db = output_figures(checking);
        for (const OutputFigure& o : checking) step.check_no_db.push_back(no_figure_words(o));
      }
      step.confirm_db = std::vector<double>(step.output_db.size(), std::numeric_limits<double>::quiet_NaN());
      if (!confirm.empty()) {
        const std::vector<OutputFigure> confirming = merged_figures(trial, &confirm);
        step.confirm_db = output_figures(confirming);
        for (const OutputFigure& o : confirming) step.confirm_no_db.push_back(no_figure_words(o));
      }
      step.host_operators = trial.host_operators;
      step.crossings = trial.crossings;
      if (metric) {
        step.metric = trial.metric.at(0);
        step.check_metric = trial.metric.at(1);
        step.confirm_metric = trial.metric.at(2);
      }
      return step;
    };
    search.baseline = step_of(base_trial);
    if (!metric && no_values) {
      search.stopped = "every output holds no values (a dimension of 0), so there is nothing to measure: no step is tried";
      return search;
    }
    // Where no step can be told from chance, none is tried.
    if (check.size() < kLeastCheckingSamples) {
      const std::size_t distinct = evaluation.distinct().size();
      search.stopped = count_text(evaluation.size(), "evaluation sample") + " " +
                       (distinct < evaluation.size() ? "(" + std::to_string(distinct) + " distinct) " : "") +
                       (evaluation.size() == 1 ? "gives " : "give ") +
                       std::to_string(check.size()) +
                       " to check a step on, and a step needs " + std::to_string(kLeastCheckingSamples) +
                       " (so at least " + std::to_string(3 * kLeastCheckingSamples - 1) +
                       (distinct < evaluation.size() ? " distinct" : "") +
                       " evaluation samples, the second of every three checking): no step is tried, give more "
                       "evaluation samples";
      return search;
    }
    if (!metric && all_flat) {
      search.stopped = std::string(search.without_values.empty() ? "every output" : "every output that holds values") +
                       " hardly moves over the evaluation samples, so no SQNR says how a step does: no step "
                       "is tried, give evaluation samples on which the outputs move (or steer by a metric)";
      return search;
    }
    // A steered output without an SQNR on a part that decides leaves no gain to figure over it: a
    // candidate that mends it would read as an endless gain, one that leaves it as none.
    if (!metric) {
      for (const auto& [part, part_name] : {std::pair{&choose, "choosing"}, std::pair{&check, "checking"}}) {
        const std::vector<OutputFigure> figures = merged_figures(base_trial, part);
        for (std::size_t o = 0; o < figures.size() && search.stopped.empty(); ++o) {
          if (!search.steered.at(o) || !std::isnan(output_figures(figures)[o])) continue;
          // Of an integer or bool output only no values leave no share; a real one's reason says what holds.
          const std::string reason = no_sqnr_reason(figures[o]);
          search.stopped = "the baseline's output " + quoted_name(search.output_names.at(o)) + " has " + words.none() +
                           " on the " + part_name + " samples to gain over: " +
                           (reason.empty() ? "it holds no values on them" : reason) + "; no step is tried";
        }
      }
      if (!search.stopped.empty()) return search;
    }
    // Why the search ends at the state `at` by its goal (a target every steered output reaches, a
    // metric within max_drop); empty while it is not reached.
    const auto goal_reached = [&](const SearchStep& at) -> std::string {
      const bool target_reached = target && lowest(at.output_db) >= target_db;
      const bool drop_met = metric && metric->max_drop && within_drop_of(at.metric, search.float_metric, *metric->max_drop);
      if (!(metric && metric->max_drop ? drop_met && (!target || target_reached) : target_reached)) return {};
      // Integer and bool outputs beside real ones have no SQNR to reach.
      const std::string every = search.left_discrete.empty()
                                    ? "every output"
                                    : "every output but " + quoted_names(search.left_discrete) + " (compared for equality)";
      return metric && metric->max_drop
                 ? "the metric '" + metric->name + "' is within " + g3(*metric->max_drop) + " of the float model's" +
                       (target ? " and " + every + " reaches " + db_text(target_db) + " dB" : "")
                 : every + " reaches " + db_text(target_db) + " dB";
    };
    // The baseline meets it already: no trial could be a step, so none is gathered or measured.
    const std::string met_by_baseline = goal_reached(search.baseline);
    // Each of the first ranked tensors as its operator, as a tensor and through what it reads kept
    // float (one trial for forms that keep the same nodes), in ranking order.
    std::vector<Candidate> candidates;
    std::vector<std::string> candidate_texts;  // each as the lines name it (search.candidates with names escaped)
    // By the nodes each keeps: a tensor's writer and readers, named as a tensor or as nodes, are
    // one trial (a second would count as one more candidate checked, widening every spread).
    std::set<std::vector<std::size_t>> tried;
    bool turned_away = false;  // a candidate left out as computing in float already
    // Gathered only where a step is to be searched for: the baseline that meets the goal already
    // needs no candidate, and none is quantized, named or counted for it.
    if (met_by_baseline.empty()) {
      std::unordered_set<std::string_view> written;
      for (const npu_onnx::NodeProto& node : graph.node) written.insert(node.output.begin(), node.output.end());
      const auto add = [&](const std::vector<std::string>& entries, const std::string& form, const std::string& why) {
        if (entries.empty()) return;
        const npu_ir::KeepFloat keys = keep_of(entries);
        std::vector<std::size_t> nodes;
        bool all_on_host = true;
        for (std::size_t n = 0; n < graph.node.size(); ++n) {
          const npu_onnx::NodeProto& node = graph.node[n];
          if (!npu_ir::keeps_in_float(keys, node)) continue;
          nodes.push_back(n);
          all_on_host = all_on_host && !node.output.empty() && on_host.contains(node.output[0]);
        }
        if (all_on_host) turned_away = true;
        if (all_on_host || !tried.insert(nodes).second) return;
        candidates.push_back({entries, form, why});
        const std::string kind = form == "tensor" ? "tensor " : "operator ";
        search.candidates.push_back(kind + joined(entries));
        candidate_texts.push_back(kind + entries_text(entries));
      };
      // The tensors without an SQNR (a mask's -inf clipped to a code, which its readers on the NPU
      // read as no mask) first: their float values hold what no code of theirs can, so the noise
      // they add is past any figure's. In the graph's order (where the non-finite values first part
      // from the codes, before what carries them on), as many as the ranked tensors, each as its
      // writer and as a tensor kept in float; the ranked tensors' forms are counted after them.
      for (std::size_t k = 0; k < without_sqnr.size() && k < options.candidates; ++k) {
        const TensorWithoutSqnr& t = without_sqnr[k];
        const std::string why =
            quoted_name(t.tensor) + " has no SQNR: " +
            (t.nan_errors == 0 ? std::string("the float model's holds an infinity that the quantized graph's does not")
                               : nan_errors_text(t.nan_errors, t.values));
        if (!t.writer.empty()) add({t.writer}, "operator", why);
        add(keep_tensor_entries(graph, t.tensor), "tensor", why);
      }
      const std::size_t unranked = candidates.size();
      // At most three forms of each of the first `candidates` tensors: a form past them is never
      // added, so that none is listed, named or counted as tried that is not.
      // Held at the largest count, not wrapped, for a count that means "all of them".
      const std::size_t most_ranked =
          npu_utils::saturating_add(unranked, npu_utils::saturating_mul(options.candidates, std::size_t{3}));
      for (const TensorLoss& l : losses) {
        if (candidates.size() >= most_ranked || !(l.added_db < std::numeric_limits<double>::infinity())) break;
        const std::string why = quoted_name(l.tensor) + " adds noise at " + db_text(l.added_db) + " dB";
        // What it reads, kept float for it, is another tensor than the one whose figure is the reason.
        for (auto& [entries, form] : remedy_forms(l, graph, written)) {
          if (candidates.size() >= most_ranked) break;
          if (form == "input") add(entries, "tensor", why + "; what it reads, " + quoted_name(l.input) + ", kept float");
          else add(entries, form, why);
        }
      }
      // Every node of a lookup kind, the lowest output figure first (a Softmax reads as well as what
      // it reads, yet its float form can gain much), as many as the ranked tensors.
      {
        std::unordered_map<std::string_view, double> db_of;
        for (const TensorLoss& l : losses) db_of.emplace(l.tensor, l.db);
        std::vector<std::pair<double, const npu_onnx::NodeProto*>> lookups;
        for (const npu_onnx::NodeProto& node : graph.node) {
          // One on ONNX Runtime already (kept in float as given) is still tried through its input's writer.
          if (!kLookupKinds.contains(node.op_type) || node.output.empty()) continue;
          const auto db = db_of.find(node.output[0]);
          lookups.push_back({db == db_of.end() ? std::numeric_limits<double>::infinity() : db->second, &node});
        }
        std::stable_sort(lookups.begin(), lookups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (lookups.size() > options.candidates) lookups.resize(options.candidates);
        std::unordered_map<std::string_view, const npu_onnx::NodeProto*> writer_of;
        for (const npu_onnx::NodeProto& node : graph.node) {
          for (const std::string& out : node.output) writer_of.emplace(out, &node);
        }
        for (const auto& [db, node] : lookups) {
          const auto producer = node->input.empty() ? writer_of.end() : writer_of.find(node->input[0]);
          if (on_host.contains(node->output[0])) {
            // Its float curve carries on the grid of the codes it reads: their writer alone is the
            // remedy, unless it is the last node on the NPU (kept too, the graph is the float model).
            if (producer == writer_of.end() || on_host.contains(node->input[0])) continue;
            const bool others_on_npu = std::any_of(graph.node.begin(), graph.node.end(), [&](const npu_onnx::NodeProto& n) {
              return &n != producer->second && !n.output.empty() && !on_host.contains(n.output[0]);
            });
            if (!others_on_npu) continue;
            const std::string why = "it writes what the " + node->op_type + " " + quoted_name(node->name.empty() ? node->output[0] : node->name) +
                                    ", in float already, reads as 8-bit codes";
            if (!producer->second->name.empty()) add({producer->second->name}, "operator", why);
            else add(keep_tensor_entries(graph, node->input[0]), "tensor", why);
            continue;
          }
          const std::string why = "a " + node->op_type + ", whose 8-bit results stand for a curve" +
                                  (std::isfinite(db) ? " (" + quoted_name(node->output[0]) + " at " + db_text(db) + " dB)" : "");
          if (!node->name.empty()) add({node->name}, "operator", why);
          else add(keep_tensor_entries(graph, node->output[0]), "tensor", why);
          // With the node that writes what it reads: a head's curve reads its producer's 8-bit
          // codes, whose grid the float curve alone carries on (a Gemm's logits into a Softmax).
          if (producer == writer_of.end()) continue;
          const std::string with_why = why + ", with its input's writer " +
                                       quoted_name(producer->second->name.empty() ? node->input[0] : producer->second->name) + " (" +
                                       producer->second->op_type + ")";
          if (!node->name.empty() && !producer->second->name.empty()) {
            add({producer->second->name, node->name}, "operator", with_why);
          } else {
            // Its input kept float: its writer and readers, this node among them.
            add(keep_tensor_entries(graph, node->input[0]), "tensor", with_why);
          }
        }
      }
      // The writers of the model's outputs.
      for (std::size_t o = 0; o < references.declared; ++o) {
        const std::string& name = references.names[o];
        for (const npu_onnx::NodeProto& node : graph.node) {
          if (std::find(node.output.begin(), node.output.end(), name) == node.output.end()) continue;
          const std::string why = "it writes the output " + quoted_name(name);
          if (!node.name.empty()) add({node.name}, "operator", why);
          else add(keep_tensor_entries(graph, name), "tensor", why);
        }
      }
    }
    const auto with = [&](const Candidate& c) {
      std::vector<std::string> entries = search.keep;
      entries.insert(entries.end(), c.entries.begin(), c.entries.end());
      return entries;
    };
    // Why no candidate is found, said as the estimate and as the search stops alike.
    const std::string none_found =
        std::string("no tensor loses against what it reads") +
        (turned_away ? ", and every other node a candidate would keep in float already runs on ONNX Runtime (in float)"
                     : "");
    // What the search will take, said before the bulk of it: the first round measures every
    // candidate, each about as long as the baseline's trial (side by side, they share the pool
    // that the baseline's samples had to themselves). With none, no trial and no figure of one.
    if (!met_by_baseline.empty()) {
      search.estimate = search.method + ": the search takes no trial: " + met_by_baseline + " already";
      if (options.on_estimate) options.on_estimate(search.estimate);
    } else if (candidates.empty()) {
      search.estimate = search.method + ": the search has no candidate to try: " + none_found;
      if (options.on_estimate) options.on_estimate(search.estimate);
    } else {
      const double first_round = trial_seconds * static_cast<double>(candidates.size());
      // Past the first round the count is the gains': a candidate still leading after a step is
      // measured again (at most once a step each), and the set tried together is measured whole
      // and then without each member in turn (fewer than the candidates), so it is said as bounds.
      const std::string n = std::to_string(candidates.size());
      // One candidate is one trial: once checked it is closed, and no set of others joins it.
      search.estimate =
          search.method +
          (candidates.size() == 1
               ? ": the search takes 1 trial: the one candidate, about " + seconds_text(first_round) +
                     " from here (as the baseline's trial took), then a host timing where it gains"
               : ": the search takes at least " + n + " trials: the " + n + " candidates first, about " +
                     seconds_text(first_round) + " from here (" + seconds_text(trial_seconds) +
                     " a trial, as the baseline's took), then a host timing a step, up to " + n +
                     " trials again after each step (the candidates still leading, measured anew) and up to " + n +
                     " for the candidates that gained on their own, together: at most " + n +
                     " x (the steps + 2) in all") +
          (options.time_limit_seconds && *options.time_limit_seconds < seconds_since(start) + first_round
               ? "; the time limit of " + seconds_text(*options.time_limit_seconds) +
                     " ends it sooner, with the set found so far"
               : "");
      if (options.on_estimate) options.on_estimate(search.estimate);
    }
    // The first round measures every candidate against the baseline, side by side on the pool;
    // past the time limit, none is started.
    std::vector<TrialFigures> last;
    // A candidate whose trial cannot be compared with the float model (an output of another count
    // of values on some sample: a Loop's trips, which the values it keeps float changed), or whose
    // kept set hands the NPU side a NaN (a fully masked row's Softmax kept in float), is left out
    // with a line that says so; the others are measured on. The baseline's own such failure ends
    // the search, as every trial would be measured against it and the user's own set is at fault.
    std::vector<bool> unmeasured(candidates.size(), false);
    const auto left_out = [&](std::size_t c, const std::string& why) {
      unmeasured[c] = true;
      search.warnings.push_back("warning: the trial of " + candidate_texts.at(c) + " is left out, as " + why);
    };
    {
      std::vector<npu_ir::KeepFloat> keeps;
      for (const Candidate& c : candidates) keeps.push_back(keep_of(with(c)));
      last = measure_side_by_side(model, method, ranges, evaluation, references, keeps, metric != nullptr, past_limit,
                                  true, run_samples, options.keep_advice, &known);
      for (std::size_t c = 0; c < last.size(); ++c) {
        if (last[c].skipped) continue;
        ++search.trials;
        if (last[c].unmeasured.empty()) scored(last[c]);
        else left_out(c, last[c].unmeasured);
      }
    }
    if (search.trials < candidates.size() || (past_limit() && met_by_baseline.empty())) {
      search.stopped = on_time();
      return search;
    }
    // Then greedily, each step taking the best gain on the choosing part: a candidate's gain
    // measured before the last steps is measured again against the current state, and taken when
    // it still beats every other candidate's last measured gain (keeping one part in float seldom
    // makes another gain more), when its gain holds on the checking part and when its host time
    // stays within the budget.
    SearchStep current = search.baseline;
    const TrialFigures* current_trial = &base_trial;
    std::vector<double> gain(candidates.size());
    std::vector<std::size_t> measured_at(candidates.size(), 0);  // the step each gain was measured at
    // A kept set that leaves nothing on the NPU computes the float model: no quantization to keep.
    const auto gain_on_choosing = [&](const TrialFigures& trial) {
      if (!trial.unmeasured.empty() || trial.host_operators >= trial.graph_operators) {
        return -std::numeric_limits<double>::infinity();
      }
      if (metric) return ranked(trial.metric.at(0) - current.metric);
      return ranked(figure_gain_db(lowest(current.output_db), lowest(output_figures(merged_figures(trial, &choose)))));
    };
    for (std::size_t c = 0; c < candidates.size(); ++c) gain[c] = gain_on_choosing(last[c]);
    // Each found keeps every operator in float (one Softmax of the model, say): the search has
    // nothing to try, which is not that a remedy was tried and gained too little. A set that
    // grows from such a candidate leaves nothing on the NPU either.
    const bool only_float_models =
        std::any_of(last.begin(), last.end(), [](const TrialFigures& trial) { return trial.unmeasured.empty(); }) &&
        std::all_of(last.begin(), last.end(), [](const TrialFigures& trial) {
          return !trial.unmeasured.empty() || trial.host_operators >= trial.graph_operators;
        });
    const std::vector<double> first_gain = gain;  // each candidate's gain alone, over the baseline
    std::vector<bool> taken(candidates.size(), false);
    // The host time: the first samples (the time per sample hardly depends on which), the
    // baseline timed as each step is (interleaved rounds, each sample's least run over them: a
    // whole pass timed alone moves with the machine's load), then beside each candidate that
    // would be taken.
    std::vector<std::size_t> timing(std::min<std::size_t>(evaluation.size(), 16));
    for (std::size_t k = 0; k < timing.size(); ++k) timing[k] = k;
    const TimedGraph base_timed(model, ranges, keep_of(search.keep), &known);
    {
      // Its rounds settle to the budget's allowance of one pass's time, as near as that tells it.
      const double rough = base_timed.pass(evaluation, timing) / static_cast<double>(timing.size());
      const HostCost alone = compare_host_time(base_timed, base_timed, evaluation, timing,
                                               std::max(options.budget * rough, options.floor_seconds));
      search.baseline.host_seconds = alone.least_base_seconds;
      search.baseline_rounds = alone.rounds;
      search.baseline.timed = true;
    }
    // Timed until the spread is below the budget's allowance of the baseline's least runs.
    const double resolution = std::max(options.budget * search.baseline.host_seconds, options.floor_seconds);
    std::vector<bool> open(candidates.size(), true);
    for (std::size_t c = 0; c < candidates.size(); ++c) open[c] = !unmeasured[c];
    bool over_budget = false;
    bool refused_near_budget = false;  // one turned down within the timing's spread of the budget
    // Its quickest_base, the quickest the baseline's least runs have been beside any timing so far:
    // a step timed under a load that slows every run alike is near the budget (timed on, and said
    // so) where at that speed it would not be past it, as the floor does not slow with the runs.
    CostBudget decide{.budget = options.budget, .floor_seconds = options.floor_seconds,
                      .quickest_base = search.baseline.host_seconds};
    const auto near_budget = [&](const HostCost& cost) {
      if (cost.least_base_seconds > 0) {
        decide.quickest_base = decide.quickest_base > 0 ? std::min(decide.quickest_base, cost.least_base_seconds)
                                                        : cost.least_base_seconds;
      }
      return near_allowance(cost, options.budget, options.floor_seconds, decide.quickest_base);
    };
    // A metric's step gains anything beyond the spread; the SQNR's at least the least gain.
    const double least_gain = metric ? std::numeric_limits<double>::min() : options.least_gain_db;
    const auto within_drop = [&] {
      return metric && metric->max_drop && within_drop_of(current.metric, search.float_metric, *metric->max_drop);
    };
    // A trial's figures as a step over the state before it (`current`): its gains on each part and
    // the 95% interval of each checking gain, with the standard error of the one that decides (the
    // metric's where there is one).
    const auto step_over = [&](const TrialFigures& trial) {
      SearchStep step = step_of(trial);
      step.gain_db = figure_gain_db(lowest(current.output_db), lowest(step.output_db));
      step.check_gain_db = figure_gain_db(lowest(current.check_db), lowest(step.check_db));
      GainError decides = gain_error(trial, *current_trial, check, search.steered);
      step.check_spread_db = chance_reach(decides.standard_error, decides.count);
      step.check_spread_count = decides.count;
      if (metric) {
        step.metric_gain = step.metric - current.metric;
        step.check_metric_gain = step.check_metric - current.check_metric;
        decides = metric_error(trial.metric, current_trial->metric, kMetricGroupsAt, metric_groups(check.size()));
        step.check_metric_spread = chance_reach(decides.standard_error, decides.count);
        step.check_metric_groups = decides.count;
      }
      return std::pair{step, decides};
    };
    // The same, checked: what its checking gain must pass as the next candidate checked on the
    // checking samples, by the rule of the printed intervals (so that checking many does not let
    // a chance gain through), and whether it passes.
    const auto checked_step = [&](const TrialFigures& trial) {
      auto [step, decides] = step_over(trial);
      step.checked = ++search.checked;
      step.check_threshold = chance_reach(decides.standard_error, decides.count, step.checked);
      const double check_gain = metric ? step.check_metric_gain : step.check_gain_db;
      const bool holds = check_gain >= least_gain && beyond_chance(check_gain, step.check_threshold);
      return std::pair{step, holds};
    };
    for (;;) {
      check_interrupt();  // between trials
      // Reached, the goal is why it ends, even where the time limit has passed meanwhile.
      if (std::string done = goal_reached(current); !done.empty()) {
        search.stopped = std::move(done);
        break;
      }
      if (past_limit()) {
        search.stopped = on_time();
        break;
      }
      // The open candidates by their last gain, the first ranked first among equals.
      std::vector<std::size_t> order;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (open[c]) order.push_back(c);
      }
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gain[a] > gain[b]; });
      if (order.empty() || !(gain[order[0]] >= least_gain)) {
        const std::string gains = metric ? "raises the metric '" + metric->name + "'"
                                         : "gains " + words.amount(options.least_gain_db);
        search.stopped = over_budget ? "every other candidate that " + gains + " takes the host time past the budget" +
                                           (refused_near_budget ? " (one by less than the timing's spread: another "
                                                                  "run, under another load, may take it)"
                                                                : "")
                         : candidates.empty() ? none_found
                         : only_float_models
                             ? "no candidate to try: " +
                                   (candidates.size() == 1 ? "the one found, " + candidate_texts[0] + ","
                                                           : "each of the " + std::to_string(candidates.size()) +
                                                                 " found (" + npu_utils::join_display(candidate_texts, ", ") + ")") +
                                   " leaves no operator on the NPU (the float model), which is no remedy"
                             // Those that gained only within their interval gained, but not so that
                             // the checking samples tell it from chance: the line says which is so.
                             : "no candidate " + gains +
                                   (search.within_spread == 0 ? ""
                                    : metric              ? " so that the checking samples tell it from chance"
                                                          : " that the checking samples tell from chance");
        break;
      }
      const std::size_t c = order[0];
      if (measured_at[c] != search.steps.size()) {
        ++search.trials;
        try {
          last[c] = measure_trial(model, ranges, evaluation, references, keep_of(with(candidates[c])), metric != nullptr,
                                  run_samples, nullptr, &known);
        } catch (const npu::Error& e) {
          const std::optional<std::string> why = left_out_reason(e, options.keep_advice);
          if (!why) throw;
          left_out(c, *why);
          open[c] = false;
          gain[c] = -std::numeric_limits<double>::infinity();
          continue;
        }
        scored(last[c]);
        gain[c] = gain_on_choosing(last[c]);
        measured_at[c] = search.steps.size();
        continue;  // ordered again with its gain of now
      }
      open[c] = false;
      // A gain that the checking samples do not bear out, or cannot tell from chance (the bound
      // widened for every candidate checked on them so far), is the choosing samples' own.
      SearchStep step = checked_step(last[c]).first;
      const double check_gain = metric ? step.check_metric_gain : step.check_gain_db;
      if (!(check_gain >= least_gain)) {
        ++search.not_held;
        continue;
      }
      if (!beyond_chance(check_gain, step.check_threshold)) {
        ++search.within_spread;
        if (!std::isnan(step.check_threshold)) {
          search.widest_spread_db = std::max(search.widest_spread_db, step.check_threshold);
        }
        // A metric's spread is of at most 10 groups, which more samples do not narrow so.
        const std::optional<std::size_t> need =
            metric ? std::nullopt
                   : samples_to_tell(check_gain, step.check_threshold, step.check_spread_count, step.checked);
        if (need && (search.checking_to_tell == 0 || *need < search.checking_to_tell)) {
          search.checking_to_tell = *need;
          search.gain_to_tell_db = check_gain;
        }
        continue;
      }
      const TimedGraph timed(model, ranges, keep_of(with(candidates[c])), &known);
      const HostCost cost = compare_host_time(base_timed, timed, evaluation, timing, resolution, 15, &decide);
      // The budget against the baseline timed beside it, under the same load.
      const double allowed = cost_allowance(cost, options.budget, options.floor_seconds);
      time_step(step, cost, near_budget(cost));
      if (past_allowance(cost, allowed)) {
        over_budget = true;
        refused_near_budget = refused_near_budget || step.near_budget;
        continue;
      }
      step.kept_entries = candidates[c].entries;
      step.kept = joined(step.kept_entries);
      step.form = candidates[c].form;
      step.why = candidates[c].why;
      search.keep = with(candidates[c]);
      search.steps.push_back(step);
      current = step;
      current_trial = &last[c];
      taken[c] = true;
    }
    // Then the candidates that gained on their own, together: gains that are each below the least
    // gain may add up to one that holds. Each, the least gain first, is dropped where the set
    // without it loses nothing on the choosing part and still holds on the checking part; what is
    // left is taken as one step when that holds and its host time is within the budget. The set
    // is chosen by the figures alone, so that the same samples give the same set whatever the
    // machine's load; the timing only takes it or turns it down.
    const bool reached = target && lowest(current.output_db) >= target_db;
    std::optional<TrialFigures> joint_kept;  // the together step's trial, where it is taken
    if (!reached && !within_drop() && !search.timed_out) {
      std::vector<std::size_t> gained;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!taken[c] && !unmeasured[c] && first_gain[c] > 0) gained.push_back(c);
      }
      std::stable_sort(gained.begin(), gained.end(),
                       [&](std::size_t a, std::size_t b) { return first_gain[a] > first_gain[b]; });
      const auto together = [&](const std::vector<std::size_t>& members) {
        std::vector<std::string> entries = search.keep;
        for (std::size_t c : members) {
          for (const std::string& e : candidates[c].entries) {
            if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
          }
        }
        return entries;
      };
      HostCost cost;
      const auto within_budget = [&](const std::vector<std::size_t>& members) {
        const TimedGraph timed(model, ranges, keep_of(together(members)), &known);
        cost = compare_host_time(base_timed, timed, evaluation, timing, resolution, 15, &decide);
        return !past_allowance(cost, cost_allowance(cost, options.budget, options.floor_seconds));
      };
      // A set whose trial cannot be compared with the float model is not tried further (its
      // `unmeasured` says why).
      const auto measured = [&](const std::vector<std::size_t>& set) {
        ++search.trials;
        TrialFigures trial;
        try {
          trial = measure_trial(model, ranges, evaluation, references, keep_of(together(set)), metric != nullptr,
                                run_samples, nullptr, &known);
        } catch (const npu::Error& e) {
          const std::optional<std::string> why = left_out_reason(e, options.keep_advice);
          if (!why) throw;
          trial.unmeasured = *why;
          return trial;
        }
        scored(trial);
        return trial;
      };
      // The whole set first: where it cannot be compared, nothing of it is tried together.
      std::optional<TrialFigures> whole;
      if (gained.size() >= 2) {
        whole = measured(gained);
        if (!whole->unmeasured.empty()) {
          search.warnings.push_back("warning: the trial of the " + std::to_string(gained.size()) +
                                    " candidates that gained on their own, together, is left out, as " + whole->unmeasured);
          gained.clear();
        }
      }
      if (gained.size() >= 2) {
        std::vector<std::size_t> members = gained;
        const auto choosing_figure = [&](const TrialFigures& trial) {
          return metric ? trial.metric.at(0) : lowest(output_figures(merged_figures(trial, &choose)));
        };
        // Whether the trial's checking gain over the greedy steps' set holds beyond chance, by the
        // rule every check takes (a set that leaves nothing on the NPU has no quantization to
        // keep); the trial's step, with what it had to pass, is kept for the step.
        std::optional<SearchStep> tried;
        const auto holds = [&](const TrialFigures& trial) {
          tried.reset();
          if (trial.host_operators >= trial.graph_operators) return false;
          auto [step, held] = checked_step(trial);
          tried = std::move(step);
          return held;
        };
        TrialFigures joint = std::move(*whole);
        std::optional<SearchStep> joint_step;  // the joint set's, checked, once a smaller set held
        for (std::size_t k = members.size(); k-- > 0 && members.size() > 2;) {
          std::vector<std::size_t> fewer = members;
          fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
          check_interrupt();
          if (past_limit()) break;
          TrialFigures trial = measured(fewer);
          if (!trial.unmeasured.empty() || !(choosing_figure(trial) >= choosing_figure(joint)) || !holds(trial)) continue;
          members = std::move(fewer);
          joint = std::move(trial);
          joint_step = tried;
        }
        if (past_limit()) search.stopped = on_time();
        SearchStep step = joint_step ? *joint_step : step_over(joint).first;
        const double choosing_gain = metric ? step.metric_gain : step.gain_db;
        bool gains = false;
        if (!search.timed_out && choosing_gain >= least_gain) {
          if (joint_step) {
            gains = true;
          } else {
            gains = holds(joint);
            if (tried) step = *tried;
          }
        }
        if (gains && !within_budget(members)) {
          char percent[32];
          std::snprintf(percent, sizeof percent, "%+.1f%%",
                        cost.least_base_seconds > 0 ? 100.0 * cost.least_cost_seconds / cost.least_base_seconds : 0.0);
          search.together_past_budget = "the " + std::to_string(members.size()) +
                                        " candidates that gained on their own, together, gain " +
                                        (metric ? g3(step.metric_gain) + " / " + g3(step.check_metric_gain)
                                                : db_text(step.gain_db) + " / " + words.amount(step.check_gain_db)) +
                                        " (choosing / checking) but take the host time past the budget (" + percent +
                                        (near_budget(cost)
                                             ? "; past the budget by less than the timing's spread: another run, "
                                               "under another load, may take them"
                                             : "") +
                                        "): not taken";
        } else if (gains) {
          time_step(step, cost, near_budget(cost));
          const std::vector<std::string> entries = together(members);
          const auto added = entries.begin() + static_cast<std::ptrdiff_t>(search.keep.size());
          step.kept_entries.assign(added, entries.end());
          step.kept = joined(step.kept_entries);
          step.form = "together";
          step.why = std::to_string(members.size()) + " candidates that gained on their own, together";
          search.keep = entries;
          search.steps.push_back(step);
          current = step;
          current_trial = &joint_kept.emplace(std::move(joint));
        }
      }
    }
    // The kept set against the baseline on the samples that no decision saw.
    if (!search.steps.empty()) {
      const GainError error = gain_error(*current_trial, base_trial, confirm, search.steered);
      search.confirm_spread_db = chance_reach(error.standard_error, error.count);
      search.confirm_spread_count = error.count;
      if (metric) {
        const GainError of_metric = metric_error(current_trial->metric, base_trial.metric,
                                                 kMetricGroupsAt + metric_groups(check.size()),
                                                 metric_groups(confirm.size()));
        search.confirm_metric_spread = chance_reach(of_metric.standard_error, of_metric.count);
        search.confirm_metric_groups = of_metric.count;
      }
    }
    if (search.within_spread) {
      search.warnings.push_back(
          "warning: " + count_text(search.within_spread, "candidate") + " " +
          (metric ? "raised the metric '" + metric->name + "' on both parts"
                  : "gained " + words.amount(options.least_gain_db) + " or more on both parts") +
          ", but within the 95% interval of " + (search.within_spread == 1 ? "its" : "their") +
          " gain on the checking samples, widened for the " + count_text(search.checked, "candidate") +
          " checked on them (up to +/-" +
          (metric ? g3(search.widest_spread_db) : words.amount(search.widest_spread_db)) + "), and " +
          (search.within_spread == 1 ? "was" : "were") + " not taken: " + samples_text(search.checking, "check") +
          " are too few to tell such gains from chance" +
          (search.checking_to_tell == 0
               ? ""
               : ": about " + std::to_string(search.checking_to_tell) + " would tell the " +
                     words.gain(search.gain_to_tell_db) + " one at the spread these show (" +
                     std::to_string(3 * search.checking_to_tell - 1) + " evaluation samples or more)") +
          ": give more evaluation samples");
    }
    search.within_max_drop = within_drop();
    // The choosing samples chose the kept set, so its drop there favours it: the confirming ones,
    // which no step saw, say whether it holds.
    if (metric && metric->max_drop && !confirm.empty()) {
      search.confirm_within_max_drop =
          within_drop_of(current.confirm_metric, search.float_confirm_metric, *metric->max_drop);
      if (search.within_max_drop && !*search.confirm_within_max_drop) {
        // Past an infinite figure of the float model's, no smaller drop would have held it.
        const bool infinite = std::isinf(search.float_confirm_metric);
        search.warnings.push_back("warning: the metric '" + metric->name + "' is within max_drop " +
                                  g3(*metric->max_drop) + " of the float model's on the choosing samples, but " +
                                  (infinite ? "at " + g3(current.confirm_metric) + " against its " +
                                                  g3(search.float_confirm_metric)
                                            : g3(search.float_confirm_metric - current.confirm_metric) + " below it") +
                                  " on the " + samples_text(search.confirming, "confirm") + " (which no step saw)" +
                                  (infinite ? ", which no finite figure is within any drop of: give a metric that is "
                                              "finite for the float model"
                                            : ": the kept set may not hold it on other inputs; measure it on more "
                                              "samples, or give a smaller max_drop"));
      }
    }
    if (metric && metric->max_drop && !search.within_max_drop && std::isinf(search.float_metric)) {
      // No finite figure is within any drop of an infinite one (a PSNR of exact outputs): no budget,
      // candidate or method gets there while an operator stays on the NPU.
      search.warnings.push_back("warning: the metric '" + metric->name + "' of the float model is " +
                                g3(search.float_metric) + " on the choosing samples and the quantized graph's " +
                                g3(current.metric) + ": no finite figure is within max_drop " +
                                g3(*metric->max_drop) +
                                " of it, so a drop from the float model's cannot judge the quantized graph; give a "
                                "metric that is finite for the float model, or leave out max_drop and give "
                                "target_db, an SQNR to stop at");
    } else if (metric && metric->max_drop && !search.within_max_drop) {
      search.warnings.push_back("warning: the metric '" + metric->name + "' stays " +
                                g3(search.float_metric - current.metric) + " below the float model's " +
                                g3(search.float_metric) + " on the choosing samples, more than max_drop " +
                                g3(*metric->max_drop) +
                                ": the search could not keep enough in float; a larger budget, more candidates or "
                                "another method may reach it");
    }
  } catch (const Interrupted&) {
    throw;  // the whole call ends, with no search to print
  } catch (const RefusedSample&) {
    throw;  // the samples', as an evaluation's
  } catch (const NanCrossing& e) {
    // The caller's own set hands the NPU side a NaN: its remedy in the caller's words.
    search.failure = failure_text(options.keep_advice ? e.advised(options.keep_advice) : e);
  } catch (const std::exception& e) {
    // A divisor that a sample makes 0 is the samples' too.
    if (npu_onnx::ort::refuses_divisor(e)) throw;
    search.failure = failure_text(e);
  }
  return search;
}

double kept_set_gain_db(const KeepFloatSearch& s) {
  if (s.steps.empty() || s.confirming == 0) return std::numeric_limits<double>::quiet_NaN();
  return figure_gain_db(lowest_steered(s.baseline.confirm_db, s.steered), lowest_steered(s.steps.back().confirm_db, s.steered));
}

std::optional<std::string> keep_float_option(const std::vector<std::string>& keep) {
  if (keep.empty()) return std::nullopt;
  return "--keep-float " + npu_utils::shell_word(npu_utils::list_option_text(keep));
}

namespace {

// A time in milliseconds, or below one in microseconds, three significant digits.
std::string ms_text(double seconds) {
  return std::fabs(seconds) >= 1e-3 ? g3(seconds * 1e3) + " ms" : g3(seconds * 1e6) + " us";
}

}  // namespace

std::vector<std::string> search_lines(const KeepFloatSearch& s, ReuseForm reuse) {
  std::vector<std::string> lines;
  if (!s.failure.empty()) return {s.method + ": the search failed: " + s.failure};
  if (s.nothing_on_npu) {
    const std::string n = std::to_string(s.nothing_on_npu);
    return {s.method + ": no search for what to keep in float: no operator of the model runs on the NPU (" + n + " of " +
            n + " on ONNX Runtime), so the quantized graph computes the float model and nothing gains by keeping more"};
  }
  const FigureWords words{s.by_equal};
  // Each output's figure on the choosing and the checking part ("12.00 / 11.50 dB", an integer or
  // bool output's "98.4% / 97.0% equal"); one without an SQNR on a part says what holds there (no
  // values, or NaN errors) in its place.
  const auto outputs = [&](const SearchStep& step) {
    std::string text;
    for (std::size_t k = 0; k < step.output_db.size() && k < s.output_names.size(); ++k) {
      const FigureWords of{k < s.discrete.size() && !s.discrete[k].empty()};
      const auto figure = [&](const std::vector<double>& dbs, const std::vector<std::string>& no, std::size_t j) {
        const double db = j < dbs.size() ? dbs[j] : std::numeric_limits<double>::quiet_NaN();
        if (!std::isnan(db)) return of.figure(db);
        return j < no.size() && !no[j].empty() ? no[j] : std::string("no values");
      };
      text += (k ? ", " : "") + quoted_name(s.output_names[k]) + " ";
      const std::string chosen = figure(step.output_db, step.output_no_db, k);
      // Without checking samples (fewer than two evaluation samples) there is no checking figure.
      if (s.checking == 0) {
        text += chosen;
        continue;
      }
      const std::string checked = figure(step.check_db, step.check_no_db, k);
      const bool both = chosen.ends_with(of.unit()) && checked.ends_with(of.unit());
      text += both ? of.number(step.output_db[k]) + " / " + checked : chosen == checked ? chosen : chosen + " / " + checked;
    }
    return text;
  };
  const auto places = [](const SearchStep& step) {
    return count_text(step.host_operators, "host operator") + ", " + count_text(step.crossings, "crossing");
  };
  // A kept set's cost: what it adds, with its spread; one within the spread (or below 0: keeping
  // more in float is no saving the timing can show) says so instead.
  const auto host = [&](const SearchStep& step) {
    std::string text = places(step) + ", host time " + ms_text(step.host_seconds) + " per sample against the baseline's " +
                       ms_text(step.base_seconds) + " timed beside it";
    if (!(step.cost_seconds > step.cost_spread_seconds)) {
      return text + " (adds no time beyond the timing's spread of +/-" + ms_text(step.cost_spread_seconds) + ")";
    }
    char percent[32];
    std::snprintf(percent, sizeof percent, "%+.1f%%", step.base_seconds > 0 ? 100.0 * step.cost_seconds / step.base_seconds : 0.0);
    return text + " (+" + ms_text(step.cost_seconds) + ", " + percent + ", spread +/-" + ms_text(step.cost_spread_seconds) +
           (step.near_budget ? "; within the spread of the budget: another run, under another load, may turn it down"
                             : "") +
           ")";
  };
  // What a checking gain was set against: its 95% interval, and the bound it had to pass as the
  // `checked`-th candidate checked on the same samples (the same rule, widened for them).
  const auto spread_text = [&](const SearchStep& step, bool of_metric) {
    const double spread = of_metric ? step.check_metric_spread : step.check_spread_db;
    if (std::isnan(spread)) return std::string();
    const auto shown = [&](double v) { return of_metric ? g3(v) : words.amount(v); };
    const bool decided = of_metric == !s.metric.empty();  // the metric's gain decides where there is one
    return " (" +
           (of_metric ? interval_words(g3(spread), step.check_metric_groups, "groups of them")
                      : interval_words(words.amount(spread), step.check_spread_count, "samples")) +
           (decided && step.checked > 0 && !std::isnan(step.check_threshold)
                ? ", widened to " + shown(step.check_threshold) + " for the " + std::to_string(step.checked) +
                      (step.checked == 1 ? " candidate" : " candidates") + " checked"
                : "") +
           ")";
  };
  // Few samples in a part: what they bear out may not hold on others.
  const auto few_text = [](std::size_t n, const char* part) {
    return n >= kFewCheckingSamples ? std::string()
                                    : "; on " + std::to_string(n) + " " + part + (n == 1 ? " sample" : " samples") +
                                          ", few: it may not hold on others";
  };
  const std::string few = few_text(s.checking, "checking");
  char budget[32];
  std::snprintf(budget, sizeof budget, "+%.0f%%", 100.0 * s.budget);
  lines.push_back(s.method + ": search for what to keep in float, choosing on " + count_text(s.choosing, "evaluation sample") +
                  ", checking each step on " + count_text(s.checking, "other") +
                  " and confirming the kept set on " + std::to_string(s.confirming) +
                  " more (the first, the second and the third of every three), " +
                  (s.checking == 0 ? std::string("figures of the choosing samples") : "figures 'choosing / checking'") +
                  ", from " +
                  outputs(s.baseline) + "; " + places(s.baseline) +
                  (s.baseline.timed ? ", host time " + ms_text(s.baseline.host_seconds) +
                                          " per sample (each sample's least run over " +
                                          std::to_string(s.baseline_rounds) + " rounds, as each step is timed)"
                                    : "") +
                  (std::isinf(s.budget) ? std::string("; no bound on host time")
                                        : "; budget " + std::string(budget) + " or +" + ms_text(s.floor_seconds) +
                                              " per sample, whichever is more"));
  if (!s.metric.empty()) {
    // Without checking samples only the choosing figures exist.
    const std::string figures = s.checking == 0 ? "on the choosing samples: the float model's " + g3(s.float_metric) +
                                                      ", the baseline's " + g3(s.baseline.metric)
                                                : "choosing / checking: the float model's " + g3(s.float_metric) + " / " +
                                                      g3(s.float_check_metric) + ", the baseline's " +
                                                      g3(s.baseline.metric) + " / " + g3(s.baseline.check_metric);
    lines.push_back("  steering by the metric '" + s.metric + "' (higher is better), " + figures +
                    (s.max_drop ? ", until it is within " + g3(*s.max_drop) + " of the float model's" : ""));
  }
  // What steers where integer or bool outputs are among them: an SQNR of indexes or flags says nothing.
  if (s.metric.empty()) {
    std::vector<std::string> steered_discrete;
    for (std::size_t k = 0; k < s.output_names.size() && k < s.discrete.size(); ++k) {
      if (!s.discrete[k].empty() && k < s.steered.size() && s.steered[k]) {
        steered_discrete.push_back(quoted_name(s.output_names[k]) + " (" + s.discrete[k] + ")");
      }
    }
    if (s.by_equal) {
      lines.push_back("  steering by the lowest share of equal values, of " + npu_utils::join_display(steered_discrete, ", ") +
                      ": no real output moves, and integer or bool values are compared for equality (no SQNR); gains "
                      "in percentage points of it");
    } else if (!s.left_discrete.empty()) {
      lines.push_back("  not steering by " + quoted_names(s.left_discrete) +
                      ": integer or bool values, compared for equality (their share of equal values is shown), "
                      "which no SQNR measures");
    }
  }
  // The outputs left out, each with why: hardly moving, or holding no values at all.
  const std::string without =
      s.without_values.empty() ? "" : quoted_names(s.without_values) + ", left out: it holds no values to compare (a dimension of 0)";
  const bool all_flat = !s.flagged.empty() && s.flagged.size() + s.without_values.size() == s.output_names.size();
  if (all_flat) {
    lines.push_back(std::string("  every output ") + (s.without_values.empty() ? "" : "that holds values ") +
                    "hardly moves over the evaluation samples, so their figures say little: " +
                    (s.metric.empty() ? "no output's figures to steer by" : "the search steers by all of them") +
                    (without.empty() ? "" : "; " + without));
  } else if (!s.flagged.empty() || !without.empty()) {
    lines.push_back("  steering by the lowest output but " +
                    (s.flagged.empty() ? without
                                       : quoted_names(s.flagged) +
                                             ", left out: its float output hardly moves over the evaluation samples, "
                                             "so its SQNR says little" +
                                             (without.empty() ? "" : "; nor by " + without)));
  }
  // The steered output without an SQNR in `dbs`, named; empty where every one has one.
  const auto without_sqnr = [&](const std::vector<double>& dbs) {
    for (std::size_t k = 0; k < dbs.size() && k < s.output_names.size(); ++k) {
      if ((k >= s.steered.size() || s.steered[k]) && std::isnan(dbs[k])) return quoted_name(s.output_names[k]);
    }
    return std::string();
  };
  // A step's gain on a part: where a side has no SQNR there (a metric steers past it), which.
  const auto step_gain = [&](double gain, const std::vector<double>& before, const std::vector<double>& after) {
    if (!std::isnan(gain)) return words.gain(gain);
    const std::string now = without_sqnr(after), then = without_sqnr(before);
    // An integer or bool output has no share only where it holds no values.
    const std::string none = words.share ? "no values" : "none";
    return words.no_gain() + (!then.empty() ? " (" + then + " had " + none + " before it)"
                              : !now.empty() ? " (" + now + " has " + none + " after it)"
                                             : std::string());
  };
  for (std::size_t k = 0; k < s.steps.size(); ++k) {
    const SearchStep& step = s.steps[k];
    const SearchStep& before = k == 0 ? s.baseline : s.steps[k - 1];
    lines.push_back("  step " + std::to_string(k + 1) + ": keep " +
                    (step.form == "tensor" ? "tensor " : step.form == "together" ? "together " : "operator ") +
                    entries_text(step.kept_entries) + " in float (" + step.why + "): " +
                    step_gain(step.gain_db, before.output_db, step.output_db) + " choosing, " +
                    step_gain(step.check_gain_db, before.check_db, step.check_db) + " checking" +
                    // No interval beside a gain that has no figure.
                    (std::isnan(step.check_gain_db) ? "" : spread_text(step, false)) +
                    (s.metric.empty() ? ""
                                      : ", metric " + signed_g3(step.metric_gain) + " choosing, " +
                                            signed_g3(step.check_metric_gain) + " checking" + spread_text(step, true)) +
                    few + ", " + outputs(step) + "; " + host(step));
  }
  const SearchStep& last = s.steps.empty() ? s.baseline : s.steps.back();
  std::string confirmed = s.metric.empty() ? "" : "; the metric '" + s.metric + "' at " + g3(last.confirm_metric) +
                                                      " against the float model's " + g3(s.float_confirm_metric);
  // What the confirming samples say of the kept set's gain by the figure that steers: the set to
  // reuse says it too, as a gain they cannot tell from none is no reason to reuse it.
  std::string reused_verdict;
  std::string no_gain;  // why the kept set's gain there has no figure
  if (!s.metric.empty() && !s.steps.empty()) {
    // The metric steers, so its gain over the baseline is the one that a user reuses: with its
    // interval and the verdict of that interval, as the SQNR's where it steers.
    const double gain = last.confirm_metric - s.baseline.confirm_metric;
    const std::string verdict = interval_verdict(gain, s.confirm_metric_spread);
    reused_verdict = verdict;
    confirmed += ", " + signed_g3(gain) +
                 (std::isnan(s.confirm_metric_spread)
                      ? ""
                      : " (" + interval_words(g3(s.confirm_metric_spread), s.confirm_metric_groups, "groups of them") + ")") +
                 " over the baseline's " + g3(s.baseline.confirm_metric) + (verdict.empty() ? "" : ", " + verdict);
  }
  const auto lowest = [&](const std::vector<double>& dbs) { return lowest_steered(dbs, s.steered); };
  std::string stopped = "  stopped after " + count_text(s.trials, "trial") + ": " +
                        (s.stopped.empty() ? "a step gained less than the least gain" : s.stopped);
  if (s.not_held) {
    stopped += "; " + count_text(s.not_held, "candidate") + " gained on the choosing samples only and " +
               (s.not_held == 1 ? "was" : "were") + " not taken";
  }
  if (s.within_spread) {
    stopped += "; " + std::to_string(s.within_spread) + " within " + (s.within_spread == 1 ? "its" : "their") +
               " interval on the checking samples (below)";
  }
  if (!s.together_past_budget.empty()) stopped += "; " + s.together_past_budget;
  // Each side of the kept set's gain on a part, for what a side without an SQNR holds.
  const auto sides = [&](const std::vector<double>& base, const std::vector<std::string>& base_no,
                         const std::vector<double>& kept, const std::vector<std::string>& kept_no) {
    return no_gain_text({base, base_no, "the baseline"}, {kept, kept_no, "the kept set"}, s.output_names, s.steered);
  };
  const double chosen_gain = figure_gain_db(lowest(s.baseline.output_db), lowest(last.output_db));
  lines.push_back(stopped + "; " +
                  (s.steps.empty() ? "nothing gained"
                   : std::isnan(chosen_gain)
                       ? words.no_gain() + std::string(" on the choosing samples: ") +
                             sides(s.baseline.output_db, s.baseline.output_no_db, last.output_db, last.output_no_db)
                       : "gained " + words.amount(chosen_gain) +
                             " on the lowest steered output on the choosing samples, which chose it "
                             "(the figure to reuse is the confirming samples', below)"));
  // The kept set's figure is the confirming part's, which no step saw: the one to reuse.
  if (s.confirming == 0) {
    lines.push_back("  the kept set: nothing kept beyond what was given");
  } else if (s.steps.empty()) {
    const double db = lowest(s.baseline.confirm_db);
    // A steered output without an SQNR there is the lowest, but at no figure ("-inf dB"): what holds.
    std::string none;
    for (std::size_t k = 0; k < s.baseline.confirm_no_db.size() && k < s.output_names.size() && none.empty(); ++k) {
      if ((k >= s.steered.size() || s.steered[k]) && std::isnan(s.baseline.confirm_db.at(k))) {
        none = ", the lowest steered output " + quoted_name(s.output_names[k]) + " has " + s.baseline.confirm_no_db[k];
      }
    }
    lines.push_back("  the kept set on the " + samples_text(s.confirming, "confirm") + ": nothing kept beyond what was given" +
                    (!none.empty() ? none
                     : db == std::numeric_limits<double>::infinity() ? ""
                                                                     : ", the lowest steered output at " + words.figure(db)) +
                    confirmed);
  } else if (const double gain = kept_set_gain_db(s); std::isnan(gain)) {
    // No figure to reuse: which side has none there, and why (a NaN the kept set brings in read
    // as the lowest figure gave "-inf dB" for both its figure and its gain).
    no_gain = sides(s.baseline.confirm_db, s.baseline.confirm_no_db, last.confirm_db, last.confirm_no_db);
    // Where a metric steers, its gain is the one to reuse, said after this.
    lines.push_back("  the kept set on the " + samples_text(s.confirming, "confirm") + " (which no step saw): " +
                    (s.metric.empty() ? "no gain to reuse: " : words.no_gain() + std::string(": ")) + no_gain + confirmed);
  } else {
    // A gain within its spread is one the confirming samples cannot tell from none (below it, one
    // they show losing): the steps' gains held on the checking samples, but this one, the figure to
    // reuse, is not borne out.
    const std::string verdict = s.metric.empty() ? interval_verdict(gain, s.confirm_spread_db) : "";
    if (s.metric.empty()) reused_verdict = verdict;
    lines.push_back("  the kept set on the " + samples_text(s.confirming, "confirm") + " (which no step saw): the lowest steered output at " +
                    words.figure(lowest(last.confirm_db)) + ", " + words.gain(gain) +
                    (std::isnan(s.confirm_spread_db)
                         ? ""
                         : " (" + interval_words(words.amount(s.confirm_spread_db), s.confirm_spread_count, "samples") + ")") +
                    " over the baseline's " + words.figure(lowest(s.baseline.confirm_db)) +
                    (verdict.empty() ? "" : ", " + verdict) +
                    // One sample has no spread: no interval, and so no verdict on the gain.
                    (s.metric.empty() && std::isnan(s.confirm_spread_db) && s.confirming < 2
                         ? ", no verdict: 1 sample gives no interval to tell its gain from chance (2 that confirm "
                           "give one: 6 evaluation samples or more)"
                         : "") +
                    confirmed + few_text(s.confirming, "confirming") + "; " + rare_cases_text(s.confirming));
  }
  for (const std::string& w : s.warnings) lines.push_back("  " + w);
  const std::optional<std::string> option =
      s.keep.empty() ? std::nullopt : reuse ? std::optional(reuse(s.keep)) : keep_float_option(s.keep);
  if (option) {
    std::vector<std::string> cautions;
    if (!s.steps.empty() && s.confirming < kFewCheckingSamples) {
      // The confirming samples took no part in the choice: counted apart.
      cautions.push_back("chosen on " + std::to_string(s.choosing + s.checking) + " evaluation samples and confirmed on " +
                         (s.confirming == 0 ? std::string("none") : std::to_string(s.confirming)) +
                         ", too few to be sure it holds on others");
    }
    // What more samples cannot mend: the confirming samples show a NaN the set brings in.
    const bool brings_nan = no_gain.starts_with("the kept set brings NaN");
    if (!no_gain.empty()) {
      cautions.push_back(brings_nan ? "the samples that confirm show it bringing NaN into an output (the kept set's line)"
                                    : "the samples that confirm give its gain no figure");
    }
    if (!reused_verdict.empty()) {
      cautions.push_back(reused_verdict.starts_with("below") ? "the samples that confirm show it losing"
                                                             : "the samples that confirm cannot tell its gain from none");
    }
    const std::string then = brings_nan ? "" : ": measure it on more";
    lines.push_back("  to reuse: " + *option +
                    (cautions.empty() ? ""
                     : cautions.size() == 1 ? " (" + cautions[0] + then + ")"
                                            : " (" + cautions[0] + ", and " + cautions[1] + then + ")"));
  }
  return lines;
}

}  // namespace npu_eval
