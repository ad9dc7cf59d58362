// Calibration cost on the demo model against ONNX Runtime alone, peak memory over many samples,
// the entropy and error searches over a full histogram by number of workers, and the range
// searches of the whole demo model. Run by hand, not a test.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <thread>

#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/histogram.h"
#include "npu_utils/parallel.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace npu_quantizer;

std::vector<std::uint8_t> demo_model() {
  std::ifstream in(NPU_DEMO_MODEL, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The demo model describes no intermediate values; shape inference fills them in.
  return npu_onnx::infer_onnx_shapes(npu_onnx::ModelProto::decode(bytes), false, 0, true).encode_to_vec();
}

std::vector<Buffer> sample(const OnnxRuntimeExecutor& ex, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<Buffer> inputs;
  for (const auto& shape : ex.input_shapes()) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    inputs.push_back(Buffer::from_slice(std::span<const float>(v)));
  }
  return inputs;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// Which of the model's outputs are float tensors, in output order.
std::vector<bool> float_outputs(const npu_onnx::ModelProto& model) {
  std::vector<bool> is_float;
  for (const auto& out : model.graph->output) {
    const auto* t = std::get_if<npu_onnx::Tensor>(&*out.type->value);
    is_float.push_back(t != nullptr && t->elem_type == 1);
  }
  return is_float;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Collecting calibration data (the whole data set at once, as collect_data hands it over) against
// ONNX Runtime alone running the same model (every node output exposed) over the same inputs, one
// sample after another as a user would, its outputs left where it put them. ONNX Runtime alone is
// timed under its default threading, the yielding one and one thread per run (the calibrator's
// session), and the fastest of the three in each round is the baseline, so that a setting that
// helps the calibrator cannot flatter it ("ratio_multi_threaded" compares with the faster of the
// first two only, the threadings ONNX Runtime users get without setting a thread count). After one untimed warm-up round, each round times the
// halves over all samples, in alternating order from round to round, so a change of machine load
// falls on both alike; the medians over the rounds are reported with the median of the per-round
// ratios and the share of rounds each threading won. The halves alternate by whole rounds rather
// than by sample: each runs its own ONNX Runtime session, whose threads may spin for a while after
// a run and would otherwise always compete with the other half. "ratio_to_written_in_place"
// compares with one more way, not in the baseline: the one-thread session writing its outputs into
// memory allocated once, as the calibrator's runs do.
void BM_CollectVersusOnnxRuntime(benchmark::State& state) {
  const auto bytes = demo_model();
  auto exposed = npu_onnx::ModelProto::decode(bytes);
  exposed.expose_node_outputs();
  const std::array<OnnxRuntimeExecutor, 3> alone = {OnnxRuntimeExecutor::create(exposed),
                                                    OnnxRuntimeExecutor::create(exposed, Threading::Yielding),
                                                    OnnxRuntimeExecutor::create(exposed, Threading::Single)};
  std::vector<std::vector<Buffer>> samples;
  for (int s = 0; s < 16; ++s) samples.push_back(sample(alone[0], s));
  constexpr int kRounds = 9;
  std::vector<double> ort_ms, collect_ms, ratios, multi_threaded_ratios, in_place_ratios;
  std::array<int, 3> won{};
  std::optional<OutputBuffers> written = alone[2].allocate_outputs();
  limit_binning_vectors(BinningVectors(state.range(1)));
  for (auto _ : state) {
    for (int round = 0; round <= kRounds; ++round) {
      Calibrator c(bytes, CalibrationMethod(state.range(0)));
      auto time_ort = [&](const OnnxRuntimeExecutor& ex) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& in : samples) benchmark::DoNotOptimize(ex.run_in_place(in));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      };
      auto time_collect = [&] {
        auto t0 = std::chrono::steady_clock::now();
        std::size_t next = 0;
        c.collect_all([&]() -> std::optional<std::vector<Buffer>> {
          if (next == samples.size()) return std::nullopt;
          return samples[next++];
        });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      };
      auto time_ort_into = [&] {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& in : samples) alone[2].run_into(in, *written);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      };
      std::array<double, 3> alone_s{};
      double collect_s = 0, into_s = 0;
      if (round % 2 == 0) {
        for (std::size_t t = 0; t < alone.size(); ++t) alone_s[t] = time_ort(alone[t]);
        into_s = time_ort_into();
        collect_s = time_collect();
      } else {
        collect_s = time_collect();
        into_s = time_ort_into();
        for (std::size_t t = alone.size(); t-- > 0;) alone_s[t] = time_ort(alone[t]);
      }
      if (round == 0) continue;  // warm-up
      const std::size_t best = std::size_t(std::min_element(alone_s.begin(), alone_s.end()) - alone_s.begin());
      ++won[best];
      ort_ms.push_back(1e3 * alone_s[best]);
      collect_ms.push_back(1e3 * collect_s);
      ratios.push_back(collect_s / alone_s[best]);
      multi_threaded_ratios.push_back(collect_s / std::min(alone_s[0], alone_s[1]));
      in_place_ratios.push_back(collect_s / into_s);
    }
  }
  state.counters["onnxruntime_ms"] = median(ort_ms);
  state.counters["collect_ms"] = median(collect_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_multi_threaded"] = median(multi_threaded_ratios);
  state.counters["ratio_to_written_in_place"] = median(in_place_ratios);
  state.counters["default_won"] = double(won[0]) / kRounds;
  state.counters["single_won"] = double(won[2]) / kRounds;
  limit_binning_vectors(BinningVectors::Widest);
}
// The first argument is the method: the four ways of collecting (min-max by value or magnitude,
// histograms by value or magnitude); the other histogram methods collect as entropy does. The
// second is the vectors the binning and ranging may use: 0 the widest the machine has, 2 none (the
// plain division per value and the 16-byte lane scan of the earlier collection).
BENCHMARK(BM_CollectVersusOnnxRuntime)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 2}})->Unit(benchmark::kMillisecond)->Iterations(1);

