// The measured keep-float search and its printed form.
#include "npu_eval/keep_float_search.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/progress_text.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "npu_onnx/model_check.h"
#include "quorvia_quantizer/sample_data.h"

#include "trials.h"
#include "sample_figures.h"
#include "values.h"
#include "npu_eval/interrupt.h"

namespace npu_eval {

KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options) {
  KeepFloatSearch search;
  search.method = std::string(npu_quantizer::method_name(method));
  search.keep = given;
  try {
    if (!(options.budget >= 0)) throw npu::Panic("a negative host time budget");
    // One calibration for every trial: each quantizes the same model again from the same ranges.
    const npu_quantizer::GivenRanges ranges = calibrate(model, method, calibration);
    const auto keep_of = [&](const std::vector<std::string>& entries) {
      return entries.empty() ? npu_ir::KeepFloat{} : npu_ir::checked_keep_float(model.proto, entries, "--keep-float");
    };
    // The ranking, from the per-tensor figures of the graph as given.
    std::vector<TensorLoss> losses;
    {
      const References every = float_references(model, evaluation, true);
      const npu_ir::KeepFloat keep = keep_of(given);
      const MethodResult ranked = evaluate(model, method, {}, &ranges, evaluation, every, true, false, false, &keep);
      if (!ranked.failure.empty()) throw npu::Error(ranked.failure);
      losses = tensor_losses(ranked, model);
    }
    // One float run of the evaluation samples for every trial.
    const References references = float_references(model, evaluation, false);
    search.output_names.assign(references.names.begin(), references.names.begin() + references.declared);
    const auto measure = [&](const std::vector<std::string>& entries, bool timed) {
      return measure_outputs(model, method, ranges, evaluation, references, keep_of(entries), timed);
    };
    search.baseline = measure(search.keep, true);
    std::unordered_set<std::string_view> written;
    for (const npu_onnx::NodeProto& node : model.proto.graph->node) written.insert(node.output.begin(), node.output.end());
    // Each of the first ranked tensors as its operator, as a tensor and through what it reads kept
    // float (one trial for forms that keep the same nodes), in ranking order.
    std::vector<Candidate> candidates;
    std::set<std::vector<std::string>> tried;
    for (const TensorLoss& l : losses) {
      if (tried.size() >= 3 * options.candidates || !(l.added_db < std::numeric_limits<double>::infinity())) break;
      const std::string why = "'" + l.tensor + "' adds noise at " + db_text(l.added_db) + " dB";
      for (auto& [entries, form] : remedy_forms(l, *model.proto.graph, written)) {
        // The nodes kept: a tensor that no other node reads keeps what its operator form keeps,
        // and is tried once.
        const npu_ir::KeepFloat keys = keep_of(entries);
        std::vector<std::string> sorted(keys.begin(), keys.end());
        std::sort(sorted.begin(), sorted.end());
        if (tried.insert(sorted).second) candidates.push_back({entries, form == "input" ? "tensor" : form, why});
      }
    }
    if (candidates.size() > 3 * options.candidates) candidates.resize(3 * options.candidates);
    const auto with = [&](const Candidate& c) {
      std::vector<std::string> entries = search.keep;
      entries.insert(entries.end(), c.entries.begin(), c.entries.end());
      return entries;
    };
    // The first round measures every candidate against the baseline, side by side on the pool.
    std::vector<SearchStep> first;
    {
      std::vector<npu_ir::KeepFloat> keeps;
      for (const Candidate& c : candidates) keeps.push_back(keep_of(with(c)));
      first = measure_side_by_side(model, method, ranges, evaluation, references, keeps);
      search.trials += candidates.size();
    }
    // Then greedily, each step taking the best gain: a candidate's gain measured before the last
    // steps is measured again against the current state, and taken when it still beats every other
    // candidate's last measured gain (keeping one part in float seldom makes another gain more).
    SearchStep current = search.baseline;
    const double bound = search.baseline.host_seconds * (1.0 + options.budget);
    std::vector<double> gain(candidates.size());
    std::vector<std::size_t> measured_at(candidates.size(), 0);  // the step each gain was measured at
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      gain[c] = lowest_db(first[c].output_db) - lowest_db(current.output_db);
      if (std::isnan(gain[c])) gain[c] = -std::numeric_limits<double>::infinity();
    }
    std::vector<bool> open(candidates.size(), true);
    bool over_budget = false;
    for (;;) {
      check_interrupt();  // between trials
      if (options.target_db && lowest_db(current.output_db) >= *options.target_db) {
        search.stopped = "every output reaches " + db_text(*options.target_db) + " dB";
        break;
      }
      // The open candidates by their last gain, the first ranked first among equals.
      std::vector<std::size_t> order;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (open[c]) order.push_back(c);
      }
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gain[a] > gain[b]; });
      if (order.empty() || !(gain[order[0]] >= options.least_gain_db)) {
        search.stopped = over_budget ? "every other candidate that gains " + db_text(options.least_gain_db) +
                                           " dB takes the host time past the budget"
                         : candidates.empty() ? "no tensor loses against what it reads"
                                              : "no candidate gains " + db_text(options.least_gain_db) + " dB";
        break;
      }
      const std::size_t c = order[0];
      if (measured_at[c] != search.steps.size()) {
        const SearchStep again = measure(with(candidates[c]), false);
        ++search.trials;
        gain[c] = lowest_db(again.output_db) - lowest_db(current.output_db);
        if (std::isnan(gain[c])) gain[c] = -std::numeric_limits<double>::infinity();
        measured_at[c] = search.steps.size();
        continue;  // ordered again with its gain of now
      }
      SearchStep step = measure(with(candidates[c]), true);
      ++search.trials;
      open[c] = false;
      if (step.host_seconds > bound) {
        over_budget = true;
        continue;
      }
      for (const std::string& e : candidates[c].entries) step.kept += (step.kept.empty() ? "" : ",") + e;
      step.form = candidates[c].form;
      step.why = candidates[c].why;
      step.gain_db = lowest_db(step.output_db) - lowest_db(current.output_db);
      search.keep = with(candidates[c]);
      search.steps.push_back(step);
      current = step;
    }
  } catch (const Interrupted&) {
    throw;  // the whole call ends, with no search to print
  } catch (const std::exception& e) {
    search.failure = failure_text(e);
  }
  return search;
}

