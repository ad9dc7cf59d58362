// Costs of the ONNX road against libonnx's own: decode, encode, and shape inference through the bridge.
#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "npu_onnx/shape_inference.h"

namespace {

using namespace npu_onnx;

// A chain of `pairs` MatMul + Add nodes over n x n float weights held as raw data (or as packed
// `float_data`): with the defaults about 10 MB and 700 nodes, the size of a small vision model.
Bytes chain_model(bool packed_floats = false, int pairs = 350, int n = 85) {
  auto info = [](std::string name, std::vector<std::int64_t> dims) {
    TensorShapeProto shape;
    for (auto d : dims) shape.dim.push_back(Dimension{"", d});
    TypeProto t;
    t.value = Tensor{static_cast<std::int32_t>(DataType::Float), shape};
    return ValueInfoProto{std::move(name), std::move(t), ""};
  };
  auto weight = [packed_floats](std::string name, std::vector<std::int64_t> dims, std::size_t count) {
    TensorProto t;
    t.name = std::move(name);
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.dims = std::move(dims);
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 97) / 97.0f;
    if (packed_floats) {
      t.float_data = std::move(values);
    } else {
      t.raw_data.resize(count * sizeof(float));
      std::memcpy(t.raw_data.data(), values.data(), t.raw_data.size());
    }
    return t;
  };
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 17});
  GraphProto& g = m.graph.emplace();
  g.input.push_back(info("x", {1, n}));
  std::string current = "x";
  for (int i = 0; i < pairs; ++i) {
    std::string w = "w" + std::to_string(i), b = "b" + std::to_string(i);
    std::string mm = "m" + std::to_string(i), add = "a" + std::to_string(i);
    g.initializer.push_back(weight(w, {n, n}, static_cast<std::size_t>(n) * n));
    g.initializer.push_back(weight(b, {n}, static_cast<std::size_t>(n)));
    NodeProto matmul;
    matmul.op_type = "MatMul";
    matmul.input = {current, w};
    matmul.output = {mm};
    NodeProto bias;
    bias.op_type = "Add";
    bias.input = {mm, b};
    bias.output = {add};
    g.node.push_back(matmul);
    g.node.push_back(bias);
    current = add;
  }
  g.output.push_back(info(current, {1, n}));
  return m.encode_to_vec();
}

const Bytes& model_bytes() {
  static const Bytes bytes = chain_model();
  return bytes;
}

const Bytes& float_data_model_bytes() {
  static const Bytes bytes = chain_model(true);
  return bytes;
}

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModelProto::decode(model_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes().size()));
}

void BM_Encode(benchmark::State& state) {
  ModelProto m = ModelProto::decode(model_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_to_vec());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes().size()));
}

void BM_DecodeFloatData(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ModelProto::decode(float_data_model_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * float_data_model_bytes().size()));
}

void BM_EncodeFloatData(benchmark::State& state) {
  ModelProto m = ModelProto::decode(float_data_model_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_to_vec());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * float_data_model_bytes().size()));
}

// Decode plus shape inference through the bridge: the first half of an import, which gives the
// decoded model up to the bridge.
void BM_DecodeAndInferShapes(benchmark::State& state) {
  for (auto _ : state) {
    ModelProto m = ModelProto::decode(model_bytes());
    benchmark::DoNotOptimize(infer_onnx_shapes(std::move(m), false, 0, true));
  }
}

// The bridge alone on a model it must leave intact (so the result copies the initializer values).
void BM_InferShapesKeepingInput(benchmark::State& state) {
  ModelProto m = ModelProto::decode(model_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(infer_onnx_shapes(m, false, 0, true));
}

// The bridge alone without leaving initializer values behind: every byte crosses both ways.
void BM_InferShapesAllValuesCross(benchmark::State& state) {
  ModelProto m = ModelProto::decode(model_bytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(detail::infer_onnx_shapes_slimmed(m, false, 0, true, UINT64_MAX));
  }
}

// libonnx's parse alone, against BM_Decode.
void BM_LibonnxParse(benchmark::State& state) {
  for (auto _ : state) {
    onnx::ModelProto m;
    m.ParseFromArray(model_bytes().data(), static_cast<int>(model_bytes().size()));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes().size()));
}

// The reference: libonnx parses the same bytes and infers shapes in place.
void BM_LibonnxParseAndInferShapes(benchmark::State& state) {
  for (auto _ : state) {
    onnx::ModelProto m;
    m.ParseFromArray(model_bytes().data(), static_cast<int>(model_bytes().size()));
    onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions{false, 0, true});
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFloatData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFloatData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndInferShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferShapesKeepingInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferShapesAllValuesCross)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibonnxParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibonnxParseAndInferShapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
