// Kept sets measured: the model quantized again with nodes kept in float, run on the evaluation
// samples against the same references.
#include "npu_eval/keep_float_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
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

#include "trials.h"
#include "npu_eval/warnings.h"
#include "run_steps.h"
#include "sample_progress.h"
#include "npu_eval/run_memory.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/list_option.h"
#include "quorvia_quantizer/placement.h"
#include "sample_figures.h"

namespace npu_eval {

double lowest_db(const std::vector<double>& dbs) {
  double low = std::numeric_limits<double>::infinity();
  for (double db : dbs) {
    if (std::isnan(db)) return db;
    low = std::min(low, db);
  }
  return low;
}

double lowest_steered(const std::vector<double>& dbs, const std::vector<bool>& steered) {
  std::vector<double> kept;
  for (std::size_t o = 0; o < dbs.size(); ++o) {
    if (o >= steered.size() || steered[o]) kept.push_back(dbs[o]);
  }
  return lowest_db(kept);
}

std::string no_gain_text(const GainSide& before, const GainSide& after, const std::vector<std::string>& names,
                         const std::vector<bool>& steered) {
  if (!std::isnan(figure_gain_db(lowest_steered(before.dbs, steered), lowest_steered(after.dbs, steered)))) return "";
  const auto steered_at = [&](std::size_t o) { return o >= steered.size() || steered[o]; };
  const auto without = [&](const GainSide& side) {
    for (std::size_t o = 0; o < side.dbs.size() && o < names.size(); ++o) {
      if (steered_at(o) && std::isnan(side.dbs[o])) return o;
    }
    return names.size();
  };
  const auto words = [&](const GainSide& side, std::size_t o) {
    return o < side.no_db.size() && !side.no_db[o].empty() ? side.no_db[o] : std::string("no SQNR");
  };
  const std::size_t b = without(before), a = without(after);
  if (b < names.size()) {
    return before.name + "'s " + quoted_name(names[b]) + " has " + words(before, b) + " there, which no gain is figured over" +
           (a < names.size() ? ", nor has " + after.name + "'s" : "");
  }
  if (a < names.size()) {
    std::string held = words(after, a);
    // No values on these samples (an output of as many as a Loop's trips) bring in no NaN.
    if (held == "no values") {
      return after.name + "'s " + quoted_name(names[a]) + " has " + held + " there, which no gain is figured over";
    }
    // "no SQNR (the error is not a number on 3 of 64 values)": its count alone in the brackets.
    if (held.starts_with("no SQNR (") && held.ends_with(")")) held = held.substr(9, held.size() - 10);
    return after.name + " brings NaN into " + quoted_name(names[a]) + " (" + held + "), where " + before.name +
           " has none: an operator it keeps in float computes it from the quantized values it reads, such as 0 / 0; "
           "keep what that operator reads in float too";
  }
  // Both at -inf: the float output is 0 there.
  for (std::size_t o = 0; o < after.dbs.size() && o < names.size(); ++o) {
    if (steered_at(o) && after.dbs[o] == -std::numeric_limits<double>::infinity()) {
      return "the float output " + quoted_name(names[o]) + " is 0 there, so neither side has a signal to set its noise against";
    }
  }
  return "";
}

// "a,b" to its entries (a name's own commas escaped, as list_option_text writes them).
std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> out = npu_utils::split_list_option(text);
  std::erase_if(out, [](const std::string& e) { return e.empty(); });
  return out;
}


std::vector<OutputFigure> merged_figures(const TrialFigures& trial, const std::vector<std::size_t>* part) {
  std::vector<OutputFigure> outputs;
  const std::size_t n = part ? part->size() : trial.samples.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<OutputFigure>& sample = trial.samples.at(part ? (*part)[k] : k);
    if (k == 0) outputs = sample;
    else merge_outputs(outputs, sample);
  }
  return outputs;
}

std::vector<double> sqnr_dbs(const std::vector<OutputFigure>& figures) {
  std::vector<double> dbs;
  for (const OutputFigure& o : figures) dbs.push_back(o.accuracy.sqnr_db());
  return dbs;
}

