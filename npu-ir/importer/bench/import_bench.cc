// Import cost (decode + shape inference + conversion) against libonnx's parse plus shape inference
// of the same 10 MB, 700-node model.
#include <benchmark/benchmark.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "npu_ir/onnx_import.h"

namespace {

const std::vector<std::uint8_t>& model_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    const char* path = std::getenv("NPU_BENCH_MODEL");
    std::ifstream in(path ? path : NPU_BENCH_MODEL_PATH, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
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

// Both in every iteration, in alternating order, so that the two figures share the machine's
// conditions (on a shared machine either one alone drifts by tens of percent between runs).
// Counters: the mean milliseconds of each and their ratio.
void BM_ImportOverLibOnnx(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& bytes = model_bytes();
  double lib = 0, ours = 0;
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
    lib += lib_first ? first : second;
    ours += lib_first ? second : first;
    lib_first = !lib_first;
    state.SetIterationTime(first + second);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["libonnx_ms"] = 1e3 * lib / n;
  state.counters["import_ms"] = 1e3 * ours / n;
  state.counters["ratio"] = lib > 0 ? ours / lib : 0;
}
BENCHMARK(BM_ImportOverLibOnnx)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