// Where a sample's time goes, in CPU time: ONNX Runtime's run of the exposed model in the
// calibrator's session (one thread per run; by the process's CPU clock) and the collection of every float output into per-tensor
// calibrators of the method on one thread, right after the run as the pipeline does. The first
// argument is the method, the second the vectors the binning may use (0 the widest, 1 AVX2, 2
// none: the plain division per value). Counters per sample: CPU ms of each (medians over 16
// samples after a first one that builds the histograms), float values and the share of exact
// zeros among them.
void BM_DemoCpuPerSample(benchmark::State& state) {
  auto exposed = npu_onnx::ModelProto::decode(demo_model());
  exposed.expose_node_outputs();
  const std::vector<bool> is_float = float_outputs(exposed);
  const auto ex = OnnxRuntimeExecutor::create(exposed, Threading::Single);
  limit_binning_vectors(BinningVectors(state.range(1)));
  const CalibratorKind kind = calibrator_kind_of(CalibrationMethod(state.range(0)), 99.99);
  std::vector<std::unique_ptr<TensorCalibrator>> calibrators;
  for (std::size_t i = 0; i < is_float.size(); ++i) calibrators.push_back(new_tensor_calibrator(kind));
  auto process_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  };
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  };
  std::vector<double> ort_ms, bin_ms;
  double values = 0, zeros = 0, first_ms = 0;
  int s = 0;
  for (auto _ : state) {
    const auto in = sample(ex, std::uint64_t(s++));
    const double t0 = process_cpu();
    const auto run = ex.run_in_place(in);
    const double t1 = process_cpu();
    double binning = 0;
    npu_utils::parallel::with_workers(1, [&] {
      const double b0 = thread_cpu();
      for (std::size_t i = 0; i < is_float.size(); ++i) {
        if (!is_float[i]) continue;
        const auto& bytes = run.views[i].bytes;
        calibrators[i]->collect(std::span<const float>(reinterpret_cast<const float*>(bytes.data()),
                                                       bytes.size() / sizeof(float)));
      }
      binning = thread_cpu() - b0;
    });
    if (s == 1) {
      first_ms = 1e3 * binning;
      for (std::size_t i = 0; i < is_float.size(); ++i) {
        if (!is_float[i]) continue;
        const auto& bytes = run.views[i].bytes;
        const auto* f = reinterpret_cast<const float*>(bytes.data());
        values += double(bytes.size() / sizeof(float));
        zeros += double(std::count(f, f + bytes.size() / sizeof(float), 0.0f));
      }
      continue;  // warm-up: the first batch of each tensor builds its histogram
    }
    ort_ms.push_back(1e3 * (t1 - t0));
    bin_ms.push_back(1e3 * binning);
  }
  state.counters["ort_cpu_ms"] = median(ort_ms);
  state.counters["collect_cpu_ms"] = median(bin_ms);
  state.counters["first_collect_cpu_ms"] = first_ms;
  state.counters["max_collect_cpu_ms"] = *std::max_element(bin_ms.begin(), bin_ms.end());
  state.counters["values"] = values;
  state.counters["zero_share"] = zeros / values;
  limit_binning_vectors(BinningVectors::Widest);
}
BENCHMARK(BM_DemoCpuPerSample)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(17);

