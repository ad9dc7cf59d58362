// Kept sets measured: the model quantized again with nodes kept in float, run on the evaluation
// samples against the same references.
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
#include "run_steps.h"
#include "sample_progress.h"
#include "npu_eval/run_memory.h"
#include "sample_figures.h"
#include "values.h"

namespace npu_eval {

// The lowest figure of the outputs: what the search raises (NaN and -inf count as lowest).
double lowest_db(const std::vector<double>& dbs) {
  double low = std::numeric_limits<double>::infinity();
  for (double db : dbs) low = std::isnan(db) ? -std::numeric_limits<double>::infinity() : std::min(low, db);
  return low;
}

// "a,b" to its entries.
std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p <= text.size();) {
    const std::size_t e = std::min(text.find(',', p), text.size());
    if (e > p) out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}


// A configuration's figures (the model quantized again from `ranges` with `keep` in float), from
// one host run of each sample on the pool beside the others; with `timed` also its host time: the
// samples run one after another on this thread, the least of three such passes (a busy machine
// only ever adds time). `references` are those of the outputs only.
SearchStep measure_outputs(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                           const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                           const References& references, const npu_ir::KeepFloat& keep, bool timed) {
    SearchStep step;
    if (references.runner) {
      // Outputs too large to keep for every sample: the evaluation streams its float runs.
      const MethodResult r = evaluate(model, method, {}, &ranges, evaluation, references, false, false, false, &keep);
      if (!r.failure.empty()) throw npu::Error(r.failure);
      for (const OutputFigure& o : r.outputs) step.output_db.push_back(o.accuracy.sqnr_db());
      step.host_operators = r.host_operators;
      step.crossings = r.crossings;
      step.host_seconds = r.host_seconds;
      if (!timed) return step;
    }
    const npu_ir::Graph graph = quantize_counted(model, ranges, nullptr, &step.crossings, &keep);
    for (const npu_ir::Operator& op : graph.operators()) {
      step.host_operators += op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite);
    }
    const HostRunner host(graph, model, HostRunner::Kept::outputs_and());
    if (!references.runner) {
      std::vector<std::vector<OutputFigure>> per_sample(evaluation.size());
      std::vector<std::exception_ptr> failed(evaluation.size());
      run_in_flight(evaluation.size(),
                    samples_in_flight(host.run_bytes(), npu_utils::parallel::worker_count(), evaluation.size(),
                                      evaluation_memory_budget()),
                    [&](std::size_t k) {
                      try {
                        evaluation.with(k, [&](const Sample& sample) {
                          host.run(sample, nullptr, [&](const npu_ir::Graph& run) {
                            add_output_figures(
                                run, references,
                                [&](std::size_t o) -> const std::vector<double>& { return references.values.at(k).at(o); },
                                per_sample[k]);
                          });
                        });
                      } catch (...) {
                        failed[k] = std::current_exception();
                      }
                    });
      std::vector<OutputFigure> outputs(references.declared);
      for (std::size_t k = 0; k < evaluation.size(); ++k) {
        if (failed[k]) std::rethrow_exception(failed[k]);
        merge_outputs(outputs, per_sample[k]);
      }
      for (const OutputFigure& o : outputs) step.output_db.push_back(o.accuracy.sqnr_db());
    }
    if (!timed) return step;
    for (int pass = 0; pass < 3; ++pass) {
      const Clock::time_point start = Clock::now();
      for (std::size_t k = 0; k < evaluation.size(); ++k) {
        evaluation.with(k, [&](const Sample& sample) { host.run(sample, nullptr, [](const npu_ir::Graph&) {}); });
      }
      const double seconds = seconds_since(start);
      step.host_seconds = pass == 0 ? seconds : std::min(step.host_seconds, seconds);
    }
    return step;
}

// Every configuration measured against the same references, side by side on the pool (as many at
// once as their graphs fit the evaluation's memory), each trial's figures its own; on a terminal
// a bar shows the trials done. Throws the first failed trial's error, in their order.
std::vector<SearchStep> measure_side_by_side(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const npu_quantizer::GivenRanges& ranges,
                                             const EvaluationSamples& evaluation, const References& references,
                                             const std::vector<npu_ir::KeepFloat>& keeps) {
  std::vector<SearchStep> steps(keeps.size());
  std::vector<std::exception_ptr> failures(keeps.size());
  SampleProgress progress(keeps.size(), "keep-float search", "trials");
  const std::uint64_t per_trial = npu_utils::saturating_mul(std::uint64_t(model.bytes.size()), std::uint64_t{4});
  run_in_flight(keeps.size(),
                samples_in_flight(per_trial, npu_utils::parallel::worker_count(), keeps.size(), evaluation_memory_budget()),
                [&](std::size_t c) {
                  try {
                    steps[c] = measure_outputs(model, method, ranges, evaluation, references, keeps[c], false);
                  } catch (...) {
                    failures[c] = std::current_exception();
                  }
                  progress.add_one();
                });
  progress.finish();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return steps;
}

// The forms a ranked tensor is tried in, as (--keep-float entries, "operator" / "tensor" / "input"):
// its operator (the nodes of the operator remedy, else its writer), the tensor, and what it reads
// kept float for it (the remedy of an operator that its input's grid fails). Forms without
// entries are left out.
std::vector<std::pair<std::vector<std::string>, std::string>> remedy_forms(
    const TensorLoss& l, const npu_onnx::GraphProto& graph, const std::unordered_set<std::string_view>& written) {
  std::vector<std::pair<std::vector<std::string>, std::string>> forms;
  if (l.remedy == TensorLoss::Remedy::KeepOperator) forms.push_back({split_entries(l.keep), "operator"});
  else if (!l.writer.empty()) forms.push_back({{l.writer}, "operator"});
  forms.push_back({keep_tensor_entries(graph, l.tensor), "tensor"});
  if (!l.input.empty() && written.contains(l.input)) forms.push_back({keep_tensor_entries(graph, l.input), "input"});
  std::erase_if(forms, [](const auto& f) { return f.first.empty(); });
  return forms;
}

}  // namespace npu_eval