std::vector<double> output_figures(const std::vector<OutputFigure>& figures) {
  std::vector<double> out;
  for (const OutputFigure& o : figures) out.push_back(o.discrete.empty() ? o.accuracy.sqnr_db() : equal_percent(o));
  return out;
}

Steering steering_of(const std::vector<OutputFigure>& figures) {
  Steering s;
  std::vector<std::size_t> discrete;
  for (std::size_t o = 0; o < figures.size(); ++o) {
    const bool empty = figures[o].accuracy.values() == 0;
    const bool integer = !empty && !figures[o].discrete.empty();
    const bool flat = !empty && !integer && constant_output_warning(figures[o]);
    if (empty) s.empty.push_back(o);
    if (flat) s.flat.push_back(o);
    if (integer) discrete.push_back(o);
    s.steered.push_back(!empty && !flat && !integer);
  }
  const bool moving = std::find(s.steered.begin(), s.steered.end(), true) != s.steered.end();
  if (!moving && !discrete.empty()) {
    s.by_equal = true;
    for (std::size_t o : discrete) s.steered[o] = true;
  } else {
    s.discrete = discrete;
    s.all_flat = !s.flat.empty() && !moving;
    if (s.all_flat) {
      for (std::size_t o : s.flat) s.steered[o] = true;
    }
  }
  return s;
}

SampleParts split_samples(const EvaluationSamples& evaluation) {
  SampleParts parts;
  const std::vector<std::size_t>& distinct = evaluation.distinct();
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    (k % 3 == 0 ? parts.choose : k % 3 == 1 ? parts.check : parts.confirm).push_back(distinct[k]);
  }
  return parts;
}

GainError jackknife_error(const std::vector<double>& left_out) {
  GainError error;
  error.count = left_out.size();
  if (left_out.size() < 2) return error;
  double mean = 0;
  for (double g : left_out) mean += g;
  const double n = static_cast<double>(left_out.size());
  mean /= n;
  double squares = 0;
  for (double g : left_out) squares += (g - mean) * (g - mean);
  error.standard_error = std::sqrt((n - 1) / n * squares);
  return error;
}

namespace {

// The lowest steered output's gain of `after` over `before` on the samples `part` with each sample
// left out in turn, from each sample's own sums and equal counts: the finite ones.
std::vector<double> left_out_gains(const TrialFigures& after, const TrialFigures& before,
                                   const std::vector<std::size_t>& part, const std::vector<bool>& steered) {
  if (part.size() < 2 || after.samples.empty()) return {};
  const std::size_t outputs = after.samples.at(part[0]).size();
  const auto figure = [&](int side, std::size_t k, std::size_t o) -> const OutputFigure& {
    return (side == 0 ? before : after).samples.at(k).at(o);
  };
  return left_out_values(part, outputs, figure,
                         [&](const std::vector<OutputFigure>& less_after, const std::vector<OutputFigure>& less_before) {
                           return figure_gain_db(lowest_steered(output_figures(less_before), steered),
                                                 lowest_steered(output_figures(less_after), steered));
                         });
}

}  // namespace

GainError gain_error(const TrialFigures& after, const TrialFigures& before, const std::vector<std::size_t>& part,
                     const std::vector<bool>& steered) {
  return jackknife_error(left_out_gains(after, before, part, steered));
}

double gain_interval(const TrialFigures& after, const TrialFigures& before, const std::vector<std::size_t>& part,
                     const std::vector<bool>& steered) {
  const GainError error = gain_error(after, before, part, steered);
  return chance_reach(error.standard_error, error.count);
}

