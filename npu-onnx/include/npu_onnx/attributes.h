#pragma once
// Attributes of one value, for code that writes ONNX nodes (the runtime forms, the benchmarks'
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

}  // namespace npu_onnx