// The binning alone, on one worker, over the float outputs of 16 samples of the demo model run once
// up front: each iteration feeds the next stored sample to per-tensor calibrators of the method
// (first argument) as collection does after the first sample (the histograms built from sample 0
// before timing), with the vectors of the second argument (0 the widest, 1 AVX2, 2 none). Steady
// enough to profile; the size counters describe the model's float tensors.
void BM_DemoBinning(benchmark::State& state) {
  auto exposed = npu_onnx::ModelProto::decode(demo_model());
  exposed.expose_node_outputs();
  const std::vector<bool> is_float = float_outputs(exposed);
  const auto ex = OnnxRuntimeExecutor::create(exposed, Threading::Single);
  std::vector<std::vector<std::vector<float>>> outputs;  // sample, float tensor, values
  for (int s = 0; s < 16; ++s) {
    const auto run = ex.run_in_place(sample(ex, std::uint64_t(s)));
    auto& tensors = outputs.emplace_back();
    for (std::size_t i = 0; i < is_float.size(); ++i) {
      if (!is_float[i]) continue;
      const auto& bytes = run.views[i].bytes;
      const auto* f = reinterpret_cast<const float*>(bytes.data());
      tensors.emplace_back(f, f + bytes.size() / sizeof(float));
    }
  }
  limit_binning_vectors(BinningVectors(state.range(1)));
  const CalibratorKind kind = calibrator_kind_of(CalibrationMethod(state.range(0)), 99.99);
  std::vector<std::unique_ptr<TensorCalibrator>> calibrators;
  auto feed = [&](std::size_t s) {
    for (std::size_t t = 0; t < outputs[s].size(); ++t) calibrators[t]->collect(std::span<const float>(outputs[s][t]));
  };
  for (std::size_t t = 0; t < outputs[0].size(); ++t) calibrators.push_back(new_tensor_calibrator(kind));
  npu_utils::parallel::with_workers(1, [&] {
    feed(0);
    std::size_t s = 1;
    for (auto _ : state) {
      feed(s);
      s = s + 1 == outputs.size() ? 1 : s + 1;
    }
  });
  limit_binning_vectors(BinningVectors::Widest);
  std::array<double, 4> by_size{};  // tensors of at most 512, 4096, 65536 values and more
  double values = 0;
  for (const auto& v : outputs[0]) {
    values += double(v.size());
    by_size[v.size() <= 512 ? 0 : v.size() <= 4096 ? 1 : v.size() <= 65536 ? 2 : 3] += 1;
  }
  state.counters["tensors"] = double(outputs[0].size());
  state.counters["values"] = values;
  state.counters["upto_512"] = by_size[0];
  state.counters["upto_4k"] = by_size[1];
  state.counters["upto_64k"] = by_size[2];
  state.counters["larger"] = by_size[3];
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(values));
}
BENCHMARK(BM_DemoBinning)->ArgsProduct({{0, 1, 2, 3}, {0, 2}})->Unit(benchmark::kMillisecond);

