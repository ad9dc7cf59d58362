// The importer tests' model builders, compiled once for the test program rather than in every
// test file that includes onnx_fixture.h.
#include "onnx_fixture.h"

#include "npu_onnx/attributes.h"

#include <random>

namespace npu_ir::testing {

// Builds ONNX messages in memory from plain values, so a test can state a model in a few lines.
// Value descriptions, attributes, nodes and initializers are made separately, collected in a
// ModelSpec and moved into one graph by the model builder. Shaped descriptions extend unshaped
// ones, and the initializer builders share a helper for the header and then fill a single payload
// field. Nothing here checks that the parts agree, so a test can also describe an inconsistent
// model.
ValueInfoProto vi_unshaped(std::string name, std::int32_t elem) {
  npu_onnx::Tensor t;
  t.elem_type = elem;
  TypeProto type;
  type.value = t;
  ValueInfoProto info;
  info.name = std::move(name);
  info.type = type;
  return info;
}

ValueInfoProto vi(std::string name, std::int32_t elem, std::vector<Dim> dims) {
  TensorShapeProto shape;
  for (auto& d : dims) {
    Dimension dim;
    if (auto* v = std::get_if<std::int64_t>(&d)) dim.value = *v;
    else dim.value = std::get<std::string>(d);
    shape.dim.push_back(dim);
  }
  ValueInfoProto info = vi_unshaped(std::move(name), elem);
  // The get relies on vi_unshaped having stored a Tensor; another alternative would throw. Empty
  // dims still set a shape, one of rank 0, which differs from having no shape at all.
  std::get<npu_onnx::Tensor>(*info.type->value).shape = std::move(shape);
  return info;
}

AttributeProto attr_i(std::string name, std::int64_t v) { return npu_onnx::int_attribute(std::move(name), v); }
AttributeProto attr_f(std::string name, float v) { return npu_onnx::float_attribute(std::move(name), v); }
AttributeProto attr_s(std::string name, std::string v) { return npu_onnx::string_attribute(std::move(name), v); }
AttributeProto attr_ints(std::string name, std::vector<std::int64_t> v) {
  return npu_onnx::ints_attribute(std::move(name), std::move(v));
}

NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out,
               std::vector<AttributeProto> attrs, std::string name) {
  NodeProto n;
  n.op_type = std::move(op);
  n.input = std::move(in);
  n.output = std::move(out);
  n.attribute = std::move(attrs);
  // The default name reads n.output because out has already been moved from. An output "y" gives
  // "y_node"; a node with neither name nor outputs stays unnamed.
  n.name = name.empty() && !n.output.empty() ? n.output[0] + "_node" : std::move(name);
  return n;
}

namespace {
// An initializer's name, element type and sizes, without values.
TensorProto initializer(std::string name, std::int32_t type, std::vector<std::int64_t> dims) {
  TensorProto t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.data_type = type;
  return t;
}
}  // namespace

TensorProto init_f(std::string name, std::vector<std::int64_t> dims, std::vector<float> v) {
  TensorProto t = initializer(std::move(name), kFloat, std::move(dims));
  t.float_data = std::move(v);
  return t;
}

TensorProto init_normal(std::string name, std::vector<std::int64_t> dims, std::uint64_t seed, float stddev) {
  // Starting from 1 gives a scalar (empty dims) one value, while a zero dimension gives none; {2,
  // 3} gives 6. Dimensions must not be negative, as the cast would turn them into huge counts.
  std::size_t n = 1;
  for (std::int64_t d : dims) n *= static_cast<std::size_t>(d);
  // The generator is local and seeded per call, so equal arguments repeat the same values within
  // one build, whatever ran before.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, stddev);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return init_f(std::move(name), std::move(dims), std::move(v));
}

TensorProto init_i(std::string name, std::int32_t type, std::vector<std::int64_t> dims,
                   std::vector<std::int32_t> v) {
  TensorProto t = initializer(std::move(name), type, std::move(dims));
  t.int32_data = std::move(v);
  return t;
}

TensorProto init_i64(std::string name, std::vector<std::int64_t> dims, std::vector<std::int64_t> v) {
  TensorProto t = initializer(std::move(name), kInt64, std::move(dims));
  t.int64_data = std::move(v);
  return t;
}

TensorProto init_raw(std::string name, std::int32_t type, std::vector<std::int64_t> dims,
                     std::vector<std::uint8_t> raw) {
  TensorProto t = initializer(std::move(name), type, std::move(dims));
  // The bytes are stored as given, so the caller must already have laid them out in the encoding
  // of the element type.
  t.raw_data = std::move(raw);
  return t;
}

ModelProto model(ModelSpec s) {
  ModelProto m;
  m.ir_version = 7;
  m.opset_import.push_back({"", s.opset});
  GraphProto g;
  g.name = "test";
  g.node = std::move(s.nodes);
  g.input = std::move(s.inputs);
  g.output = std::move(s.outputs);
  g.initializer = std::move(s.initializers);
  g.value_info = std::move(s.value_infos);
  m.graph = std::move(g);
  return m;
}

}  // namespace npu_ir::testing
