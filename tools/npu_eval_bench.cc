// npu_eval's costs, run by hand (not tests):
//  - the host run of the demo model's quantized graph per sample beside ONNX Runtime's float run of
//    the same model, one worker, interleaved in one benchmark, with their ratio:
//      taskset -c 13 npu_eval_bench --benchmark_filter=HostRunBesideFloatRun
//  - the planned host run's cost per operator left to ONNX Runtime, and the plan's time:
//      taskset -c 13 npu_eval_bench --benchmark_filter=OnnxRuntimeOperatorCalls
//  - the evaluation's host runs with and without the per-tensor comparison, one worker, with
//    their ratio:
//      taskset -c 13 npu_eval_bench --benchmark_filter=EvaluateWithTensorsBesideWithout
//  - peak memory of the per-tensor comparison against one float run of the model with all its
//    outputs kept, one benchmark per process (peak RSS is the process's):
//      npu_eval_bench --benchmark_filter=FloatRunAllOutputs
//      npu_eval_bench --benchmark_filter='EvaluatePerTensor/4$'   (and /16, /64)
//  - the same for the demo model and every block model side by side, one row per model and vector
//    level (EveryModelsHostRun/<model>/<level>), quantized with MIN_MAX_ASYM on the samples their
//    block test calibrates with, and with qdq_ratio where the suite has a QDQ model of the block
//    (ONNX Runtime's run of it on the same sample). The process runs the machine's widest level
//    and runs itself again for each lower one from avx2 up (NPU_EVAL_BENCH_LEVELS lists others,
//    say "portable,avx2"); NPU_CPU_LEVEL set runs that level alone:
//      taskset -c 13 npu_eval_bench --benchmark_filter=EveryModelsHostRun
//  - one block model's planned host run alone, the loop to profile (NPU_EVAL_BENCH_KINDS=1 adds
//    each kind's time per run, NPU_EVAL_BENCH_KINDS=ops each operator's in the run's order, with
//    its name and the tensors it reads and writes):
//      taskset -c 13 perf record -g npu_eval_bench --benchmark_filter='PlannedHostRun/attention$'
//  - one block model's planned host run after nothing, after ONNX Runtime's float run of the same
//    sample (as EveryModelsHostRun interleaves them) and after a write over 2 MiB of other data,
//    host_ms the host run alone (NPU_EVAL_BENCH_KINDS=ops adds each operator's time per run):
//      taskset -c 13 npu_eval_bench --benchmark_filter='HostRunAfter/keyword_spotting/'
//  - folding the constant subgraphs of the demo model and of every block model beside the main
//    job's work on it (load with folding, then calibrate on 8 samples and quantize with its two
//    default methods), with fold's share of that time:
//      taskset -c 13 npu_eval_bench --benchmark_filter=FoldBesideMainJob
//  - the demo model's planned host run with a kept set (NPU_EVAL_BENCH_KEEP, the --keep-float
//    entries, comma-separated) beside its host run without one, one worker, interleaved per
//    sample, with the time the set adds and its OnnxRuntime operators' count and time per run:
//      NPU_EVAL_BENCH_KEEP=a,b taskset -c 13 npu_eval_bench --benchmark_filter=KeptSetBesideBaseline
// NPU_EVAL_BENCH_MODEL names the model (default the demo model).
// NPU_EVAL_BENCH_CPUID=avx2 (with NPU_CPU_LEVEL=avx2) runs ONNX Runtime as on a machine without
// AVX-512 and AVX-VNNI: the process's CPUID answers without them, so its kernels are the ones such a
// machine takes, while the core stays this one:
//   NPU_EVAL_BENCH_CPUID=avx2 NPU_CPU_LEVEL=avx2 taskset -c 13 npu_eval_bench --benchmark_filter=EveryModelsHostRun
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "block_models.h"
#include "cpuid_as_avx2.h"
#include "npu_eval/evaluation.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/ort.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// The models fold their constant subgraphs first, as the main job and npu_eval do by default;
// NPU_EVAL_BENCH_NO_FOLD=1 measures them as given (npu_eval --no-fold).
bool bench_folds() {
  static const bool fold = std::getenv("NPU_EVAL_BENCH_NO_FOLD") == nullptr;
  return fold;
}