// ONNX Runtime alone under its default threading, the yielding one and one thread per run (the
// calibrator's session), in rounds of alternating order over the same samples, one after another:
// median ms of each and the medians of the ratios to the default.
void BM_OnnxRuntimeThreading(benchmark::State& state) {
  auto exposed = npu_onnx::ModelProto::decode(demo_model());
  exposed.expose_node_outputs();
  const std::array<OnnxRuntimeExecutor, 3> sessions = {OnnxRuntimeExecutor::create(exposed),
                                                       OnnxRuntimeExecutor::create(exposed, Threading::Yielding),
                                                       OnnxRuntimeExecutor::create(exposed, Threading::Single)};
  std::vector<std::vector<Buffer>> samples;
  for (int s = 0; s < 16; ++s) samples.push_back(sample(sessions[0], s));
  std::array<std::vector<double>, 3> ms, ratios;
  auto time = [&](const OnnxRuntimeExecutor& ex) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& in : samples) benchmark::DoNotOptimize(ex.run_in_place(in));
    return 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (int round = 0; round <= 9; ++round) {
      std::array<double, 3> t{};
      for (std::size_t i = 0; i < t.size(); ++i) {
        const std::size_t s = round % 2 == 0 ? i : t.size() - 1 - i;
        t[s] = time(sessions[s]);
      }
      if (round == 0) continue;  // warm-up
      for (std::size_t s = 0; s < t.size(); ++s) {
        ms[s].push_back(t[s]);
        ratios[s].push_back(t[s] / t[0]);
      }
    }
  }
  state.counters["default_ms"] = median(ms[0]);
  state.counters["yielding_ms"] = median(ms[1]);
  state.counters["single_ms"] = median(ms[2]);
  state.counters["yielding_ratio"] = median(ratios[1]);
  state.counters["single_ratio"] = median(ratios[2]);
}
BENCHMARK(BM_OnnxRuntimeThreading)->Unit(benchmark::kMillisecond)->Iterations(1);

