// The cost of folding constant subgraphs before the import, on the demo model: the whole fold and
// its parts (one shape inference, one sub-model session on ONNX Runtime).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"

namespace {

using namespace npu_onnx;

const Bytes& demo() {
  static const Bytes bytes = [] {
    std::ifstream in(NPU_DEMO_MODEL, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void BM_FoldDemo(benchmark::State& state) {
  ort::api();  // loading the library is paid once per process, by whichever step comes first
  for (auto _ : state) benchmark::DoNotOptimize(fold_onnx_constants(demo()));
}
BENCHMARK(BM_FoldDemo)->Unit(benchmark::kMillisecond);

void BM_DecodeDemo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModelProto::decode(demo()));
}
BENCHMARK(BM_DecodeDemo)->Unit(benchmark::kMillisecond);

void BM_InferDemo(benchmark::State& state) {
  const ModelProto m = ModelProto::decode(demo());
  for (auto _ : state) benchmark::DoNotOptimize(infer_onnx_shapes(m, false, 0, true));
}
BENCHMARK(BM_InferDemo)->Unit(benchmark::kMillisecond);

void BM_LoadOnnxRuntime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&ort::api());
}
BENCHMARK(BM_LoadOnnxRuntime)->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
