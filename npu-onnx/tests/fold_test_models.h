// The ONNX models and checks the folding tests and the made-constant tests build them with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/ort.h"
#include "npu_utils/testing.h"
#include "onnx_builders.h"

namespace npu_onnx::fold_test {

using testing::int_attr;
using testing::ints_attr;
using npu_utils::testing::error_of;

inline ValueInfoProto info(std::string name, DataType type, testing::Dims dims) {
  return testing::tensor_info(std::move(name), type, dims);
}

// A node named after its op type and first output.
inline NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out,
               std::vector<AttributeProto> attrs = {}) {
  NodeProto n = testing::make_node(op, std::move(in), std::move(out), std::move(attrs));
  n.name = op + "_" + n.output.at(0);
  return n;
}

inline AttributeProto axis0() { return testing::int_attr("axis", 0); }

// A tensor of Int64 or Float values, held in the typed lists.
template <class T>
inline TensorProto values_tensor(std::string name, std::vector<std::int64_t> dims, std::vector<T> values) {
  TensorProto t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  if constexpr (std::is_same_v<T, float>) {
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.float_data = std::move(values);
  } else {
    t.data_type = static_cast<std::int32_t>(DataType::Int64);
    t.int64_data = std::move(values);
  }
  return t;
}
inline TensorProto i64(std::string name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
  return values_tensor(std::move(name), std::move(dims), std::move(values));
}
inline TensorProto f32(std::string name, std::vector<std::int64_t> dims, std::vector<float> values) {
  return values_tensor(std::move(name), std::move(dims), std::move(values));
}

inline NodeProto constant(std::string out, TensorProto value) {
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(value);
  return node("Constant", {}, {std::move(out)}, {a});
}

inline ModelProto model_of(std::vector<NodeProto> nodes, std::vector<ValueInfoProto> inputs, std::vector<ValueInfoProto> outputs,
                    std::vector<TensorProto> initializers = {}) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import = {OperatorSetIdProto{"", 13}, OperatorSetIdProto{"ai.onnx.ml", 3}, OperatorSetIdProto{"org.example", 1}};
  GraphProto& g = m.graph.emplace();
  g.name = "g";
  g.node = std::move(nodes);
  g.input = std::move(inputs);
  g.output = std::move(outputs);
  g.initializer = std::move(initializers);
  return m;
}

inline std::vector<std::string> op_types(const ModelProto& m) {
  std::vector<std::string> out;
  for (const NodeProto& n : m.graph->node) out.push_back(n.op_type);
  return out;
}

inline std::vector<std::string> initializer_names(const ModelProto& m) {
  std::vector<std::string> out;
  for (const TensorProto& t : m.graph->initializer) out.push_back(t.name);
  return out;
}

inline const TensorProto* initializer(const ModelProto& m, const std::string& name) {
  for (const TensorProto& t : m.graph->initializer) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The graph's float inputs filled from a seed, as tensors of their declared dims.
inline std::vector<ort::NamedTensor> inputs_of(const ModelProto& m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<ort::NamedTensor> out;
  for (const ValueInfoProto& v : m.graph->input) {
    if (initializer(m, v.name)) continue;
    const Tensor& t = std::get<Tensor>(*v.type->value);
    std::vector<std::int64_t> dims;
    std::size_t count = 1;
    for (const Dimension& d : t.shape->dim) {
      dims.push_back(std::get<std::int64_t>(*d.value));
      count *= static_cast<std::size_t>(dims.back());
    }
    std::vector<float> values(count);
    for (float& x : values) x = value(rng);
    out.push_back(ort::NamedTensor::of<float>(v.name, dims, std::span<const float>(values)));
  }
  return out;
}

// ONNX Runtime's outputs of both models on the same inputs are the same bytes (a session of the
// default settings, as the calibrator makes).
inline void expect_same_outputs(const ModelProto& given, const ModelProto& folded, int samples = 3) {
  const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
  ort::SessionSettings settings;
  settings.log_level = ORT_LOGGING_LEVEL_ERROR;
  const ort::Session a(env, testing::session_bytes(given), settings), b(env, testing::session_bytes(folded), settings);
  for (int s = 0; s < samples; ++s) {
    const auto in = inputs_of(given, static_cast<std::uint64_t>(s));
    const auto x = a.run(in), y = b.run(in);
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      SCOPED_TRACE(x[k].name);
      EXPECT_EQ(x[k].shape, y[k].shape);
      EXPECT_EQ(x[k].type, y[k].type);
      EXPECT_TRUE(x[k].data == y[k].data) << "the outputs differ";
    }
  }
}

// A Reshape whose target exporters compute from the input's shape: Shape, Gather, Unsqueeze and
// a Concat with a Constant -1, then a Mul by a scale computed from two Constants.

}  // namespace npu_onnx::fold_test
