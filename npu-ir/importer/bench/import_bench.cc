// Import cost (decode + shape inference + conversion) against libonnx's parse plus shape inference
// of the same 10 MB, 700-node model.
#include <benchmark/benchmark.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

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

void BM_LibOnnxParseAndInfer(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    onnx::ModelProto m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) state.SkipWithError("parse failed");
    onnx::ShapeInferenceOptions options{false, 0, true};
    onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(), options, nullptr);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibOnnxParseAndInfer)->Unit(benchmark::kMillisecond);

void BM_ImportOnnxModel(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    npu_ir::OnnxImport result = npu_ir::import_onnx_model(bytes);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ImportOnnxModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