const npu_eval::FloatModel& model() {
  static const npu_eval::FloatModel m = [] {
    const char* path = std::getenv("NPU_EVAL_BENCH_MODEL");
    std::ifstream in(path ? path : NPU_DEMO_MODEL, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return npu_eval::load_model(bytes, {}, bench_folds());
  }();
  return m;
}

// The model quantized with MIN_MAX_ASYM on 8 generated samples, as npu_eval does by default.
const npu_ir::Graph& quantized() {
  static const npu_ir::Graph g = npu_eval::quantize(
      model(), npu_eval::calibrate(model(), npu_quantizer::CalibrationMethod::MinMaxAsym,
                                   npu_eval::generate_samples(model(), 8, 0)));
  return g;
}

template <class F>
double seconds_of(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per iteration one sample through the quantized graph on the host and the same sample through the
// float model on ONNX Runtime (declared outputs only, on the calling thread), one after the other
// on one worker: both see the same machine state, and the ratio is the host run's cost in float runs.
// host_ms is npu_eval's planned run (HostRunner, its plan made before the loop), plain_ms the
// unplanned one (a copy of the graph and its order for each sample), timed over the samples once
// after the loop. With a QDQ model of the block, ONNX Runtime's run of it follows on the same
// sample too, and qdq_ratio is the host run's cost in those runs.
void host_run_beside_float_run(benchmark::State& state, const npu_eval::FloatModel& float_model,
                               const npu_ir::Graph& graph, const std::vector<npu_eval::Sample>& samples,
                               const npu_eval::FloatModel* qdq_model = nullptr) {
  const npu_eval::FloatRunner runner(float_model, false);
  std::unique_ptr<npu_eval::FloatRunner> qdq_runner;
  // ONNX Runtime's QDQ run as a user gets it: its pairs fused into its integer kernels.
  if (qdq_model) qdq_runner = std::make_unique<npu_eval::FloatRunner>(*qdq_model, false, 1, true);
  std::unique_ptr<npu_eval::HostRunner> host_runner;
  // Keeping the outputs alone, as npu_eval's evaluation and a user's run do.
  const double plan = seconds_of([&] {
    host_runner = std::make_unique<npu_eval::HostRunner>(graph, float_model, npu_eval::HostRunner::Kept::outputs_and());
  });
  double host = 0, plain = 0, onnx = 0, onnx_qdq = 0;
  std::size_t s = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      const npu_eval::Sample& sample = samples[s++ % samples.size()];
      host += seconds_of([&] {
        host_runner->run(sample, nullptr, [](const npu_ir::Graph& run) { benchmark::DoNotOptimize(&run); });
      });
      onnx += seconds_of([&] { benchmark::DoNotOptimize(runner.run_in_place(sample)); });
      if (qdq_runner) onnx_qdq += seconds_of([&] { benchmark::DoNotOptimize(qdq_runner->run_in_place(sample)); });
    }
    // The plain path on its own loop: between the two runs compared, its copies of the graph would
    // leave both a colder cache and a more scattered heap than either leaves itself.
    for (const npu_eval::Sample& sample : samples) {
      plain += seconds_of([&] { benchmark::DoNotOptimize(npu_eval::run_on_host(graph, float_model, sample)); });
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = 1e3 * plan;
  state.counters["host_ms"] = 1e3 * host / n;
  state.counters["plain_ms"] = 1e3 * plain / static_cast<double>(samples.size());
  state.counters["onnxruntime_ms"] = 1e3 * onnx / n;
  state.counters["ratio"] = host / onnx;
  if (qdq_runner) {
    state.counters["onnxruntime_qdq_ms"] = 1e3 * onnx_qdq / n;
    state.counters["qdq_ratio"] = host / onnx_qdq;
  }
  // Where the host run's time goes, as npu_eval --profile shows it: the three costliest kinds.
  npu_eval::KindTimes times;
  npu_utils::parallel::with_workers(1, [&] {
    for (const npu_eval::Sample& sample : samples) host_runner->run(sample, &times, [](const npu_ir::Graph&) {});
  });
  const std::vector<npu_eval::KindTime> table = times.table(samples.size());
  double total = 0;
  for (const npu_eval::KindTime& k : table) total += k.seconds;
  std::string label;
  for (std::size_t k = 0; k < table.size() && k < 3; ++k) {
    label += (k ? ", " : "") + table[k].kind + " " + std::to_string(int(100 * table[k].seconds / total + 0.5)) + "%";
  }
  state.SetLabel(label);
}

void HostRunBesideFloatRun(benchmark::State& state) {
  host_run_beside_float_run(state, model(), quantized(), npu_eval::generate_samples(model(), 16, 1));
}
BENCHMARK(HostRunBesideFloatRun)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// What the planned host run spends per operator left to ONNX Runtime, one worker: the profile's
// time of the OnnxRuntime operators per call (after a first run), their share of the host run,
// and the plan's own time.
void OnnxRuntimeOperatorCalls(benchmark::State& state) {
  const auto samples = npu_eval::generate_samples(model(), 16, 1);
  const npu_ir::Graph& graph = quantized();
  double plan = 0, calls = 0, onnx = 0, total = 0;
  npu_utils::parallel::with_workers(1, [&] {
    const npu_eval::HostRunner host_runner(graph, model());
    plan = seconds_of([&] { const npu_eval::HostRunner again(graph, model()); });
    host_runner.run(samples[0], nullptr, [](const npu_ir::Graph&) {});
    std::size_t s = 0;
    npu_eval::KindTimes times;
    for (auto _ : state) host_runner.run(samples[s++ % samples.size()], &times, [](const npu_ir::Graph&) {});
    for (const npu_eval::KindTime& k : times.table(1)) {
      total += k.seconds;
      if (k.kind == "OnnxRuntime") onnx = k.seconds, calls = static_cast<double>(k.operators);
    }
  });
  state.counters["onnxruntime_us_per_call"] = calls > 0 ? 1e6 * onnx / calls : 0;
  state.counters["onnxruntime_share"] = total > 0 ? onnx / total : 0;
  state.counters["plan_ms"] = 1e3 * plan;
}
BENCHMARK(OnnxRuntimeOperatorCalls)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// npu_eval's host run step over 16 samples with the per-tensor comparison and without it, one
// worker, alternating per iteration. Without it the float references are made first (their time is
// part of that side); with it every tensor of each sample's float run is compared as the host run
// goes.
void EvaluateWithTensorsBesideWithout(benchmark::State& state) {
  const auto calibration = npu_eval::generate_samples(model(), 8, 0);
  const auto evaluation = npu_eval::generate_samples(model(), 16, 1);
  const npu_eval::References all = npu_eval::float_references(model(), evaluation, true);
  double with = 0, without = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      const npu_eval::References declared = npu_eval::float_references(model(), evaluation, false);
      npu_eval::MethodResult r = npu_eval::evaluate_method(model(), npu_quantizer::CalibrationMethod::MinMaxAsym,
                                                           calibration, evaluation, declared, false);
      without += declared.seconds + r.plan_seconds + r.host_seconds;
      if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
      r = npu_eval::evaluate_method(model(), npu_quantizer::CalibrationMethod::MinMaxAsym, calibration, evaluation,
                                    all, true);
      if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
      with += r.plan_seconds + r.host_seconds;
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["with_tensors_s"] = with / n;
  state.counters["without_s"] = without / n;
  state.counters["ratio"] = with / without;
}
BENCHMARK(EvaluateWithTensorsBesideWithout)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The yardstick: the float model on ONNX Runtime with every node output exposed, one sample, all
// outputs held.
void FloatRunAllOutputs(benchmark::State& state) {
  const auto samples = npu_eval::generate_samples(model(), 1, 1);
  for (auto _ : state) {
    const npu_eval::FloatRunner runner(model(), true);
    const npu_onnx::ort::SessionValues outputs = runner.run_in_place(samples[0]);
    benchmark::DoNotOptimize(outputs.views.data());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(FloatRunAllOutputs)->Iterations(1)->Unit(benchmark::kMillisecond);

// npu_eval --tensors with one method over N evaluation samples (4 calibration samples).
void EvaluatePerTensor(benchmark::State& state) {
  const auto calibration = npu_eval::generate_samples(model(), 4, 0);
  const auto evaluation = npu_eval::generate_samples(model(), static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    const npu_eval::References refs = npu_eval::float_references(model(), evaluation, true);
    const npu_eval::MethodResult r = npu_eval::evaluate_method(model(), npu_quantizer::CalibrationMethod::MinMaxAsym,
                                                               calibration, evaluation, refs, true);
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    benchmark::DoNotOptimize(r.tensors.data());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(EvaluatePerTensor)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// One row per model: the demo model, then every block model.
void models_host_run(benchmark::State& state, const npu_eval::block_models::Entry* entry, std::size_t samples) {
  if (entry == nullptr) return HostRunBesideFloatRun(state);
  const npu_eval::FloatModel m = entry->load(bench_folds());
  const npu_ir::Graph graph = npu_eval::quantize(
      m, npu_eval::calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, entry->samples(m, entry->calibration, 0)));
  std::unique_ptr<npu_eval::FloatModel> qdq;
  if (entry->qdq) qdq = std::make_unique<npu_eval::FloatModel>(npu_eval::load_model(entry->qdq(), entry->shapes, bench_folds()));
  host_run_beside_float_run(state, m, graph, entry->samples(m, samples, 1), qdq.get());
}
void EveryModelsHostRun(benchmark::State& state, const npu_eval::block_models::Entry* entry) {
  models_host_run(state, entry, 16);
}

// Each operator's time, in the order the run computes them (NPU_EVAL_BENCH_KINDS=ops).
struct OperatorTimes final : npu_executor_common::calculate::graph::Observer {
  std::vector<std::pair<npu_ir::OperatorIndex, double>> order;
  std::map<npu_ir::OperatorIndex, std::size_t> at;
  bool timed() const override { return true; }
  bool reads_tensors() const override { return false; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph&, double seconds) override {
    const auto [it, added] = at.emplace(index, order.size());
    if (added) order.emplace_back(index, 0.0);
    order[it->second].second += seconds;
  }
};

// How a large convolution splits across workers: the planned host run of one sample with 1, 2 and
// 4 workers (the pool's tasks of each convolution's rows), host_ms per run and the speed-up over
// one worker measured in the same process (speedup). Each iteration runs a block on one worker and
// then a block on `workers`, so that both see the same load of the machine; the first runs of a
// block are not timed: after the other block the tensors' lines lie in the other cores' caches
// (the first one-worker run after four workers took 3.5 ms for 3.0 of the backbone, 290-330 for 265
// of the chain, on Zen 5; as long after a pause of 20 ms, and a loop of plain arithmetic there ran
// at its usual speed: not the clock). host_ms and one_worker_ms are the steady state a user's runs
// see, first_one_worker_ms the one-worker run right after the other block.
void HostRunWorkers(benchmark::State& state, const npu_eval::block_models::Entry* entry) {
  const npu_eval::FloatModel m = entry->load(bench_folds());
  const npu_ir::Graph graph = npu_eval::quantize(
      m, npu_eval::calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, entry->samples(m, entry->calibration, 0)));
  const std::vector<npu_eval::Sample> samples = entry->samples(m, 1, 1);
  const npu_eval::HostRunner host_runner(graph, m, npu_eval::HostRunner::Kept::outputs_and());
  const auto run = [&] {
    host_runner.run(samples[0], nullptr, [](const npu_ir::Graph& r) { benchmark::DoNotOptimize(&r); });
  };
  const std::size_t workers = static_cast<std::size_t>(state.range(0));
  // The chain settles within two runs of a block, the backbone within one.
  constexpr int kSettling = 2, kTimed = 3;
  double one = 0, many = 0, first_one = 0;
  const auto block = [&](std::size_t on, double& timed, double* first) {
    npu_utils::parallel::with_workers(on, [&] {
      for (int r = 0; r < kSettling + kTimed; ++r) {
        const double s = seconds_of(run);
        if (r == 0 && first != nullptr) *first += s;
        if (r >= kSettling) timed += s;
      }
    });
  };
  for (auto _ : state) {
    block(1, one, &first_one);
    block(workers, many, nullptr);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["host_ms"] = 1e3 * many / (n * kTimed);
  state.counters["one_worker_ms"] = 1e3 * one / (n * kTimed);
  state.counters["first_one_worker_ms"] = 1e3 * first_one / n;
  state.counters["speedup"] = one / many;
  // NPU_EVAL_BENCH_KINDS=ops: each operator's time on one worker and on `workers`, in blocks as
  // above (their first runs untimed), in the run's order: what keeps the run from scaling. Rounds
  // of about a second in all, at least 4.
  if (const char* kinds = std::getenv("NPU_EVAL_BENCH_KINDS"); kinds != nullptr && std::string(kinds) == "ops") {
    OperatorTimes on_one, on_many;
    const int rounds = static_cast<int>(std::clamp(n * kTimed / std::max(one, 1e-9), 4.0, 200.0));
    const int kRuns = rounds * kTimed;
    const auto observed = [&](std::size_t on, OperatorTimes& times) {
      npu_utils::parallel::with_workers(on, [&] {
        for (int r = 0; r < kSettling + kTimed; ++r)
          host_runner.run(samples[0], r >= kSettling ? &times : nullptr, [](const npu_ir::Graph&) {});
      });
    };
    for (int r = 0; r < rounds; ++r) {
      observed(1, on_one);
      observed(workers, on_many);
    }
    for (const auto& [index, seconds] : on_one.order) {
      const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
      const double at_many = on_many.order[on_many.at.at(index)].second;
      std::fprintf(stderr, "%s/%zu #%-4zu %-24s %10.1f us on 1, %10.1f us on %zu (%.2fx)\n", entry->name, workers,
                   index.index(), npu_ir::kOperatorKindNames[kind].data(), 1e6 * seconds / kRuns,
                   1e6 * at_many / kRuns, workers, seconds / at_many);
    }
  }
}

// The host run with the kept set of NPU_EVAL_BENCH_KEEP beside the one without, one worker, a
// sample of each in turn, the same ranges for both: what the set costs per sample, and the kept
// run's OnnxRuntime operators and their time (a group's call given to its first member).
void KeptSetBesideBaseline(benchmark::State& state) {
  const char* keep = std::getenv("NPU_EVAL_BENCH_KEEP");
  if (keep == nullptr) return state.SkipWithError("NPU_EVAL_BENCH_KEEP names no kept set");
  // The allocator as npu_eval sets it, whose search times the kept sets so.
  npu_eval::configure_allocator();
  std::vector<std::string> entries;
  for (std::string rest = keep; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    entries.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  npu_eval::FloatModel kept_model = model();
  kept_model.keep_float = npu_ir::checked_keep_float(kept_model.proto, entries, "NPU_EVAL_BENCH_KEEP");
  const npu_quantizer::GivenRanges ranges = npu_eval::calibrate(
      model(), npu_quantizer::CalibrationMethod::MinMaxAsym, npu_eval::generate_samples(model(), 8, 0));
  const npu_ir::Graph base_graph = npu_eval::quantize(model(), ranges);
  const npu_ir::Graph kept_graph = npu_eval::quantize(kept_model, ranges);
  const auto samples = npu_eval::generate_samples(model(), 16, 1);
  const npu_eval::HostRunner base(base_graph, model(), npu_eval::HostRunner::Kept::outputs_and());
  const npu_eval::HostRunner kept(kept_graph, kept_model, npu_eval::HostRunner::Kept::outputs_and());
  const auto run = [](const npu_eval::HostRunner& r, const npu_eval::Sample& sample) {
    r.run(sample, nullptr, [](const npu_ir::Graph& g) { benchmark::DoNotOptimize(&g); });
  };
  double base_s = 0, kept_s = 0;
  std::size_t s = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (const npu_eval::Sample& sample : samples) run(base, sample), run(kept, sample);
    for (auto _ : state) {
      const npu_eval::Sample& sample = samples[s % samples.size()];
      // Alternating which goes first, so that neither always follows the other's data.
      if (s++ % 2 == 0) {
        base_s += seconds_of([&] { run(base, sample); });
        kept_s += seconds_of([&] { run(kept, sample); });
      } else {
        kept_s += seconds_of([&] { run(kept, sample); });
        base_s += seconds_of([&] { run(base, sample); });
      }
    }
  });
  npu_eval::KindTimes times, base_times;
  npu_utils::parallel::with_workers(1, [&] {
    for (const npu_eval::Sample& sample : samples) {
      kept.run(sample, &times, [](const npu_ir::Graph&) {});
      base.run(sample, &base_times, [](const npu_ir::Graph&) {});
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["base_ms"] = 1e3 * base_s / n;
  state.counters["kept_ms"] = 1e3 * kept_s / n;
  state.counters["added_pct"] = 100.0 * (kept_s - base_s) / base_s;
  for (const npu_eval::KindTime& k : times.table(samples.size())) {
    if (k.kind != "OnnxRuntime") continue;
    state.counters["onnxruntime_ops"] = static_cast<double>(k.operators);
    state.counters["onnxruntime_ms"] = 1e3 * k.seconds / static_cast<double>(samples.size());
  }
  // NPU_EVAL_BENCH_KINDS=1: each kind's time per run of both, on standard error; =ops each
  // operator's of the kept run, in its order.
  const char* kinds = std::getenv("NPU_EVAL_BENCH_KINDS");
  if (kinds != nullptr && std::string(kinds) == "ops") {
    OperatorTimes each;
    npu_utils::parallel::with_workers(1, [&] {
      for (const npu_eval::Sample& sample : samples) kept.run(sample, &each, [](const npu_ir::Graph&) {});
    });
    for (const auto& [index, seconds] : each.order) {
      const npu_ir::Operator& op = kept_graph.operator_at(index);
      std::fprintf(stderr, "#%-4zu %-24s %-40s %10.2f us/run\n", index.index(),
                   npu_ir::kOperatorKindNames[static_cast<std::size_t>(op.option.kind())].data(), op.name.c_str(),
                   1e6 * seconds / static_cast<double>(samples.size()));
    }
  } else if (kinds != nullptr) {
    for (const auto& [side, table] : {std::pair{"kept", &times}, std::pair{"base", &base_times}}) {
      for (const npu_eval::KindTime& k : table->table(samples.size()))
        std::fprintf(stderr, "%s %-24s %3zu ops %8.2f us/run\n", side, k.kind.c_str(), k.operators,
                     1e6 * k.seconds / static_cast<double>(samples.size()));
    }
  }
}
BENCHMARK(KeptSetBesideBaseline)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// The planned host run alone, one worker: the loop to profile (perf record) when a row above is slow.
void PlannedHostRun(benchmark::State& state, const npu_eval::block_models::Entry* entry) {
  const npu_eval::FloatModel m = entry->load(bench_folds());
  const npu_ir::Graph graph = npu_eval::quantize(
      m, npu_eval::calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, entry->samples(m, entry->calibration, 0)));
  const std::vector<npu_eval::Sample> samples = entry->samples(m, 16, 1);
  const npu_eval::HostRunner host_runner(graph, m, npu_eval::HostRunner::Kept::outputs_and());
  std::size_t s = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      host_runner.run(samples[s++ % samples.size()], nullptr,
                      [](const npu_ir::Graph& run) { benchmark::DoNotOptimize(&run); });
    }
  });
  // NPU_EVAL_BENCH_KINDS=1 prints each kind's time per run on standard error, =ops each operator's.
  const char* kinds = std::getenv("NPU_EVAL_BENCH_KINDS");
  if (kinds != nullptr && std::string(kinds) == "ops") {
    OperatorTimes times;
    npu_utils::parallel::with_workers(1, [&] {
      for (int r = 0; r < 100; ++r)
        for (const npu_eval::Sample& sample : samples) host_runner.run(sample, &times, [](const npu_ir::Graph&) {});
    });
    for (const auto& [index, seconds] : times.order) {
      const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
      std::string io;
      for (auto t : graph.operator_at(index).option.inputs()) io += " " + t.to_string();
      io += " ->";
      for (auto t : graph.operator_at(index).option.outputs()) io += " " + t.to_string();
      std::fprintf(stderr, "#%-4zu %-24s %10.2f us/run %s %s\n", index.index(), npu_ir::kOperatorKindNames[kind].data(),
                   1e6 * seconds / (100.0 * samples.size()), graph.operator_at(index).name.c_str(), io.c_str());
    }
  } else if (kinds != nullptr) {
    npu_eval::KindTimes times;
    npu_utils::parallel::with_workers(1, [&] {
      for (int r = 0; r < 100; ++r)
        for (const npu_eval::Sample& sample : samples) host_runner.run(sample, &times, [](const npu_ir::Graph&) {});
    });
    for (const npu_eval::KindTime& k : times.table(100 * samples.size()))
      std::fprintf(stderr, "%-24s %3zu ops %8.2f us/run\n", k.kind.c_str(), k.operators, 1e6 * k.seconds / (100.0 * samples.size()));
  }
}

// The planned host run after each of: nothing (back to back), ONNX Runtime's float run of the same
// sample (as EveryModelsHostRun interleaves them), or a write over 2 MiB of other data (the host
// run's data evicted from the private caches, its code left): host_ms is the host run alone. Where
// the ONNX Runtime row is slower than the hot one, the data row tells whether data or code pays.
void HostRunAfter(benchmark::State& state, const npu_eval::block_models::Entry* entry, int after) {
  const npu_eval::FloatModel m = entry->load(bench_folds());
  const npu_ir::Graph graph = npu_eval::quantize(
      m, npu_eval::calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, entry->samples(m, entry->calibration, 0)));
  const std::vector<npu_eval::Sample> samples = entry->samples(m, 16, 1);
  const npu_eval::FloatRunner runner(m, false);
  const npu_eval::HostRunner host_runner(graph, m, npu_eval::HostRunner::Kept::outputs_and());
  std::vector<std::uint8_t> other(2u << 20);
  double host = 0;
  std::size_t s = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      const npu_eval::Sample& sample = samples[s++ % samples.size()];
      if (after == 1) benchmark::DoNotOptimize(runner.run_in_place(sample));
      if (after == 2) {
        for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<std::uint8_t>(other[i] + 1);
        benchmark::ClobberMemory();
      }
      host += seconds_of([&] {
        host_runner.run(sample, nullptr, [](const npu_ir::Graph& run) { benchmark::DoNotOptimize(&run); });
      });
    }
  });
  state.counters["host_ms"] = 1e3 * host / static_cast<double>(state.iterations());
  // NPU_EVAL_BENCH_KINDS=ops: each operator's time per run on standard error, after the same step.
  if (const char* kinds = std::getenv("NPU_EVAL_BENCH_KINDS"); kinds != nullptr && std::string(kinds) == "ops") {
    OperatorTimes times;
    npu_utils::parallel::with_workers(1, [&] {
      for (int r = 0; r < 2000; ++r) {
        const npu_eval::Sample& sample = samples[r % samples.size()];
        if (after == 1) benchmark::DoNotOptimize(runner.run_in_place(sample));
        if (after == 2)
          for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<std::uint8_t>(other[i] + 1);
        host_runner.run(sample, &times, [](const npu_ir::Graph&) {});
      }
    });
    for (const auto& [index, seconds] : times.order) {
      const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
      const char* const step = after == 0 ? "hot" : after == 1 ? "onnxruntime" : "data";
      std::fprintf(stderr, "%s/%s #%-4zu %-24s %10.2f us/run\n", entry->name, step, index.index(),
                   npu_ir::kOperatorKindNames[kind].data(), 1e6 * seconds / 2000.0);
    }
  }
}

