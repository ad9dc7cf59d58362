// Small ONNX models built in code, and the node tests' data, for the quantizer's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_quantizer::testing {

using Dim = std::variant<std::int64_t, std::string>;

// An integer in `dims` becomes a fixed dimension and a string a symbolic one, so {"n", 3}
// describes an open first dimension followed by 3. Empty `dims` still sets a shape, one of rank 0,
// which means a scalar rather than an unknown shape.
inline npu_onnx::ValueInfoProto value(std::string name, std::int32_t elem_type, std::vector<Dim> dims) {
  npu_onnx::TensorShapeProto shape;
  for (auto& d : dims) {
    npu_onnx::Dimension dim;
    if (auto* v = std::get_if<std::int64_t>(&d)) {
      dim.value = *v;
    } else {
      dim.value = std::get<std::string>(d);
    }
    shape.dim.push_back(dim);
  }
  npu_onnx::TypeProto type;
  type.value = npu_onnx::Tensor{elem_type, shape};
  return npu_onnx::ValueInfoProto{std::move(name), type, ""};
}

// Only the operator and its value names are set; a test that needs a node name, domain or
// attributes adds them to the result.
inline npu_onnx::NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out) {
  npu_onnx::NodeProto n;
  n.op_type = std::move(op);
  n.input = std::move(in);
  n.output = std::move(out);
  return n;
}

// Nodes keep the given order, which ONNX requires to be topological. Initializers are not a
// parameter: callers push them onto `graph->initializer` afterwards.
inline npu_onnx::ModelProto model(std::vector<npu_onnx::NodeProto> nodes, std::vector<npu_onnx::ValueInfoProto> inputs,
                                  std::vector<npu_onnx::ValueInfoProto> outputs,
                                  std::vector<npu_onnx::ValueInfoProto> value_info = {}) {
  npu_onnx::ModelProto m;
  // From IR version 4 on, an initializer need not also be listed as a graph input.
  m.ir_version = 8;
  // The empty domain is ONNX's default operator set.
  m.opset_import.push_back({"", 13});
  npu_onnx::GraphProto g;
  g.name = "g";
  g.node = std::move(nodes);
  g.input = std::move(inputs);
  g.output = std::move(outputs);
  g.value_info = std::move(value_info);
  m.graph = std::move(g);
  return m;
}

// A file that cannot be opened yields an empty vector, not an error.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path node_test(const std::string& name) {
  return std::filesystem::path(NPU_ONNX_NODE_TESTS) / name;
}

}  // namespace npu_quantizer::testing

#include <random>

#include "npu_ir_common/buffer.h"
#include "npu_onnx/shape_inference.h"

namespace npu_quantizer::testing {

// The model with every intermediate value described (the node tests and the demo model list none).
inline std::vector<std::uint8_t> with_value_info(const std::filesystem::path& path) {
  auto m = npu_onnx::ModelProto::decode(read_file(path));
  return npu_onnx::infer_onnx_shapes(m, false, 0, true).encode_to_vec();
}

// A float buffer of `count` values uniform in [lo, hi).
inline npu_ir_common::Buffer random_floats(std::size_t count, std::uint64_t seed, float lo = -1, float hi = 1) {
  // A fixed seed repeats the same values, so two weights built alike hold identical bytes.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = d(rng);
  return npu_ir_common::Buffer::from_slice(std::span<const float>(v));
}

}  // namespace npu_quantizer::testing