namespace {

// One sample's host run, then its float run beside the host run's outputs alone (the run keeps no
// other tensor), `use` given both: neither run's peak stacks on the other's live values, as the
// float run's outputs did on the host run's peak. A failure of the float run comes first, as when it
// runs first: a host run that fails is followed by the float run.
void float_run_after_host(const HostRunner& host, const FloatRunner& runner, const Sample& sample, std::size_t number,
                          const std::function<void(const npu_ir::Graph&, std::span<const npu_onnx::ort::TensorView>)>& use) {
  bool float_ran = false;
  try {
    host.run(sample, nullptr, [&](const npu_ir::Graph& run) {
      float_ran = true;
      const npu_onnx::ort::SessionValues floats = runner.run_in_place(sample, number);
      use(run, floats.views);
    }, number);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    if (float_ran) throw;
    const std::exception_ptr failure = std::current_exception();
    { const npu_onnx::ort::SessionValues floats = runner.run_in_place(sample, number); }
    std::rethrow_exception(failure);
  }
}

// A trial's host runner, and what one of its runs holds: its tensors and its calls into ONNX
// Runtime of the operators kept in float (sessions' working values and a combined call's outputs,
// which Calculator::peak_bytes does not see).
struct TrialRunner {
  std::unique_ptr<HostRunner> runner;
  std::uint64_t run_bytes = 0;
};

// Runs of adjacent operators kept on ONNX Runtime go in one call each, as the evaluation's do,
// unless a run with `beside` bytes then passes the sample bound: then in a call each (the same
// bytes), which holds each output only to its last reader (a U-Net of 1024x1024 with ten of its
// operators kept held about 200 MB more per sample combined).
TrialRunner trial_runner(const npu_ir::Graph& graph, const FloatModel& model, std::uint64_t beside) {
  // Planning probes each code table's operators on tensors of the graph's sizes, a table per
  // worker at once, each holding about two of its largest tensors: past the tools' memory budget,
  // on one worker (side by side they held about 300 MB on a chain of 1024x1024 convolutions).
  std::uint64_t largest = 0;
  for (const auto& [index, tensor] : graph.tensors()) {
    largest = std::max(largest, npu_executor_common::calculate::graph::Calculator::tensor_bytes(graph, index));
  }
  const std::size_t workers = npu_utils::parallel::worker_count();
  const npu_utils::HostMemory memory = npu_utils::allocatable_host_memory();  // one reading for both bounds
  const bool one_worker =
      npu_utils::saturating_mul(npu_utils::saturating_mul(largest, std::uint64_t{2}), std::uint64_t(workers)) >
      npu_quantizer::calibration_memory_budget(memory);
  const auto made = [&](HostRunner::OnnxRuntimeCalls calls) {
    TrialRunner t;
    npu_utils::parallel::with_workers(one_worker ? 1 : workers, [&] {
      t.runner = std::make_unique<HostRunner>(graph, model, HostRunner::Kept::outputs_and(), calls);
    });
    t.run_bytes = npu_utils::saturating_add(t.runner->run_bytes(), t.runner->onnxruntime_bytes());
    return t;
  };
  // Which way before planning either (a plan is about a second on such a graph): by the runs of
  // adjacent OnnxRuntime steps of the order, the most that the plan's groups can combine.
  using Calculator = npu_executor_common::calculate::graph::Calculator;
  const Calculator order(graph);
  std::vector<std::vector<npu_ir::OperatorIndex>> runs(1);
  for (npu_ir::OperatorIndex index : order.order()) {
    if (graph.operator_at(index).option.is(npu_ir::OperatorKind::OnnxRuntime)) runs.back().push_back(index);
    else if (!runs.back().empty()) runs.emplace_back();
  }
  std::erase_if(runs, [](const auto& r) { return r.size() < 2; });
  const std::uint64_t combined = npu_utils::saturating_add(order.peak_bytes(graph, HostRunner::Kept::outputs_and()),
                                                           onnxruntime_call_bytes(graph, runs));
  return made(!runs.empty() && npu_utils::saturating_add(combined, beside) > sample_memory_bound(memory)
                  ? HostRunner::OnnxRuntimeCalls::Alone
                  : HostRunner::OnnxRuntimeCalls::Combined);
}

// The bytes of the pair tables a trial's plan may hold (256 x 256 codes each): one for every
// two-operand arithmetic node whose operands are both computed, as a quantized graph's pair steps
// are. A thousand-operator model's plan held hundreds of them, about 12 MB, in every trial in flight.
std::uint64_t pair_table_bytes(const FloatModel& model) {
  const npu_onnx::GraphProto& g = *model.proto.graph;
  std::unordered_set<std::string_view> computed;
  for (const auto& in : g.input) computed.insert(in.name);
  for (const npu_onnx::NodeProto& node : g.node) {
    for (const std::string& out : node.output) computed.insert(out);
  }
  std::uint64_t tables = 0;
  for (const npu_onnx::NodeProto& node : g.node) {
    const bool arithmetic = node.op_type == "Add" || node.op_type == "Sub" || node.op_type == "Mul" || node.op_type == "Div";
    if (arithmetic && node.input.size() == 2 && computed.contains(node.input[0]) && computed.contains(node.input[1])) ++tables;
  }
  return npu_utils::saturating_mul(tables, std::uint64_t{65536});
}

// The bytes of the float values the nodes kept in `keep` write, by their declared shapes: what a
// trial's calls into ONNX Runtime add to its runs, before its graph is planned.
std::uint64_t kept_float_bytes(const FloatModel& model, const npu_ir::KeepFloat& keep) {
  if (keep.empty()) return 0;
  const npu_onnx::GraphProto& g = *model.proto.graph;
  std::unordered_map<std::string_view, std::uint64_t> declared;
  for (const auto* list : {&g.value_info, &g.output}) {
    for (const auto& v : *list) declared.emplace(v.name, npu_quantizer::described_bytes(v).value_or(0));
  }
  std::uint64_t bytes = 0;
  for (const npu_onnx::NodeProto& node : g.node) {
    if (!npu_ir::keeps_in_float(keep, node)) continue;
    for (const std::string& out : node.output) {
      const auto d = declared.find(out);
      if (d != declared.end()) bytes = npu_utils::saturating_add(bytes, d->second);
    }
  }
  return bytes;
}

}  // namespace

