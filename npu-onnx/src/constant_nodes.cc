// What folding and the made-constant check read of nodes that compute from constants: which ones
// ONNX Runtime computes once, the values of Constant, Shape and Size nodes, the initializers that
// hold constants.
#include "constant_nodes.h"

#include <algorithm>
#include <iterator>

namespace npu_onnx::constant_nodes {
namespace {

// Values that differ from run to run: computing them once would change the model.
constexpr std::string_view kRandom[] = {"RandomNormal", "RandomUniform", "RandomNormalLike",
                                        "RandomUniformLike", "Multinomial", "Bernoulli"};

}  // namespace

bool holds_graph(const NodeProto& n) {
  return std::any_of(n.attribute.begin(), n.attribute.end(), [](const AttributeProto& a) {
    return a.type == AttributeType::Graph || a.type == AttributeType::Graphs || a.g || !a.graphs.empty();
  });
}

// Whether ONNX Runtime computes the node once, when it makes a session, if its inputs are constants:
// no random generator, no holder of graphs.
bool computed_once(const NodeProto& n) {
  return !holds_graph(n) && !n.output.empty() &&
         std::find(std::begin(kRandom), std::end(kRandom), n.op_type) == std::end(kRandom);
}

TensorProto int64_tensor(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
  TensorProto t;
  t.name = name;
  t.data_type = static_cast<std::int32_t>(DataType::Int64);
  t.dims = std::move(dims);
  t.int64_data = std::move(values);
  return t;
}

const AttributeProto* attribute(const NodeProto& n, std::string_view name) {
  for (const AttributeProto& a : n.attribute) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The value of a Constant node that needs no computing: its tensor, float or integer attribute.
// Strings and sparse tensors are left to ONNX Runtime.
std::optional<TensorProto> taken_constant_value(NodeProto& n) {
  if (n.op_type != "Constant" || n.attribute.size() != 1 || n.output.size() != 1) return std::nullopt;
  AttributeProto& a = n.attribute[0];
  if (a.name != "value" || !a.t) return constant_value(n);
  if (a.t->data_location == DataLocation::External || a.t->segment) return std::nullopt;
  TensorProto t = std::move(*a.t);
  a.t.reset();
  t.name = n.output[0];
  return t;
}

std::optional<TensorProto> constant_value(const NodeProto& n) {
  if (n.op_type != "Constant" || n.attribute.size() != 1 || n.output.size() != 1) return std::nullopt;
  const AttributeProto& a = n.attribute[0];
  TensorProto t;
  if (a.name == "value" && a.t) {
    if (a.t->data_location == DataLocation::External || a.t->segment) return std::nullopt;
    t = *a.t;
  } else if (a.name == "value_float") {
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.float_data = {a.f};
  } else if (a.name == "value_floats") {
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.dims = {static_cast<std::int64_t>(a.floats.size())};
    t.float_data = a.floats;
  } else if (a.name == "value_int") {
    t = int64_tensor("", {}, {a.i});
  } else if (a.name == "value_ints") {
    t = int64_tensor("", {static_cast<std::int64_t>(a.ints.size())}, a.ints);
  } else {
    return std::nullopt;
  }
  t.name = n.output[0];
  return t;
}

// Shape or Size of a tensor of fixed dimensions, as the operators define them (Shape's start and
// end counted from the back when negative and clamped to the rank).
std::optional<TensorProto> shape_value(const NodeProto& n, const std::vector<std::int64_t>& dims) {
  if (n.output.size() != 1) return std::nullopt;
  if (n.op_type == "Size") {
    std::int64_t count = 1;
    for (std::int64_t d : dims) {
      if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
    }
    return int64_tensor(n.output[0], {}, {count});
  }
  const auto rank = static_cast<std::int64_t>(dims.size());
  auto bound = [&](const char* name, std::int64_t fallback) {
    const AttributeProto* a = attribute(n, name);
    std::int64_t v = a ? a->i : fallback;
    if (v < 0) v += rank;
    return std::clamp<std::int64_t>(v, 0, rank);
  };
  const std::int64_t start = bound("start", 0), end = std::max(start, bound("end", rank));
  std::vector<std::int64_t> values(dims.begin() + start, dims.begin() + end);
  return int64_tensor(n.output[0], {end - start}, std::move(values));
}

// The initializers of the main graph that hold constants: all of them before IR version 4, else
// those that no graph input of the same name may replace.
Names initializer_constants(const ModelProto& model) {
  const GraphProto& g = *model.graph;
  Names inputs, constant;
  for (const ValueInfoProto& v : g.input) inputs.insert(v.name);
  for (const TensorProto& t : g.initializer) {
    if (model.ir_version < 4 || !inputs.count(t.name)) constant.insert(t.name);
  }
  return constant;
}

}  // namespace npu_onnx::constant_nodes