// Folding alone, then the main job's road with it: the fold's share of the whole, per model.
void FoldBesideMainJob(benchmark::State& state, const npu_eval::block_models::Entry* entry) {
  std::vector<std::uint8_t> bytes;
  if (entry == nullptr) {
    std::ifstream in(NPU_DEMO_MODEL, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    bytes = entry->build();
  }
  const auto samples = [&](const npu_eval::FloatModel& m) {
    return entry ? entry->samples(m, entry->calibration, 0) : npu_eval::generate_samples(m, 8, 0);
  };
  double fold_s = 0, job_s = 0;
  npu_onnx::ort::api();  // loading ONNX Runtime is paid once per process, by whichever step needs it first
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(npu_onnx::fold_onnx_constants(npu_onnx::ModelProto::decode(bytes)));
    const auto folded = Clock::now();
    const npu_eval::FloatModel m = npu_eval::load_model(bytes, {}, true);
    for (auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::PercentileSym}) {
      benchmark::DoNotOptimize(npu_eval::quantize(m, npu_eval::calibrate(m, method, samples(m))));
    }
    fold_s += std::chrono::duration<double>(folded - start).count();
    job_s += std::chrono::duration<double>(Clock::now() - folded).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fold_ms"] = 1e3 * fold_s / n;
  state.counters["job_ms"] = 1e3 * job_s / n;
  state.counters["fold_pct"] = 100.0 * fold_s / job_s;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("FoldBesideMainJob/demo", FoldBesideMainJob, nullptr)
      ->MinTime(3.0)
      ->Unit(benchmark::kMillisecond);
  for (const npu_eval::block_models::Entry& e : npu_eval::block_models::entries()) {
    benchmark::RegisterBenchmark(("FoldBesideMainJob/" + std::string(e.name)).c_str(), FoldBesideMainJob, &e)
        ->Unit(benchmark::kMillisecond);
  }
  // Each row names the vector level it ran at: a figure without its instruction set says little.
  const std::string level = "/" + std::string(npu_utils::cpu_level_name(npu_utils::cpu_level()));
  benchmark::RegisterBenchmark(("EveryModelsHostRun/demo" + level).c_str(), EveryModelsHostRun, nullptr)
      ->MinTime(2.0)
      ->Unit(benchmark::kMillisecond);
  for (const npu_eval::block_models::Entry& e : npu_eval::block_models::entries()) {
    benchmark::RegisterBenchmark(("EveryModelsHostRun/" + std::string(e.name) + level).c_str(), EveryModelsHostRun, &e)
        ->MinTime(1.0)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("PlannedHostRun/" + std::string(e.name)).c_str(), PlannedHostRun, &e)
        ->Unit(benchmark::kMicrosecond);
    for (const auto& [after, name] : {std::pair{0, "hot"}, std::pair{1, "onnxruntime"}, std::pair{2, "data"}}) {
      const std::string row = "HostRunAfter/" + std::string(e.name) + "/" + name;
      benchmark::RegisterBenchmark(row.c_str(), HostRunAfter, &e, after)->Unit(benchmark::kMicrosecond);
    }
  }
  // The large chain too, beside ONNX Runtime's run of its QDQ form, on two samples (12 MB each;
  // a run takes a fraction of a second each way, the calibration some seconds).
  static const npu_eval::block_models::Entry chain = [] {
    npu_eval::block_models::Entry e = npu_eval::block_models::entry("conv_chain_1024");
    e.qdq = [] { return npu_eval::block_models::qdq_form("conv_chain_1024"); };
    return e;
  }();
  benchmark::RegisterBenchmark(("EveryModelsHostRun/conv_chain_1024" + level).c_str(),
                               [](benchmark::State& state) { models_host_run(state, &chain, 2); })
      ->Iterations(6)
      ->Unit(benchmark::kMillisecond);
  for (const npu_eval::block_models::Entry* e : {&chain, &npu_eval::block_models::entry("inverted_residual_backbone")}) {
    benchmark::RegisterBenchmark(("HostRunWorkers/" + std::string(e->name)).c_str(), HostRunWorkers, e)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->MinTime(4.0)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// The levels below the machine's that a run of EveryModelsHostRun runs itself again for: from avx2
// up, or those NPU_EVAL_BENCH_LEVELS lists; none where NPU_CPU_LEVEL already names one.
std::vector<npu_utils::CpuLevel> lower_levels() {
  std::vector<npu_utils::CpuLevel> out;
  if (std::getenv(npu_utils::kCpuLevelVariable)) return out;
  const npu_utils::CpuLevel machine = npu_utils::machine_cpu_level();
  std::vector<npu_utils::CpuLevel> listed = {npu_utils::CpuLevel::Avx2};
  if (const char* list = std::getenv("NPU_EVAL_BENCH_LEVELS")) {
    listed.clear();
    std::string text = list;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find(',', at), text.size());
      if (auto level = npu_utils::parse_cpu_level(text.substr(at, end - at))) listed.push_back(*level);
      at = end + 1;
    }
  }
  for (npu_utils::CpuLevel level : listed)
    if (level < machine) out.push_back(level);
  return out;
}

