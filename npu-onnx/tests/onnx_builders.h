// Small builders of our ONNX messages for the tests of this component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/runtime_forms.h"

namespace npu_onnx::testing {

using Dims = std::vector<std::optional<std::int64_t>>;  // nullopt: a dimension without a value

// A Bool scalar initializer.
inline TensorProto boolean(std::string name, bool value) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = static_cast<std::int32_t>(DataType::Bool);
  t.int32_data = {value ? 1 : 0};
  return t;
}

inline ValueInfoProto tensor_info(std::string name, DataType type, const Dims& dims) {
  TensorShapeProto shape;
  for (const auto& d : dims) {
    Dimension dim;
    if (d) dim.value = *d;
    shape.dim.push_back(std::move(dim));
  }
  TypeProto t;
  t.value = Tensor{static_cast<std::int32_t>(type), std::move(shape)};
  return ValueInfoProto{std::move(name), std::move(t), ""};
}

inline NodeProto make_node(std::string op, std::vector<std::string> in, std::vector<std::string> out,
                           std::vector<AttributeProto> attrs = {}) {
  NodeProto n;
  n.op_type = std::move(op);
  n.input = std::move(in);
  n.output = std::move(out);
  n.attribute = std::move(attrs);
  return n;
}

inline AttributeProto int_attr(std::string name, std::int64_t value) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeType::Int;
  a.i = value;
  return a;
}

inline AttributeProto ints_attr(std::string name, std::vector<std::int64_t> values) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeType::Ints;
  a.ints = std::move(values);
  return a;
}

inline AttributeProto str_attr(std::string name, std::string_view value) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeType::String;
  a.s.assign(value.begin(), value.end());
  return a;
}

// A graph attribute (an If's branch, a Loop's body).
inline AttributeProto graph_attr(std::string name, GraphProto g) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeType::Graph;
  a.g = std::move(g);
  return a;
}

// The model's bytes as a session is given them: in its runtime forms (ONNX Runtime refuses some
// forms ONNX allows, a branch giving out an enclosing value as it is among them).
inline std::vector<std::uint8_t> session_bytes(ModelProto m) {
  if (m.graph) write_runtime_forms(*m.graph, default_domain_opset(m));
  return m.encode_to_vec();
}

}  // namespace npu_onnx::testing
