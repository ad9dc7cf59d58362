/*
 * Builds ONNX attributes of one value each: every builder gets its record from named(), which sets
 * the name and type tag, then fills the field that belongs to that tag, so the two agree.
 */
#include "npu_onnx/attributes.h"

#include <utility>

namespace npu_onnx {
namespace {
AttributeProto named(std::string name, AttributeType type) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = type;
  return a;
}
}  // namespace

AttributeProto int_attribute(std::string name, std::int64_t value) {
  AttributeProto a = named(std::move(name), AttributeType::Int);
  a.i = value;
  return a;
}

AttributeProto ints_attribute(std::string name, std::vector<std::int64_t> values) {
  AttributeProto a = named(std::move(name), AttributeType::Ints);
  a.ints = std::move(values);
  return a;
}

AttributeProto float_attribute(std::string name, float value) {
  AttributeProto a = named(std::move(name), AttributeType::Float);
  a.f = value;
  return a;
}

AttributeProto string_attribute(std::string name, const std::string& value) {
  AttributeProto a = named(std::move(name), AttributeType::String);
  // Copies by range, without a terminator: "ab" gives two elements, an empty string none, and
  // embedded zeros stay.
  a.s.assign(value.begin(), value.end());
  return a;
}

AttributeProto graph_attribute(std::string name, std::vector<NodeProto> nodes, std::vector<ValueInfoProto> inputs,
                               std::vector<ValueInfoProto> outputs) {
  AttributeProto a = named(std::move(name), AttributeType::Graph);
  GraphProto& g = a.g.emplace();
  // Read from the attribute because the parameter `name` was moved from above; the graph thus
  // shares the attribute's name.
  g.name = a.name;
  g.node = std::move(nodes);
  g.input = std::move(inputs);
  g.output = std::move(outputs);
  return a;
}

}  // namespace npu_onnx