namespace {

TrialFigures measure_trial_within(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                                  const EvaluationSamples& evaluation, const References& references,
                                  const npu_ir::KeepFloat& keep, bool keep_values, std::uint64_t budget,
                                  const std::vector<std::size_t>* measured,
                                  std::unordered_set<std::string>* on_host = nullptr, UnrangedKeeps* known = nullptr) {
  TrialFigures trial;
  const npu_ir::Graph graph =
      quantize_counted(model, ranges, nullptr, &trial.crossings, &keep, &trial.host_operators, known);
  if (on_host) {
    for (const npu_ir::Operator& op : graph.operators()) {
      if (!quorvia_quantizer::runs_on_host(op)) continue;
      for (npu_ir_common::TensorIndex t : op.option.outputs()) {
        const npu_ir_common::Tensor& tensor = graph.tensor(t);
        on_host->insert(tensor.name());
        for (const auto& uid : tensor.source().uids()) on_host->insert(uid.to_string());
      }
    }
  }
  trial.graph_operators = graph.operators().size();
  // Outputs too large to keep for every sample: each sample's float run goes beside the host run's
  // outputs (float_run_after_host).
  const std::uint64_t float_bytes = references.runner ? float_run_bytes(model) : 0;
  const TrialRunner planned = trial_runner(graph, model, float_bytes);
  const HostRunner& host = *planned.runner;
  trial.samples.resize(evaluation.size());
  if (keep_values) trial.values.resize(evaluation.size());
  const std::size_t runs = measured ? measured->size() : evaluation.size();
  std::vector<std::exception_ptr> failed(runs);
  const std::uint64_t sample_bytes = npu_utils::saturating_add(planned.run_bytes, float_bytes);
  // As the evaluation's samples, each gives back what its runs freed once it is done.
  run_in_flight(runs, samples_in_flight(sample_bytes, npu_utils::parallel::worker_count(), runs, budget),
                [&](std::size_t j) {
                  const std::size_t k = measured ? measured->at(j) : j;
                  struct GiveBack {
                    std::uint64_t bytes;
                    ~GiveBack() { npu_utils::give_back_freed_heap(bytes); }
                  } given{sample_bytes};
                  try {
                    evaluation.with(k, [&](const Sample& sample) {
                      if (references.runner) {
                        references.runner->check_divisors(sample, k);
                        float_run_after_host(
                            host, *references.runner, sample, k,
                            [&](const npu_ir::Graph& run, std::span<const npu_onnx::ort::TensorView> floats) {
                              trial.samples[k] = float_figures(run, *references.runner, floats, k);
                            });
                        return;
                      }
                      host.run(sample, nullptr, [&](const npu_ir::Graph& run) {
                        add_output_figures(
                            run, references,
                            [&](std::size_t o) -> const std::vector<double>& { return references.values.at(k).at(o); }, k,
                            trial.samples[k]);
                        if (!keep_values) return;
                        for (std::size_t o = 0; o < references.declared; ++o) {
                          // As the float model gives them: codes where it gives codes.
                          trial.values[k].push_back(
                              compared_values(run.tensor(run.outputs()[o]), references.rows.at(o)));
                        }
                      }, k);
                    });
                  } catch (...) {
                    failed[j] = std::current_exception();
                  }
                });
  for (const std::exception_ptr& f : failed) {
    if (f) std::rethrow_exception(f);
  }
  return trial;
}

}  // namespace

