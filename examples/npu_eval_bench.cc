// Peak memory of npu_eval's per-tensor comparison against one float run of the model with all its
// outputs kept. Run by hand, one benchmark per process (peak RSS is the process's):
//   npu_eval_bench --benchmark_filter=FloatRunAllOutputs
//   npu_eval_bench --benchmark_filter='EvaluatePerTensor/4$'   (and /16, /64)
// NPU_EVAL_BENCH_MODEL names the model (default the demo model).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "npu_eval.h"

namespace {

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

const npu_eval::FloatModel& model() {
  static const npu_eval::FloatModel m = [] {
    const char* path = std::getenv("NPU_EVAL_BENCH_MODEL");
    std::ifstream in(path ? path : NPU_DEMO_MODEL, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return npu_eval::load_model(bytes);
  }();
  return m;
}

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

}  // namespace

BENCHMARK_MAIN();