// This program once more with the same arguments, capped at `level`; its rows print as they come.
void run_at_level(const std::vector<std::string>& args, npu_utils::CpuLevel level) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    setenv(npu_utils::kCpuLevelVariable, std::string(npu_utils::cpu_level_name(level)).c_str(), 1);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as given: Initialize takes its own out of argv.
  const std::vector<std::string> args(argv, argv + argc);
  if (const char* cpuid = std::getenv("NPU_EVAL_BENCH_CPUID")) {
    const char* level = std::getenv(npu_utils::kCpuLevelVariable);
    if (std::string(cpuid) != "avx2") {
      std::fprintf(stderr, "NPU_EVAL_BENCH_CPUID=%s: the one value it takes is avx2\n", cpuid);
      return 2;
    }
    // Our own level was read from the real CPUID before main: it is capped by hand.
    if (level == nullptr || !(std::string(level) == "avx2" || std::string(level) == "portable")) {
      std::fprintf(stderr, "NPU_EVAL_BENCH_CPUID=avx2 needs NPU_CPU_LEVEL=avx2 (or portable) beside it, so that our "
                           "run takes no AVX-512 either\n");
      return 2;
    }
    if (const std::string why = npu_tools::answer_cpuid_as_avx2_machine(); !why.empty()) {
      std::fprintf(stderr, "NPU_EVAL_BENCH_CPUID=avx2: %s\n", why.c_str());
      return 2;
    }
  }
  bool every_model = false;
  for (int i = 1; i < argc; ++i) every_model = every_model || args[i].find("EveryModelsHostRun") != std::string::npos;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (every_model)
    for (npu_utils::CpuLevel level : lower_levels()) run_at_level(args, level);
  return 0;
}