std::optional<std::string> left_out_reason(const std::exception& e, NanCrossing::Advice keep) {
  if (dynamic_cast<const OutputCountMismatch*>(&e)) return "its figures cannot be compared: " + std::string(e.what());
  if (const auto* crossing = dynamic_cast<const NanCrossing*>(&e)) {
    return "what it keeps in float hands the NPU side a NaN: " +
           std::string(keep ? crossing->advised(keep).what() : e.what());
  }
  return std::nullopt;
}

TrialFigures measure_trial(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                           const EvaluationSamples& evaluation, const References& references, const npu_ir::KeepFloat& keep,
                           bool keep_values, const std::vector<std::size_t>* measured,
                           std::unordered_set<std::string>* on_host, UnrangedKeeps* known) {
  // What the pass before freed goes back first (the search's per-tensor pass leaves its part of
  // the float run in the heaps), so that the trial's samples do not stack on it.
  npu_utils::give_back_freed_heap(float_run_bytes(model));
  return measure_trial_within(model, ranges, evaluation, references, keep, keep_values, evaluation_memory_budget(),
                              measured, on_host, known);
}

std::vector<TrialFigures> measure_side_by_side(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                               const npu_quantizer::GivenRanges& ranges,
                                               const EvaluationSamples& evaluation, const References& references,
                                               const std::vector<npu_ir::KeepFloat>& keeps, bool keep_values,
                                               const std::function<bool()>& stop, bool mismatch_unmeasured,
                                               const std::vector<std::size_t>* measured, NanCrossing::Advice keep,
                                               UnrangedKeeps* known) {
  std::vector<TrialFigures> trials(keeps.size());
  std::vector<std::exception_ptr> failures(keeps.size());
  SampleProgress progress(keeps.size(), "keep-float search", "trials");
  // A trial holds its quantized graph and, for each sample in flight, a float run and a host run of
  // about as many bytes: counted, so that a model of large tensors measures one trial at a time
  // rather than as many trials as there are workers, each with its samples (a 1024x1024 chain of
  // convolutions held 3 GB so). Its operators kept on ONNX Runtime add their values, and its plan
  // its pair tables.
  std::uint64_t kept = 0;
  for (const npu_ir::KeepFloat& keep : keeps) kept = std::max(kept, kept_float_bytes(model, keep));
  const std::uint64_t per_trial = npu_utils::saturating_add(
      npu_utils::saturating_add(npu_utils::saturating_mul(model.proto.encoded_len(), std::uint64_t{4}),
                                npu_utils::saturating_mul(float_run_bytes(model), std::uint64_t{2})),
      npu_utils::saturating_add(kept, pair_table_bytes(model)));
  // The trials in flight share the bound of the samples in flight: each runs its samples within
  // its part of it, so that the samples of all of them together hold what one trial's would.
  const std::uint64_t budget = evaluation_memory_budget();
  const std::size_t lanes = samples_in_flight(per_trial, npu_utils::parallel::worker_count(), keeps.size(), budget);
  // What the passes before freed goes back first: the trials' first wave would stack on it.
  npu_utils::give_back_freed_heap(per_trial);
  run_in_flight(keeps.size(), lanes,
                [&](std::size_t c) {
                  if (stop && stop()) {
                    trials[c].skipped = true;
                    progress.add_one();
                    return;
                  }
                  try {
                    trials[c] = measure_trial_within(model, ranges, evaluation, references, keeps[c], keep_values,
                                                     budget / lanes, measured, nullptr, known);
                  } catch (const std::exception& e) {
                    const std::optional<std::string> why = mismatch_unmeasured ? left_out_reason(e, keep) : std::nullopt;
                    if (why) trials[c].unmeasured = *why;
                    else failures[c] = std::current_exception();
                  } catch (...) {
                    failures[c] = std::current_exception();
                  }
                  // Its graph and plan, made and freed on the threads that ran it, go back too.
                  npu_utils::give_back_freed_heap(per_trial);
                  progress.add_one();
                });
  progress.finish();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return trials;
}