std::optional<std::string> keep_float_option(const std::vector<std::string>& keep) {
  if (keep.empty()) return std::nullopt;
  std::string line = "--keep-float ";
  for (std::size_t k = 0; k < keep.size(); ++k) line += (k ? "," : "") + keep[k];
  return line;
}

std::vector<std::string> search_lines(const KeepFloatSearch& s) {
  std::vector<std::string> lines;
  if (!s.failure.empty()) return {s.method + ": the search failed: " + s.failure};
  const auto outputs = [&](const SearchStep& step) {
    std::string text;
    for (std::size_t k = 0; k < step.output_db.size() && k < s.output_names.size(); ++k) {
      text += (k ? ", " : "") + std::string("'") + s.output_names[k] + "' " + db_text(step.output_db[k]) + " dB";
    }
    return text;
  };
  const double base = s.baseline.host_seconds;
  const auto host = [&](const SearchStep& step) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu host operator(s), %zu crossing(s), host time %.3f s (%+.1f%%)",
                  step.host_operators, step.crossings, step.host_seconds,
                  base > 0 ? 100.0 * (step.host_seconds - base) / base : 0.0);
    return std::string(buf);
  };
  lines.push_back(s.method + ": search for what to keep in float, from " + outputs(s.baseline) + "; " + host(s.baseline));
  for (std::size_t k = 0; k < s.steps.size(); ++k) {
    const SearchStep& step = s.steps[k];
    lines.push_back("  step " + std::to_string(k + 1) + ": keep " + (step.form == "tensor" ? "tensor " : "operator ") +
                    step.kept + " in float (" + step.why + "): " + (step.gain_db >= 0 ? "+" : "") +
                    db_text(step.gain_db) + " dB, " + outputs(step) + "; " + host(step));
  }
  const SearchStep& last = s.steps.empty() ? s.baseline : s.steps.back();
  lines.push_back("  stopped after " + std::to_string(s.trials) + " trial(s): " +
                  (s.stopped.empty() ? "a step gained less than the least gain" : s.stopped) + "; " +
                  (s.steps.empty() ? "nothing gained"
                                   : "gained " + db_text(lowest_db(last.output_db) - lowest_db(s.baseline.output_db)) +
                                         " dB on the lowest output"));
  if (auto option = keep_float_option(s.keep)) lines.push_back("  to reuse: " + *option);
  return lines;
}


}  // namespace npu_eval
