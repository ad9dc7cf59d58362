#pragma once
// Attributes of one value or graph, for code that writes ONNX nodes (the runtime forms, the benchmarks'
// graphs, the tests' builders).

#include <cstdint>
#include <string>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

AttributeProto int_attribute(std::string name, std::int64_t value);
AttributeProto ints_attribute(std::string name, std::vector<std::int64_t> values);
AttributeProto float_attribute(std::string name, float value);
AttributeProto string_attribute(std::string name, const std::string& value);
// A graph attribute (an If's branch, a Loop's body) of those nodes, inputs and outputs; the graph
// takes the attribute's name.
AttributeProto graph_attribute(std::string name, std::vector<NodeProto> nodes, std::vector<ValueInfoProto> inputs,
                               std::vector<ValueInfoProto> outputs);

}  // namespace npu_onnx