TimedGraph::TimedGraph(const FloatModel& model, const npu_quantizer::GivenRanges& ranges, const npu_ir::KeepFloat& keep,
                       UnrangedKeeps* known)
    : graph_(std::make_unique<npu_ir::Graph>(quantize_counted(model, ranges, nullptr, nullptr, &keep, nullptr, known))),
      runner_(trial_runner(*graph_, model, 0).runner) {}

TimedGraph::~TimedGraph() = default;

double TimedGraph::pass(const EvaluationSamples& evaluation, const std::vector<std::size_t>& part,
                        const std::function<void(const npu_ir::Graph&)>& each) const {
  double seconds = 0;
  for (double s : sample_seconds(evaluation, part, each)) seconds += s;
  return seconds;
}

std::vector<double> TimedGraph::sample_seconds(const EvaluationSamples& evaluation, const std::vector<std::size_t>& part,
                                               const std::function<void(const npu_ir::Graph&)>& each) const {
  // On one worker, whatever the pool holds: a run's kernels spread over the cores that are free
  // would make its time, and so the kept set the budget lets through, depend on the machine's
  // core count and load. The runs alone are timed: a generated sample's making (about as long as
  // the demo's run) would add the same to both sides and widen the budget's allowance with it.
  std::vector<double> seconds;
  seconds.reserve(part.size());
  npu_utils::parallel::with_workers(1, [&] {
    for (std::size_t k : part) {
      evaluation.with(k, [&](const Sample& sample) {
        const Clock::time_point start = Clock::now();
        runner_->run(sample, nullptr, [&](const npu_ir::Graph& run) {
          if (each) each(run);
        });
        seconds.push_back(seconds_since(start));
      });
    }
  });
  return seconds;
}

