// Import cost (decode + shape inference + conversion) against libonnx's parse plus shape inference
// of the same model: a generated 10 MB, 700-node model, and the demo model.
#include <benchmark/benchmark.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "npu_ir/onnx_import.h"

namespace {

std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The generated 700-node model (or the one NPU_BENCH_MODEL names).
const std::vector<std::uint8_t>& model_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    const char* path = std::getenv("NPU_BENCH_MODEL");
    return read_bytes(path ? path : NPU_BENCH_MODEL_PATH);
  }();
  return bytes;
}

// The demo model: few weights, most of its nodes run on ONNX Runtime. Empty when not installed.
const std::vector<std::uint8_t>& demo_model_bytes() {
  static const std::vector<std::uint8_t> bytes = read_bytes(NPU_DEMO_MODEL_PATH);
  return bytes;
}

// libonnx's own parse plus shape inference, the baseline; false when the bytes do not parse.
bool libonnx_parse_and_infer(const std::vector<std::uint8_t>& bytes) {
  onnx::ModelProto m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  onnx::ShapeInferenceOptions options{false, 0, true};
  onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(), options, nullptr);
  benchmark::DoNotOptimize(m);
  return true;
}

void import_once(const std::vector<std::uint8_t>& bytes) {
  npu_ir::OnnxImport result = npu_ir::import_onnx_model(bytes);
  benchmark::DoNotOptimize(result);
}

void BM_LibOnnxParseAndInfer(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    if (!libonnx_parse_and_infer(bytes)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibOnnxParseAndInfer)->Unit(benchmark::kMillisecond);

void BM_ImportOnnxModel(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) import_once(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ImportOnnxModel)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.empty() ? 0.0 : v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Both in every iteration, in alternating order, so that the two figures share the machine's
// conditions (on a shared machine either one alone drifts by tens of percent between runs).
// Counters: the median milliseconds of each, and the median of the per-iteration ratios, which a
// stall of the machine during a few iterations does not move.
void import_over_libonnx(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  using Clock = std::chrono::steady_clock;
  if (bytes.empty()) {
    state.SkipWithError("model not installed");
    return;
  }
  std::vector<double> lib, ours, ratios;
  bool lib_first = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (lib_first) {
      if (!libonnx_parse_and_infer(bytes)) state.SkipWithError("parse failed");
    } else {
      import_once(bytes);
    }
    auto t1 = Clock::now();
    if (lib_first) {
      import_once(bytes);
    } else if (!libonnx_parse_and_infer(bytes)) {
      state.SkipWithError("parse failed");
    }
    auto t2 = Clock::now();
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    lib.push_back(lib_first ? first : second);
    ours.push_back(lib_first ? second : first);
    ratios.push_back(ours.back() / lib.back());
    lib_first = !lib_first;
    state.SetIterationTime(first + second);
  }
  state.counters["libonnx_ms"] = 1e3 * median(lib);
  state.counters["import_ms"] = 1e3 * median(ours);
  state.counters["ratio"] = median(ratios);
}

void BM_ImportOverLibOnnx(benchmark::State& state) { import_over_libonnx(state, model_bytes()); }
BENCHMARK(BM_ImportOverLibOnnx)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DemoImportOverLibOnnx(benchmark::State& state) { import_over_libonnx(state, demo_model_bytes()); }
BENCHMARK(BM_DemoImportOverLibOnnx)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