// How far runs side by side scale on this machine: sixteen samples through the calibrator's kind of
// session (one thread per run), one after another and then k at a time (the argument) on k threads
// of one session, alternating by round; median ms of each and of the per-round speedup.
void BM_OnnxRuntimeSideBySide(benchmark::State& state) {
  auto exposed = npu_onnx::ModelProto::decode(demo_model());
  exposed.expose_node_outputs();
  std::vector<OnnxRuntimeExecutor> sessions;
  const std::size_t k = std::size_t(state.range(0));
  for (std::size_t t = 0; t < (state.range(1) ? k : 1); ++t) sessions.push_back(OnnxRuntimeExecutor::create(exposed, Threading::Single));
  std::vector<std::vector<Buffer>> samples;
  for (int s = 0; s < 16; ++s) samples.push_back(sample(sessions[0], s));
  auto time = [&](std::size_t threads) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const auto& ex = sessions[t % sessions.size()];
        for (std::size_t s = t; s < samples.size(); s += threads) benchmark::DoNotOptimize(ex.run_in_place(samples[s]));
      });
    }
    for (auto& th : pool) th.join();
    return 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> one, side, speedup;
  for (auto _ : state) {
    for (int round = 0; round <= 9; ++round) {
      double a = 0, b = 0;
      if (round % 2 == 0) {
        a = time(1);
        b = time(k);
      } else {
        b = time(k);
        a = time(1);
      }
      if (round == 0) continue;
      one.push_back(a);
      side.push_back(b);
      speedup.push_back(a / b);
    }
  }
  state.counters["one_after_another_ms"] = median(one);
  state.counters["side_by_side_ms"] = median(side);
  state.counters["speedup"] = median(speedup);
}
BENCHMARK(BM_OnnxRuntimeSideBySide)->ArgsProduct({{2, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

// What a calibrator's construction and a further session of the exposed model cost.
void BM_SessionCreation(benchmark::State& state) {
  const auto bytes = demo_model();
  auto exposed = npu_onnx::ModelProto::decode(bytes);
  exposed.expose_node_outputs();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      Calibrator c(bytes, CalibrationMethod::EntropyAsym);
      benchmark::DoNotOptimize(c);
    } else {
      benchmark::DoNotOptimize(OnnxRuntimeExecutor::create(exposed, Threading::Single));
    }
  }
}
BENCHMARK(BM_SessionCreation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The histogram path alone on one worker: a ReLU-like float batch (half zeros) of 1M values
// collected again and again into one calibrator (ranging, binning, merging), per method (first
// argument) and vectors the binning may use (second: 0 the widest, 1 AVX2, 2 none).
void BM_HistogramCollect(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(std::size_t{1} << 20);
  for (float& x : v) x = std::max(d(rng), 0.0f);
  auto calibrator = new_tensor_calibrator(calibrator_kind_of(CalibrationMethod(state.range(0)), 99.99));
  limit_binning_vectors(BinningVectors(state.range(1)));
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) calibrator->collect(std::span<const float>(v));
  });
  limit_binning_vectors(BinningVectors::Widest);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(v.size()));
}
BENCHMARK(BM_HistogramCollect)->ArgsProduct({{0, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Peak memory does not grow with the number of samples: the histograms stay bounded.
void BM_PeakRssBySamples(benchmark::State& state) {
  const auto bytes = demo_model();
  for (auto _ : state) {
    Calibrator c(bytes, CalibrationMethod::EntropyAsym);
    const auto ex = OnnxRuntimeExecutor::create(npu_onnx::ModelProto::decode(bytes));
    // Through collect_all, which holds a few samples more than the cores at a time.
    auto collect_samples = [&](int begin, int end) {
      c.collect_all([&, s = begin]() mutable -> std::optional<std::vector<Buffer>> {
        if (s == end) return std::nullopt;
        return sample(ex, std::uint64_t(s++));
      });
    };
    collect_samples(0, 10);
    state.counters["peak_rss_10_MiB"] = peak_rss_mib();
    // Where it levels off: the samples held at once fill ONNX Runtime's memory pool over the
    // first hundred or so.
    collect_samples(10, 100);
    state.counters["peak_rss_100_MiB"] = peak_rss_mib();
    collect_samples(100, int(state.range(0)));
    state.counters["peak_rss_all_MiB"] = peak_rss_mib();
    state.counters["growth"] = state.counters["peak_rss_all_MiB"] / state.counters["peak_rss_10_MiB"] - 1.0;
  }
}
BENCHMARK(BM_PeakRssBySamples)->Arg(1000)->Arg(3000)->Unit(benchmark::kSecond)->Iterations(1);

// A two-sided histogram of a bell curve, downsampled to at most `bins` bins (4096: a full one).
Histogram full_histogram(std::uint64_t bins) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> d(0.3, 1.0);
  std::vector<double> v(200000);
  for (double& x : v) x = d(rng);
  auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  Histogram h = Histogram::create(2048, v, *mn, *mx);
  for (int i = 0; i < 4; ++i) {
    for (double& x : v) x = d(rng) * 1.9;
    auto [a, b] = std::minmax_element(v.begin(), v.end());
    h.merge(v, *a, *b);
  }
  h.downsample(bins);
  return h;
}

// The asymmetric entropy search by number of workers (first argument) over a histogram of at most
// the second argument's bins.
void BM_EntropySearch(benchmark::State& state) {
  const Histogram h = full_histogram(std::uint64_t(state.range(1)));
  state.counters["bins"] = double(h.neg_hist.size() + h.pos_hist.size());
  for (auto _ : state) {
    npu_utils::parallel::with_workers(std::size_t(state.range(0)),
                                      [&] { benchmark::DoNotOptimize(h.entropy_range(false)); });
  }
}
BENCHMARK(BM_EntropySearch)
    ->Args({1, 2048})->Args({1, 4096})->Args({2, 4096})->Args({4, 4096})->Args({8, 4096})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// The asymmetric error search (mean squared error weights) likewise.
void BM_ErrorSearch(benchmark::State& state) {
  const Histogram h = full_histogram(std::uint64_t(state.range(1)));
  state.counters["bins"] = double(h.neg_hist.size() + h.pos_hist.size());
  for (auto _ : state) {
    npu_utils::parallel::with_workers(std::size_t(state.range(0)),
                                      [&] { benchmark::DoNotOptimize(h.error_search_range(false, 1.0)); });
  }
}
BENCHMARK(BM_ErrorSearch)
    ->Args({1, 2048})->Args({1, 4096})->Args({2, 4096})->Args({4, 4096})->Args({8, 4096})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// The range searches of every tensor of the demo model after two samples, as a user calibrating
// it waits for them, per method (the argument is the method's value), on the pool's workers.
void BM_DemoComputeRange(benchmark::State& state) {
  const auto bytes = demo_model();
  Calibrator c(bytes, CalibrationMethod(state.range(0)));
  const auto ex = OnnxRuntimeExecutor::create(npu_onnx::ModelProto::decode(bytes));
  for (int s = 0; s < 2; ++s) c.collect(sample(ex, s));
  for (auto _ : state) benchmark::DoNotOptimize(c.compute_range());
  state.counters["tensors"] = double(c.calibrator_count());
}
BENCHMARK(BM_DemoComputeRange)
    ->Arg(int(CalibrationMethod::EntropyAsym))->Arg(int(CalibrationMethod::MseAsym))
    ->Arg(int(CalibrationMethod::SqnrAsym))->Arg(int(CalibrationMethod::EntropySym))
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