namespace {

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

HostCost compare_host_time(const TimedGraph& base, const TimedGraph& trial, const EvaluationSamples& evaluation,
                           const std::vector<std::size_t>& part, double resolution, std::size_t most_rounds,
                           const CostBudget* decide) {
  HostCost cost;
  if (part.empty()) return cost;
  const double per = 1.0 / static_cast<double>(part.size());
  // A pass of each first, untimed: the first runs of a graph fill its caches and working copies.
  base.pass(evaluation, part);
  trial.pass(evaluation, part);
  std::vector<double> bases, trials, differences;
  // Each sample's least run, over two halves of the rounds apart: two estimates whose difference
  // tells how far the least runs have settled.
  std::array<std::vector<double>, 2> least_base, least_trial;
  least_base.fill(std::vector<double>(part.size(), std::numeric_limits<double>::infinity()));
  least_trial = least_base;
  const auto pass = [&](const TimedGraph& graph, std::vector<double>& least) {
    const std::vector<double> each = graph.sample_seconds(evaluation, part);
    double seconds = 0;
    for (std::size_t k = 0; k < each.size(); ++k) {
      seconds += each[k];
      least[k] = std::min(least[k], each[k]);
    }
    return seconds;
  };
  // The mean of each sample's least run over `halves` of the rounds.
  const auto least_mean = [&](const std::array<std::vector<double>, 2>& least, std::initializer_list<int> halves) {
    double sum = 0;
    for (std::size_t k = 0; k < part.size(); ++k) {
      double m = std::numeric_limits<double>::infinity();
      for (int h : halves) m = std::min(m, least[h][k]);
      sum += m;
    }
    return sum * per;
  };
  constexpr std::size_t kLeastRounds = 4;
  most_rounds = std::max(most_rounds, kLeastRounds);
  double passes_seconds = 0;
  for (;;) {
    // Alternating which goes first, so that a drift of the machine's speed falls on both alike.
    double b = 0, t = 0;
    // The halves by pairs of rounds, so that each holds both orders: the graph that runs after the
    // other starts with the other's data in the cache, which would set the halves apart.
    const int half = static_cast<int>(cost.rounds / 2 % 2);
    if (cost.rounds % 2 == 0) {
      b = pass(base, least_base[half]);
      t = pass(trial, least_trial[half]);
    } else {
      t = pass(trial, least_trial[half]);
      b = pass(base, least_base[half]);
    }
    passes_seconds += b + t;
    bases.push_back(b * per);
    trials.push_back(t * per);
    differences.push_back((t - b) * per);
    ++cost.rounds;
    if (cost.rounds < kLeastRounds) continue;
    // The spread from the median absolute deviation (robust to a pass that another process slowed):
    // about 1.96 standard errors of the median of roughly normal differences.
    const double middle = median_of(differences);
    std::vector<double> deviations;
    for (double d : differences) deviations.push_back(std::fabs(d - middle));
    const double sigma = 1.4826 * median_of(deviations);
    cost.cost_seconds = middle;
    cost.spread_seconds = 1.96 * 1.2533 * sigma / std::sqrt(static_cast<double>(differences.size()));
    cost.least_base_seconds = least_mean(least_base, {0, 1});
    cost.least_trial_seconds = least_mean(least_trial, {0, 1});
    cost.least_cost_seconds = cost.least_trial_seconds - cost.least_base_seconds;
    cost.least_spread_seconds = std::fabs((least_mean(least_trial, {0}) - least_mean(least_base, {0})) -
                                          (least_mean(least_trial, {1}) - least_mean(least_base, {1})));
    const bool settled = cost.least_spread_seconds < resolution || cost.rounds >= most_rounds;
    const bool near =
        decide && near_allowance(cost, decide->budget, decide->floor_seconds, decide->quickest_base);
    if (!settled) continue;
    if (!near || cost.rounds >= std::max(decide->most_near_rounds, most_rounds) || passes_seconds >= decide->near_seconds) {
      break;
    }
  }
  cost.base_seconds = median_of(bases);
  cost.trial_seconds = median_of(trials);
  return cost;
}

double cost_allowance(const HostCost& cost, double budget, double floor_seconds) {
  return std::max(budget * cost.least_base_seconds, floor_seconds);
}

bool past_allowance(const HostCost& cost, double allowed) { return cost.least_cost_seconds > allowed; }

bool near_allowance(const HostCost& cost, double allowed) {
  return std::fabs(cost.least_cost_seconds - allowed) <= cost.least_spread_seconds;
}

bool near_allowance(const HostCost& cost, double budget, double floor_seconds, double quickest_base) {
  const double allowed = cost_allowance(cost, budget, floor_seconds);
  if (near_allowance(cost, allowed)) return true;
  if (!(quickest_base > 0) || !(cost.least_base_seconds > quickest_base)) return false;
  // Every run slowed alike: the cost and the baseline as they would be at the quickest speed.
  const double scale = quickest_base / cost.least_base_seconds;
  HostCost quicker = cost;
  quicker.least_base_seconds *= scale;
  quicker.least_trial_seconds *= scale;
  quicker.least_cost_seconds *= scale;
  quicker.least_spread_seconds *= scale;
  const double allowed_quicker = cost_allowance(quicker, budget, floor_seconds);
  return past_allowance(quicker, allowed_quicker) != past_allowance(cost, allowed) ||
         near_allowance(quicker, allowed_quicker);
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
